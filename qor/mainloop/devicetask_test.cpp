// The device task on the Software Test Driver with the stand-in processing library and a
// window that records what it is told.
#include "qor/mainloop/devicetask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/asio/softdriver.h"
#include "qor/devices/memory_autorun.h"
#include "qor/web/test_fakes.h"
#include "qor/web/webserver.h"
#include "r7zqqor/product.h"
#include "tests/support/port_block.h"
#include "tools/plog/log.h"
#include "tools/websitefs/websitefs.h"

WEBSITEFS_EMBEDDED(websitefs_fixture_site_zip);

namespace qor::mainloop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every log line of the program, for the tests that look for one.
class LogRecorder final : public plog::CustomLogger {
 public:
  void Log(plog::Severity, const std::string& text) override {
    std::lock_guard lock(mu_);
    lines_.push_back(text);
  }
  bool Has(const std::string& part) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};
LogRecorder* g_log = nullptr;

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    plog::Init(4);
    auto recorder = std::make_shared<LogRecorder>();
    g_log = recorder.get();
    plog_init_custom(plog::NewCustomLoggerHandle(std::move(recorder)));
    // The JACK device of these tests never reaches a server that runs on this machine.
    ::setenv("JACK_DEFAULT_SERVER", ("kelmor-devicetask-none-" + std::to_string(getpid())).c_str(),
             1);
  }
};
const auto* const g_log_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Every push, in order, as one text.
class FakeWindow final : public TaskWindow {
 public:
  void ReloadDevice() override { Push("ReloadDevice"); }
  void AsioReset() override { Push("AsioReset"); }
  void UpdateRouting() override { Push("UpdateRouting"); }
  void ReloadParameters() override { Push("ReloadParameters"); }
  void ErrorStartDevice(const std::string& text) override { Push("ErrorStartDevice " + text); }
  void ServerWebStatus(const std::string& text, bool is_error) override {
    Push("ServerWebStatus " + text + (is_error ? " error" : ""));
  }
  base::Chan<bool>& IsReady() override { return ready; }
  base::Chan<std::string>& GetUpdateTheme() override { return theme; }

  // The next push; "<none>" when none comes within a generous bound (a hang, not a timing).
  std::string Next() {
    auto v = events.RecvFor(std::chrono::seconds(20));
    return v ? *v : "<none>";
  }
  // The pushes made so far and not yet taken.
  size_t Pending() const { return events.Size(); }

  base::Chan<bool> ready{1};
  base::Chan<std::string> theme{1};

 private:
  void Push(std::string e) { (void)events.TrySend(std::move(e)); }
  base::Chan<std::string> events{1024};
};

const char* const kDevice = "Software Test Driver";

void SoftDriver(ASIOError start_result) {
  asio::SoftDriverConfig cfg;
  cfg.inputs = 4;
  cfg.outputs = 4;
  cfg.preferredSize = 256;
  cfg.startResult = start_result;
  asio::SetSoftDriverConfig(cfg);
}

class DeviceTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "devicetask_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    SoftDriver(ASE_OK);
    auto p = procloader::Load(
        {"R7.ZQ", std::string(VARNO_full).substr(0, strlen(VARNO_full) - 3), "varnor7_", "r7"});
    ASSERT_TRUE(p) << p.error().Message();
    lib = std::shared_ptr<procloader::Process>(std::move(*p));
    info = std::make_shared<r7zqqor::Process_R7>(lib->GetName(), autorun, nullptr, ports.first());
    config.ProcessInfo = info;
    config.DeviceUse = kDevice;
    config.MainProcess = std::make_shared<devices::MainProcess>(lib);
    dm = std::make_unique<devices::DriverDeviceManager>(info, config.MainProcess);
    dm->SetWebView(&placeholder);
    task = std::make_unique<DeviceTask>(config, *dm, update_param, window, restart_web, nullptr,
                                        RemoteOverride{});
  }
  void TearDown() override {
    if (thread.joinable()) {
      (void)task->Stop().Send(true);
      thread.join();
    }
    task.reset();
    dm.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void StartTask() {
    thread = std::thread([this] { task->Run(); });
    ASSERT_TRUE(window.ready.TrySend(true));
  }
  void StopTask() {
    ASSERT_TRUE(task->Stop().Send(true));
    thread.join();
  }
  // The pushes of a successful start with the remote server disabled.
  void ExpectStarted() {
    EXPECT_EQ(window.Next(), "ReloadDevice");
    EXPECT_EQ(window.Next(), "ReloadParameters");
    EXPECT_EQ(window.Next(), "ServerWebStatus -");
  }

  // The web ports a new device gives its instances: a block of the test's own instead of
  // the product's fixed ones.
  testkit::PortBlock ports{8};
  fs::path dir;
  int placeholder = 0;
  std::shared_ptr<process::MemoryAutorun> autorun = std::make_shared<process::MemoryAutorun>();
  std::shared_ptr<procloader::Process> lib;
  std::shared_ptr<r7zqqor::Process_R7> info;
  Config config;
  std::unique_ptr<devices::DriverDeviceManager> dm;
  base::Chan<bool> update_param{0};
  base::Chan<bool> restart_web{0};
  FakeWindow window;
  std::unique_ptr<DeviceTask> task;
  std::thread thread;
};

TEST_F(DeviceTaskTest, EachNewStartErrorIsShownOnceAndAParameterChangeRetriesAtOnce) {
  SoftDriver(ASE_HWMalfunction);
  StartTask();
  const std::string first = window.Next();
  EXPECT_THAT(first, StartsWith("ErrorStartDevice "));
  EXPECT_THAT(first, HasSubstr("hardware is malfunctioning"));

  // Only the retry wait takes these hand-overs, so the second one returns once the attempt
  // that the first one asked for has failed again, with the same text.
  ASSERT_TRUE(update_param.Send(true));
  ASSERT_TRUE(update_param.Send(true));
  EXPECT_EQ(window.Pending(), 0u);

  // The attempt already under way may still see the old driver answer; the one after it
  // sees the new one. Another text is shown, once.
  SoftDriver(ASE_NotPresent);
  ASSERT_TRUE(update_param.Send(true));
  ASSERT_TRUE(update_param.Send(true));
  EXPECT_THAT(window.Next(), HasSubstr("hardware input or output is not present"));
  ASSERT_TRUE(update_param.Send(true));
  EXPECT_EQ(window.Pending(), 0u);
  SoftDriver(ASE_HWMalfunction);
  ASSERT_TRUE(update_param.Send(true));
  ASSERT_TRUE(update_param.Send(true));
  EXPECT_THAT(window.Next(), HasSubstr("hardware is malfunctioning"));

  // A success (the attempt under way, or the next one a second later), then a failure:
  // the same text is shown again.
  SoftDriver(ASE_OK);
  ExpectStarted();
  SoftDriver(ASE_HWMalfunction);
  ASSERT_TRUE(dm->ReloadDriver());
  EXPECT_EQ(window.Next(), "AsioReset");
  EXPECT_THAT(window.Next(), HasSubstr("hardware is malfunctioning"));
  StopTask();
  EXPECT_EQ(window.Pending(), 0u);
}

TEST_F(DeviceTaskTest, RoutingEditsAfterAFailedStartNeverWait) {
  // The start fails once the driver is open: the device task sits in its retry wait.
  SoftDriver(ASE_HWMalfunction);
  StartTask();
  EXPECT_THAT(window.Next(), HasSubstr("hardware is malfunctioning"));
  auto old_signal = dm->GetUpdateRouting();
  ASSERT_TRUE(old_signal);
  ASSERT_TRUE(dm->AddOutputFromInst(0, 1));
  EXPECT_EQ(window.Next(), "UpdateRouting");
  ASSERT_TRUE(dm->RemoveOutputFromInst(0, 0));
  EXPECT_EQ(window.Next(), "UpdateRouting");

  // The next attempt replaces the driver and closes the old signal with it.
  SoftDriver(ASE_OK);
  ASSERT_TRUE(update_param.Send(true));
  ExpectStarted();
  EXPECT_TRUE(old_signal->Closed());
  EXPECT_NE(dm->GetUpdateRouting(), old_signal);
  EXPECT_EQ(dm->GetCurrentDevice().Instances[0].OutputsIdx, (std::vector<int>{1}));

  ASSERT_TRUE(dm->AddOutputFromInst(0, 0));
  EXPECT_EQ(window.Next(), "UpdateRouting");
  StopTask();
  EXPECT_EQ(window.Next(), "AsioReset");
  EXPECT_EQ(window.Pending(), 0u);
}

TEST_F(DeviceTaskTest, ResetsKeepTheAutostartEntryAnotherDeviceDropsIt) {
  StartTask();
  ExpectStarted();
  devices::DeviceParameters p = dm->GetParameters();
  p.AutoRun = true;
  ASSERT_TRUE(dm->SetParameters(p));
  ASSERT_EQ(autorun->Count(), 1u);

  // The driver's own reset request (a lost or returning JACK server) and the operator's
  // reset both reopen the same device and keep its start at login.
  asio::SoftDriver* driver = asio::CurrentSoftDriver();
  ASSERT_NE(driver, nullptr);
  driver->RaiseMessage(kAsioResetRequest, 0);
  EXPECT_EQ(window.Next(), "AsioReset");
  ExpectStarted();
  ASSERT_TRUE(dm->ReloadDriver());
  EXPECT_EQ(window.Next(), "AsioReset");
  ExpectStarted();
  EXPECT_EQ(autorun->Count(), 1u);
  EXPECT_TRUE(dm->GetParameters().AutoRun);
  EXPECT_TRUE(dm->IsOpen());
  EXPECT_FALSE(g_log->Has("its start at login is removed"));

  // The operator's choice of another device removes the entry of the one that ran.
  ASSERT_TRUE(dm->LoadDevice("JACK"));
  EXPECT_EQ(window.Next(), "AsioReset");
  EXPECT_THAT(window.Next(), StartsWith("ErrorStartDevice "));
  EXPECT_EQ(autorun->Count(), 0u);
  EXPECT_TRUE(g_log->Has(
      "Device \"Software Test Driver\" replaced by \"JACK\": its start at login is removed"));
  // Back on the first device: its stored parameters say AutoRun false.
  ASSERT_TRUE(dm->LoadDevice(kDevice));
  ExpectStarted();
  EXPECT_FALSE(dm->GetParameters().AutoRun);
  StopTask();
  EXPECT_EQ(window.Next(), "AsioReset");
  EXPECT_EQ(window.Pending(), 0u);
}

TEST_F(DeviceTaskTest, AFirstStartThatCanNotWriteTheConfigurationEndsTheProgram) {
  // The naming file can not be written (a folder in the way, as a full disk refuses it).
  const fs::path naming = dir / "KELMOR" / "R7.ZQ QOR" / "Devices" / kDevice / "In4Out4";
  fs::create_directories(naming / "default.json.tmp");
  base::Chan<bool> ended{1};
  task->SetEndProgram([&] { (void)ended.TrySend(true); });
  StartTask();
  ASSERT_TRUE(ended.RecvFor(std::chrono::seconds(20)));
  StopTask();
  EXPECT_EQ(task->ExitCode(), 1);
  EXPECT_TRUE(g_log->Has("the device's configuration can not be written; the program ends"));
  // Neither shown as a start error to retry nor retried: the window was told nothing.
  EXPECT_EQ(window.Pending(), 0u);
}

TEST_F(DeviceTaskTest, ALaterStartThatCanNotWriteTheConfigurationIsRetried) {
  bool ended = false;
  task->SetEndProgram([&] { ended = true; });
  StartTask();
  ExpectStarted();
  const fs::path naming = dir / "KELMOR" / "R7.ZQ QOR" / "Devices" / kDevice / "In4Out4";
  ASSERT_TRUE(fs::remove(naming / "default.json"));
  fs::create_directories(naming / "default.json.tmp");
  ASSERT_TRUE(dm->ReloadDriver());
  EXPECT_EQ(window.Next(), "AsioReset");
  EXPECT_THAT(window.Next(), StartsWith("ErrorStartDevice "));
  fs::remove_all(naming / "default.json.tmp");
  ASSERT_TRUE(dm->ReloadDriver());  // the retry starts at once
  ExpectStarted();
  StopTask();
  EXPECT_FALSE(ended);
  EXPECT_EQ(task->ExitCode(), 0);
}

TEST_F(DeviceTaskTest, TheSetupStatusSaysTheEnvironmentSetsTheRemoteServer) {
  // KELMOR_REMOTE_WEB=127.0.0.1:0 over stored settings that disable the server.
  RemoteOverride o;
  o.set = true;
  o.enable = true;
  o.address = "127.0.0.1";
  o.port = 0;
  task = std::make_unique<DeviceTask>(
      config, *dm, update_param, window, restart_web,
      [] {
        qor::ServerOptions opts;
        opts.web = true;
        opts.product = std::make_shared<qor::testing::FakeProduct>();
        opts.host = std::make_shared<qor::testing::FakeHost>();
        opts.admin = std::make_shared<qor::testing::FakeGate>("");
        return opts;
      },
      o);
  qor::SetSiteArchive(
      websitefs::EmbeddedBytes(websitefs_fixture_site_zip, websitefs_fixture_site_zip_end));
  StartTask();
  EXPECT_EQ(window.Next(), "ReloadDevice");
  EXPECT_EQ(window.Next(), "ReloadParameters");
  const std::string status = window.Next();
  EXPECT_THAT(status, StartsWith("ServerWebStatus Set by KELMOR_REMOTE_WEB=127.0.0.1:0: "
                                 "listening on 127.0.0.1:"));
  EXPECT_THAT(status, HasSubstr("; the settings here apply once it is not set"));
  EXPECT_THAT(status, ::testing::Not(HasSubstr(" error")));
  StopTask();
}

TEST_F(DeviceTaskTest, CloseDuringTheRetryEndsTheWaitAtOnce) {
  SoftDriver(ASE_HWMalfunction);
  StartTask();
  EXPECT_THAT(window.Next(), HasSubstr("hardware is malfunctioning"));
  // The stop is taken by the retry wait itself; no reset steps, no further start.
  StopTask();
  EXPECT_EQ(window.Pending(), 0u);
  EXPECT_FALSE(info->DeviceLoaded());
}

// On a clock of the test's own, moved in steps of 20 ms that the retry wait takes one by
// one: a start that keeps failing is tried again once a second, neither sooner nor later.
TEST_F(DeviceTaskTest, AFailingStartIsRetriedEverySecond) {
  std::atomic<int64_t> now_ms{0};
  base::Chan<bool> stepped{0};
  task->SetRetryClock({[&] {
                         return std::chrono::steady_clock::time_point(
                             std::chrono::milliseconds(now_ms.load()));
                       },
                       &stepped});
  SoftDriver(ASE_HWMalfunction);
  StartTask();
  EXPECT_THAT(window.Next(), HasSubstr("hardware is malfunctioning"));
  // Each attempt loads the driver again, with a routing signal of its own. An attempt shows
  // by the next step at the latest: that step is taken by the wait after it.
  std::shared_ptr<devices::Signal> signal = dm->GetUpdateRouting();
  std::vector<int64_t> attempts{0};
  constexpr int64_t kStepMs = 20;
  while (now_ms.load() < 6000) {
    now_ms += kStepMs;
    ASSERT_TRUE(stepped.Send(true));
    if (auto current = dm->GetUpdateRouting(); current != signal) {
      attempts.push_back(now_ms.load());
      signal = std::move(current);
    }
  }
  ASSERT_GE(attempts.size(), 5u) << attempts.back();
  for (size_t i = 1; i < attempts.size(); ++i) {
    const int64_t gap = attempts[i] - attempts[i - 1];
    EXPECT_GT(gap, 750) << "attempt " << i;
    EXPECT_LT(gap, 1250) << "attempt " << i;
  }
  StopTask();
  EXPECT_EQ(window.Pending(), 0u);
}

TEST_F(DeviceTaskTest, CloseBeforeThePageIsReadyEndsTheTask) {
  thread = std::thread([this] { task->Run(); });
  StopTask();
  EXPECT_EQ(window.Pending(), 0u);
  EXPECT_FALSE(dm->IsOpen());
}

TEST_F(DeviceTaskTest, TheAdministratorPasswordChoosesTheWindowProfile) {
  {
    parameters::ParametersManager pm(info->GetShortName());
    EXPECT_EQ(WindowProfile(pm), "admin");
    auto key = registry::Key::CurrentUser().Create(
        "SOFTWARE\\KELMOR\\" + info->GetShortName() + ".asio\\parameters",
        registry::KEY_READ | registry::KEY_WRITE);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->key.SetStringValue("AdminPassword", "stored-cipher-text"));
  }
  parameters::ParametersManager pm(info->GetShortName());
  EXPECT_EQ(WindowProfile(pm), "live");
}

}  // namespace
}  // namespace qor::mainloop

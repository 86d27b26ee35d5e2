/*
 * Checks the tray, close and restart logic of Application against a recording window, launcher and
 * tray, then runs the real SystemLauncher and SpawnDetached on small programs. In the first group
 * the fakes note what Application asks of them, and the tests compare those notes in order. No
 * process starts there: the fake launcher keeps the two callbacks of an elevated restart, so the
 * test decides when a grant or a refusal arrives. The second group starts real processes and needs
 * a Unix system with /bin/sh and /proc.
 */
#include "qor/mainloop/application.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace qor {
namespace {

// Records the operations as short words in call order. The log has its own mutex because AppWindow
// allows calls from any thread.
class FakeWindow final : public AppWindow {
 public:
  void ShowWindow() override { Log("show"); }
  void HideWindow() override { Log("hide"); }
  void SetForegroundWindow() override { Log("foreground"); }
  void CloseWindow() override {
    // Logged before the callback runs, so a swallowed close reads "close", "hide". Log has
    // released mu_ by then; the callback calls HideWindow, which locks mu_ again and would
    // deadlock if it were still held.
    Log("close");
    // As the real window: the close is swallowed while close-to-tray is on.
    if (minimize_on_close_ && on_close_) on_close_();
  }
  void SetMinimizeOnClose(bool on) override {
    minimize_on_close_ = on;
    Log(on ? "minimize-on-close" : "close-for-real");
  }
  // Leaves no entry in the log, so InitWebView with the tray in use shows up as
  // "minimize-on-close" alone.
  void HandleWindowHideOnClose(std::function<void()> on_close) override { on_close_ = on_close; }
  void Terminate() override { Log("terminate"); }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void Log(const std::string& c) {
    std::lock_guard lock(mu_);
    calls_.push_back(c);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  bool minimize_on_close_ = false;
  std::function<void()> on_close_;
};

using Calls = std::vector<std::string>;

// Keeps the arguments of the last start and launches nothing. `fail_` and `no_helper_` select the
// two ways in which a start fails at once.
class FakeLauncher final : public Launcher {
 public:
  base::Result<int> Start(const std::string& program,
                          const std::vector<std::string>& arguments) override {
    program_ = program;
    arguments_ = arguments;
    if (fail_) return base::Fail(base::Error::New("spawn failed"));
    // An arbitrary process id; RestartApplication looks only at whether the start succeeded.
    return 4242;
  }
  base::Status StartElevated(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& cwd, std::function<void()> granted,
                             std::function<void(base::Error)> refused) override {
    program_ = program;
    arguments_ = arguments;
    cwd_ = cwd;
    // Comes after the arguments are stored, so a test can still check what was asked for when the
    // helper is missing.
    if (no_helper_) return base::Fail(ErrNoElevation());
    // Kept instead of called: the restart stays pending until the test calls one of them.
    granted_ = std::move(granted);
    refused_ = std::move(refused);
    return {};
  }
  std::string program_, cwd_;
  std::vector<std::string> arguments_;
  bool fail_ = false, no_helper_ = false;
  std::function<void()> granted_;
  std::function<void(base::Error)> refused_;
};

class FakeTray final : public AppTray {
 public:
  std::string Title() const override { return "KELMOR r7.ZQ (Asio Mode)"; }
  std::string Device() const override { return "Software Test Driver"; }
  void ShowNotice(const std::string& tooltip, bool update_icon) override {
    notices.push_back({tooltip, update_icon});
  }
  std::vector<std::pair<std::string, bool>> notices;
};

TEST(Application, UpdateResultsReachTheTray) {
  Application app(false, false);
  FakeTray tray;
  update::UpdateData offered;
  offered.version = "2.1.0";
  app.OnUpdateSuccess(offered);  // before the tray exists: nobody to tell
  EXPECT_TRUE(tray.notices.empty());
  app.SetTray(&tray);

  const std::pair<std::string, bool> update{"KELMOR r7.ZQ (Asio Mode) - New update available",
                                            true};
  const std::pair<std::string, bool> device{"KELMOR r7.ZQ (Asio Mode) - Software Test Driver",
                                            false};
  app.OnUpdateSuccess(offered);
  // A success without a version counts as "no update" and brings back the device tooltip and the
  // regular icon.
  app.OnUpdateSuccess(update::UpdateData{});
  app.OnUpdateSuccess(offered);
  app.OnUpdateError();
  app.OnUpdateSuccess(offered);
  app.OnUpdateCancel();
  EXPECT_EQ(tray.notices, (std::vector<std::pair<std::string, bool>>{update, device, update, device,
                                                                     update, device}));
  // From here on results are dropped, so the count stays at the six notices gathered above.
  app.SetTray(nullptr);
  app.OnUpdateSuccess(offered);
  EXPECT_EQ(tray.notices.size(), 6u);
}

TEST(Application, WithoutTrayUpdateResultsChangeNothing) {
  Application app(true, false);
  FakeTray tray;
  // A tray is connected on purpose: the disabled flag alone must stop the notices.
  app.SetTray(&tray);
  update::UpdateData offered;
  offered.version = "2.1.0";
  app.OnUpdateSuccess(offered);
  app.OnUpdateError();
  EXPECT_TRUE(tray.notices.empty());
}

TEST(Application, WithTrayClosingOnlyHides) {
  Application app(false, false);
  auto wb = std::make_shared<FakeWindow>();
  app.InitWebView(wb);
  EXPECT_EQ(wb->Calls(), (Calls{"minimize-on-close"}));
  wb->Clear();
  // Runs the close action that InitWebView installed, which reaches the window through a weak
  // pointer and hides it.
  wb->CloseWindow();
  EXPECT_EQ(wb->Calls(), (Calls{"close", "hide"}));
}

TEST(Application, MinimizeStartsHiddenAndOpenShows) {
  Application app(false, true);
  auto wb = std::make_shared<FakeWindow>();
  app.InitWebView(wb);
  EXPECT_EQ(wb->Calls(), (Calls{"minimize-on-close", "hide"}));
  wb->Clear();
  app.TrayOpen();
  EXPECT_EQ(wb->Calls(), (Calls{"show", "foreground"}));
}

// With the tray disabled InitWebView stores the window and returns, so even the minimize flag has
// no effect: a hidden window could not be brought back without a tray.
TEST(Application, WithoutTrayTheWindowIsLeftAlone) {
  Application app(true, true);
  auto wb = std::make_shared<FakeWindow>();
  app.InitWebView(wb);
  EXPECT_TRUE(wb->Calls().empty());
  wb->CloseWindow();
  EXPECT_EQ(wb->Calls(), (Calls{"close"}));
}

TEST(Application, TrayCloseClosesForRealAndEndsTheTrayOnce) {
  Application app(false, false);
  auto wb = std::make_shared<FakeWindow>();
  app.InitWebView(wb);
  wb->Clear();
  int ended = 0;
  app.TrayClose([&] { ++ended; });
  // The order matters: if the close came first, close-to-tray would swallow it and the log would
  // end in "hide".
  EXPECT_EQ(wb->Calls(), (Calls{"close-for-real", "close"}));
  // The window is asked to close again, but the callback is skipped, so `ended` stays 1.
  app.TrayClose([&] { ++ended; });
  EXPECT_EQ(ended, 1);
}

TEST(Application, TrayActionsBeforeTheWindowDoNothingAndDoNotFail) {
  Application app(false, false);
  app.TrayOpen();
  int ended = 0;
  // With no window connected, ending the tray is all that is left to do, and it must still happen.
  app.TrayClose([&] { ++ended; });
  EXPECT_EQ(ended, 1);
}

TEST(Application, RestartSavesStartsWithTheArgumentsAndEnds) {
  Application app(true, false);
  auto wb = std::make_shared<FakeWindow>();
  app.InitWebView(wb);
  auto launcher = std::make_shared<FakeLauncher>();
  app.SetLauncher(launcher);
  int saved = 0;
  app.SetSaveConfig([&] { ++saved; });
  app.RestartApplication({});
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(launcher->program_, *ProgramPath());
  EXPECT_TRUE(launcher->arguments_.empty());
  // No Clear is needed before this: with the tray disabled, InitWebView makes no call on the
  // window.
  EXPECT_EQ(wb->Calls(), (Calls{"terminate"}));
}

TEST(Application, RestartThatCanNotStartStillEnds) {
  Application app(false, false);
  auto wb = std::make_shared<FakeWindow>();
  app.InitWebView(wb);
  wb->Clear();
  auto launcher = std::make_shared<FakeLauncher>();
  // The failed start is logged and Terminate follows all the same, so this run ends without a
  // successor.
  launcher->fail_ = true;
  app.SetLauncher(launcher);
  app.RestartApplication({"-m"});
  EXPECT_EQ(launcher->arguments_, (std::vector<std::string>{"-m"}));
  EXPECT_EQ(wb->Calls(), (Calls{"terminate"}));
}

TEST(Application, ElevatedRestartPassesAdminAndNoTray) {
  Application app(true, false);
  auto wb = std::make_shared<FakeWindow>();
  app.InitWebView(wb);
  auto launcher = std::make_shared<FakeLauncher>();
  app.SetLauncher(launcher);
  // Success here means that the request was made, not that it was granted; the window stays hidden
  // until a callback runs.
  ASSERT_TRUE(app.RestartAsAdmin());
  EXPECT_EQ(launcher->arguments_, (std::vector<std::string>{"-a", "-t"}));
  EXPECT_EQ(launcher->cwd_, std::filesystem::current_path().string());
  EXPECT_EQ(wb->Calls(), (Calls{"hide"}));
  launcher->granted_();
  EXPECT_EQ(wb->Calls(), (Calls{"hide", "terminate"}));
}

TEST(Application, RefusedElevatedRestartShowsTheWindowAgain) {
  Application app(true, false);
  auto wb = std::make_shared<FakeWindow>();
  app.InitWebView(wb);
  auto launcher = std::make_shared<FakeLauncher>();
  app.SetLauncher(launcher);
  ASSERT_TRUE(app.RestartAsAdmin());
  // The refusal arrives after RestartAsAdmin has returned success, so the callback itself has to
  // show the window; no "terminate" may appear.
  launcher->refused_(ErrElevationRefused());
  EXPECT_EQ(wb->Calls(), (Calls{"hide", "show"}));
}

TEST(Application, ElevatedRestartWithoutHelperShowsTheWindowAgain) {
  Application app(false, false);
  auto wb = std::make_shared<FakeWindow>();
  app.InitWebView(wb);
  wb->Clear();
  auto launcher = std::make_shared<FakeLauncher>();
  launcher->no_helper_ = true;
  app.SetLauncher(launcher);
  // Here the failure is the return value and neither callback is stored, so RestartAsAdmin shows
  // the window itself.
  auto st = app.RestartAsAdmin();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsError(st.error(), ErrNoElevation()));
  EXPECT_EQ(launcher->arguments_, (std::vector<std::string>{"-a"}));
  EXPECT_EQ(wb->Calls(), (Calls{"hide", "show"}));
}

// The real launcher with a stand-in pkexec script.
class SystemLauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test runs side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("launcher_test_" + std::to_string(getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Helper(const std::string& body) {
    const std::string path = (dir_ / "pkexec").string();
    // The temporary stream closes at the end of this statement; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(SystemLauncherTest, RefusalIsReported) {
  // pkexec exits with 126 when the user dismisses the authentication dialog.
  SystemLauncher launcher(Helper("exit 126"));
  std::promise<std::string> outcome;
  ASSERT_TRUE(launcher.StartElevated(
      "/bin/true", {}, dir_.string(), [&] { outcome.set_value("granted"); },
      [&](base::Error e) { outcome.set_value(e.Message()); }));
  auto f = outcome.get_future();
  // The bound turns a callback that never comes into a failure instead of a hang. A promise takes
  // one value, so a second callback would throw.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), ErrElevationRefused().Message());
}

TEST_F(SystemLauncherTest, GrantIsReportedOnceTheProgramRuns) {
  // The helper records what it was asked to run, then becomes it.
  SystemLauncher launcher(Helper("echo \"$@\" > " + (dir_ / "args").string() + "\nexec \"$@\""));
  std::promise<std::string> outcome;
  ASSERT_TRUE(launcher.StartElevated(
      "/bin/sleep", {"1"}, dir_.string(), [&] { outcome.set_value("granted"); },
      [&](base::Error e) { outcome.set_value(e.Message()); }));
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), "granted");
  std::string args;
  // The helper writes this file before its exec, so it is complete once the program runs.
  std::getline(std::ifstream(dir_ / "args"), args);
  EXPECT_NE(args.find("--chdir=" + dir_.string()), std::string::npos) << args;
  EXPECT_NE(args.find("/bin/sleep 1"), std::string::npos) << args;
}

TEST_F(SystemLauncherTest, MissingHelperIsAClearError) {
  // Nothing creates this path, so the error must come back from StartElevated itself; the
  // callbacks are empty.
  SystemLauncher launcher((dir_ / "no-pkexec").string());
  auto st = launcher.StartElevated(
      "/bin/true", {}, dir_.string(), [] {}, [](base::Error) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "can not restart as administrator: pkexec is not installed");
}

TEST(SpawnDetached, NewSessionWithoutInheritedFiles) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // not close-on-exec
  // The script exits with 0 if the pipe's write end is not open in the child and the shell leads
  // its own session. Field 6 of /proc/<pid>/stat is the session id, which equals the process id
  // ($$) for a session leader.
  const std::string script = "test ! -e /proc/self/fd/" + std::to_string(fds[1]) +
                             " && test \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\"";
  auto pid = SpawnDetached("/bin/sh", {"-c", script});
  ASSERT_TRUE(pid) << pid.error().Message();
  int status = 0;
  // Works only because the returned id is that of a direct child of this process.
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A program that can not be executed must come back as an error, not as the id of a child that
// ends at once.
TEST(SpawnDetached, MissingProgramFails) {
  auto pid = SpawnDetached("/nonexistent/audiohost", {});
  EXPECT_FALSE(pid);
}

}  // namespace
}  // namespace qor

/*
 * Runs a Driver through the engine on the software test driver: a configuration set before Load
 * shapes the driver, and CurrentSoftDriver then lets a test step the audio and raise driver
 * messages by hand. One StallableSink, installed by LogEnvironment, receives the main logger's
 * records for the whole run, notes the thread that wrote each and can be made to block. Lines
 * logged by driver callbacks wait in a ring, so a test calls plog_async_drain before it looks for
 * them. The driver configuration and the sink are shared by the tests, so what one leaves behind
 * is there for the next.
 */
#include "qor/goasio/goasio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/asio/softdriver.h"
#include "tests/support/log_lines.h"
#include "tools/plog/log.h"

namespace goasio {
namespace {

using testkit::StripTimes;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A sink of the main logger that writes one record at a time, as a file or a pipe
// does, and that a test can stall: the record "stall" holds the sink until Release.
class StallableSink : public plog::CustomLogger {
 public:
  struct Seen {
    std::thread::id thread;
    plog::Severity severity;
    std::string text;
  };

  // writeMu_ stays held through the stall, so other writers queue up behind the stalled one. mu_
  // is given up while waiting, which lets WaitUntilStalled, Release and Take go on. A record is
  // stored before the stall, so "stall" itself shows up in Take.
  void Log(plog::Severity severity, const std::string& text) override {
    std::lock_guard write(writeMu_);
    std::unique_lock lock(mu_);
    seen_.push_back({std::this_thread::get_id(), severity, text});
    if (text != "stall") return;
    stalled_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    // Both flags go back to false so that a later "stall" blocks again.
    stalled_ = false;
    released_ = false;
  }
  void WaitUntilStalled() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stalled_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // The flag is remembered: if Release comes before the record, that next stall ends at once.
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Seen> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false, released_ = false;
  std::vector<Seen> seen_;
};

// Does not own the sink; the logger's handle does. Null until LogEnvironment has run.
StallableSink* g_sink = nullptr;

// Logging is set up before the first test, not during static initialisation.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    plog::Init(9);
    auto sink = std::make_shared<StallableSink>();
    // Taken before the move below, which leaves sink empty.
    g_sink = sink.get();
    plog_init_custom(plog::NewCustomLoggerHandle(std::move(sink)));
    plog_async_enable();
  }
};
// Registering only stores the object, which GoogleTest then owns and deletes; its SetUp runs once
// the tests are started.
const auto* const g_log_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Copies two channels of 64 frames, so it fits only instances with two channels in and out and the
// buffer size that Soft sets.
void Process(void*, const float* const* in, float* const* out) {
  std::memcpy(out[0], in[0], 64 * sizeof(float));
  std::memcpy(out[1], in[1], 64 * sizeof(float));
}
// From and To copy samples unchanged, which treats the driver's format as 32-bit float.
void From(const void* s, float* d, int32_t n, int32_t) {
  std::memcpy(d, s, n * sizeof(float));
}
void To(const float* s, void* d, int32_t n, int32_t) {
  std::memcpy(d, s, n * sizeof(float));
}

asio::SoftDriverConfig Soft(int inputs, int outputs) {
  asio::SoftDriverConfig cfg;
  cfg.inputs = inputs;
  cfg.outputs = outputs;
  cfg.preferredSize = 64;
  return cfg;
}

TEST(GoAsio, ResultCodeMapping) {
  EXPECT_TRUE(MapResult(0).has_value());
  EXPECT_TRUE(MapResult(0x3F4847A0).has_value());
  // -993 lies just past the end of the known range, and 255 shows that a positive code gets no
  // sign in its hex form.
  const struct {
    AsioError code;
    const char* text;
  } cases[] = {
      {-1000, "hardware input or output is not present or available"},
      {-999, "hardware is malfunctioning (can be returned by any ASIO function)"},
      {-998, "input parameter invalid"},
      {-997, "hardware is in a bad mode or used in a bad mode"},
      {-996, "hardware is not running when sample position is inquired"},
      {-995, "sample clock or rate cannot be determined or is not present"},
      {-994, "not enough memory for completing the request"},
      {-1, "ASIO error -1 (0x-1)"},
      {255, "ASIO error 255 (0xff)"},
      {-993, "ASIO error -993 (0x-3e1)"},
  };
  for (const auto& c : cases) {
    const auto st = MapResult(c.code);
    ASSERT_FALSE(st.has_value()) << c.code;
    EXPECT_EQ(st.error().Message(), c.text);
    // Null for the last three rows, where two calls with one code must give errors that differ
    // although their text is equal.
    const base::Error* known = KnownError(c.code);
    if (known) {
      EXPECT_EQ(st.error(), *known);
      EXPECT_EQ(MapResult(c.code).error(), st.error());  // one shared value
    } else {
      EXPECT_FALSE(MapResult(c.code).error() == st.error());
    }
  }
}

TEST(GoAsio, DeviceListNamesOurDrivers) {
  EXPECT_THAT(DeviceList(), ElementsAre("Software Test Driver", "JACK"));
}

TEST(GoAsio, LoadFailures) {
  Driver d;
  // No such driver exists, so the engine gives no object and the message comes from Load itself.
  auto st = d.Load("Missing Driver", nullptr, &Process, &From, &To);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "LoadDriver 'Missing Driver' failed");
  EXPECT_FALSE(d.IsOpen());

  auto cfg = Soft(2, 2);
  // Here the driver is found but does not initialise, which takes Load's second way out. IsError
  // is used below because Load may wrap the shared error in one that adds the driver's own words.
  cfg.initFails = true;
  asio::SetSoftDriverConfig(cfg);
  st = d.Load("Software Test Driver", nullptr, &Process, &From, &To);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), *KnownError(-1000)));
  EXPECT_FALSE(d.IsOpen());
}

TEST(GoAsio, WholeLifeOfADriver) {
  auto cfg = Soft(6, 6);
  // Makes the control panel fail with a known code, to show further down that ControlPanel reports
  // its own fixed text instead of that code's.
  cfg.controlPanelResult = ASE_NotPresent;
  asio::SetSoftDriverConfig(cfg);
  Driver d;
  ASSERT_TRUE(d.Load("Software Test Driver", nullptr, &Process, &From, &To));
  EXPECT_TRUE(d.IsOpen());  // open before Configure
  ASSERT_TRUE(d.Configure(48000, 2, 2));
  EXPECT_EQ(d.ChannelIn(), 6);
  EXPECT_EQ(d.GetSize(), 64);
  EXPECT_THAT(d.GetInputsName(),
              ElementsAre("Input 1", "Input 2", "Input 3", "Input 4", "Input 5", "Input 6"));
  EXPECT_EQ(d.GetOutputsName().size(), 6u);
  // Only the addresses matter, since Process ignores its instance. Three instances of two channels
  // take up all six inputs and outputs.
  int dummy[3];
  for (int& i : dummy) d.AddInstance(&i);
  EXPECT_EQ(d.GetInstanceCount(), 3);
  EXPECT_EQ(d.GetInstanceChannelOut(), 2);
  // Routing starts out straight through: output 5 is 2 * 2 + 1, so instance 2, channel 1.
  EXPECT_EQ(d.GetOutputRouting(5), std::make_pair(2, 1));
  // Instance -1 disconnects the output; the result is read after UpdateRouting.
  ASSERT_TRUE(d.ChangeOutput(5, -1, 0));
  d.UpdateRouting();
  EXPECT_EQ(d.GetOutputRouting(5), std::make_pair(-1, -1));
  // The same rule for inputs: instance 1, channel 1 is fed by input 1 * 2 + 1 = 3.
  EXPECT_EQ(d.GetInputRouting(1, 1), 3);

  // Each call is one past a limit: instances run from 0 to 2 and inputs from 0 to 5. Both must
  // give the one shared error.
  const auto bad1 = d.ChangeInput(3, 0, 0);
  const auto bad2 = d.ChangeInput(0, 0, 6);
  ASSERT_FALSE(bad1);
  ASSERT_FALSE(bad2);
  EXPECT_EQ(bad1.error().Message(), "input parameter invalid");
  EXPECT_EQ(bad1.error(), bad2.error());

  const auto cp = d.ControlPanel();
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().Message(), "Failed to open ASIO control panel");

  ASSERT_TRUE(d.Start(64));
  auto* soft = asio::CurrentSoftDriver();
  for (int s = 0; s < 20; ++s) ASSERT_TRUE(soft->Step());
  const auto stats = d.GetComputeStats_ms();
  // Index 4 is the period: 64 frames at 48000 Hz last 64 / 48 = 1.333 ms.
  EXPECT_NEAR(stats[4], 64.0 / 48.0, 1e-12);
  EXPECT_GT(stats[5], 0.0);

  // A reset request closes Reset once; the other events are only logged.
  auto reset = d.Reset();
  ASSERT_NE(reset, nullptr);
  EXPECT_FALSE(reset->Closed());
  testing::internal::CaptureStderr();
  soft->RaiseMessage(kAsioResetRequest, 0);
  // The second request is logged again but finds Reset already closed.
  soft->RaiseMessage(kAsioResetRequest, 0);
  soft->RaiseMessage(kAsioOverload, 0);
  soft->RaiseMessage(kAsioResyncRequest, 0);
  soft->RaiseMessage(kAsioLatenciesChanged, 0);
  // Has to come before the capture ends, or lines still in the ring would be missing from it.
  plog_async_drain();  // the driver's thread logged into the ring
  const std::string log = StripTimes(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(reset->Closed());
  EXPECT_THAT(log, HasSubstr("WARN  ASIO Reset requested\nWARN  ASIO Reset requested\n"
                             "ERROR ASIO overload detected\nWARN  ASIO Resync detected\n"
                             "WARN  ASIO Latency changed detected\n"));

  d.Close();
  EXPECT_FALSE(d.IsOpen());
  // A new Load brings a fresh, open Reset.
  asio::SetSoftDriverConfig(Soft(2, 2));
  ASSERT_TRUE(d.Load("Software Test Driver", nullptr, &Process, &From, &To));
  EXPECT_NE(d.Reset(), reset);
  EXPECT_FALSE(d.Reset()->Closed());
  d.RequestReset();
  EXPECT_TRUE(d.Reset()->Closed());
}

// A control thread is stuck inside the main logger's sink (a full pipe, a slow disk).
// The driver's messages and a rate change still return at once, with Reset closed, and
// their lines reach the sink later from the thread that drains the ring.
TEST(GoAsio, DriverCallbacksDoNotWaitForABlockedSink) {
  asio::SetSoftDriverConfig(Soft(2, 2));
  Driver d;
  ASSERT_TRUE(d.Load("Software Test Driver", nullptr, &Process, &From, &To));
  ASSERT_TRUE(d.Configure(48000, 2, 2));
  int instance = 0;
  d.AddInstance(&instance);
  ASSERT_TRUE(d.Start(64));
  auto* soft = asio::CurrentSoftDriver();
  ASSERT_NE(soft, nullptr);
  // Empties the ring and then the sink, so that Take below returns only what this test causes.
  plog_async_drain();
  g_sink->Take();

  std::thread control([] { plog::Level(4, "stall"); });
  // Without this wait the driver thread could finish before the sink is blocked, and the test
  // would prove nothing.
  g_sink->WaitUntilStalled();

  // Carries the thread's id as well as the fact of its return, since the thread object no longer
  // has the id after join.
  std::promise<std::thread::id> done;
  std::future<std::thread::id> returned = done.get_future();
  std::thread driver([&] {
    soft->RaiseMessage(kAsioResetRequest, 0);
    soft->RaiseMessage(kAsioOverload, 0);
    soft->RaiseMessage(kAsioResyncRequest, 0);
    soft->RaiseMessage(kAsioLatenciesChanged, 0);
    soft->RaiseRateChange(44100);
    done.set_value(std::this_thread::get_id());
  });
  // A watchdog, not a measurement: a callback that waits for the sink never returns
  // while the sink is stalled.
  const bool returnedWhileStalled =
      returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Read before Release, so it tells whether Reset was closed while the sink was still blocked.
  const bool closedWhileStalled = d.Reset()->Closed();
  // Must come before the joins, as the control thread can not end until it is released. The
  // results are checked after the joins, because leaving the test with a running std::thread
  // object would end the program.
  g_sink->Release();
  control.join();
  driver.join();
  EXPECT_TRUE(returnedWhileStalled);
  EXPECT_TRUE(closedWhileStalled);
  const std::thread::id driverThread = returned.get();

  plog_async_drain();
  const auto seen = g_sink->Take();
  std::vector<std::pair<plog::Severity, std::string>> lines;
  for (const auto& s : seen) {
    EXPECT_NE(s.thread, driverThread) << s.text;
    if (s.text != "stall") lines.emplace_back(s.severity, s.text);
  }
  // The lines keep the order in which they were raised. The last two both come from the rate
  // change: the engine logs the unsupported rate and then asks for a reset.
  EXPECT_THAT(lines,
              ElementsAre(Pair(3, "ASIO Reset requested"), Pair(2, "ASIO overload detected"),
                          Pair(3, "ASIO Resync detected"), Pair(3, "ASIO Latency changed detected"),
                          Pair(2, " *** sampleRateChanged to 44100 (not supported)"),
                          Pair(3, "ASIO Reset requested")));
  d.Close();
}

TEST(GoAsio, ConfigureFailureMapsTheEngineRefusal) {
  auto cfg = Soft(2, 2);
  // Two inputs with different sample types: Load accepts them and Configure refuses with -1, which
  // is outside the known codes and so gives the plain text.
  cfg.inputTypes = {ASIOSTFloat32LSB, ASIOSTInt16LSB};
  asio::SetSoftDriverConfig(cfg);
  Driver d;
  ASSERT_TRUE(d.Load("Software Test Driver", nullptr, &Process, &From, &To));
  const auto st = d.Configure(48000, 2, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ASIO error -1 (0x-1)");
}

}  // namespace
}  // namespace goasio

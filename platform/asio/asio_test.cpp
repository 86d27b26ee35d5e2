/*
 * Tests the host interface end to end through the software driver, and the sample conversion on
 * its own. The fixture's Open configures, loads and initialises the driver and creates its
 * buffers; the driver then calls back into Recorder, whose static counters the tests read. Some
 * tests drive each buffer switch by hand with Step, while the timer tests let the driver's own
 * thread produce them and poll the counters. Recorder is shared by the whole program, so SetUp
 * resets it before each test and TearDown unloads the driver afterwards.
 */
#include "platform/asio/asio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/asio/softdriver.h"

namespace asio {
namespace {

// Everything is static because ASIOCallbacks holds plain function pointers with no context
// argument, and atomic because in timer mode the driver's thread writes what the test thread
// reads.
struct Recorder {
  static inline std::atomic<int> switches{0};
  // Above zero while a switch is in progress, which lets a test check that ASIOStop waited for it.
  static inline std::atomic<int> inSwitch{0};
  static inline std::atomic<int> lastHalf{-1};
  static inline std::atomic<int> timed{0};
  static inline std::atomic<int> lastSelector{0};
  static inline std::atomic<int> lastValue{0};
  static inline std::atomic<double> lastRate{0};
  static inline std::atomic<int> supportsTimeInfo{1};
  static inline std::atomic<int> sleepUs{0};
  static inline std::atomic<int> stopAt{0};  // the switch that calls ASIOStop
  static inline std::atomic<int> resets{0};
  // Meant for a moment when no driver is running, since a switch in progress would count into the
  // fresh values.
  static void Reset() {
    switches = 0;
    inSwitch = 0;
    lastHalf = -1;
    timed = 0;
    lastSelector = 0;
    lastValue = 0;
    lastRate = 0;
    supportsTimeInfo = 1;
    sleepUs = 0;
    stopAt = 0;
    resets = 0;
  }
  // The order matters: inSwitch is raised first and lowered last, so it covers the sleep and the
  // nested ASIOStop. Switches are numbered from 1, so a stopAt of 0 matches none.
  static void OnSwitch(int32_t half, ASIOBool) {
    inSwitch.fetch_add(1);
    lastHalf = half;
    if (sleepUs) std::this_thread::sleep_for(std::chrono::microseconds(sleepUs.load()));
    const int n = switches.fetch_add(1) + 1;
    if (n == stopAt.load()) ASIOStop();
    inSwitch.fetch_sub(1);
  }
  // Passes through OnSwitch, so `switches` counts both kinds of callback and `timed` only this
  // one.
  static ASIOTime* OnTimed(ASIOTime* t, int32_t half, ASIOBool d) {
    timed.fetch_add(1);
    OnSwitch(half, d);
    return t;
  }
  static void OnRate(double r) { lastRate = r; }
  static int32_t OnMessage(int32_t sel, int32_t value, void*, double*) {
    // Answered before anything is recorded, so the driver's own query does not overwrite the
    // selector a test is waiting to see.
    if (sel == kAsioSupportsTimeInfo) return supportsTimeInfo;
    if (sel == kAsioResetRequest) resets.fetch_add(1);
    lastSelector = sel;
    lastValue = value;
    return 1;
  }
};

// Initialised by position, so the order must follow the members of ASIOCallbacks.
const ASIOCallbacks kCallbacks{&Recorder::OnSwitch, &Recorder::OnRate, &Recorder::OnMessage,
                               &Recorder::OnTimed};

class SoftDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { Recorder::Reset(); }
  void TearDown() override {
    // Harmless when the test has already unloaded its driver: ASIOExit then returns
    // ASE_NotPresent, which is ignored here.
    ASIOExit();
    UnloadDriver();
  }
  // Loads and initialises the driver with `cfg`, and makes buffers of `size`.
  SoftDriver* Open(SoftDriverConfig cfg, int32_t size) {
    // Lowers the configured minimum when a test asks for a smaller buffer, such as 4 frames.
    cfg.minSize = std::min(cfg.minSize, size);
    SetSoftDriverConfig(cfg);
    // Checks here are EXPECT rather than ASSERT because a fatal gtest assertion needs a function
    // returning void.
    EXPECT_TRUE(LoadDriver(std::string(kSoftDriverName)));
    ASIODriverInfo info{};
    EXPECT_EQ(ASIOInit(&info), ASE_OK);
    EXPECT_STREQ(info.name, "Software Test Driver");
    // Emptied first because a test may call Open repeatedly. Inputs come before outputs, each
    // group numbered from 0.
    infos_.clear();
    for (int32_t i = 0; i < cfg.inputs; ++i) infos_.push_back({ASIOTrue, i, {}});
    for (int32_t o = 0; o < cfg.outputs; ++o) infos_.push_back({ASIOFalse, o, {}});
    EXPECT_EQ(
        ASIOCreateBuffers(infos_.data(), static_cast<int32_t>(infos_.size()), size, &kCallbacks),
        ASE_OK);
    return CurrentSoftDriver();
  }
  std::vector<ASIOBufferInfo> infos_;
};

TEST_F(SoftDriverTest, RegistryListsOurDrivers) {
  const auto names = DriverNames();
  // A lower bound, since RegisterDriver may have added others behind the two built-in ones.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "Software Test Driver");
  EXPECT_EQ(names[1], "JACK");
  // A failed load also leaves no driver current, which the two calls below depend on.
  EXPECT_FALSE(LoadDriver("No Such Driver"));
  EXPECT_EQ(ASIOInit(nullptr), ASE_NotPresent);
  EXPECT_EQ(ASIOStart(), ASE_NotPresent);
}

TEST_F(SoftDriverTest, ReportsItsConfiguration) {
  SoftDriverConfig cfg;
  cfg.inputs = 3;
  cfg.outputs = 5;
  // Two types for three inputs: the third is expected to report ASIOSTFloat32LSB in the table
  // below.
  cfg.inputTypes = {ASIOSTInt16LSB, ASIOSTInt24LSB};
  cfg.outputType = ASIOSTInt32LSB;
  cfg.minSize = 16;
  cfg.maxSize = 512;
  cfg.preferredSize = 96;
  cfg.granularity = 16;
  cfg.rates = {44100};
  cfg.rate = 44100;
  cfg.canReportOverload = ASE_NotPresent;
  Open(cfg, 96);
  int32_t in = 0, out = 0;
  EXPECT_EQ(ASIOGetChannels(&in, &out), ASE_OK);
  EXPECT_EQ(in, 3);
  EXPECT_EQ(out, 5);
  int32_t mn, mx, pref, gran;
  EXPECT_EQ(ASIOGetBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
  EXPECT_EQ(std::vector<int32_t>({mn, mx, pref, gran}), std::vector<int32_t>({16, 512, 96, 16}));
  EXPECT_EQ(ASIOCanSampleRate(44100), ASE_OK);
  EXPECT_EQ(ASIOCanSampleRate(48000), ASE_NoClock);
  EXPECT_EQ(ASIOSetSampleRate(48000), ASE_NoClock);
  EXPECT_EQ(ASIOFuture(kAsioCanReportOverload, nullptr), ASE_NotPresent);
  // Support for a selector is reported as ASE_SUCCESS, which is a different value from ASE_OK.
  EXPECT_EQ(ASIOFuture(kAsioCanTimeInfo, nullptr), ASE_SUCCESS);
  const struct {
    ASIOBool input;
    int32_t channel;
    ASIOSampleType type;
    const char* name;
  } cases[] = {{1, 0, ASIOSTInt16LSB, "Input 1"},
               {1, 1, ASIOSTInt24LSB, "Input 2"},
               {1, 2, ASIOSTFloat32LSB, "Input 3"},
               {0, 4, ASIOSTInt32LSB, "Output 5"}};
  for (const auto& c : cases) {
    ASIOChannelInfo ci{};
    ci.channel = c.channel;
    ci.isInput = c.input;
    ASSERT_EQ(ASIOGetChannelInfo(&ci), ASE_OK);
    EXPECT_EQ(ci.type, c.type);
    EXPECT_STREQ(ci.name, c.name);
  }
  ASIOChannelInfo bad{};
  // One past the end: with three inputs the valid channels are 0 to 2, although their names count
  // from 1.
  bad.channel = 3;
  bad.isInput = 1;
  EXPECT_EQ(ASIOGetChannelInfo(&bad), ASE_InvalidParameter);
}

TEST_F(SoftDriverTest, StepsAlternateHalvesAndCaptureOutput) {
  SoftDriverConfig cfg;
  cfg.inputs = 1;
  cfg.outputs = 1;
  cfg.outputType = ASIOSTInt16LSB;
  // Shorter than the 12 frames the three steps below produce, so the capture must stop in the
  // middle of the second buffer.
  cfg.captureFrames = 6;
  SoftDriver* d = Open(cfg, 4);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->Step());  // not started
  // Changed before the start, so the switches arrive through bufferSwitch and `timed` stays 0.
  Recorder::supportsTimeInfo = 0;
  ASSERT_EQ(ASIOStart(), ASE_OK);
  for (int i = 0; i < 3; ++i) {
    // The half about to be played is filled before the step, so its samples are in place when the
    // driver captures them. Steps 0, 1 and 2 use halves 0, 1 and 0.
    auto* out = static_cast<int16_t*>(d->Buffer(false, 0, i % 2));
    for (int f = 0; f < 4; ++f) out[f] = static_cast<int16_t>(i * 10 + f);
    ASSERT_TRUE(d->Step());
    EXPECT_EQ(Recorder::lastHalf.load(), i % 2);
  }
  EXPECT_EQ(Recorder::timed.load(), 0);  // the host said it has no time info
  const auto cap = d->Captured(0);
  // Six frames of two bytes each: four from the first buffer and two from the second.
  ASSERT_EQ(cap.size(), 12u);
  const int16_t expect[] = {0, 1, 2, 3, 10, 11};
  EXPECT_EQ(std::memcmp(cap.data(), expect, 12), 0);
  ASSERT_TRUE(d->Step(1));
  EXPECT_EQ(Recorder::lastHalf.load(), 1);
  ASIOStop();
  EXPECT_FALSE(d->Step());
  // Three steps from the loop and one from Step(1); the refused steps before the start and after
  // the stop add none.
  EXPECT_EQ(Recorder::switches.load(), 4);
}

TEST_F(SoftDriverTest, GeneratesASine) {
  SoftDriverConfig cfg;
  cfg.inputs = 1;
  cfg.outputs = 0;
  cfg.input = SoftDriverConfig::Input::kSine;
  cfg.sineHz = 12000;  // a quarter of the rate: 0, a, 0, -a
  cfg.sineAmplitude = 0.5;
  SoftDriver* d = Open(cfg, 8);
  ASSERT_EQ(ASIOStart(), ASE_OK);
  ASSERT_TRUE(d->Step());
  EXPECT_EQ(Recorder::timed.load(), 1);  // time info by default
  // The first switch uses half 0, so that is where the generated input is found.
  const auto* in = static_cast<const float*>(d->Buffer(true, 0, 0));
  const float expect[] = {0, 0.5f, 0, -0.5f, 0, 0.5f, 0, -0.5f};
  // Eight frames hold two full periods. The tolerance allows for a computed sine not being exactly
  // 0 at half a period.
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(in[i], expect[i], 1e-6) << i;
}

TEST_F(SoftDriverTest, ReadsAWavFile) {
  const std::string path = ::testing::TempDir() + "/softdriver_test.wav";
  {
    std::ofstream f(path, std::ios::binary);
    const int16_t data[] = {16384, -16384, 8192, -8192};
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the format chunk
    // and 8 for the data header make 36, plus the samples.
    u32(36 + sizeof data);
    f.write("WAVEfmt ", 8);
    u32(16);
    // PCM, two channels, 48000 frames a second, 4 bytes per frame and 16 bits per sample.
    u16(1);
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(sizeof data);
    f.write(reinterpret_cast<const char*>(data), sizeof data);
  }
  SoftDriverConfig cfg;
  cfg.inputs = 2;
  cfg.outputs = 0;
  cfg.input = SoftDriverConfig::Input::kWav;
  cfg.wavPath = path;
  SoftDriver* d = Open(cfg, 4);
  ASSERT_EQ(ASIOStart(), ASE_OK);
  ASSERT_TRUE(d->Step());
  const auto* l = static_cast<const float*>(d->Buffer(true, 0, 0));
  const auto* r = static_cast<const float*>(d->Buffer(true, 1, 0));
  // The file holds only two frames, so a buffer of four shows that playback wraps round to the
  // beginning. 16384 / 32768 gives 0.5 and 8192 / 32768 gives 0.25.
  const float el[] = {0.5f, 0.25f, 0.5f, 0.25f}, er[] = {-0.5f, -0.25f, -0.5f, -0.25f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(l[i], el[i]);
    EXPECT_FLOAT_EQ(r[i], er[i]);
  }
  std::remove(path.c_str());
}

TEST_F(SoftDriverTest, RaisesMessagesAndRateChanges) {
  SoftDriver* d = Open(SoftDriverConfig{}, 64);
  const int32_t selectors[] = {kAsioResetRequest, kAsioResyncRequest, kAsioLatenciesChanged,
                               kAsioOverload};
  for (int32_t s : selectors) {
    // The driver has buffers but was never started, so messages must get through without it
    // running. The 1 is what OnMessage returned, passed back.
    EXPECT_EQ(d->RaiseMessage(s, 7), 1);
    EXPECT_EQ(Recorder::lastSelector.load(), s);
    EXPECT_EQ(Recorder::lastValue.load(), 7);
  }
  d->RaiseRateChange(44100.5);
  // 44100.5 is exact in binary, so plain equality is enough.
  EXPECT_EQ(Recorder::lastRate.load(), 44100.5);
}

TEST_F(SoftDriverTest, ConfiguredErrorCodes) {
  SoftDriverConfig cfg;
  cfg.getChannelsResult = ASE_HWMalfunction;
  cfg.bufferSizeResult = ASE_InvalidMode;
  cfg.startResult = ASE_NoClock;
  cfg.outputReadyResult = ASE_NotPresent;
  cfg.channelInfoResult = ASE_InvalidParameter;
  // Only channel 1 is expected to fail; channel 0 still answers ASE_OK below.
  cfg.channelInfoFailsAt = 1;
  Open(cfg, 64);
  int32_t a, b, c, e;
  EXPECT_EQ(ASIOGetChannels(&a, &b), ASE_HWMalfunction);
  EXPECT_EQ(ASIOGetBufferSize(&a, &b, &c, &e), ASE_InvalidMode);
  EXPECT_EQ(ASIOStart(), ASE_NoClock);
  EXPECT_EQ(ASIOOutputReady(), ASE_NotPresent);
  ASIOChannelInfo ci{};
  ci.isInput = 1;
  EXPECT_EQ(ASIOGetChannelInfo(&ci), ASE_OK);
  ci.channel = 1;
  EXPECT_EQ(ASIOGetChannelInfo(&ci), ASE_InvalidParameter);

  SoftDriverConfig failing;
  failing.initFails = true;
  SetSoftDriverConfig(failing);
  // Loading succeeds because it only builds the driver; the configured failure appears in
  // ASIOInit.
  ASSERT_TRUE(LoadDriver(std::string(kSoftDriverName)));
  ASIODriverInfo info{};
  EXPECT_EQ(ASIOInit(&info), ASE_NotPresent);
}

// In timer mode the switches come from the driver's thread at the buffer period;
// once Stop returns none runs and none starts.
TEST_F(SoftDriverTest, TimerModeStopsForGood) {
  SoftDriverConfig cfg;
  cfg.mode = SoftDriverConfig::Mode::kTimer;
  cfg.minSize = 16;
  SoftDriver* d = Open(cfg, 48);  // 1 ms at 48 kHz
  // Each switch lasts a good part of the 1 ms period, so the stop has a fair chance of arriving
  // during one.
  Recorder::sleepUs = 200;
  ASSERT_EQ(ASIOStart(), ASE_OK);
  // A deadline, so a driver that produces no switches fails the test instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Recorder::switches.load() < 20 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(Recorder::switches.load(), 20);
  ASSERT_EQ(ASIOStop(), ASE_OK);
  // Read straight after ASIOStop with no wait, as the stop itself must have waited for a running
  // switch.
  EXPECT_EQ(Recorder::inSwitch.load(), 0);
  const int after = Recorder::switches.load();
  // About twenty buffer periods, long enough for a stray switch to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Recorder::switches.load(), after);
  EXPECT_EQ(d->Switches(), after);
}

// A switch that stops the driver: no switch follows, the driver starts again
// (joining the timer thread that ended after that switch), and freeing it leaves
// no thread behind that uses it.
TEST_F(SoftDriverTest, StopFromInsideASwitch) {
  SoftDriverConfig cfg;
  cfg.mode = SoftDriverConfig::Mode::kTimer;
  cfg.minSize = 16;
  SoftDriver* d = Open(cfg, 48);
  // The fifth switch calls ASIOStop on the driver's own thread, where waiting for the current
  // switch to end would mean waiting for itself.
  Recorder::stopAt = 5;
  ASSERT_EQ(ASIOStart(), ASE_OK);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (d->Running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(d->Running());
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Recorder::switches.load(), 5);
  Recorder::stopAt = 0;
  ASSERT_EQ(ASIOStart(), ASE_OK);
  // The count carries on from 5, so reaching 10 proves that the restarted driver is switching. The
  // deadline is shared by all the loops in this test.
  while (Recorder::switches.load() < 10 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(Recorder::switches.load(), 10);
  // OnSwitch tests for equality, so the target must still lie ahead when it is stored; the driver
  // is running meanwhile, hence the margin of 2.
  Recorder::stopAt = Recorder::switches.load() + 2;
  while (d->Running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(d->Running());
  UnloadDriver();  // the destructor joins the ended timer thread
  EXPECT_EQ(CurrentSoftDriver(), nullptr);
}

// A reset request from another thread (the program's signal thread) races the
// device task freeing and loading drivers: it reaches a running driver or none,
// never a freed one.
TEST_F(SoftDriverTest, ResetRequestRacesADeviceReset) {
  SoftDriverConfig cfg;
  cfg.mode = SoftDriverConfig::Mode::kTimer;
  cfg.minSize = 16;
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::thread signal([&] {
    while (!stop.load()) {
      // Counts only the requests reported as delivered, so that the total can be compared with
      // what the host received.
      if (RaiseSoftDriverMessage(kAsioResetRequest, 0)) delivered.fetch_add(1);
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 40; ++round) {
    Open(cfg, 48);
    ASSERT_EQ(ASIOStart(), ASE_OK);
    // Leaves the driver running for a moment so that some requests reach it; the others fall while
    // it is being loaded or freed.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    ASIOStop();
    ASIOExit();
    UnloadDriver();
  }
  stop = true;
  signal.join();
  EXPECT_FALSE(RaiseSoftDriverMessage(kAsioResetRequest, 0));
  EXPECT_GT(delivered.load(), 0);
  // Equality shows that no request was reported delivered without reaching the host, and none
  // reached it unreported.
  EXPECT_EQ(Recorder::resets.load(), delivered.load());
}

// Expected bytes are in memory order. For ASIOSTInt24LSB, -0.5 * 8388608 is -4194304, or c00000 in
// 24 bits, stored as 00 00 c0. The values convert without rounding, so decoding gives back the
// same number.
TEST(SampleEncoding, RoundTripsEveryType) {
  const struct {
    ASIOSampleType type;
    float value;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {ASIOSTInt16LSB, 0.5f, {0x00, 0x40}},
      {ASIOSTInt16MSB, 0.5f, {0x40, 0x00}},
      {ASIOSTInt24LSB, -0.5f, {0x00, 0x00, 0xc0}},
      {ASIOSTInt24MSB, 0.25f, {0x20, 0x00, 0x00}},
      {ASIOSTInt32LSB, 0.5f, {0x00, 0x00, 0x00, 0x40}},
      {ASIOSTInt32MSB, 0.5f, {0x40, 0x00, 0x00, 0x00}},
      {ASIOSTInt32LSB24, 0.5f, {0x00, 0x00, 0x40, 0x00}},
      {ASIOSTInt32LSB16, -1.0f, {0x00, 0x80, 0xff, 0xff}},
      {ASIOSTFloat32LSB, 1.0f, {0x00, 0x00, 0x80, 0x3f}},
      {ASIOSTFloat32MSB, 1.0f, {0x3f, 0x80, 0x00, 0x00}},
      {ASIOSTFloat64LSB, 0.5f, {0, 0, 0, 0, 0, 0, 0xe0, 0x3f}},
  };
  for (const auto& c : cases) {
    // Fatal on a mismatch, because the comparison below takes its length from the table.
    ASSERT_EQ(SampleTypeBytes(c.type), static_cast<int>(c.bytes.size())) << c.type;
    unsigned char buf[8] = {};
    EncodeSample(c.value, c.type, buf);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + c.bytes.size()), c.bytes) << c.type;
    EXPECT_FLOAT_EQ(DecodeSample(c.type, buf), c.value) << c.type;
  }
  // 5 falls in the gap between the type codes 4 and 8, so it stands for an unknown type.
  EXPECT_EQ(SampleTypeBytes(5), 0);
}

}  // namespace
}  // namespace asio

/*
 * Runs the engine against a software ASIO driver and compares what lands in the driver's output
 * halves with values computed from the stream position. A typical test sets the driver's
 * configuration, loads and configures the engine, adds instances, edits the routing, starts, and
 * then raises buffer switches by hand, so nothing depends on a real clock. The engine calls back
 * into the convert and process functions below, and its messages end in a recorded list. Because
 * the engine and the software driver are reached through process-wide pointers, an engine is freed
 * before the next one is loaded. The later tests add a second thread that races switches against
 * routing edits, and check the routing, helper and timing rules by table.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/asio/softdriver.h"
#include "qor/asioengine/asioengine.h"
#include "qor/asioengine/engine_internal.h"
#include "qor/asioengine/measure.h"
#include "tests/support/log_lines.h"

// ---- allocation counter: every operator new of this program while armed ----
namespace {

using testkit::StripTimes;
// Armed by one test around the switches it measures. While it is set, allocations of every thread
// count, so those made on pool workers are seen too.
std::atomic<bool> g_count_allocs{false};
// Counts calls of the replaced operator new, not direct calls of malloc.
std::atomic<uint64_t> g_allocs{0};
// Out of line, so that the optimiser does not see free() meet a pointer from operator new
// (which it reports as a mismatch once the replaced operators are inlined).
[[gnu::noinline]] void Release(void* p) noexcept {
  std::free(p);
}
}  // namespace
// A request for 0 bytes becomes 1, because malloc(0) may return null and null is taken here to
// mean that memory ran out. The default array form forwards to this one, so arrays are counted as
// well.
void* operator new(size_t n) {
  if (g_count_allocs.load(std::memory_order_relaxed)) g_allocs.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  Release(p);
}
// The compiler may pick the sized or the unsized form for a deletion, so both are replaced and
// both end in free(), the match of the malloc() above.
void operator delete(void* p, size_t) noexcept {
  Release(p);
}

// ---- the wrapper's message sink, recorded ----
namespace {
// Guards g_messages. It is not recursive, so a test must let go of it before it raises anything
// that can reach asioDriverMessage.
std::mutex g_msg_mu;
std::vector<std::pair<uintptr_t, int32_t>> g_messages;
}  // namespace
// Records the handle that was given to LoadDriver together with the code, in order of arrival, so
// tests can check both.
extern "C" void asioDriverMessage(uintptr_t handle, int32_t code) {
  std::lock_guard lock(g_msg_mu);
  g_messages.emplace_back(handle, code);
}

namespace asioengine {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Logging is set up before the first test, not during static initialisation.
class LogEnvironment : public ::testing::Environment {
 public:
  // With asynchronous logging on, a line logged from a driver callback waits in a ring; a test
  // that captures such a line has to drain the ring first.
  void SetUp() override {
    plog::Init(9);
    plog_async_enable();
  }
};
// The variable exists so that the registration runs before main. The framework owns the
// environment from here on and calls SetUp when the tests are run.
const auto* const g_log_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// ---- the processing library's entries, as tests write them ----
std::atomic<int> g_convert_to_calls{0};

// Format code 1 is 16-bit little endian, see SampleFormatCodes; any other code is copied as 4-byte
// floats. A 16-bit sample of -16384 becomes -0.5.
void TestConvertFrom(const void* src, float* dst, int32_t frames, int32_t format) {
  if (format == 1) {
    const auto* s = static_cast<const int16_t*>(src);
    for (int32_t i = 0; i < frames; ++i) dst[i] = static_cast<float>(s[i]) / 32768.0f;
  } else {
    std::memcpy(dst, src, static_cast<size_t>(frames) * sizeof(float));
  }
}

// The inverse of TestConvertFrom. In 16 bits the samples must lie in [-1, 1): 1.0 would round to
// 32768, one more than int16_t holds. The counter tells a test how many conversions a switch made.
void TestConvertTo(const float* src, void* dst, int32_t frames, int32_t format) {
  g_convert_to_calls.fetch_add(1, std::memory_order_relaxed);
  if (format == 1) {
    auto* d = static_cast<int16_t*>(dst);
    for (int32_t i = 0; i < frames; ++i) d[i] = static_cast<int16_t>(std::lrint(src[i] * 32768.0f));
  } else {
    std::memcpy(dst, src, static_cast<size_t>(frames) * sizeof(float));
  }
}

// An instance: output channel k = gain × input channel k.
struct TestInstance {
  // Has to equal the channel counts given to ConfigureDriver, since TestProcess walks this many
  // pointers in both arrays.
  int channels = 2;
  // Has to equal the frame count given to StartDriver: TestProcess reads and writes this many
  // samples per channel and is not told the length otherwise.
  int frames = 64;
  float gain = 1.0f;
  // Atomic because instances may run on pool workers while the test reads the count from its own
  // thread.
  std::atomic<int> calls{0};
};

// Stateless apart from the count, so the output depends on the input and the gain alone, and one
// call stands for one chunk of frames.
void TestProcess(void* instance, const float* const* in, float* const* out) {
  auto* t = static_cast<TestInstance*>(instance);
  for (int k = 0; k < t->channels; ++k) {
    for (int f = 0; f < t->frames; ++f) out[k][f] = t->gain * in[k][f];
  }
  t->calls.fetch_add(1, std::memory_order_relaxed);
}

// Stream sample n of driver input c: exact in float and in 16 bits.
float InputSample(int c, int64_t n) {
  // Yields k / 128 with k from -100 to 99, and k / 128 × 32768 = 256k is a whole number, so a trip
  // through 16 bits loses nothing. For c = 1, n = 3: (21 + 13) % 200 - 100 = -66, giving
  // -0.515625, or -16896 in 16 bits. As 7 and 200 share no factor, a channel repeats only after
  // 200 samples, so a shifted chunk shows up. n must not be negative, or the remainder would be
  // too.
  return static_cast<float>((n * 7 + c * 13) % 200 - 100) / 128.0f;
}

// Holds one engine at a time. A test that opens several in a loop frees each one, clears d_ and,
// if it compares streams, sets position_ back to 0.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(g_msg_mu);
    g_messages.clear();
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the engine is gone before the instances in insts_
    // that it points to. Tests that free the engine themselves set d_ to null to prevent a second
    // free here.
    if (d_) FreeDriver(d_);
  }

  asio::SoftDriverConfig Config(int inputs, int outputs, int bufferSize) {
    asio::SoftDriverConfig cfg;
    cfg.inputs = inputs;
    cfg.outputs = outputs;
    cfg.minSize = 1;
    cfg.preferredSize = bufferSize;
    // The driver must leave the input halves alone, because the tests write the samples into them
    // before each switch.
    cfg.input = asio::SoftDriverConfig::Input::kUntouched;
    return cfg;
  }
  // Loads and configures the engine for instances of 2 in and 2 out channels.
  void Open(const asio::SoftDriverConfig& cfg, int instances, int frames,
            std::vector<float> gains = {}) {
    // Comes before LoadDriver, since settings such as a failing init already take effect during
    // the load.
    asio::SetSoftDriverConfig(cfg);
    // 77 is the handle that the message tests expect back in asioDriverMessage.
    d_ = LoadDriver("Software Test Driver", nullptr, 77, &TestProcess, &TestConvertFrom,
                    &TestConvertTo);
    ASSERT_NE(d_, nullptr);
    ASSERT_EQ(GetError(d_), 0);
    ASSERT_EQ(ConfigureDriver(d_, 48000, 2, 2), 0);
    // Drops the instances of an earlier round. The engine that used them must have been freed by
    // then.
    insts_.clear();
    for (int i = 0; i < instances; ++i) {
      // Allocated one by one so that the address handed to AddInstance stays valid while the
      // vector grows.
      auto t = std::make_unique<TestInstance>();
      t->frames = frames;
      // Instances beyond the end of the gains keep a gain of 1.
      if (static_cast<size_t>(i) < gains.size()) t->gain = gains[i];
      AddInstance(d_, t.get());
      insts_.push_back(std::move(t));
    }
    frames_ = frames;
  }
  void Start() {
    // Starting also publishes pending routing edits: tests that edit between Open and Start find
    // them in Active() without calling UpdateRouting.
    ASSERT_EQ(StartDriver(d_, frames_), 0);
    soft_ = asio::CurrentSoftDriver();
    ASSERT_NE(soft_, nullptr);
  }
  // The engine keeps two tables and an index of the one in use. A reference taken here names the
  // other, editable table once UpdateRouting has flipped the index, so fetch it anew after each
  // flip.
  RoutingTable& Active() { return d_->routing[d_->activeRouting.load()]; }

  // Writes the next B samples of every input into `half` and runs one switch.
  void Step(int half) {
    const int B = d_->bufferSize;
    for (int c = 0; c < d_->inputCount; ++c) {
      void* buf = soft_->Buffer(true, c, half);
      for (int f = 0; f < B; ++f) {
        const float v = InputSample(c, position_ + f);
        if (d_->inputSampleType == ASIOSTInt16LSB) {
          // The product is a whole number for every InputSample value, so rounding changes nothing
          // and the expected output can be compared exactly.
          static_cast<int16_t*>(buf)[f] = static_cast<int16_t>(std::lrint(v * 32768.0f));
        } else {
          static_cast<float*>(buf)[f] = v;
        }
      }
    }
    ASSERT_TRUE(soft_->Step(half));
    // Moves on only after the switch. A test that wants the expected output of this switch saves
    // position_ before calling Step.
    position_ += B;
  }
  std::vector<float> OutputHalf(int o, int half) {
    // Reads the half as floats, so it suits Float32 outputs only; the 16-bit cases look at the
    // buffer themselves.
    const auto* p = static_cast<const float*>(soft_->Buffer(false, o, half));
    return {p, p + d_->bufferSize};
  }
  // What output o must carry for stream positions [from, from + B): pad zeros,
  // then gain × the driver input feeding the slot.
  std::vector<float> Expected(int input, float gain, int64_t from, int pad) {
    std::vector<float> v;
    for (int f = 0; f < d_->bufferSize; ++f) {
      // With B = 48 and a pad of 64, the first switch covers n = -64 to -17 and is all zeros. The
      // second starts at from = 48 and covers n = -16 to 31: 16 zeros, then stream samples 0 to
      // 31.
      const int64_t n = from + f - pad;
      // An input of -1 stands for an unrouted channel and gives silence. Testing n first also
      // keeps negative positions away from InputSample.
      v.push_back(n < 0 || input < 0 ? 0.0f : gain * InputSample(input, n));
    }
    return v;
  }

  // Owned by the fixture and released in TearDown when it is not null.
  CDriver* d_ = nullptr;
  // Set by Start and not owned. Tests that do not start the driver ask CurrentSoftDriver()
  // instead.
  asio::SoftDriver* soft_ = nullptr;
  std::vector<std::unique_ptr<TestInstance>> insts_;
  int frames_ = 64;
  // Stream position of the next sample that Step will write, counted per input from the start of
  // the stream.
  int64_t position_ = 0;
};

// ---------------- configuration ----------------

TEST_F(EngineTest, UnknownDriverLogsAndGivesNoEngine) {
  testing::internal::CaptureStderr();
  CDriver* d =
      LoadDriver("No Such Driver", nullptr, 1, &TestProcess, &TestConvertFrom, &TestConvertTo);
  const std::string err = testing::internal::GetCapturedStderr();
  // An unknown name gives no record at all, unlike a driver that loads but fails to initialise;
  // there is nothing to free or to ask for an error.
  EXPECT_EQ(d, nullptr);
  EXPECT_THAT(err, HasSubstr("LoadDriver 'No Such Driver' failed"));
}

TEST_F(EngineTest, InitFailureKeepsTheRecordWithItsCode) {
  auto cfg = Config(2, 2, 64);
  cfg.initFails = true;
  asio::SetSoftDriverConfig(cfg);
  d_ = LoadDriver("Software Test Driver", nullptr, 1, &TestProcess, &TestConvertFrom,
                  &TestConvertTo);
  // The engine exists although the driver's init failed, so GetError can report the code and the
  // record still has to be freed.
  ASSERT_NE(d_, nullptr);
  EXPECT_EQ(GetError(d_), ASE_NotPresent);
}

// Each case spoils one setting of an otherwise working configuration, so the result and the log
// line can come from that setting alone. Codes reported by the driver pass through unchanged,
// while formats that differ between channels give the engine's own -1.
TEST_F(EngineTest, ConfigurationFailuresReturnTheDriverCode) {
  struct Case {
    const char* name;
    void (*edit)(asio::SoftDriverConfig&);
    int32_t result;
    const char* line;
  } cases[] = {
      {"rate", [](asio::SoftDriverConfig& c) { c.rates = {44100}; }, ASE_NoClock,
       "We need samplerate=48000 but this is not supported by this driver"},
      {"set rate", [](asio::SoftDriverConfig& c) { c.setSampleRateResult = ASE_HWMalfunction; },
       ASE_HWMalfunction, "Setting samplerate=48000 failed"},
      {"channels", [](asio::SoftDriverConfig& c) { c.getChannelsResult = ASE_HWMalfunction; },
       ASE_HWMalfunction, "ASIOGetChannels failed: -999"},
      {"size", [](asio::SoftDriverConfig& c) { c.bufferSizeResult = ASE_InvalidMode; },
       ASE_InvalidMode, "ASIOGetBufferSize failed: -997"},
      {"buffers", [](asio::SoftDriverConfig& c) { c.createBuffersResult = ASE_NoMemory; },
       ASE_NoMemory, "ASIOCreateBuffers failed: -994"},
      {"info", [](asio::SoftDriverConfig& c) { c.channelInfoResult = ASE_InvalidParameter; },
       ASE_InvalidParameter, "ASIOGetChannelInfo failed: -998"},
      {"mixed inputs",
       [](asio::SoftDriverConfig& c) {
         c.inputTypes = {ASIOSTFloat32LSB, ASIOSTInt16LSB};
       },
       -1, "Input channels do not have all same format, aborting"},
      {"mixed outputs",
       [](asio::SoftDriverConfig& c) {
         c.outputTypes = {ASIOSTInt32LSB, ASIOSTInt16LSB};
       },
       -1, "Output channels do not have all same format, aborting"},
  };
  for (const auto& c : cases) {
    auto cfg = Config(2, 2, 64);
    c.edit(cfg);
    asio::SetSoftDriverConfig(cfg);
    // A local engine rather than d_, because each case frees its own before the next one loads.
    CDriver* d = LoadDriver("Software Test Driver", nullptr, 1, &TestProcess, &TestConvertFrom,
                            &TestConvertTo);
    ASSERT_NE(d, nullptr) << c.name;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ConfigureDriver(d, 48000, 2, 2), c.result) << c.name;
    EXPECT_THAT(StripTimes(testing::internal::GetCapturedStderr()), HasSubstr(c.line)) << c.name;
    if (std::string(c.name) == "rate") {
      // A refused rate must not be left behind as the configured one.
      EXPECT_EQ(d->sampleRate, 0u);
    }
    if (std::string(c.name).starts_with("mixed")) {
      // The formats are compared after the buffers have been created, so FreeDriver below has
      // buffers to dispose of even though the configuration failed.
      EXPECT_TRUE(d->buffersCreated);
    }
    FreeDriver(d);
    // Freeing clears the process-wide pointer after a failed configuration too, so the next case
    // starts without a current engine.
    EXPECT_EQ(currentEngine.load(), nullptr);
  }
}

TEST_F(EngineTest, ConfigureLogsFeaturesAndSizes) {
  auto cfg = Config(8, 2, 256);
  // A missing optional feature is logged as information, any other error as a warning with its
  // code. Neither stops the configuration.
  cfg.canReportOverload = ASE_NotPresent;
  cfg.canTimeInfo = ASE_HWMalfunction;
  cfg.outputReadyResult = ASE_NotPresent;
  asio::SetSoftDriverConfig(cfg);
  d_ = LoadDriver("Software Test Driver", nullptr, 1, &TestProcess, &TestConvertFrom,
                  &TestConvertTo);
  testing::internal::CaptureStderr();
  ASSERT_EQ(ConfigureDriver(d_, 48000, 2, 2), 0);
  const std::string log = StripTimes(testing::internal::GetCapturedStderr());
  EXPECT_THAT(log, HasSubstr("INFO  Driver can not report overloads\n"));
  EXPECT_THAT(log, HasSubstr("WARN  Driver can not report time info err:-999\n"));
  EXPECT_THAT(log, HasSubstr("sampleRate:48000 (OK, supported)"));
  EXPECT_THAT(log, HasSubstr("ASIO inputs :8"));
  EXPECT_THAT(log, HasSubstr("ASIOOutputReady is not supported"));
  // 256 frames / 48000 Hz = 5.33333 ms.
  EXPECT_THAT(log, HasSubstr("Using ASIO size of 256 samples (5.33333 ms)"));
  EXPECT_EQ(currentEngine.load(), d_);
  EXPECT_FALSE(d_->outputReadySupported);
  EXPECT_EQ(GetChannelIn(d_), 8);
  EXPECT_EQ(GetChannelOut(d_), 2);
  EXPECT_EQ(GetSize(d_), 256);
  char* name = GetOutputName(d_, 1);
  ASSERT_NE(name, nullptr);
  // Indexes count from 0, the driver's names from 1.
  EXPECT_STREQ(name, "Output 2");
  // The returned name belongs to the caller and is released with free().
  std::free(name);
  // Index 8 is one past the last of the 8 inputs and gives null.
  EXPECT_EQ(GetInputName(d_, 8), nullptr);
}

// The pool has as many threads as the processor has hardware threads, or as the
// largest of the driver's inputs, its outputs and the instances added so far, whichever
// is fewer.
TEST_F(EngineTest, PoolSizeFollowsTheTableOfCases) {
  // For 2 inputs, 2 outputs and 3 instances the largest is 3: with 16 hardware threads the pool
  // has 3 threads, with 2 it has 2.
  const struct {
    int inputs, outputs, instances;
    uint32_t hardware;
    size_t threads;
  } cases[] = {
      {8, 2, 0, 4, 4}, {8, 2, 0, 16, 8}, {2, 6, 0, 16, 6}, {2, 2, 3, 16, 3},
      {2, 2, 3, 2, 2}, {8, 8, 0, 8, 8},  {1, 1, 0, 1, 1},  {1, 1, 0, 64, 1},
  };
  for (const auto& c : cases) {
    asio::SetSoftDriverConfig(Config(c.inputs, c.outputs, 64));
    CDriver* d = LoadDriver("Software Test Driver", nullptr, 1, &TestProcess, &TestConvertFrom,
                            &TestConvertTo);
    ASSERT_NE(d, nullptr);
    // Replaced between load and configuration, because ConfigureDriver creates the pool and reads
    // this value for its size.
    d->hardwareThreads = c.hardware;
    std::vector<TestInstance> instances(static_cast<size_t>(c.instances));
    // Added before ConfigureDriver so that they count towards the pool size; instances added
    // later, as Open does, come too late for that.
    for (auto& t : instances) AddInstance(d, &t);
    testing::internal::CaptureStderr();
    const int32_t r = ConfigureDriver(d, 48000, 2, 2);
    const std::string log = StripTimes(testing::internal::GetCapturedStderr());
    const std::string row = std::to_string(c.inputs) + " in, " + std::to_string(c.outputs) +
                            " out, " + std::to_string(c.instances) + " instances, " +
                            std::to_string(c.hardware) + " hardware threads";
    EXPECT_EQ(r, 0) << row;
    EXPECT_THAT(log,
                HasSubstr("INFO  Working pool with " + std::to_string(c.threads) + " threads\n"))
        << row;
    ASSERT_NE(d->pool, nullptr) << row;
    EXPECT_EQ(d->pool->ThreadCount(), c.threads) << row;
    FreeDriver(d);
  }
}

TEST_F(EngineTest, RefusesZeroChannelInstancesAndZeroFrames) {
  asio::SetSoftDriverConfig(Config(2, 2, 64));
  d_ = LoadDriver("Software Test Driver", nullptr, 1, &TestProcess, &TestConvertFrom,
                  &TestConvertTo);
  EXPECT_EQ(ConfigureDriver(d_, 48000, 0, 2), -1);
  EXPECT_EQ(ConfigureDriver(d_, 48000, 2, 0), -1);
  // A refused call leaves the engine usable: the same engine can be configured properly
  // afterwards.
  ASSERT_EQ(ConfigureDriver(d_, 48000, 2, 2), 0);
  TestInstance t;
  AddInstance(d_, &t);
  EXPECT_EQ(StartDriver(d_, 0), -1);
  EXPECT_EQ(StartDriver(d_, -64), -1);
  EXPECT_FALSE(asio::CurrentSoftDriver()->Running());
}

TEST_F(EngineTest, UnsupportedSampleTypeStopsTheStart) {
  auto cfg = Config(2, 2, 64);
  // Configuration accepts this type, since all outputs agree on it. Only StartDriver, which needs
  // a format code for the converters, turns it down.
  cfg.outputType = ASIOSTFloat64LSB;
  Open(cfg, 1, 64);
  testing::internal::CaptureStderr();
  EXPECT_EQ(StartDriver(d_, 64), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Unsupported audio format 20, aborting"));
  EXPECT_FALSE(asio::CurrentSoftDriver()->Running());
}

TEST_F(EngineTest, SampleFormatCodes) {
  // Types that differ only in how many bits of a 32-bit word are used share a code. Code 0 means
  // that there is no conversion for the type, as for both 64-bit floats and the undefined type 5.
  const std::pair<int32_t, int32_t> cases[] = {{ASIOSTInt16LSB, 1},   {ASIOSTInt16MSB, 2},
                                               {ASIOSTInt24LSB, 3},   {ASIOSTInt24MSB, 4},
                                               {ASIOSTInt32LSB, 5},   {ASIOSTInt32LSB24, 5},
                                               {ASIOSTInt32LSB16, 5}, {ASIOSTInt32MSB, 6},
                                               {ASIOSTInt32MSB20, 6}, {ASIOSTFloat32LSB, 7},
                                               {ASIOSTFloat32MSB, 8}, {ASIOSTFloat64LSB, 0},
                                               {ASIOSTFloat64MSB, 0}, {5, 0}};
  for (auto [type, code] : cases) EXPECT_EQ(SampleFormatCode(type), code) << type;
  // Takes a format code: 3 is packed 24-bit, hence 3 bytes.
  EXPECT_EQ(SampleFormatBytes(3), 3);
  // Takes the driver's sample type, not a code, so a type without a converter can still be cleared
  // at its full width.
  EXPECT_EQ(ClearBytes(ASIOSTFloat64LSB), 8);
  // As a format code, 6 would be a 32-bit sample; as a sample type it is undefined and falls back
  // to 1 byte.
  EXPECT_EQ(ClearBytes(6), 1);
}

TEST_F(EngineTest, StartSizesFifosAndBuffers) {
  // The pad is one chunk C when B is not a multiple of C, otherwise 0: 480 % 64 = 32 gives 64 and
  // 32 % 128 = 32 gives 128, while 256 % 64 = 0 gives none.
  const struct {
    int B, C;
    size_t pad;
  } cases[] = {{256, 64, 0}, {480, 64, 64}, {32, 128, 128}, {100, 100, 0}};
  for (const auto& c : cases) {
    Open(Config(2, 2, c.B), 1, c.C);
    Start();
    ASSERT_EQ(d_->outputFifos.size(), 2u);
    for (auto& f : d_->inputFifos) {
      EXPECT_EQ(f.Level(), 0u);
      EXPECT_GE(f.Capacity(), c.B + c.pad);
    }
    for (auto& f : d_->outputFifos) {
      // The outputs start with the pad as zeros, so a switch can be served even when its input has
      // not yet completed a chunk.
      EXPECT_EQ(f.Contents(), std::vector<float>(c.pad, 0.0f)) << c.B << "/" << c.C;
      EXPECT_GE(f.Capacity(), c.B + c.pad);
    }
    // Both buffers start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d_->silenceBuffer.get()) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d_->inputBuffers[1].get()) % 64, 0u);
    FreeDriver(d_);
    d_ = nullptr;
  }
}

TEST_F(EngineTest, NoInstancesStillStarts) {
  Open(Config(2, 2, 64), 0, 64);
  Start();
  // The output queues belong to instance channels, not to driver outputs, so without instances
  // there are none and both outputs are listed as silent.
  EXPECT_TRUE(d_->outputFifos.empty());
  EXPECT_TRUE(soft_->Running());
  EXPECT_THAT(Active().silentOutputs, ElementsAre(0, 1));
}

// ---------------- routing tables ----------------

TEST_F(EngineTest, DefaultRoutingOfEightByEight) {
  Open(Config(8, 8, 64), 2, 64);
  UpdateRouting(d_);
  const struct {
    int instance, channel, input;
  } ins[] = {{0, 0, 0}, {0, 1, 1}, {1, 0, 2}, {1, 1, 3}, {2, 0, -1}, {0, 2, -1}, {-1, 0, -1}};
  // By default channel k of instance i reads input 2i + k while the driver has one. An instance or
  // channel out of range gives -1, the same answer as an unrouted channel.
  for (auto c : ins) EXPECT_EQ(GetInputRouting(d_, c.instance, c.channel), c.input);
  // Output o is fed by slot o, where slot = 2 × instance + channel. Two instances fill slots 0 to
  // 3, so outputs 4 to 7 have no source.
  const int outs[] = {0, 1, 2, 3, -1, -1, -1, -1};
  for (int o = 0; o < 8; ++o) EXPECT_EQ(GetOutputRouting(d_, o), outs[o]) << o;
  EXPECT_EQ(GetOutputRouting(d_, 8), -1);
  EXPECT_THAT(Active().silentOutputs, ElementsAre(4, 5, 6, 7));
  EXPECT_THAT(Active().usedInputs, ElementsAre(0, 1, 2, 3));
  // Both tables have the same shape and the same maps.
  EXPECT_EQ(d_->routing[0].outputRouting, d_->routing[1].outputRouting);
  EXPECT_EQ(d_->routing[0].inputRouting, d_->routing[1].inputRouting);
}

TEST_F(EngineTest, SecondInstanceOnSmallDrivers) {
  Open(Config(4, 3, 64), 2, 64);
  UpdateRouting(d_);
  EXPECT_EQ(GetOutputRouting(d_, 2), 2);
  // Slot 2 is channel 0 of instance 1 and feeds the third output. Slot 3 would need a fourth
  // output, which this driver lacks.
  EXPECT_TRUE(Active().instanceOutputUsed[2]);
  EXPECT_FALSE(Active().instanceOutputUsed[3]);
  FreeDriver(d_);
  d_ = nullptr;
  Open(Config(3, 4, 64), 2, 64);
  // No UpdateRouting is needed to read the defaults. Slot 2 takes the third and last input, so
  // slot 3 reads nothing.
  EXPECT_EQ(GetInputRouting(d_, 1, 0), 2);
  EXPECT_EQ(GetInputRouting(d_, 1, 1), -1);
}

TEST_F(EngineTest, RoutingEdits) {
  Open(Config(4, 4, 64), 2, 64);
  UpdateRouting(d_);
  const struct {
    int32_t (*call)(CDriver*, int32_t, int32_t, int32_t);
    int32_t a, b, c, result;
  } cases[] = {
      {&ChangeInput, 2, 0, 0, -998},   {&ChangeInput, 0, 2, 0, -998},
      {&ChangeInput, 0, 0, 4, -998},   {&ChangeInput, -1, 0, 0, -998},
      {&ChangeOutput, -1, 0, 0, -998}, {&ChangeOutput, 4, 0, 0, -998},
      {&ChangeOutput, 0, 2, 0, -998},  {&ChangeOutput, 0, 0, -1, -998},
      {&ChangeOutput, 0, 0, 2, -998},
  };
  // Out-of-range arguments are refused with the driver's code for an invalid parameter.
  // ChangeInput takes instance, channel, input; ChangeOutput takes output, instance, channel. An
  // input of -1 or an output's instance of -1 is valid and removes the route, but an output's
  // channel of -1 is refused.
  for (const auto& c : cases) EXPECT_EQ(c.call(d_, c.a, c.b, c.c), c.result);
  EXPECT_EQ(ChangeInput(d_, 0, 1, -1), 0);
  EXPECT_EQ(GetInputRouting(d_, 0, 1), 1);  // not yet published
  UpdateRouting(d_);
  EXPECT_EQ(GetInputRouting(d_, 0, 1), -1);
  EXPECT_EQ(ChangeOutput(d_, 3, -1, 0), 0);
  UpdateRouting(d_);
  // An output unrouted by an edit reads -2, which is 2 × -1 + 0, the slot formula applied to
  // instance -1 and channel 0. An output without a default source reads -1.
  EXPECT_EQ(GetOutputRouting(d_, 3), -2);
  EXPECT_THAT(Active().silentOutputs, ElementsAre(3));
  // Both channels of instance 1 read input 2.
  EXPECT_EQ(ChangeInput(d_, 1, 1, 2), 0);
  // Instance 0 loses all inputs: its routed outputs fall silent but stay listed.
  EXPECT_EQ(ChangeInput(d_, 0, 0, -1), 0);
  UpdateRouting(d_);
  // One entry per reading channel, not per instance, so instance 1 appears twice.
  EXPECT_THAT(Active().inputInstances[2], ElementsAre(1, 1));
  EXPECT_EQ(Active().instanceInputCount[1], 2);
  // Zero because this table holds two edits: channel 0 was unrouted just now, and channel 1 by the
  // first edit of the test, which went into this same table two flips earlier.
  EXPECT_EQ(Active().instanceInputCount[0], 0);
  // These edits went into the table that was active before the last flip, where
  // output 3 was still routed: a partial edit publishes those older entries too.
  EXPECT_EQ(GetOutputRouting(d_, 3), 3);
  EXPECT_THAT(Active().silentOutputs, ElementsAre(0, 1));
  // The route is kept although the source is idle, so output 0 is in both lists.
  EXPECT_THAT(Active().channelOutputs[0], ElementsAre(0));
}

// ---------------- the buffer switch, byte by byte ----------------

// Output = pad zeros, then gain × the routed input, for every (B, C).
TEST_F(EngineTest, OutputStreamIsTheDelayedProcessedInput) {
  const struct {
    int B, C, switches;
    ASIOSampleType type;
  } cases[] = {{256, 64, 4, ASIOSTFloat32LSB}, {128, 64, 3, ASIOSTInt16LSB},
               {48, 64, 12, ASIOSTFloat32LSB}, {32, 128, 9, ASIOSTFloat32LSB},
               {100, 64, 10, ASIOSTInt16LSB},  {64, 64, 3, ASIOSTFloat32LSB}};
  for (const auto& c : cases) {
    auto cfg = Config(2, 2, c.B);
    // Input and output use one type per case, so both converters are exercised in 16 bits and in
    // float.
    cfg.inputType = cfg.outputType = c.type;
    Open(cfg, 1, c.C, {0.5f});
    Start();
    position_ = 0;
    // With unequal sizes the engine can be up to almost a chunk behind the samples it has
    // received, and one chunk of zeros in front covers that gap.
    const int pad = c.B % c.C ? c.C : 0;
    int chunks = 0;
    for (int s = 0; s < c.switches; ++s) {
      const int64_t from = position_;
      Step(s % 2);
      for (int o = 0; o < 2; ++o) {
        const auto expect = Expected(o, 0.5f, from, pad);
        if (c.type == ASIOSTInt16LSB) {
          const auto* p = static_cast<const int16_t*>(soft_->Buffer(false, o, s % 2));
          // Gain 0.5 turns k / 128 into k / 256, which is 128k in 16 bits, still a whole number,
          // so the comparison is exact.
          for (int f = 0; f < c.B; ++f)
            ASSERT_EQ(p[f], std::lrint(expect[f] * 32768.0f)) << c.B << "/" << c.C << " s" << s;
        } else {
          ASSERT_EQ(OutputHalf(o, s % 2), expect) << c.B << "/" << c.C << " switch " << s;
        }
      }
      // Whole chunks received so far. With B = 100 and C = 64, ten switches bring 1000 samples,
      // which is 15 chunks with 40 samples left waiting.
      chunks = static_cast<int>((position_) / c.C);
      EXPECT_EQ(insts_[0]->calls.load(), chunks) << c.B << "/" << c.C << " switch " << s;
      // When B is a multiple of C, each switch consumes all its input and sends all its output, so
      // nothing may stay queued.
      if (pad == 0) {
        for (auto& f : d_->inputFifos) EXPECT_EQ(f.Level(), 0u);
        for (auto& f : d_->outputFifos) EXPECT_EQ(f.Level(), 0u);
      }
    }
    FreeDriver(d_);
    d_ = nullptr;
  }
}

// B = 48, C = 64: the levels of the worked example, switch by switch.
TEST_F(EngineTest, FortyEightOverSixtyFourWalksTheLevels) {
  Open(Config(2, 2, 48), 1, 64);
  Start();
  // The outputs begin with 64 zeros. Switch 1 queues 48 inputs, too few for a chunk, and sends 48,
  // leaving 16. Switch 2 has 96 inputs: one chunk runs, 32 remain, and the outputs hold 16 + 64 -
  // 48 = 32. Input and output levels add up to 64 after each switch, and after four switches the
  // pattern repeats.
  const struct {
    size_t input, output;
    int chunks;
  } after[] = {{48, 16, 0}, {32, 32, 1}, {16, 48, 2}, {0, 64, 3}, {48, 16, 3}};
  for (int s = 0; s < 5; ++s) {
    Step(s % 2);
    EXPECT_EQ(d_->inputFifos[0].Level(), after[s].input) << "switch " << s + 1;
    EXPECT_EQ(d_->inputFifos[1].Level(), after[s].input) << "switch " << s + 1;
    EXPECT_EQ(d_->outputFifos[0].Level(), after[s].output) << "switch " << s + 1;
    EXPECT_EQ(insts_[0]->calls.load(), after[s].chunks) << "switch " << s + 1;
  }
}

TEST_F(EngineTest, NothingRoutedGivesZeroBytes) {
  Open(Config(2, 3, 64), 1, 64);
  // Both inputs of the instance and all three outputs are unrouted before the start, which
  // publishes these edits.
  ChangeInput(d_, 0, 0, -1);
  ChangeInput(d_, 0, 1, -1);
  for (int o = 0; o < 3; ++o) ChangeOutput(d_, o, -1, 0);
  Start();
  EXPECT_TRUE(Active().usedInputs.empty());
  EXPECT_THAT(Active().silentOutputs, ElementsAre(0, 1, 2));
  for (int s = 0; s < 4; ++s) {
    // A pattern that is not zero, so the zeros found afterwards must have been written by the
    // switch.
    for (int o = 0; o < 3; ++o) std::memset(soft_->Buffer(false, o, s % 2), 0xAB, 64 * 4);
    Step(s % 2);
    for (int o = 0; o < 3; ++o) EXPECT_EQ(OutputHalf(o, s % 2), std::vector<float>(64, 0.0f));
  }
  EXPECT_EQ(insts_[0]->calls.load(), 0);
}

TEST_F(EngineTest, OneSlotFeedsThreeOutputsWithOneConversion) {
  Open(Config(2, 4, 64), 1, 64, {0.5f});
  ChangeOutput(d_, 0, 0, 0);
  ChangeOutput(d_, 2, 0, 0);
  ChangeOutput(d_, 3, 0, 0);
  ChangeOutput(d_, 1, -1, 0);
  Start();
  EXPECT_THAT(Active().channelOutputs[0], ElementsAre(0, 2, 3));
  EXPECT_TRUE(Active().channelOutputs[1].empty());
  g_convert_to_calls = 0;
  Step(0);
  // Slot 0 is converted once for its three outputs, and slot 1, which feeds no output, is not
  // converted at all.
  EXPECT_EQ(g_convert_to_calls.load(), 1);
  const auto expect = Expected(0, 0.5f, 0, 0);
  EXPECT_EQ(OutputHalf(0, 0), expect);
  EXPECT_EQ(OutputHalf(2, 0), expect);
  EXPECT_EQ(OutputHalf(3, 0), expect);
  EXPECT_EQ(OutputHalf(1, 0), std::vector<float>(64, 0.0f));
}

TEST_F(EngineTest, UnroutedChannelsReadSilenceAndIdleInstancesNeverRun) {
  Open(Config(4, 4, 64), 2, 64);
  ChangeInput(d_, 0, 1, -1);  // instance 0 channel 1 reads silence
  ChangeInput(d_, 1, 0, -1);  // instance 1 reads nothing at all
  ChangeInput(d_, 1, 1, -1);
  Start();
  for (int s = 0; s < 3; ++s) {
    for (int o = 2; o < 4; ++o) std::memset(soft_->Buffer(false, o, s % 2), 0xAB, 64 * 4);
    const int64_t from = position_;
    Step(s % 2);
    // Instance 0 still runs with one of its two inputs routed, so its other channel produces zeros
    // by processing silence.
    EXPECT_EQ(OutputHalf(0, s % 2), Expected(0, 1.0f, from, 0));
    EXPECT_EQ(OutputHalf(1, s % 2), std::vector<float>(64, 0.0f));
    EXPECT_EQ(OutputHalf(2, s % 2), std::vector<float>(64, 0.0f));
    EXPECT_EQ(OutputHalf(3, s % 2), std::vector<float>(64, 0.0f));
  }
  EXPECT_EQ(insts_[1]->calls.load(), 0);
  // Output 1 is quiet too but is not listed, because its instance runs; the list holds outputs
  // that have no running source.
  EXPECT_THAT(Active().silentOutputs, ElementsAre(2, 3));
}

// Two instances read driver input 0 (and 1) at different gains while chunks
// and buffers do not line up; each must see the whole, untrimmed input.
TEST_F(EngineTest, TwoInstancesShareAnInput) {
  // Each round starts a fresh engine, so the queues begin with the pad again and position_ has to
  // return to 0.
  for (int round = 0; round < 20; ++round) {
    Open(Config(2, 4, 48), 2, 64, {1.0f, 3.0f});
    ChangeInput(d_, 1, 0, 0);
    ChangeInput(d_, 1, 1, 1);
    Start();
    EXPECT_THAT(Active().inputInstances[0], ElementsAre(0, 1));
    position_ = 0;
    for (int s = 0; s < 16; ++s) {
      const int64_t from = position_;
      Step(s % 2);
      ASSERT_EQ(OutputHalf(0, s % 2), Expected(0, 1.0f, from, 64)) << "switch " << s;
      ASSERT_EQ(OutputHalf(1, s % 2), Expected(1, 1.0f, from, 64)) << "switch " << s;
      ASSERT_EQ(OutputHalf(2, s % 2), Expected(0, 3.0f, from, 64)) << "switch " << s;
      ASSERT_EQ(OutputHalf(3, s % 2), Expected(1, 3.0f, from, 64)) << "switch " << s;
      // Input may only be trimmed after both readers have used it, but it must be trimmed by the
      // end of the switch: less than one chunk stays behind.
      EXPECT_LT(d_->inputFifos[0].Level(), 64u);
    }
    FreeDriver(d_);
    d_ = nullptr;
  }
}

// The measurement hooks: the trace takes one compute time per switch after the
// warm-up and stops when cleared; a switch on the driver's thread alone asks for no
// worker and wakes none.
TEST_F(EngineTest, MeasurementHooksTraceTheSwitch) {
  Open(Config(4, 4, 64), 2, 64);
  SetRunInline(d_, true);
  // Filled with -1, which no measured time can be, so entries that were not written can be told
  // apart.
  std::vector<int64_t> trace(8, -1);
  SetComputeTrace(d_, trace.data(), trace.size());
  Start();
  const SwitchCounters before = ReadSwitchCounters(d_);
  for (int s = 0; s < 14; ++s) Step(s % 2);
  // The first 10 switches are warm-up, so 14 switches leave 4 entries.
  EXPECT_EQ(ComputeTraceCount(d_), 4u);  // switches 11 to 14
  for (size_t k = 0; k < 4; ++k) EXPECT_GE(trace[k], 0) << k;
  EXPECT_EQ(trace[4], -1);
  for (int s = 0; s < 10; ++s) Step(s % 2);
  // 24 switches would give 14 entries, but the trace holds 8.
  EXPECT_EQ(ComputeTraceCount(d_), 8u);  // full: no entry beyond its size
  SetComputeTrace(d_, nullptr, 0);
  Step(0);
  // Clearing the trace stops the recording but keeps the count of the last one.
  EXPECT_EQ(ComputeTraceCount(d_), 8u);
  const SwitchCounters after = ReadSwitchCounters(d_);
  EXPECT_EQ(after.lastHelpers, 0u);
  EXPECT_EQ(after.workerWakes, before.workerWakes);
  EXPECT_EQ(after.overPeriodSwitches, d_->overPeriodSwitches.load());
}

// The same switch on the driver's thread alone and with workers: four instances,
// two of which also read inputs owned by others, give the same streams.
TEST_F(EngineTest, PooledSwitchGivesTheSameResults) {
  for (int helpers : {0, 1, 3, 7}) {
    Open(Config(8, 8, 48), 4, 64, {1.0f, 2.0f, 3.0f, 4.0f});
    // Makes instance 2 read an input that instance 0 also reads, so with workers the two jobs may
    // read it at the same time.
    ChangeInput(d_, 2, 1, 1);
    ChangeInput(d_, 3, 0, 0);
    d_->forcedHelpers = helpers;
    Start();
    // Driver input per instance and channel after the two edits; the rest follows the default 2i +
    // k.
    const int inputs[4][2] = {{0, 1}, {2, 3}, {4, 1}, {0, 7}};
    EXPECT_THAT(Active().jobInstances, ElementsAre(0, 1, 2, 3));
    // A shared input is owned by just one of its readers. Input 0 goes to instance 0, which leaves
    // instance 3 with input 7 only.
    EXPECT_THAT(Active().ownedInputs[3], ElementsAre(7));
    position_ = 0;
    for (int s = 0; s < 24; ++s) {
      const int64_t from = position_;
      Step(s % 2);
      EXPECT_EQ(d_->lastHelpers.load(), static_cast<uint32_t>(helpers));
      for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 2; ++k) {
          // Output 2i + k carries channel k of instance i, whose gain is i + 1, so a stream
          // delivered to the wrong output has the wrong scale as well.
          ASSERT_EQ(OutputHalf(2 * i + k, s % 2),
                    Expected(inputs[i][k], static_cast<float>(i + 1), from, 64))
              << "helpers " << helpers << " switch " << s << " output " << 2 * i + k;
        }
      }
    }
    // 24 switches of 48 samples make 1152, or 18 chunks, and each instance runs once per chunk
    // however the jobs were spread.
    for (auto& inst : insts_) EXPECT_EQ(inst->calls.load(), static_cast<int>(position_ / 64));
    FreeDriver(d_);
    d_ = nullptr;
  }
}

// When the switch wakes workers for its jobs: whenever the best estimate with
// helpers (the longest job or the total spread over the threads, plus the wake cost)
// is shorter than running every job on the driver's thread, that is when the helpers
// save more than waking them costs; then the fewest helpers that give that best
// estimate, fewer than the jobs and no more than the pool.
TEST(HelperRuleTest, DecisionsFollowTheTableOfCases) {
  // With h helpers the estimate is max(longest job, total / (h + 1)) + wake, compared with the
  // total. Two jobs of 100 and a wake of 99 give 100 + 99 = 199 < 200, so one helper; a wake of
  // 100 gives a tie and none. The wake counts once for any number of helpers: six jobs of 900 with
  // 4499 give 900 + 4499 = 5399 < 5400 and wake five.
  const struct {
    std::vector<int64_t> costs;
    int64_t wake;
    size_t threads;
    uint32_t helpers;
    const char* why;
  } cases[] = {
      {{}, 0, 4, 0, "no job"},
      {{1000}, 0, 4, 0, "one job"},
      {{0, 0}, 0, 4, 0, "nothing measured yet"},
      {{100, 100}, 0, 4, 1, "two jobs, free wake"},
      {{100, 100}, 99, 4, 1, "two jobs: the saving is 1 ns more than the wake"},
      {{100, 100}, 100, 4, 0, "two jobs: the saving equals the wake"},
      {{100'000, 100'000}, 2'000, 8, 1, "two heavy jobs, ready helper: in parallel"},
      {{100'000, 100'000}, 60'000, 8, 1, "two heavy jobs, cold wake: still in parallel"},
      {{100'000, 100'000}, 100'000, 8, 0, "two heavy jobs, a wake as dear as a job"},
      {{900, 900, 900, 900, 900, 900}, 4'500, 8, 0, "pass-through: the wake eats the saving"},
      {{900, 900, 900, 900, 900, 900}, 4'499, 8, 5, "pass-through: 1 ns to gain"},
      {{100, 100, 100, 100}, 10, 1, 1, "one thread: half the total plus the wake"},
      {{100, 100, 100, 100}, 200, 1, 0, "one thread: the wake eats the saving"},
      {{100, 100, 100, 100}, 10, 8, 3, "best estimate, not the first that gains"},
      {{100, 100, 100, 100, 100, 100}, 499, 5, 5, "six jobs: 1 ns to gain"},
      {{100, 100, 100, 100, 100, 100}, 500, 5, 0, "six jobs: nothing to gain"},
      {{100, 100, 100, 100, 100, 100}, 20, 2, 2, "bounded by the pool"},
      {{200, 100, 100}, 0, 4, 1, "a tie: the fewer helpers"},
      {{300, 10, 10, 10}, 5, 3, 1, "one long job: a helper takes the short ones"},
      {{300, 10, 10, 10}, 30, 3, 0, "one long job: the wake eats the short ones"},
      {{1000, 1000, 1000, 1000, 1000, 1000}, 20000, 8, 0, "waking dearer than the work"},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> jobs;
    // Sized at construction, because atomics cannot be moved and the vector therefore cannot grow.
    std::vector<std::atomic<int64_t>> costs(c.costs.size());
    for (size_t i = 0; i < c.costs.size(); ++i) {
      jobs.push_back(static_cast<int32_t>(i));
      costs[i].store(c.costs[i]);
    }
    EXPECT_EQ(HelpersWorthWaking(jobs, costs, c.wake, c.threads), c.helpers) << c.why;
  }
  // Jobs name instances: an instance without a job does not count.
  std::vector<std::atomic<int64_t>> costs(3);
  costs[0].store(100);
  costs[1].store(5000);
  costs[2].store(100);
  const std::vector<int32_t> jobs = {0, 2};
  // Only the costs of instances 0 and 2 enter: 200 in total, 100 with one helper, and two jobs
  // allow no more than one.
  EXPECT_EQ(HelpersWorthWaking(jobs, costs, 0, 4), 1u);
}

// Routing flips from a control thread while the driver's thread runs switches
// whose jobs run on workers: every half sent carries one table's audio, and the
// flips never wait for more than the switch in progress.
TEST_F(EngineTest, RoutingFlipRacesAPooledSwitch) {
  Open(Config(6, 6, 64), 3, 64);
  d_->forcedHelpers = 2;
  Start();
  for (int c = 0; c < 6; ++c) {
    for (int h = 0; h < 2; ++h) {
      auto* p = static_cast<float*>(soft_->Buffer(true, c, h));
      // Each input holds its own constant in both halves: input c carries (c + 1) / 8. A mix of
      // two sources inside a half then shows as unequal samples.
      for (int f = 0; f < 64; ++f) p[f] = static_cast<float>(c + 1) / 8.0f;
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, switches{0};
  std::thread audio([&] {
    int half = 0;
    while (!stop.load()) {
      // Calls the driver directly, since the fixture's Step would overwrite the constants.
      soft_->Step(half);
      for (int o : {0, 5}) {
        const auto* p = static_cast<const float*>(soft_->Buffer(false, o, half));
        for (int f = 1; f < 64; ++f) {
          if (p[f] != p[0]) bad.fetch_add(1);
        }
        // Output 0 takes input 0 (1/8) or input 2 (3/8); output 5 takes input 5 (6/8) or input 4
        // (5/8). B equals C here, so there is no pad and zero is not a valid value.
        const float a = o == 0 ? 0.125f : 0.75f, b = o == 0 ? 0.375f : 0.625f;
        if (p[0] != a && p[0] != b) bad.fetch_add(1);
      }
      switches.fetch_add(1);
      half = 1 - half;
    }
  });
  // Flips go on until switches have run among them: on a loaded machine the audio
  // thread may not have started its first switch by the 300th flip.
  for (int k = 0; k < 300 || switches.load() < 50; ++k) {
    // Both entries are written before every flip, so it does not matter that the table being
    // edited still holds values from two flips ago.
    ChangeOutput(d_, 0, k % 2, 0);  // instance 0 or 1, channel 0
    ChangeOutput(d_, 5, 2, 1 - k % 2);
    UpdateRouting(d_);
  }
  stop = true;
  // The thread uses the engine and the driver, so it must end before TearDown frees them.
  audio.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(switches.load(), 0);
}

TEST_F(EngineTest, TheSignalledHalfIsUsedForInputAndOutput) {
  Open(Config(2, 2, 64), 1, 64);
  Start();
  // Repeats half 1, so an engine that merely alternated by itself would be caught.
  for (int half : {0, 1, 1, 0}) {
    std::memset(soft_->Buffer(false, 0, 1 - half), 0xAB, 64 * 4);
    const auto other = std::vector<unsigned char>(
        static_cast<unsigned char*>(soft_->Buffer(false, 0, 1 - half)),
        static_cast<unsigned char*>(soft_->Buffer(false, 0, 1 - half)) + 256);
    const int64_t from = position_;
    Step(half);
    EXPECT_EQ(d_->inputHalf, half);
    EXPECT_EQ(OutputHalf(0, half), Expected(0, 1.0f, from, 0));
    // 256 bytes are the 64 floats of the half that was not signalled; the switch must not touch
    // them.
    EXPECT_EQ(0, std::memcmp(other.data(), soft_->Buffer(false, 0, 1 - half), 256));
  }
}

TEST_F(EngineTest, OutputReadyAfterEverySwitchWhenSupported) {
  Open(Config(2, 2, 64), 1, 64);
  Start();
  // Taken after the start, so only the calls made by the two switches count.
  const int64_t before = soft_->OutputReadyCalls();
  Step(0);
  Step(1);
  EXPECT_EQ(soft_->OutputReadyCalls() - before, 2);
}

TEST_F(EngineTest, CallbacksWithoutEngineDoNothing) {
  // No engine is loaded in this test, so the callbacks find no current engine. They must still
  // return a sensible answer: the caller's time record, or 0 for a message.
  ASIOTime t{};
  EXPECT_EQ(OnDriverBufferReadyTimed(&t, 0, 0), &t);
  OnDriverBufferReady(0, 0);
  EXPECT_EQ(OnDriverMessage(kAsioResetRequest, 0, nullptr, nullptr), 0);
  OnDriverRateChanged(44100);
  std::lock_guard lock(g_msg_mu);
  EXPECT_TRUE(g_messages.empty());
}

TEST_F(EngineTest, SwitchAllocatesNothing) {
  Open(Config(6, 6, 64), 3, 32);
  ChangeInput(d_, 2, 0, 0);  // shared input
  Start();
  // These switches run before counting begins, so only the steady state is measured.
  for (int s = 0; s < 4; ++s) Step(s % 2);
  g_allocs = 0;
  g_count_allocs = true;
  for (int s = 0; s < 500; ++s) ASSERT_TRUE(soft_->Step(s % 2));
  // With workers too.
  d_->forcedHelpers = 2;
  // The worker count changes between two switches of the same thread, with counting still on.
  for (int s = 0; s < 500; ++s) ASSERT_TRUE(soft_->Step(s % 2));
  g_count_allocs = false;
  EXPECT_EQ(g_allocs.load(), 0u);
  // Buffers of 64 frames and chunks of 32 give two runs per switch, and 4 + 1000 switches were
  // made.
  EXPECT_EQ(insts_[0]->calls.load(), (4 + 1000) * 2);
}

// A control thread flips the routing of output 0 between two slots while the
// driver's thread runs switches: every half sent carries one table's audio.
TEST_F(EngineTest, LiveRoutingFlipFallsBetweenSwitches) {
  Open(Config(2, 2, 64), 1, 64);
  Start();
  for (int c = 0; c < 2; ++c) {
    for (int h = 0; h < 2; ++h) {
      auto* p = static_cast<float*>(soft_->Buffer(true, c, h));
      // Constant per input, so each half sent must be 0.25 or 0.5 throughout.
      for (int f = 0; f < 64; ++f) p[f] = c == 0 ? 0.25f : 0.5f;
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread audio([&] {
    int half = 0;
    while (!stop.load()) {
      // Bypasses the fixture's Step, which would replace the constants and change position_.
      soft_->Step(half);
      const auto* p = static_cast<const float*>(soft_->Buffer(false, 0, half));
      for (int f = 1; f < 64; ++f) {
        if (p[f] != p[0]) bad.fetch_add(1);
      }
      if (p[0] != 0.25f && p[0] != 0.5f) bad.fetch_add(1);
      half = 1 - half;
    }
  });
  for (int k = 0; k < 300; ++k) {
    // Switches output 0 between the two channels of instance 0, which read inputs 0 and 1.
    ChangeOutput(d_, 0, 0, k % 2);
    UpdateRouting(d_);
  }
  stop = true;
  audio.join();
  EXPECT_EQ(bad.load(), 0);
}

// One control thread edits the routing as the device manager does (each entry first
// unrouted, then set) and publishes it, while another reads it through the getters:
// the getters only ever see published routing, never an edit in progress, since a
// flip does not retire the table a getter is reading.
TEST_F(EngineTest, RoutingGettersRaceTheEditsAndFlips) {
  Open(Config(4, 4, 64), 2, 64);
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const int32_t out = GetOutputRouting(d_, 0);
      // An edit in progress would show as -2, the value of an unrouted output; published tables
      // hold slot 0 or 2 only.
      if (out != 0 && out != 2) bad.fetch_add(1);
      const int32_t in = GetInputRouting(d_, 0, 0);
      // Here an edit in progress would show as -1.
      if (in != 0 && in != 2) bad.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // Edits go on until reads have run among them.
  for (int k = 0; k < 300 || reads.load() < 300; ++k) {
    ASSERT_EQ(ChangeOutput(d_, 0, -1, 0), 0);
    // k % 2 names the instance, so with channel 0 the slot is 0 or 2.
    ASSERT_EQ(ChangeOutput(d_, 0, k % 2, 0), 0);  // slot 0 or 2
    ASSERT_EQ(ChangeInput(d_, 0, 0, -1), 0);
    ASSERT_EQ(ChangeInput(d_, 0, 0, 2 * (k % 2)), 0);
    UpdateRouting(d_);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---------------- messages ----------------

TEST_F(EngineTest, DriverMessagesTable) {
  // The driver is configured but not started: messages are answered as soon as ConfigureDriver has
  // registered the callbacks.
  Open(Config(2, 2, 64), 1, 64);
  const struct {
    // Selector 1 asks whether the selector given in value is supported. In the last column -1
    // means that nothing is forwarded; otherwise it is the code sent to the message sink, such as
    // selector 5 becoming code 1.
    int32_t selector, value, answer, forwarded;
  } cases[] = {
      {1, 2, 1, -1},  {1, 3, 1, -1}, {1, 5, 1, -1},  {1, 6, 1, -1},  {1, 7, 1, -1},  {1, 8, 1, -1},
      {1, 15, 1, -1}, {1, 4, 0, -1}, {1, 16, 0, -1}, {1, -1, 0, -1}, {1, 0, 0, -1},  {2, 0, 2, -1},
      {3, 0, 1, 0},   {5, 0, 1, 1},  {6, 0, 1, 2},   {7, 0, 1, -1},  {8, 0, 0, -1},  {15, 0, 1, 3},
      {0, 0, 0, -1},  {4, 0, 0, -1}, {9, 0, 0, -1},  {16, 0, 0, -1}, {-3, 0, 0, -1},
  };
  auto* soft = asio::CurrentSoftDriver();
  for (const auto& c : cases) {
    {
      // In a scope of its own, because RaiseMessage below can end in asioDriverMessage, which
      // takes the same mutex on this thread and would block.
      std::lock_guard lock(g_msg_mu);
      g_messages.clear();
    }
    EXPECT_EQ(soft->RaiseMessage(c.selector, c.value), c.answer) << c.selector << "/" << c.value;
    std::lock_guard lock(g_msg_mu);
    if (c.forwarded < 0) {
      EXPECT_TRUE(g_messages.empty()) << c.selector;
    } else {
      EXPECT_THAT(g_messages, ElementsAre(std::pair<uintptr_t, int32_t>(77, c.forwarded)));
    }
  }
}

TEST_F(EngineTest, RateChangeAwayFromTheConfiguredRateAsksForAReset) {
  Open(Config(2, 2, 64), 1, 64);
  auto* soft = asio::CurrentSoftDriver();
  // The configured rate reported again is no change and sends nothing.
  soft->RaiseRateChange(48000);
  {
    std::lock_guard lock(g_msg_mu);
    EXPECT_TRUE(g_messages.empty());
  }
  testing::internal::CaptureStderr();
  soft->RaiseRateChange(44100.5);
  plog_async_drain();  // the callback logged into the ring
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("ERROR  *** sampleRateChanged to 44100.5 (not supported)"));
  std::lock_guard lock(g_msg_mu);
  // Code 0 is also what selector 3 forwards in the table above, so the receiver sees the same
  // request for a reset.
  EXPECT_THAT(g_messages, ElementsAre(std::pair<uintptr_t, int32_t>(77, 0)));
}

// ---------------- statistics ----------------

TEST(TimingStatTest, SamplesGiveMinMaxMeanAndDeviation) {
  const struct {
    std::vector<double> samples;
    double min, max, mean, dev;
  } cases[] = {
      {{2, 4, 6}, 2, 6, 4, std::sqrt(8.0 / 3.0)},
      {{5}, 5, 5, 5, 0},
      {{1, 1, 1, 1}, 1, 1, 1, 0},
      {{10, 0}, 0, 10, 5, 5},
  };
  for (const auto& c : cases) {
    TimingStat s;
    AddSample(s, 99);  // dropped by the reset request below
    // Only a request: it is carried out by the next AddSample, which discards the old values and
    // then counts its own.
    RequestStatsReset(s);
    for (double x : c.samples) AddSample(s, x);
    const StatsRead r = ReadStats(s);
    EXPECT_DOUBLE_EQ(r.min, c.min);
    EXPECT_DOUBLE_EQ(r.max, c.max);
    EXPECT_DOUBLE_EQ(r.mean, c.mean);
    EXPECT_NEAR(r.dev, c.dev, 1e-12);
    EXPECT_EQ(r.count, c.samples.size());
  }
  TimingStat empty;
  const StatsRead r = ReadStats(empty);
  // Without samples the minimum and maximum must not leak any start value used for comparing.
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.max, 0.0);
}

TEST(TimingStatTest, AReaderDelaysThePublicationOnly) {
  TimingStat s;
  AddSample(s, 1);
  {
    // Held on the same thread as the AddSample below, so an AddSample that waited for this lock
    // would hang the test.
    std::shared_lock reader(s.snapshotLock);
    AddSample(s, 3);  // must not wait
  }
  // The sample of 3 has been added, but the published snapshot is still the one from before.
  EXPECT_EQ(ReadStats(s).count, 1u);
  AddSample(s, 5);
  const StatsRead r = ReadStats(s);
  // The next sample publishes everything, including the one added while the reader was there: (1 +
  // 3 + 5) / 3 = 3.
  EXPECT_EQ(r.count, 3u);
  EXPECT_DOUBLE_EQ(r.mean, 3.0);
}

TEST_F(EngineTest, WarmupAndNominalPeriod) {
  Open(Config(2, 2, 480), 1, 480);
  Start();
  const struct {
    int switches;
    uint64_t compute, period;
  } walk[] = {{10, 0, 0}, {11, 1, 0}, {12, 2, 1}, {20, 10, 9}};
  int done = 0;
  for (const auto& w : walk) {
    while (done < w.switches) Step(done++ % 2);
    EXPECT_EQ(ReadStats(d_->computeStats).count, w.compute) << w.switches;
    EXPECT_EQ(ReadStats(d_->switchStats).count, w.period) << w.switches;
  }
  StatsMs c = GetComputeStats_ms(d_);
  EXPECT_DOUBLE_EQ(c.period, 10.0);
  // The total is the number of samples times the nominal period, not a sum of measured times: 10 ×
  // 480 / 48000 s = 100 ms.
  EXPECT_DOUBLE_EQ(c.total, 100.0);
  EXPECT_GE(c.max, c.min);
  ResetStats(d_);
  // Still 9 periods of 10 ms, because the reset waits for the next sample.
  EXPECT_EQ(GetSwitchStats_ms(d_).total, 90.0);  // the snapshot holds until a sample
  Step(done++ % 2);
  EXPECT_EQ(ReadStats(d_->computeStats).count, 1u);
  // A reset does not repeat the warm-up, and the time of the switch before it still serves as the
  // start of the first new period.
  EXPECT_EQ(ReadStats(d_->switchStats).count, 1u);
  // 100 samples of a 480-frame buffer at 48 kHz cover 1000 ms.
  for (int k = 0; k < 99; ++k) Step(done++ % 2);
  EXPECT_DOUBLE_EQ(GetComputeStats_ms(d_).total, 1000.0);
}

}  // namespace
}  // namespace asioengine

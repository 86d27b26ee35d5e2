/*
 * Checks the switch-time histogram in two ways: quantiles and JSON on hand-built data, and
 * counting and file output with a real Software Test Driver. The driver tests go through the host
 * calls: load, init, create buffers, start, stop, exit, unload. The host callback burns a known
 * minimum time and counts itself, which gives the tests a bound for the times and a way to wait
 * for progress. Because the histogram belongs to the process and keeps growing, these tests
 * compare against a snapshot or an earlier total.
 */
#include "platform/asio/switchtimes.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/asio/asio.h"
#include "platform/asio/softdriver.h"

namespace asio {
namespace {

// Long enough to fill a clear range of empty buckets: with 1 us buckets, a switch of 200 us or
// more leaves buckets 0 to 199 alone.
constexpr auto kMinimum = std::chrono::microseconds(200);

// Written on the driver's timer thread and polled by the test thread, hence atomic.
std::atomic<int> g_switches{0};

// A host whose buffer switch takes at least kMinimum.
void BusySwitch(int32_t, ASIOBool) {
  const auto until = std::chrono::steady_clock::now() + kMinimum;
  while (std::chrono::steady_clock::now() < until) {
  }
  g_switches.fetch_add(1);
}
// Forwards to the plain callback, so both ways of being called spend the same time and count once.
ASIOTime* BusyTimedSwitch(ASIOTime* t, int32_t half, ASIOBool d) {
  BusySwitch(half, d);
  return t;
}
void OnRate(double) {}
int32_t OnMessage(int32_t sel, int32_t, void*, double*) {
  // Answers yes to time info alone, which lets a driver choose the timed callback.
  return sel == kAsioSupportsTimeInfo ? 1 : 0;
}
const ASIOCallbacks kBusyCallbacks{&BusySwitch, &OnRate, &OnMessage, &BusyTimedSwitch};

// Builds a full-size histogram from (bucket, count) pairs and keeps total equal to counts plus
// overflow, the sum that QuantileNs ranks against.
SwitchTimes Times(std::initializer_list<std::pair<size_t, uint64_t>> buckets, uint64_t overflow = 0,
                  int64_t maxNs = 0) {
  SwitchTimes t;
  t.counts.assign(kSwitchTimeBuckets, 0);
  for (auto [i, n] : buckets) {
    t.counts[i] = n;
    t.total += n;
  }
  t.overflow = overflow;
  t.total += overflow;
  t.maxNs = maxNs;
  return t;
}

TEST(SwitchTimes, Quantiles) {
  // 10 switches: 5 in [3, 4) us, 4 in [10, 11) us, 1 of 80 ms in the overflow.
  const SwitchTimes t = Times({{3, 5}, {10, 4}}, 1, 80'000'000);
  // The ranks are 1, 1, 5, 6, 9, 10, 10 and 10. Ranks up to 5 end in bucket 3, whose upper edge is
  // 4 us; 6 to 9 end in bucket 10, edge 11 us; rank 10 is in the overflow and gives maxNs.
  struct Case {
    double q;
    int64_t ns;
  } cases[] = {{0.0, 4'000},  {0.1, 4'000},       {0.5, 4'000},        {0.51, 11'000},
               {0.9, 11'000}, {0.95, 80'000'000}, {0.999, 80'000'000}, {1.0, 80'000'000}};
  for (const Case& c : cases) EXPECT_EQ(t.QuantileNs(c.q), c.ns) << "q " << c.q;
  EXPECT_EQ(Times({}).QuantileNs(0.5), 0);
  // The last bucket's upper edge still lies inside the histogram.
  EXPECT_EQ(Times({{kSwitchTimeBuckets - 1, 1}}).QuantileNs(0.999),
            static_cast<int64_t>(kSwitchTimeBuckets) * kSwitchTimeBucketNs);
}

TEST(SwitchTimes, Json) {
  EXPECT_EQ(SwitchTimesJson(Times({{0, 2}, {203, 7}}, 3, 61'234'500)),
            R"({"bucket_us":1,"buckets":50000,"counts":[[0,2],[203,7]],"overflow":3,)"
            R"("overflow_from_us":50000,"total":12,"max_us":61234.5})");
}

// Isolates the switches made between two snapshots, since counters from earlier tests are still in
// the histogram.
uint64_t Delta(const SwitchTimes& before, const SwitchTimes& after, SwitchTimes* out) {
  out->counts.assign(kSwitchTimeBuckets, 0);
  out->total = 0;
  for (size_t i = 0; i < kSwitchTimeBuckets; ++i) {
    out->counts[i] = after.counts[i] - before.counts[i];
    out->total += out->counts[i];
  }
  out->overflow = after.overflow - before.overflow;
  out->total += out->overflow;
  // A maximum can not be subtracted, so this is the longest switch of the whole process so far and
  // may come from before the first snapshot.
  out->maxNs = after.maxNs;
  return out->total;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class SwitchTimesDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ::testing::TempDir() + "kelmor-switch-XXXXXX";
    // mkdtemp replaces the X characters in place, so folder_ holds the real name only after this
    // call.
    ASSERT_NE(::mkdtemp(folder_.data()), nullptr);
    file_ = folder_ + "/switch-times.json";
    g_switches = 0;
  }
  void TearDown() override {
    // Runs after a failed assertion too, so the next test does not find this driver still loaded
    // or the variable still set.
    ASIOExit();
    UnloadDriver();
    ::unsetenv(std::string(kSwitchTimesEnv).c_str());
    std::filesystem::remove_all(folder_);
  }
  SoftDriver* Open(SoftDriverConfig::Mode mode) {
    SoftDriverConfig cfg;
    cfg.mode = mode;
    cfg.minSize = 16;
    // Has to come before LoadDriver, because the configuration is taken by the next driver loaded.
    SetSoftDriverConfig(cfg);
    EXPECT_TRUE(LoadDriver(std::string(kSoftDriverName)));
    ASIODriverInfo info{};
    EXPECT_EQ(ASIOInit(&info), ASE_OK);
    infos_ = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    EXPECT_EQ(ASIOCreateBuffers(infos_.data(), 4, 48, &kBusyCallbacks), ASE_OK);  // 1 ms
    return CurrentSoftDriver();
  }
  // Runs the timer until `n` more switches were made, then stops; the switches made.
  int64_t RunTimer(SoftDriver* d, int n) {
    // Relative to the present count, so a second run in the same test waits for its own switches.
    const int target = g_switches.load() + n;
    EXPECT_EQ(ASIOStart(), ASE_OK);
    // The deadline turns a stalled timer into a failed expectation instead of a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_switches.load() < target && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(ASIOStop(), ASE_OK);
    // Read after the stop. It can exceed n, because the timer goes on between two polls.
    return d->Switches();
  }
  // The file's total, and that its counts add up to it.
  uint64_t FileTotal() {
    rapidjson::Document doc;
    doc.Parse(ReadAll(file_).c_str());
    EXPECT_FALSE(doc.HasParseError()) << ReadAll(file_);
    if (doc.HasParseError() || !doc.IsObject()) return 0;
    EXPECT_EQ(doc["bucket_us"].GetUint64(), 1u);
    // Starts with the overflow, as those switches appear in no entry of counts.
    uint64_t sum = doc["overflow"].GetUint64();
    for (const auto& pair : doc["counts"].GetArray()) sum += pair[1].GetUint64();
    const uint64_t total = doc["total"].GetUint64();
    EXPECT_EQ(sum, total);
    return total;
  }
  std::string folder_;
  std::string file_;
  std::vector<ASIOBufferInfo> infos_;
};

TEST_F(SwitchTimesDriverTest, TimerSwitchesAreCountedWithTheirTime) {
  SoftDriver* d = Open(SoftDriverConfig::Mode::kTimer);
  const SwitchTimes before = SoftDriverSwitchTimes();
  const int64_t made = RunTimer(d, 60);
  ASSERT_GE(made, 60);
  SwitchTimes delta;
  EXPECT_EQ(Delta(before, SoftDriverSwitchTimes(), &delta), static_cast<uint64_t>(made));
  // QuantileNs gives a bucket's upper edge, so a median switch of exactly 200 us reports 201 us
  // and still passes.
  EXPECT_GE(delta.QuantileNs(0.5), kMinimum.count() * 1000);
  EXPECT_GE(delta.maxNs, kMinimum.count() * 1000);
  // The busy host spends nothing below the minimum.
  for (size_t i = 0; i < static_cast<size_t>(kMinimum.count()); ++i) {
    EXPECT_EQ(delta.counts[i], 0u) << "bucket " << i;
  }
}

TEST_F(SwitchTimesDriverTest, SteppedSwitchesAreNotCounted) {
  Open(SoftDriverConfig::Mode::kStepped);
  const uint64_t before = SoftDriverSwitchTimes().total;
  ASSERT_EQ(ASIOStart(), ASE_OK);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(CurrentSoftDriver()->Step());
  EXPECT_EQ(g_switches.load(), 10);
  // Stepped switches run the same callback but must leave the histogram as it was.
  EXPECT_EQ(SoftDriverSwitchTimes().total, before);
}

// The file appears while the driver runs, is written once more when the driver is freed,
// and the counts go on across a driver freed and loaded again.
TEST_F(SwitchTimesDriverTest, WritesTheFileNamedByTheVariable) {
  ASSERT_EQ(::setenv(std::string(kSwitchTimesEnv).c_str(), file_.c_str(), 1), 0);
  SoftDriver* d = Open(SoftDriverConfig::Mode::kTimer);
  ASSERT_EQ(ASIOStart(), ASE_OK);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The writer waits one interval of two seconds before its first write, so the file can not be
  // expected at once.
  while (!std::filesystem::exists(file_) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(file_));
  EXPECT_GT(FileTotal(), 0u);
  ASSERT_EQ(ASIOStop(), ASE_OK);
  EXPECT_GT(d->Switches(), 0);

  ASIOExit();
  UnloadDriver();
  // No driver is left and the timer has stopped, so this total is final and must equal the one in
  // the file.
  const uint64_t first = SoftDriverSwitchTimes().total;
  EXPECT_EQ(FileTotal(), first);
  // Only the file itself is left: the temporary one was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_),
                          std::filesystem::directory_iterator()),
            1);

  d = Open(SoftDriverConfig::Mode::kTimer);
  const int64_t again = RunTimer(d, 20);
  ASSERT_GE(again, 20);
  ASIOExit();
  UnloadDriver();
  // The second driver's file holds the first driver's switches as well: the counters outlive both.
  EXPECT_EQ(FileTotal(), first + static_cast<uint64_t>(again));
  EXPECT_EQ(SoftDriverSwitchTimes().total, first + static_cast<uint64_t>(again));
}

// The variable is read as the first driver is made: a driver made after it is gone writes
// nothing, although its switches are counted.
TEST_F(SwitchTimesDriverTest, NoFileWithoutTheVariable) {
  ASSERT_EQ(::setenv(std::string(kSwitchTimesEnv).c_str(), file_.c_str(), 1), 0);
  Open(SoftDriverConfig::Mode::kTimer);
  // Freed without a start: the final write takes place even when this driver made no switch.
  ASIOExit();
  UnloadDriver();
  const uint64_t written = FileTotal();
  EXPECT_EQ(written, SoftDriverSwitchTimes().total);

  ::unsetenv(std::string(kSwitchTimesEnv).c_str());
  SoftDriver* d = Open(SoftDriverConfig::Mode::kTimer);
  ASSERT_GE(RunTimer(d, 10), 10);
  ASIOExit();
  UnloadDriver();
  EXPECT_GE(SoftDriverSwitchTimes().total, written + 10);
  // The total in memory grew by at least 10 while the file kept its old content, so no writer ran
  // for the second driver.
  EXPECT_EQ(FileTotal(), written);
}

}  // namespace
}  // namespace asio

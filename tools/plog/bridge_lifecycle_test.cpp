// The bridge from program start on, in one process: no logger, a custom logger set up
// first, handles closed and replaced, the drainer started and stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>

#include "tools/plog/log.h"
#include "tools/plog/test_util.h"

namespace plog {
namespace {

class Receiver : public CustomLogger {
 public:
  void Log(Severity, const std::string& text) override {
    std::lock_guard lock(m_);
    got_.push_back(text);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(m_);
    return std::exchange(got_, {});
  }

 private:
  std::mutex m_;
  std::vector<std::string> got_;
};

// Waits up to five seconds for `n` texts.
std::vector<std::string> WaitFor(Receiver& r, size_t n) {
  std::vector<std::string> all;
  for (int i = 0; i < 500 && all.size() < n; ++i) {
    for (auto& t : r.Take()) all.push_back(std::move(t));
    if (all.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return all;
}

using Texts = std::vector<std::string>;

size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

TEST(BridgeLifecycle, FromProgramStart) {
  // No logger yet: nothing is written and the severity reads 0.
  EXPECT_EQ(plog_getseverity(), 0);
  EXPECT_EQ(GetSeverity(), 0);
  plog_any(kNone, "nowhere", 7);
  plog_async_any(kNone, "nowhere", 7);
  plog_async_drain();

  // A custom logger first: Logger<0> is created with maximum 0.
  auto first = std::make_shared<Receiver>();
  std::weak_ptr<Receiver> firstWeak = first;
  const uintptr_t h1 = NewCustomLoggerHandle(first);
  EXPECT_NE(h1, 0u);
  plog_init_custom(h1);
  ASSERT_NE(Logger<0>::getInstance(), nullptr);
  EXPECT_EQ(plog_getseverity(), 0);
  plog_any(kNone, "zero", 4);
  plog_any(kFatal, "one", 3);
  EXPECT_EQ(first->Take(), (Texts{"zero"}));
  plog_setseverity(kInfo);
  plog_any(kInfo, "four", 4);
  EXPECT_EQ(first->Take(), (Texts{"four"}));

  // Handle 0: the old handle is closed, and records reach no custom logger.
  plog_init_custom(0);
  PLOG_CustomLog(h1, kInfo, "closed");
  plog_any(kInfo, "after", 5);
  EXPECT_TRUE(first->Take().empty());
  first.reset();
  EXPECT_TRUE(firstWeak.expired());  // the table let it go

  // A new handle: each record arrives once.
  auto second = std::make_shared<Receiver>();
  plog_init_custom(NewCustomLoggerHandle(second));
  plog_init_console(kDebug);  // Logger<0> exists: its maximum stays
  EXPECT_EQ(plog_getseverity(), kInfo);
  plog_any(kInfo, "to second", 9);
  EXPECT_EQ(second->Take(), (Texts{"to second"}));

  // The drainer replays the ring within a few periods, and once more when its
  // context ends; a second EnableAsync starts nothing.
  std::stop_source context;
  EnableAsync(context.get_token());
  const size_t threads = ThreadCount();  // with the drainer
  ASSERT_NE(Logger<1>::getInstance(), nullptr);
  EXPECT_EQ(Logger<1>::getInstance()->GetMaxSeverity(), kInfo);
  plog_async_any(kInfo, "via ring", 8);
  EXPECT_EQ(WaitFor(*second, 1), (Texts{"via ring"}));
  // Records that come while the drainer waits its longest, with and without a wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  plog_async_any(kInfo, "after idle", 10);
  EXPECT_EQ(WaitFor(*second, 1), (Texts{"after idle"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  plog_async_any(kInfo, "woken", 5);
  plog_async_notify();
  EXPECT_EQ(WaitFor(*second, 1), (Texts{"woken"}));
  EnableAsync();
  EXPECT_EQ(ThreadCount(), threads);
  context.request_stop();
  for (int i = 0; i < 500 && ThreadCount() >= threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ThreadCount(), threads - 1);  // the drainer has ended
  plog_async_notify();                    // wakes nothing, and does no harm
  plog_async_any(kInfo, "stays", 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(second->Take().empty());
  plog_async_drain();
  EXPECT_EQ(second->Take(), (Texts{"stays"}));
}

}  // namespace
}  // namespace plog

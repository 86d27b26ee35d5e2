#include "qor/eventlog/eventlog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace eventlog {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::filesystem::temp_directory_path() / "kelmor-evt-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
    path_ = dir_ + "/KELMOR/eventlog.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, path_;
};

TEST(LevelTest, Text) {
  const std::pair<int, const char*> cases[] = {
      {1, "ERROR"}, {2, "WARNING"}, {4, "INFO"}, {8, "??"}, {0, "??"}};
  for (auto [v, text] : cases) EXPECT_EQ(Level{v}.String(), text);
}

TEST_F(EventLogTest, NotifyDeliversTheLastMinuteThenEachNewEntryOnce) {
  const auto now = Clock::now();
  ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kInfo, "two minutes ago", path_, now - seconds(120)));
  ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kWarning, "thirty seconds ago", path_, now - seconds(30)));
  ASSERT_TRUE(ReportEvent("other", kError, "another source", path_, now - seconds(20)));
  ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kError, " five seconds ago\n", path_, now - seconds(5)));

  auto log = EventLog::OpenLog("R7.ZQ.asio", path_);
  ASSERT_TRUE(log);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  ASSERT_TRUE((*log)->Notify(now - seconds(60), [&](const EventRecord& r) {
    std::lock_guard lock(mu);
    got.push_back(r.Level.String() + ":" + r.Msg);
    cv.notify_all();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(
        got, (std::vector<std::string>{"WARNING:thirty seconds ago", "ERROR: five seconds ago\n"}));
  }

  // Entries written after Notify returned arrive through the watch task, each once.
  ASSERT_TRUE(ReportEvent("other", kInfo, "not for us", path_));
  ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kInfo, "new entry", path_));
  ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kInfo, "newer entry", path_));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return got.size() >= 4; }));
  lock.unlock();
  ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kInfo, "last entry", path_));
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return got.size() >= 5; }));
  EXPECT_EQ(got,
            (std::vector<std::string>{"WARNING:thirty seconds ago", "ERROR: five seconds ago\n",
                                      "INFO:new entry", "INFO:newer entry", "INFO:last entry"}));
  lock.unlock();
  (*log)->Close();
}

TEST_F(EventLogTest, ReadsForwardsAndBackwards) {
  const auto t = Clock::now();
  ASSERT_TRUE(ReportEvent("src", kInfo, "a\ttab", path_, t));
  ASSERT_TRUE(ReportEvent("x", kInfo, "skip", path_, t));
  ASSERT_TRUE(ReportEvent("src", kError, "b\\c", path_, t));
  auto log = EventLog::OpenLog("src", path_);
  ASSERT_TRUE(log);
  auto a = (*log)->GetNext();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Msg, "a\ttab");
  EXPECT_EQ(std::chrono::duration_cast<seconds>(a->Stamp.time_since_epoch()).count(),
            std::chrono::duration_cast<seconds>(t.time_since_epoch()).count());
  EXPECT_EQ((*log)->GetNext()->Msg, "b\\c");
  EXPECT_FALSE((*log)->GetNext());
  EXPECT_EQ((*log)->GetPrevious()->Msg, "b\\c");
  EXPECT_EQ((*log)->GetPrevious()->Msg, "a\ttab");
  EXPECT_FALSE((*log)->GetPrevious());
}

TEST_F(EventLogTest, NoEntriesOfTheSource) {
  ASSERT_TRUE(ReportEvent("other", kInfo, "x", path_));
  auto log = EventLog::OpenLog("R7.ZQ.asio", path_);
  ASSERT_TRUE(log);
  EXPECT_FALSE((*log)->GetNext());
  EXPECT_FALSE((*log)->GetPrevious());
}

TEST_F(EventLogTest, ALogThatCanNotBeOpenedCanNotBeWatched) {
  auto log = EventLog::OpenLog("src", "/proc/no-such-folder/eventlog.log");
  ASSERT_TRUE(log);  // a reader without a log: reads end at once
  EXPECT_FALSE((*log)->GetNext());
  auto st = (*log)->Notify(Clock::now(), [](const EventRecord&) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Notify Change failed");
}

TEST(EventViewerTest, OpensTheLogFile) {
  EXPECT_EQ(EventViewerCommand("/s/KELMOR/eventlog.log"),
            (std::vector<std::string>{"xdg-open", "/s/KELMOR/eventlog.log"}));
}

}  // namespace
}  // namespace eventlog

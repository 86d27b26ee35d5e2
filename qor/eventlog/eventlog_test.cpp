/*
 * Writes entries with ReportEvent into files in a temporary folder and reads them back through an
 * EventLog, by stepping with GetNext and GetPrevious or through the callback given to Notify.
 * Entry times are passed in relative to a captured now, so the cut-off of Notify is tested without
 * waiting for time to pass. The callback runs first on the test's thread and later on the watch
 * task, so what it collects is kept under a mutex. The LogPath test changes the process
 * environment and puts it back, and the ownership test has to run as root.
 */
#include "qor/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace eventlog {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// Only the outer folder is made here; the KELMOR folder in path_ is left for the first ReportEvent
// to make.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so it needs the string's own
    // writable buffer.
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
  // Its stamp lies inside the window, so only the source filter can keep it out of got.
  ASSERT_TRUE(ReportEvent("other", kError, "another source", path_, now - seconds(20)));
  // The leading space and the trailing newline must survive the file: the space in "ERROR: five
  // seconds ago\n" below comes from the message, as the callback adds only a colon.
  ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kError, " five seconds ago\n", path_, now - seconds(5)));

  auto log = EventLog::OpenLog("R7.ZQ.asio", path_);
  ASSERT_TRUE(log);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  // With the cut-off at 60 seconds, the entry of 120 seconds ago is dropped and those of 30 and 5
  // seconds ago are delivered.
  ASSERT_TRUE((*log)->Notify(now - seconds(60), [&](const EventRecord& r) {
    std::lock_guard lock(mu);
    got.push_back(r.Level.String() + ":" + r.Msg);
    cv.notify_all();
  }));
  {
    // No wait is needed, because the existing entries are delivered before Notify returns.
    std::lock_guard lock(mu);
    EXPECT_EQ(
        got, (std::vector<std::string>{"WARNING:thirty seconds ago", "ERROR: five seconds ago\n"}));
  }

  // Entries written after Notify returned arrive through the watch task, each once.
  ASSERT_TRUE(ReportEvent("other", kInfo, "not for us", path_));
  ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kInfo, "new entry", path_));
  ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kInfo, "newer entry", path_));
  std::unique_lock lock(mu);
  // The 20 seconds only bound a failing run; the wait ends as soon as the two old and two new
  // entries are there.
  ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return got.size() >= 4; }));
  lock.unlock();
  // Written after the earlier ones were delivered, it shows that the watch goes on after its first
  // wake-up.
  ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kInfo, "last entry", path_));
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return got.size() >= 5; }));
  // Comparing the whole list catches an entry delivered twice, which the >= in the waits would let
  // through.
  EXPECT_EQ(got,
            (std::vector<std::string>{"WARNING:thirty seconds ago", "ERROR: five seconds ago\n",
                                      "INFO:new entry", "INFO:newer entry", "INFO:last entry"}));
  // The watch task may be waiting for mu in the callback, so mu must be free while Close stops
  // that task. Closing here also matters because log was declared before mu, cv and got and would
  // otherwise outlive them.
  lock.unlock();
  (*log)->Close();
}

TEST_F(EventLogTest, ReadsForwardsAndBackwards) {
  // All three entries share one stamp, so the reading order can only come from their order in the
  // log.
  const auto t = Clock::now();
  ASSERT_TRUE(ReportEvent("src", kInfo, "a\ttab", path_, t));
  ASSERT_TRUE(ReportEvent("x", kInfo, "skip", path_, t));
  ASSERT_TRUE(ReportEvent("src", kError, "b\\c", path_, t));
  auto log = EventLog::OpenLog("src", path_);
  ASSERT_TRUE(log);
  auto a = (*log)->GetNext();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Msg, "a\ttab");
  // Both sides are cut to whole seconds because the log drops the fraction of t.
  EXPECT_EQ(std::chrono::duration_cast<seconds>(a->Stamp.time_since_epoch()).count(),
            std::chrono::duration_cast<seconds>(t.time_since_epoch()).count());
  EXPECT_EQ((*log)->GetNext()->Msg, "b\\c");
  EXPECT_FALSE((*log)->GetNext());
  // After the forward read has ended, the backward read starts again from the last entry and skips
  // "x" on its way to the first.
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
  // Folders can not be made under /proc, even by root, so this log can not come into being.
  auto log = EventLog::OpenLog("src", "/proc/no-such-folder/eventlog.log");
  ASSERT_TRUE(log);  // a reader without a log: reads end at once
  EXPECT_FALSE((*log)->GetNext());
  auto st = (*log)->Notify(Clock::now(), [](const EventRecord&) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Notify Change failed");
}

// With HOME unset the log goes under the password database's home, never a shared
// folder; an absolute XDG_STATE_HOME wins; the rule is the configuration folder's.
TEST(LogPathTest, FollowsTheUserFolderRule) {
  // An empty optional means the variable was unset, which has to be restored differently from a
  // variable set to an empty string.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"HOME", "XDG_STATE_HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied because a later password lookup may overwrite the storage that getpwuid returned.
  const std::string db = pw->pw_dir;
  // A null means unset. The second row shows that an empty HOME counts as unset, the last that a
  // relative XDG_STATE_HOME is ignored.
  struct Case {
    const char* home;
    const char* state;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, db + "/.local/state/KELMOR/eventlog.log"},
      {"", nullptr, db + "/.local/state/KELMOR/eventlog.log"},
      {"/h", nullptr, "/h/.local/state/KELMOR/eventlog.log"},
      {"/h", "/s", "/s/KELMOR/eventlog.log"},
      {nullptr, "relative", db + "/.local/state/KELMOR/eventlog.log"},
  };
  for (const Case& c : cases) {
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    c.state ? ::setenv("XDG_STATE_HOME", c.state, 1) : ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(LogPath(), c.want) << (c.home ? c.home : "(unset)");
    EXPECT_FALSE(LogPath().starts_with("/tmp/"));
  }
  for (const Saved& v : saved) {
    v.value ? ::setenv(v.name, v.value->c_str(), 1) : ::unsetenv(v.name);
  }
}

// A log file or folder that is not the user's own is neither written nor read: another
// user could read what the program writes and plant lines the window shows.
TEST_F(EventLogTest, RefusesALogThatIsNotTheUsersOwn) {
  ASSERT_EQ(::geteuid(), 0u) << "the test gives files to another user, which needs root";
  // plant first writes a proper entry with ReportEvent, so the log is refused for its owner, mode
  // or link and not for its content.
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;
  } cases[] = {
      {"another user's file",
       [](const std::string& path) {
         ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kError, "planted", path));
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       }},
      {"a link to another file",
       [this](const std::string& path) {
         // The target is the user's own ordinary file, which leaves the link as the sole reason to
         // refuse.
         const std::string target = dir_ + "/target.log";
         ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kError, "planted", target));
         // ReportEvent made only the target's folder, and symlink needs the folder of path to
         // exist.
         std::filesystem::create_directories(std::filesystem::path(path).parent_path());
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       }},
      {"another user's folder",
       [](const std::string& path) {
         ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kError, "planted", path));
         const auto dir = std::filesystem::path(path).parent_path();
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       }},
      {"a folder that others may write",
       [](const std::string& path) {
         ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kError, "planted", path));
         const auto dir = std::filesystem::path(path).parent_path();
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A numbered folder for each case, such as /0/KELMOR and /1/KELMOR, keeps one case's owner and
    // mode from affecting the next.
    const std::string path = dir_ + "/" + std::to_string(n++) + "/KELMOR/eventlog.log";
    c.plant(path);
    auto st = ReportEvent("R7.ZQ.asio", kInfo, "secret", path);
    EXPECT_FALSE(st) << c.name;
    auto log = EventLog::OpenLog("R7.ZQ.asio", path);
    ASSERT_TRUE(log) << c.name;
    EXPECT_FALSE((*log)->GetNext()) << c.name;  // the planted line is not shown
  }
  // The user's own log is written and read.
  const std::string own = dir_ + "/own/KELMOR/eventlog.log";
  // The counter-check: the same calls succeed on an untouched path, so the refusals above come
  // from what was planted.
  ASSERT_TRUE(ReportEvent("R7.ZQ.asio", kInfo, "mine", own));
  auto log = EventLog::OpenLog("R7.ZQ.asio", own);
  ASSERT_TRUE(log);
  auto rec = (*log)->GetNext();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Msg, "mine");
  // No state folder: nothing is written.
  EXPECT_FALSE(ReportEvent("R7.ZQ.asio", kInfo, "x", ""));
}

// Checks the argument list only; no viewer is started.
TEST(EventViewerTest, OpensTheLogFile) {
  EXPECT_EQ(EventViewerCommand("/s/KELMOR/eventlog.log"),
            (std::vector<std::string>{"xdg-open", "/s/KELMOR/eventlog.log"}));
}

}  // namespace
}  // namespace eventlog

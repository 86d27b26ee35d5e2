/*
 * Tests the folder lock with real files in temporary folders, from both sides: what a second taker
 * is told and when the lock becomes free. The first two tests hold and contend for the lock within
 * one process, releasing it by assigning an empty ConfigLock over the holder. The last one forks a
 * child as the holder, and two pipes set the order of its steps, so that it needs no sleeps.
 */
#include "qor/mainloop/configlock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// mkdtemp replaces the X characters inside tmpl itself, so the returned string is the name of the
// folder it made.
std::string TempFolder() {
  std::string tmpl = (fs::path(::testing::TempDir()) / "configlock_XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ConfigLock, ASecondTakerIsToldWhichProcessHoldsIt) {
  const std::string dir = TempFolder();
  // Neither level below dir exists yet, so Take has to create both.
  const std::string folder = dir + "/KELMOR/R7.ZQ QOR";
  auto first = ConfigLock::Take(folder, std::chrono::milliseconds(0));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(ReadFile(folder + "/audiohost.lock"), std::to_string(getpid()) + "\n");

  // flock() locks of two opens conflict in one process as in two.
  auto second = ConfigLock::Take(folder, std::chrono::milliseconds(0));
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsError(second.error(), ErrConfigInUse()));
  EXPECT_EQ(second.error().Message(), "the configuration folder " + folder +
                                          " is in use by process " + std::to_string(getpid()));

  // Released with its holder: the next taker gets it.
  *first = ConfigLock();
  auto third = ConfigLock::Take(folder, std::chrono::milliseconds(0));
  EXPECT_TRUE(third);
  fs::remove_all(dir);
}

TEST(ConfigLock, AHolderThatEndsForItsRestartIsWaitedFor) {
  const std::string dir = TempFolder();
  auto first = ConfigLock::Take(dir, std::chrono::milliseconds(0));
  ASSERT_TRUE(first);
  first->MarkRestarting();
  EXPECT_EQ(ReadFile(dir + "/audiohost.lock"), std::to_string(getpid()) + " restart\n");
  // Not in time: the restart's copy gives up, saying so.
  auto early = ConfigLock::Take(dir, std::chrono::milliseconds(0));
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error().Message(), HasSubstr("its restart did not end in time"));

  // The holder ends while the restarted copy waits; the wait is a hang bound only.
  std::thread ender([&] {
    // Two of Take's 50 ms pauses long, so that Take normally finds the lock held and marked before
    // it is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    *first = ConfigLock();
  });
  auto next = ConfigLock::Take(dir, std::chrono::seconds(60));
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  ender.join();
  ASSERT_TRUE(next) << next.error().Message();
  // The new holder's text replaces the old one, so the restart mark is gone and a further taker
  // would be refused at once.
  EXPECT_EQ(ReadFile(dir + "/audiohost.lock"), std::to_string(getpid()) + "\n");
  fs::remove_all(dir);
}

TEST(ConfigLock, TheLockEndsWithItsProcess) {
  const std::string dir = TempFolder();
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child opens the lock file itself after the fork, so the parent shares no descriptor that
  // could keep the lock alive.
  if (child == 0) {
    auto held = ConfigLock::Take(dir, std::chrono::milliseconds(0));
    char c = held ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(go[0], &c, 1);
    _exit(0);  // the lock is not released by the program, only by the end
  }
  char c = 0;
  // The child reports only after Take has returned, so its process id is already in the file when
  // the parent tries.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto busy = ConfigLock::Take(dir, std::chrono::milliseconds(0));
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().Message(), HasSubstr("in use by process " + std::to_string(child)));
  (void)!write(go[1], &c, 1);
  int status = 0;
  // The child must have ended before the next Take, which has no wait time and would fail on a
  // lock still held.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(ConfigLock::Take(dir, std::chrono::milliseconds(0)));
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qor

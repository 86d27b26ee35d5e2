// The audio path into the ring: no allocation (counted through a replaced global
// operator new) and no system call (a child process under a seccomp filter that allows
// only write and exit) once the ring exists.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <new>

#include "tools/plog/log.h"
#include "tools/plog/test_util.h"

namespace {

thread_local bool t_counting = false;
std::atomic<uint64_t> g_allocations{0};

void* Allocate(std::size_t size, std::size_t align = 0) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (size + align - 1) / align * align)
                : std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

// Counts the operator new calls of this thread between Start and Stop.
struct AllocationCount {
  AllocationCount() {
    g_allocations.store(0);
    t_counting = true;
  }
  uint64_t Stop() {
    t_counting = false;
    return g_allocations.load();
  }
};

}  // namespace

void* operator new(std::size_t n) {
  return Allocate(n);
}
void* operator new[](std::size_t n) {
  return Allocate(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace plog {
namespace {

class NullAppender : public IAppender {
 public:
  void Write(const Record& r) override { sink_ += r.Message()[0]; }
  char16_t sink_ = 0;
};

class AudioPath : public ::testing::Test {
 protected:
  void SetUp() override {
    plog_async_enable();
    main_.AddAppender(&null_).AddAppender(&cap_);
    Logger<1>::getInstance()->SetMaxSeverity(kDebug);
    PLOG_AUDIO(kInfo) << "warm-up " << 1;  // the thread id is asked once per thread
    plog_async_drain();
    cap_.Take();
  }
  void TearDown() override { plog_async_drain(); }

  Logger<0> main_{kDebug};
  NullAppender null_;
  test::CaptureAppender cap_;
};

TEST_F(AudioPath, RingWritesAllocateNothing) {
  AllocationCount count;
  for (int i = 0; i < 1000; ++i) {
    PLOG_AUDIO(kInfo) << "xrun " << i << " late by " << 0.25 * i << " us";
  }
  plog_async_any(kWarn, "bridge text", 11);
  plog_audio_any(kError, "driver event", 12);
  EXPECT_EQ(count.Stop(), 0u);
  EXPECT_EQ(plog_async_dropped(), 0u);

  plog_async_drain();
  const auto got = cap_.Take();
  ASSERT_EQ(got.size(), 1002u);
  EXPECT_EQ(got[999].message, "xrun 999 late by 249.75 us");
  EXPECT_EQ(got[1000].message, "bridge text");
  EXPECT_EQ(got[1001].message, "driver event");
}

// The driver callbacks' entry takes the main logger's rule and reaches it only
// through a drain.
TEST_F(AudioPath, AudioEntryTestsTheMainLoggerAndQueues) {
  main_.SetMaxSeverity(kWarn);
  plog_audio_any(kInfo, "filtered", 8);
  plog_audio_any(kWarn, "queued", 6);
  plog_audio_any(kDebug, "never", 5);
  EXPECT_EQ(cap_.Size(), 0u);
  plog_async_drain();
  const auto got = cap_.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "queued");
  EXPECT_EQ(got[0].severity, kWarn);
  main_.SetMaxSeverity(kDebug);
}

TEST_F(AudioPath, MessageThatFitsTheSlotAllocatesNothingAndALongerOneIsKeptWhole) {
  const std::string fits(AsyncLogEntry::kMessageBuiltIn, 'a');
  const std::string longer(AsyncLogEntry::kMessageBuiltIn + 1, 'b');
  {
    AllocationCount count;
    PLOG_AUDIO(kInfo) << fits;
    EXPECT_EQ(count.Stop(), 0u);
  }
  {
    AllocationCount count;
    PLOG_AUDIO(kInfo) << longer;
    EXPECT_GT(count.Stop(), 0u);  // the documented heap fallback
  }
  plog_async_drain();
  const auto got = cap_.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, fits);
  EXPECT_EQ(got[1].message, longer);
}

TEST_F(AudioPath, DrainIntoAnAppenderThatKeepsNothingAllocatesNothing) {
  main_.ClearAppenders();
  main_.AddAppender(&null_);
  for (int i = 0; i < 100; ++i) PLOG_AUDIO(kInfo) << "x " << i;
  AllocationCount count;
  plog_async_drain();
  EXPECT_EQ(count.Stop(), 0u);
  EXPECT_EQ(asyncLogRing.dequeuePos.load(), asyncLogRing.enqueuePos.load());
}

// Lets the calling thread make no system call but write and exit; any other kills the
// process. (Strict seccomp mode would not do: it also disables the time-stamp counter
// that the vDSO clock reads.)
bool AllowOnlyWriteAndExit() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs `body` in a child process that may make no system call but write and exit;
// true when the child got through.
template <typename F>
bool WithoutSystemCalls(F body) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (!AllowOnlyWriteAndExit()) _exit(3);
    body();
    const char ok = 'k';
    // The raw exit: the sanitizers' _exit makes system calls of its own.
    syscall(SYS_exit_group, write(fds[1], &ok, 1) == 1 ? 0 : 4);
  }
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  char c = 0;
  const bool wrote = read(fds[0], &c, 1) == 1 && c == 'k';
  close(fds[0]);
  return wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(AudioPath, RingWritesMakeNoSystemCall) {
  // Where the clock is not served by the vDSO, any time stamp is a system call.
  if (!WithoutSystemCalls([] {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
      })) {
    GTEST_SKIP() << "clock_gettime(CLOCK_REALTIME) is a system call on this machine";
  }
  EXPECT_TRUE(WithoutSystemCalls([] {
    for (int i = 0; i < 500; ++i) PLOG_AUDIO(kInfo) << "xrun " << i << " late " << 3 * i;
    plog_async_any(kInfo, "bridge", 6);
    plog_audio_any(kWarn, "driver event", 12);
  }));
  // The parent's ring is untouched by the child's writes.
  EXPECT_EQ(asyncLogRing.dequeuePos.load(), asyncLogRing.enqueuePos.load());
}

}  // namespace
}  // namespace plog

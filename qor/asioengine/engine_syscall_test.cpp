// The system calls that the driver's thread makes in a buffer switch, counted by
// a seccomp listener.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/asio/softdriver.h"
#include "qor/asioengine/asioengine.h"
#include "qor/asioengine/engine_internal.h"

extern "C" void asioDriverMessage(uintptr_t, int32_t) {}

namespace asioengine {
namespace {

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { plog::Init(2); }
};
const auto* const g_log_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

struct Counted {
  std::atomic<int> calls{0};
};

void Gain(void* instance, const float* const* in, float* const* out) {
  for (int k = 0; k < 2; ++k) {
    for (int f = 0; f < 32; ++f) out[k][f] = 0.5f * in[k][f];
  }
  static_cast<Counted*>(instance)->calls.fetch_add(1, std::memory_order_relaxed);
}
void From(const void* s, float* d, int32_t n, int32_t) {
  std::memcpy(d, s, static_cast<size_t>(n) * sizeof(float));
}
void To(const float* s, void* d, int32_t n, int32_t) {
  std::memcpy(d, s, static_cast<size_t>(n) * sizeof(float));
}

// Counts the system calls of one thread while armed. The thread hands every call
// it makes to a supervisor (a seccomp filter with a listener), which counts it
// and lets it go on unchanged.
class SyscallCounter {
 public:
  SyscallCounter() : supervisor_([this] { Supervise(); }) {}
  ~SyscallCounter() {
    if (fd_.load() < 0) fd_.store(-2);  // never installed: let the supervisor end
    supervisor_.join();
    if (fd_.load() >= 0) close(fd_.load());
  }
  // On the thread to be counted, once: every later call of it (and of threads it
  // makes) is counted while armed. False when the kernel refuses.
  bool Install() {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    sock_filter filter[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF)};
    sock_fprog prog{1, filter};
    const long fd =
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    if (fd < 0) return false;
    fd_.store(static_cast<int>(fd));
    return true;
  }
  void Arm(bool on) { armed_.store(on); }
  uint64_t Count() const { return count_.load(); }

 private:
  void Supervise() {
    while (fd_.load() == -1) std::this_thread::yield();
    const int fd = fd_.load();
    if (fd < 0) return;
    for (;;) {
      // Plain system calls: a sanitizer's wrappers may wait for a lock that the
      // counted thread holds while its call waits here.
      pollfd p{fd, POLLIN, 0};
      if (syscall(SYS_poll, &p, 1, -1) < 0) continue;
      if (p.revents & (POLLHUP | POLLERR)) return;  // the counted thread has ended
      seccomp_notif req{};
      if (syscall(SYS_ioctl, fd, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
      if (armed_.load()) count_.fetch_add(1);
      seccomp_notif_resp resp{};
      resp.id = req.id;
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      syscall(SYS_ioctl, fd, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }

  std::atomic<int> fd_{-1};
  std::atomic<bool> armed_{false};
  std::atomic<uint64_t> count_{0};
  std::thread supervisor_;
};

// Once running, a switch makes no system call on the driver's thread: on its
// own, and with workers that stay ready between switches (a wake of a worker
// that did sleep is the one call it may make, and is counted by the pool).
TEST(EngineSyscalls, SwitchMakesNoSystemCall) {
  asio::SoftDriverConfig cfg;
  cfg.inputs = cfg.outputs = 6;
  cfg.minSize = 1;
  cfg.preferredSize = 64;
  cfg.input = asio::SoftDriverConfig::Input::kSine;
  asio::SetSoftDriverConfig(cfg);
  CDriver* d_ = LoadDriver("Software Test Driver", nullptr, 0, &Gain, &From, &To);
  ASSERT_NE(d_, nullptr);
  ASSERT_EQ(ConfigureDriver(d_, 48000, 2, 2), 0);
  Counted insts[3];
  for (auto& i : insts) AddInstance(d_, &i);
  ChangeInput(d_, 2, 0, 0);  // shared input
  ASSERT_EQ(StartDriver(d_, 32), 0);
  asio::SoftDriver* soft_ = asio::CurrentSoftDriver();
  struct Result {
    bool installed = false;
    uint64_t probe = 0, inlineCalls = 0, pooledCalls = 0, wakes = 0;
  } r;
  {
    SyscallCounter counter;
    std::thread driver([&] {
      r.installed = counter.Install();
      if (!r.installed) return;
      // The counter sees a call that is made.
      counter.Arm(true);
      syscall(SYS_getppid);
      counter.Arm(false);
      r.probe = counter.Count();
      d_->forcedHelpers = 0;
      for (int s = 0; s < 20; ++s) soft_->Step(s % 2);
      counter.Arm(true);
      for (int s = 0; s < 500; ++s) soft_->Step(s % 2);
      counter.Arm(false);
      r.inlineCalls = counter.Count() - r.probe;
      d_->forcedHelpers = 2;
      for (int s = 0; s < 20; ++s) soft_->Step(s % 2);
      const uint64_t wakes = d_->pool->RunJobsWakes();
      const uint64_t before = counter.Count();
      counter.Arm(true);
      for (int s = 0; s < 500; ++s) soft_->Step(s % 2);
      counter.Arm(false);
      r.pooledCalls = counter.Count() - before;
      r.wakes = d_->pool->RunJobsWakes() - wakes;
    });
    driver.join();
  }
  ASSERT_TRUE(r.installed) << "seccomp listener refused";
  EXPECT_EQ(r.probe, 1u);
  EXPECT_EQ(r.inlineCalls, 0u);
  EXPECT_EQ(r.pooledCalls, r.wakes);
  EXPECT_EQ(insts[0].calls.load(), 1040 * 2);
  FreeDriver(d_);
}

}  // namespace
}  // namespace asioengine

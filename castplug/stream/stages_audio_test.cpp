// The audio thread's budget: once the settings stand, 10 000 chunks through a stages object
// with six fed outputs at three rates (one from a sub-plug-in source) and castio's real
// converter make no allocation and no system call.
//
// The chunks run in a child process whose only thread installs a seccomp filter that traps
// every system call but the final report and the exit; a trapped call is counted by the
// SIGSYS handler (and fails with ENOSYS). Allocations are counted by this program's
// operator new. The FIFOs are drained on the same thread between chunks, as fill allows,
// so the worker side's reads are held to the same budget.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "castplug/stream/stages.h"
#include "castplug/stream/stages_test_support.h"

namespace {

std::atomic<bool> g_count_allocs{false};
std::atomic<uint64_t> g_allocs{0};

void* Allocate(size_t n, size_t alignment) {
  if (g_count_allocs.load(std::memory_order_relaxed)) g_allocs.fetch_add(1);
  if (n == 0) n = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else if (posix_memalign(&p, alignment, n) != 0) {
    p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Out of line, so that the optimiser does not see free() meet a pointer from operator new.
[[gnu::noinline]] void Release(void* p) noexcept {
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  return Allocate(n, 0);
}
void* operator new[](size_t n) {
  return Allocate(n, 0);
}
void* operator new(size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, size_t) noexcept {
  Release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  Release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  Release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  Release(p);
}

namespace castplug {
namespace {

using testing_support::GiveFifo;
using testing_support::NullMetadataOwner;
using testing_support::ToneChunk;

struct Report {
  uint64_t chunks = 0;
  uint64_t allocations = 0;
  uint64_t syscalls = 0;
  int64_t first_syscall = -1;
  uint64_t values_read[6] = {};
};

std::atomic<uint64_t> g_syscalls{0};
std::atomic<int64_t> g_first_syscall{-1};

void OnSigsys(int, siginfo_t* info, void* context) {
  if (g_syscalls.fetch_add(1) == 0) g_first_syscall.store(info->si_syscall);
  auto* uc = static_cast<ucontext_t*>(context);
  uc->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

// Traps every call but write() to `fd`, exit, exit_group and the signal return.
bool TrapSystemCalls(int fd) {
  struct sigaction action = {};
  action.sa_sigaction = &OnSigsys;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSYS, &action, nullptr) != 0) return false;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 2, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

class QuarterPlugin : public CHostedPlugin {
 public:
  explicit QuarterPlugin(uint32_t values)
      : CHostedPlugin("quarter", {}, nullptr), values_(values) {}
  void ProcessAudio(const float* input, float* output, uint8_t) override {
    for (uint32_t i = 0; i < values_; ++i) output[i] = 0.25f * input[i];
  }
  bool IsOperating() override { return true; }
  int32_t QueryInstanceValue(void*, void*, void*) override { return 0; }

 private:
  uint32_t values_;
};

// The child's whole run; the report goes to `fd`.
[[noreturn]] void RunChild(int fd, uint32_t frames) {
  Report report;
  auto finish = [&](int code) {
    syscall(SYS_write, fd, &report, sizeof(report));
    // Not _exit: the sanitizers' exit work would make system calls of its own.
    syscall(SYS_exit_group, code);
    __builtin_unreachable();
  };
  if (CastioStart() <= 0) finish(2);
  PluginSettings settings;
  LiveStatus live;
  OptionMap options;
  NullMetadataOwner metadata_owner(options);
  PluginSourceTable sources;
  sources[0] = std::make_shared<QuarterPlugin>(2 * frames);
  StagesOwner owner;
  owner.settings = &settings;
  owner.live_status = &live;
  owner.options = &options;
  owner.metadata_owner = &metadata_owner;
  owner.plugin_sources = &sources;
  settings.general.on = true;
  const int32_t rates[6] = {9, 9, 8, 8, 7, 7};
  const bool planar[6] = {true, false, true, false, true, false};
  for (int i = 0; i < 6; ++i) settings.stream[i].samplerate = rates[i];
  settings.stream[5].source = 1;
  std::unique_ptr<StreamStagesBase> base = CreateStagesFixed(owner, frames);
  auto* stages = dynamic_cast<StreamStages*>(base.get());
  if (stages == nullptr) finish(3);
  AudioFifo* fifos[6];
  for (int i = 0; i < 6; ++i) fifos[i] = GiveFifo(stages->output(i), rates[i], planar[i]);
  FloatBuffer left, right;
  if (!left.Resize(8192) || !right.Resize(8192)) finish(4);
  std::vector<float> signal = ToneChunk(frames, 0);
  auto drain = [&] {
    for (int i = 0; i < 6; ++i) {
      const uint64_t fill = fifos[i]->Fill();
      if (fill == 0) continue;
      left.size = fill;
      right.size = fill;
      const bool ok =
          planar[i] ? fifos[i]->ReadPlanar(left, right) : fifos[i]->ReadInterleaved(left);
      if (ok) report.values_read[i] += fill;
    }
  };
  for (int i = 0; i < 100; ++i) {
    stages->Process_Interleaved(signal.data(), nullptr);
    drain();
  }
  for (uint64_t& v : report.values_read) v = 0;
  if (!TrapSystemCalls(fd)) finish(5);
  g_allocs = 0;
  g_count_allocs = true;
  for (int i = 0; i < 10000; ++i) {
    stages->Process_Interleaved(signal.data(), nullptr);
    drain();
    ++report.chunks;
  }
  g_count_allocs = false;
  report.allocations = g_allocs.load();
  report.syscalls = g_syscalls.load();
  report.first_syscall = g_first_syscall.load();
  finish(0);
  __builtin_unreachable();
}

class StagesAudioThread : public ::testing::TestWithParam<uint32_t> {};

TEST_P(StagesAudioThread, NoAllocationAndNoSystemCallOnceRunning) {
  const uint32_t frames = GetParam();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    RunChild(fds[1], frames);
  }
  close(fds[1]);
  Report report;
  size_t got = 0;
  while (got < sizeof(report)) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(&report) + got, sizeof(report) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(got, sizeof(report));
  EXPECT_EQ(report.chunks, 10000u);
  EXPECT_EQ(report.allocations, 0u);
  EXPECT_EQ(report.syscalls, 0u) << "first system call number " << report.first_syscall;
  // Every output was fed all along: 48k whole, the others at their rate's share.
  const double share[6] = {
      1, 1, 44100.0 / 48000, 44100.0 / 48000, 32000.0 / 48000, 32000.0 / 48000};
  for (int i = 0; i < 6; ++i) {
    const double per_plane = (i % 2 == 0 ? 1.0 : 2.0) * 10000.0 * frames * share[i];
    EXPECT_NEAR(static_cast<double>(report.values_read[i]), per_plane, 2.0 * frames) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, StagesAudioThread, ::testing::Values(32u, 64u, 256u));

}  // namespace
}  // namespace castplug

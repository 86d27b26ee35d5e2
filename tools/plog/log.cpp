// The log bridge: flat functions over the logging library (tools/plog/plog_src), the
// custom-logger appender with its handle table, and the periodic drain of the ring.
#include "tools/plog/log.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "tools/base/thread.h"
#include "tools/plog/plog_src/plog.h"

namespace {

// The line numbers that the bridge's records carry, one per writing function.
constexpr uint64_t kLineAny = 78;
constexpr uint64_t kLineAnyAlways = 81;
constexpr uint64_t kLineAsyncAny = 87;
constexpr uint64_t kLineAsyncAnyAlways = 90;
constexpr uint64_t kLineAudioAny = 93;

// Hands every record of Logger<0> to the CustomLogger of its handle.
class PLOG_CustomLogger : public plog::IAppender {
 public:
  ~PLOG_CustomLogger() override {}

  void Write(const plog::Record& record) override {
    const uintptr_t handle = handle_.load(std::memory_order_acquire);
    if (handle == 0) return;  // detached by plog_init_custom(0): the record is dropped
    const std::string text = plog::util::ToUtf8(record.Message());
    PLOG_CustomLog(handle, record.Severity(), text.c_str());
  }

  uintptr_t handle() const { return handle_.load(std::memory_order_acquire); }
  void set_handle(uintptr_t h) { handle_.store(h, std::memory_order_release); }

 private:
  std::atomic<uintptr_t> handle_{0};
};

PLOG_CustomLogger g_customLogger;

struct HandleTable {
  std::shared_mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<plog::CustomLogger>> loggers;
  uintptr_t next = 1;
};
// Built on first use and never destroyed, so that set-up and logging also work from
// static constructors and destructors of other translation units.
HandleTable& Handles() {
  static HandleTable* const table = new HandleTable;
  return *table;
}

std::map<std::string, plog::module>& ModuleMap() {
  static auto* const modules = new std::map<std::string, plog::module>;
  return *modules;
}

plog::Logger<0>& MainLogger(int32_t severity) {
  if (plog::Logger<0>* main = plog::Logger<0>::getInstance()) return *main;
  static plog::Logger<0> logger(severity);
  return logger;
}

// A repeated set-up call does not attach the same appender twice, which would
// write every line twice.
void AttachOnce(plog::Logger<0>& logger, plog::IAppender* appender) {
  if (!logger.HasAppender(appender)) logger.AddAppender(appender);
}

template <int N>
void WriteText(int32_t severity, const char* text, size_t length, bool test, uint64_t line) {
  if (severity == plog::kDebug) return;
  plog::Logger<N>* logger = plog::Logger<N>::getInstance();
  if (!logger || (test && !logger->CheckSeverity(severity))) return;
  plog::Record record(severity, "", line, "", nullptr);
  if (text == nullptr) {
    record << "(null)";
  } else {
    record << std::string_view(text, ::strnlen(text, length));
  }
  logger->WriteAll(record);
}

class Drainer;
// The running drainer, for plog_async_notify; cleared when it is destroyed.
std::atomic<Drainer*> g_drainer{nullptr};

// The drainer task: plog_async_drain until its context ends, then once more.
// Producers on the audio path cannot wake it (that would be a system call), so it
// looks at the ring by itself: every 10 ms while records keep coming, and, while the
// ring stays empty, at a wait that doubles up to kIdleWait, so that an idle program
// wakes a few times a second instead of a hundred. plog_async_notify wakes it at once.
// Destroyed at exit before the loggers (it is created after them), which stops and
// joins the thread after a last drain.
class Drainer {
 public:
  static constexpr std::chrono::milliseconds kBusyWait{10};
  static constexpr std::chrono::milliseconds kIdleWait{160};

  explicit Drainer(std::stop_token context) : link_(std::in_place, context, Stop{&stop_}) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Drainer() {
    g_drainer.store(nullptr, std::memory_order_release);
    stop_.request_stop();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the process ends from inside a drain
    } else {
      thread_.join();
    }
  }

  void Notify() {
    {
      std::lock_guard lock(m_);
      pending_ = true;
    }
    wake_.notify_one();
  }

 private:
  struct Stop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  void Run() {
    base::NameThisThread("plog drain");  // for per-thread CPU figures
    const std::stop_token token = stop_.get_token();
    std::chrono::milliseconds wait = kBusyWait;
    while (!token.stop_requested()) {
      {
        std::unique_lock lock(m_);
        wake_.wait_for(lock, token, wait, [this] { return pending_; });
        pending_ = false;
      }
      const uint64_t before = plog::asyncLogRing.dequeuePos.load(std::memory_order_relaxed);
      plog_async_drain();
      const bool replayed = plog::asyncLogRing.dequeuePos.load(std::memory_order_relaxed) != before;
      wait = replayed ? kBusyWait : std::min(2 * wait, kIdleWait);
    }
    plog_async_drain();
  }

  std::stop_source stop_;
  std::optional<std::stop_callback<Stop>> link_;
  std::mutex m_;
  std::condition_variable_any wake_;
  bool pending_ = false;
  std::thread thread_;
};

void startAsyncDrainer(std::stop_token context) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  static Drainer drainer(std::move(context));
  g_drainer.store(&drainer, std::memory_order_release);
}

}  // namespace

extern "C" {

void PLOG_CustomLog(uintptr_t handle, int32_t severity, const char* text) {
  std::shared_ptr<plog::CustomLogger> logger;
  {
    std::shared_lock lock(Handles().lock);
    const auto it = Handles().loggers.find(handle);
    if (it == Handles().loggers.end()) return;
    logger = it->second;
  }
  logger->Log(severity, std::string(text ? text : "(null)"));
}

void PLOG_CustomLog_Close(uintptr_t handle) {
  std::shared_ptr<plog::CustomLogger> released;
  std::unique_lock lock(Handles().lock);
  const auto it = Handles().loggers.find(handle);
  if (it == Handles().loggers.end()) return;
  released = std::move(it->second);  // destroyed after the lock is released
  Handles().loggers.erase(it);
  lock.unlock();
}

void plog_init_console(int32_t severity) {
  AttachOnce(MainLogger(severity), &plog::StaticColorConsole());
}

void plog_init_console_micro(int32_t severity) {
  AttachOnce(MainLogger(severity), &plog::StaticColorConsoleMicro());
}

void plog_init_custom(uintptr_t handle) {
  if (const uintptr_t old = g_customLogger.handle(); old != 0) {
    PLOG_CustomLog_Close(old);
    g_customLogger.set_handle(0);
  }
  if (handle == 0) return;
  g_customLogger.set_handle(handle);
  AttachOnce(MainLogger(plog_getseverity()), &g_customLogger);
}

int32_t plog_getseverity() {
  const plog::Logger<0>* main = plog::Logger<0>::getInstance();
  return main ? main->GetMaxSeverity() : plog::kNone;
}

void plog_setseverity(int32_t severity) {
  if (plog::Logger<0>* main = plog::Logger<0>::getInstance()) main->SetMaxSeverity(severity);
  if (plog::Logger<1>* async = plog::Logger<1>::getInstance()) async->SetMaxSeverity(severity);
}

void plog_any(int32_t severity, const char* text, size_t length) {
  WriteText<0>(severity, text, length, true, kLineAny);
}

void plog_any_always(int32_t severity, const char* text, size_t length) {
  WriteText<0>(severity, text, length, false, kLineAnyAlways);
}

void plog_async_any(int32_t severity, const char* text, size_t length) {
  WriteText<1>(severity, text, length, true, kLineAsyncAny);
}

void plog_async_any_always(int32_t severity, const char* text, size_t length) {
  WriteText<1>(severity, text, length, false, kLineAsyncAnyAlways);
}

void plog_async_notify() {
  if (Drainer* drainer = g_drainer.load(std::memory_order_acquire)) drainer->Notify();
}

void plog_audio_any(int32_t severity, const char* text, size_t length) {
  const plog::Logger<0>* main = plog::Logger<0>::getInstance();
  if (!main || !main->CheckSeverity(severity)) return;
  WriteText<1>(severity, text, length, false, kLineAudioAny);
}

}  // extern "C"

namespace plog {

void Init(Severity severity) {
  plog_init_console(severity);
  InitModulesSeverity();
}

void Init_System(std::string_view, Severity severity) {
  Init(severity);
}

void EnableAsync(std::stop_token context) {
  plog_async_enable();
  startAsyncDrainer(std::move(context));
}

Severity GetSeverity() {
  return plog_getseverity();
}

std::map<std::string, module>& Modules() {
  return ModuleMap();
}

void InitModulesSeverity() {
  const Severity current = GetSeverity();
  for (auto& [name, m] : ModuleMap()) {
    if (m.Severity == 0) m.Severity = std::min(m.DefaultSeverity, current);
  }
}

uintptr_t NewCustomLoggerHandle(std::shared_ptr<CustomLogger> logger) {
  std::unique_lock lock(Handles().lock);
  const uintptr_t handle = Handles().next++;
  Handles().loggers.emplace(handle, std::move(logger));
  return handle;
}

void ExitFatal() {
  std::exit(1);
}

}  // namespace plog

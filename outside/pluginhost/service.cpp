// The service thread and every service but HTTP: timers, manual events, file reads, path
// watches and TCP. The one translation unit with Asio in it.
#include "outside/pluginhost/service.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/base/utf.h"

namespace pluginhost::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// Owns the event loop, the one thread that runs it and a single worker for blocking file reads.
// State marked as belonging to the service thread has no lock of its own: other threads reach it
// by posting work or through RunHere.
class Service {
 public:
  // The work guard keeps run() from returning while nothing is queued. Without it the thread would
  // end before the first service object is created.
  Service() : work_(asio::make_work_guard(io_)), readers_(1) {
    thread_ = std::thread([this] { io_.run(); });
    thread_id_ = thread_.get_id();
  }

  ~Service() {
    // The worker is joined while the loop is still running, because a read that finishes posts its
    // delivery to the loop. The stop is posted only after that and so queues behind those
    // deliveries.
    readers_.join();
    work_.reset();
    // Work posted before this (the last destroys) still runs; then the loop ends.
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }

  asio::io_context& io() { return io_; }
  asio::thread_pool& readers() { return readers_; }
  bool OnThread() const { return std::this_thread::get_id() == thread_id_; }

  // Runs `work` on the service thread and waits for it.
  template <typename F>
  auto RunHere(F&& work) -> decltype(work()) {
    // On the service thread the work has to run inline: posting it and waiting would block the
    // very thread that should run it.
    if (OnThread()) return work();
    std::packaged_task<decltype(work())()> task(std::forward<F>(work));
    auto result = task.get_future();
    // Capturing the task by reference works because get() keeps this frame alive until the task
    // has run. An exception thrown by the work comes out of get() in the calling thread.
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Accepted connections waiting for a socket object to attach them (service thread).
  struct PendingConnection {
    // Shared so that attaching can move the connection out of the map. An entry erased without
    // being attached drops the last reference, which closes the connection.
    std::shared_ptr<tcp::socket> socket;
    // Only compared with a server's address when that server goes, never dereferenced.
    const void* server;
  };
  std::map<uintptr_t, PendingConnection> pending;
  // Starts at 1, so 0 is never the id of a connection. Ids are not used again after a connection
  // is gone.
  uintptr_t next_connection = 1;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool readers_;
  std::thread thread_;
  std::thread::id thread_id_;
};

std::unique_ptr<Service, void (*)(Service*)> MakeService() {
  // The deleter is a function pointer bound here, where Service is complete, so an owner can
  // destroy the pointer without seeing the class.
  return {new Service(), [](Service* s) { delete s; }};
}

void Post(Service& service, std::function<void()> work) {
  asio::post(service.io(), std::move(work));
}

bool OnServiceThread(const Service& service) {
  return service.OnThread();
}

namespace {

Service& ServiceOf(HostServicesContext context) {
  return *static_cast<Context*>(context)->service;
}

// Every host object: its handle is the object's address; it holds itself until destroyed,
// and its pending operations hold it until they have finished.
struct Object : std::enable_shared_from_this<Object> {
  explicit Object(Service& s) : service(s) {}
  virtual ~Object() = default;
  // On the destroying thread, after the gate has closed.
  virtual void OnDestroy() {}
  // On the service thread, as the last step of a destroy.
  virtual void Teardown() {}

  // A derived object's own shared pointer, captured by handlers so that the object outlives them.
  // It relies on `T` being the real type of the object and does not check it.
  template <typename T>
  std::shared_ptr<T> Self() {
    return std::static_pointer_cast<T>(shared_from_this());
  }

  Service& service;
  Gate gate;
  std::shared_ptr<Object> self;
};

// Creates an object and makes it own itself through `self`, a cycle that keeps it alive without
// any outside owner until Destroy moves `self` out. The returned address becomes the opaque
// handle; Object must stay the first and only base of each type, so that casting the handle to
// Object or to the type gives the same object.
template <typename T, typename... Args>
T* Make(HostServicesContext context, Args&&... args) {
  auto object = std::make_shared<T>(ServiceOf(context), std::forward<Args>(args)...);
  object->gate.Track(&static_cast<Context*>(context)->callbacks);
  object->self = object;
  return object.get();
}

// Works for every kind of object through the virtual hooks. The gate closes first, so that
// OnDestroy and Teardown run when no new callback can start. The last step is posted, because
// sockets, timers and streams are touched on the service thread only. A handle may be destroyed
// once: afterwards the object may be freed at any moment.
void Destroy(HostHandle handle) {
  if (handle == nullptr) return;
  auto* object = static_cast<Object*>(handle);
  object->gate.Close();
  object->OnDestroy();
  Service& service = object->service;
  asio::post(service.io(), [keep = std::move(object->self)] { keep->Teardown(); });
}

// Socket addresses as the interface writes them: family 2 or 23 in host byte order, the port
// in network byte order.
constexpr uint16_t kFamilyIpv4 = 2;
constexpr uint16_t kFamilyIpv6 = 23;

// Writes 16 bytes for IPv4 (address at 4) or 28 for IPv6 (address at 8, scope at 24); the bytes
// not set stay zero. The port is split by hand so that its order does not depend on the machine:
// 8080 is 0x1F90 and gives 0x1F, 0x90.
std::vector<uint8_t> ToInterfaceAddress(const tcp::endpoint& endpoint) {
  std::vector<uint8_t> out;
  const uint16_t port = endpoint.port();
  if (endpoint.address().is_v4()) {
    out.assign(16, 0);
    std::memcpy(out.data(), &kFamilyIpv4, 2);
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::memcpy(out.data() + 4, bytes.data(), 4);
  } else {
    out.assign(28, 0);
    std::memcpy(out.data(), &kFamilyIpv6, 2);
    const auto v6 = endpoint.address().to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(out.data() + 8, bytes.data(), 16);
    const uint32_t scope = v6.scope_id();
    std::memcpy(out.data() + 24, &scope, 4);
  }
  out[2] = static_cast<uint8_t>(port >> 8);
  out[3] = static_cast<uint8_t>(port & 0xff);
  return out;
}

// The reverse of ToInterfaceAddress. 16 bytes are the least any family needs, and IPv6 is accepted
// only from 28 on, so the copies below stay inside the caller's buffer. Any other family or a
// short buffer gives nothing.
std::optional<tcp::endpoint> FromInterfaceAddress(const void* address, int32_t length) {
  if (address == nullptr || length < 16) return std::nullopt;
  const auto* b = static_cast<const uint8_t*>(address);
  uint16_t family = 0;
  std::memcpy(&family, b, 2);
  const uint16_t port = static_cast<uint16_t>((b[2] << 8) | b[3]);
  if (family == kFamilyIpv4) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), b + 4, 4);
    return tcp::endpoint(asio::ip::address_v4(bytes), port);
  }
  if (family == kFamilyIpv6 && length >= 28) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), b + 8, 16);
    uint32_t scope = 0;
    std::memcpy(&scope, b + 24, 4);
    return tcp::endpoint(asio::ip::address_v6(bytes, scope), port);
  }
  return std::nullopt;
}

// Timers

// The host's timer tick. A repeating timer's first tick, and the tick after one it fell
// behind on, are rounded up to a whole tick of the steady clock, as a system timer tick
// would have it: timers whose periods are whole ticks then fall due together and wake the
// service thread once, however far apart they were started.
constexpr std::chrono::milliseconds kHostTick{10};

// The first whole tick at or after `from` + `period`, so a tick may come late by less than 10 ms
// but not early. From 1003 ms with a period of 10, due is 1013, the rest is 3 and the result 1020;
// from 1000 it is exactly 1010.
std::chrono::steady_clock::time_point FirstTickAfter(std::chrono::steady_clock::time_point from,
                                                     std::chrono::milliseconds period) {
  using std::chrono::steady_clock;
  const auto tick = std::chrono::duration_cast<steady_clock::duration>(kHostTick);
  const auto due = from.time_since_epoch() + period;
  const auto rest = due % tick;
  return steady_clock::time_point(rest == steady_clock::duration::zero() ? due : due - rest + tick);
}

struct Timer : Object {
  Timer(Service& s, bool repeat_, HostTimerCb cb_, void* user_)
      : Object(s), timer(s.io()), repeat(repeat_), cb(cb_), user(user_) {}

  // The handler remembers the generation it was armed in. Cancelling can not take back a handler
  // that is already queued, so Fired compares the numbers and drops one from before a stop or a
  // restart.
  void Arm() {
    timer.async_wait([self = Self<Timer>(), generation = generation](
                         const boost::system::error_code& ec) { self->Fired(ec, generation); });
  }

  void Fired(const boost::system::error_code& ec, uint64_t fired_generation) {
    if (ec || fired_generation != generation || gate.closed()) return;
    if (repeat) {
      // Next tick a period after the last one, so the rate does not drift; a timer that fell
      // more than a period behind skips the ticks it missed.
      auto next = timer.expiry() + period;
      // With a period of 10, a tick due at 1020 that is handled at 1047 would go on to 1030, which
      // has passed. The next tick is then 1060, and those in between are left out rather than
      // fired in a burst.
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = FirstTickAfter(now, period);
      timer.expires_at(next);
      Arm();
    } else {
      // Cleared before the callback, so a one-shot timer that starts itself again from its
      // callback is not marked as stopped afterwards.
      running = false;
    }
    // The callback comes last, when the next wait is already armed. It can thus stop, restart or
    // destroy the timer, and the step this posts applies to that new wait.
    gate.Run([this] { cb(user); });
  }

  void Stop() {
    ++generation;
    running = false;
    timer.cancel();
  }
  void Teardown() override { Stop(); }

  asio::steady_timer timer;
  const bool repeat;
  const HostTimerCb cb;
  void* const user;
  std::chrono::milliseconds period{1};
  uint64_t generation = 0;  // service thread
  std::atomic<bool> running{false};
};

HostHandle CreateTimer(HostServicesContext context, uint8_t repeat, HostTimerCb cb, void* user) {
  if (context == nullptr || cb == nullptr) return nullptr;
  return Make<Timer>(context, repeat != 0, cb, user);
}

// Starting a running timer replaces its wait: the new generation makes a queued old tick
// ineffective. `running` is set on the calling thread, so a query need not wait for the posted
// step.
void StartTimer(HostHandle handle, int32_t period_ms) {
  if (handle == nullptr) return;
  auto timer = static_cast<Timer*>(handle)->Self<Timer>();
  timer->running = true;
  asio::post(timer->service.io(), [timer, period_ms] {
    ++timer->generation;
    // A period below 1 ms counts as 1. A one-shot timer may also be given 0, which makes it due at
    // once; negative values are treated as 0 there.
    timer->period = std::chrono::milliseconds(std::max(period_ms, 1));
    if (timer->repeat) {
      timer->timer.expires_at(FirstTickAfter(std::chrono::steady_clock::now(), timer->period));
    } else {
      timer->timer.expires_after(std::chrono::milliseconds(std::max(period_ms, 0)));
    }
    timer->Arm();
  });
}

int32_t TimerQuery(HostHandle handle) {
  return handle != nullptr && static_cast<Timer*>(handle)->running ? 1 : 0;
}

// Stops the timer for a = 0 and ignores other values. The stop itself is posted, so a tick already
// under way can still reach the callback after this returns; only a destroy rules that out.
intptr_t TimerOperation(HostHandle handle, intptr_t a, intptr_t, intptr_t) {
  if (handle == nullptr || a != 0) return 0;
  auto timer = static_cast<Timer*>(handle)->Self<Timer>();
  timer->running = false;
  asio::post(timer->service.io(), [timer] { timer->Stop(); });
  return 1;
}

// Manual events

struct ManualEvent : Object {
  ManualEvent(Service& s, HostManualCb cb_, void* user_) : Object(s), cb(cb_), user(user_) {}
  const HostManualCb cb;
  void* const user;
  std::atomic<int> pending{0};
};

HostHandle CreateManualEvent(HostServicesContext context, HostManualCb cb, void* user) {
  if (context == nullptr || cb == nullptr) return nullptr;
  return Make<ManualEvent>(context, cb, user);
}

// Each trigger makes one callback: three triggers before the service thread gets to them give
// three calls, not one.
void TriggerManualEvent(HostHandle handle) {
  if (handle == nullptr) return;
  auto event = static_cast<ManualEvent*>(handle)->Self<ManualEvent>();
  ++event->pending;
  asio::post(event->service.io(), [event] {
    // Counted down before the callback, so a query made inside it tells whether further triggers
    // are waiting and does not count the current one.
    --event->pending;
    event->gate.Run([&] { event->cb(event->user); });
  });
}

int32_t ManualEventQuery(HostHandle handle) {
  return handle != nullptr && static_cast<ManualEvent*>(handle)->pending > 0 ? 1 : 0;
}

// File reads: read on a worker, delivered on the service thread.

struct FileReader : Object {
  using Object::Object;

  // Reads that were not delivered complete as cancelled, so their owners can free them.
  void OnDestroy() override {
    std::map<uint64_t, std::pair<HostFileReadCb, void*>> left;
    {
      std::lock_guard lock(mutex);
      // Whoever takes an entry out of `reads` delivers it, so each read completes once, either
      // here or on the service thread. The map is emptied under the lock and the callbacks run
      // after it is released, on the destroying thread.
      left.swap(reads);
    }
    for (const auto& [id, read] : left) read.first(read.second, 0, nullptr, 0, "cancelled");
  }

  std::mutex mutex;
  std::map<uint64_t, std::pair<HostFileReadCb, void*>> reads;
  uint64_t next_read = 0;
  std::atomic<uint8_t> network{0};
};

HostHandle CreateFileReader(HostServicesContext context) {
  if (context == nullptr) return nullptr;
  return Make<FileReader>(context);
}

// The whole file, or an error text. Only a regular file of at most kMaxFileReadBytes is read:
// the open never waits (a FIFO without a writer would hold the reader thread for good) and a
// device or a file that grows is not read without end.
bool ReadWholeFile(const std::string& path, std::string& data, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = "can not open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // Checked on the open descriptor and not on the path, so the answer holds for the very file that
  // is read, even if the path is replaced in the meantime.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "can not read " + path + ": not a regular file";
    ::close(fd);
    return false;
  }
  const std::string too_large =
      "can not read " + path + ": larger than " + std::to_string(kMaxFileReadBytes) + " bytes";
  // Turns a large file away before anything is read. The size alone is not enough, since a file
  // can grow and files under /proc report 0; the loop below therefore checks again.
  if (static_cast<uint64_t>(info.st_size) > kMaxFileReadBytes) {
    error = too_large;
    ::close(fd);
    return false;
  }
  data.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "can not read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    // Checked before appending, so `data` never holds more than the cap of 16,777,216 bytes. A
    // file of exactly that size is still read.
    if (data.size() + static_cast<size_t>(n) > kMaxFileReadBytes) {
      error = too_large;
      data.clear();
      ::close(fd);
      return false;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// The read is entered under its id before any work is posted, so a destroy at any later moment
// finds it and completes it as cancelled. Errors in opening or reading arrive through the
// callback, not as a result of this entry.
void ReadFile(HostHandle handle, const char16_t* path, HostFileReadCb cb, void* user) {
  if (handle == nullptr || cb == nullptr) return;
  auto reader = static_cast<FileReader*>(handle)->Self<FileReader>();
  uint64_t id;
  {
    std::lock_guard lock(reader->mutex);
    id = reader->next_read++;
    reader->reads.emplace(id, std::make_pair(cb, user));
  }
  // A null path becomes an empty one, which fails to open and is reported like any other
  // unreadable file.
  std::string utf8 = path != nullptr ? base::Utf16ToUtf8(path) : std::string();
  asio::post(reader->service.readers(), [reader, id, utf8 = std::move(utf8)] {
    auto data = std::make_shared<std::string>();
    auto error = std::make_shared<std::string>();
    const bool ok = ReadWholeFile(utf8, *data, *error);
    asio::post(reader->service.io(), [reader, id, ok, data, error] {
      reader->gate.Run([&] {
        std::pair<HostFileReadCb, void*> read;
        {
          std::lock_guard lock(reader->mutex);
          const auto it = reader->reads.find(id);
          // The destroy has taken the read and completed it already.
          if (it == reader->reads.end()) return;
          read = it->second;
          reader->reads.erase(it);
        }
        // Called after the lock is released and the entry erased: the callback may start another
        // read on this reader, or destroy it, without this read being completed a second time. The
        // data belongs to the host and is gone after the callback.
        read.first(read.second, ok ? 1 : 0, data->data(), data->size(),
                   ok ? nullptr : error->c_str());
      });
    });
  });
}

intptr_t FileReaderCredentials(HostHandle, const char*, const char*) {
  return 1;  // local files need none
}

intptr_t FileReaderNetwork(HostHandle handle, uint8_t network) {
  if (handle == nullptr) return 0;
  static_cast<FileReader*>(handle)->network = network;
  return 1;
}

// Path watches through inotify.

constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

// Watches a folder, or a single file through its parent folder. An inotify watch follows the file
// itself and not its name, so a file replaced by a rename would be lost; the folder's watch still
// sees the new one arrive. `only` then holds the file's name and filters out its neighbours.
struct Watch : Object {
  Watch(Service& s, HostFsCb cb_, void* user_) : Object(s), stream(s.io()), cb(cb_), user(user_) {}

  // "conf/a.json" gives the root "conf" and the name "a.json"; a bare "a.json" has no parent and
  // uses ".". False means nothing is watched, and the caller has to release the object.
  bool Open(const fs::path& path, bool recursive_) {
    recursive = recursive_;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return false;
    if (fs::is_directory(status)) {
      root = path;
    } else {
      root = path.parent_path().empty() ? fs::path(".") : path.parent_path();
      only = path.filename().string();
      recursive = false;
    }
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    // From here on the stream owns the descriptor and closes it, also when a later step fails.
    stream.assign(fd);
    root_wd = AddDir("");
    if (root_wd < 0) return false;
    if (recursive) AddTree("", nullptr);
    return true;
  }

  int AddDir(const std::string& relative) {
    const fs::path full = relative.empty() ? root : root / relative;
    // The system returns the same descriptor for a folder that is already watched. Adding a folder
    // twice therefore only rewrites its path in `dirs`, which is also how a folder moved within
    // the tree gets its new name.
    const int wd = inotify_add_watch(stream.native_handle(), full.c_str(), kWatchMask);
    if (wd >= 0) dirs[wd] = relative;
    return wd;
  }

  // Watches every folder below `relative`; with `found`, notes each entry as created (a
  // folder made with content before its watch existed).
  void AddTree(const std::string& relative, std::vector<std::pair<int32_t, std::string>>* found) {
    std::error_code ec;
    const fs::path start = relative.empty() ? root : root / relative;
    for (auto it = fs::recursive_directory_iterator(
             start, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = fs::relative(it->path(), root, ec).string();
      if (found != nullptr) found->emplace_back(1, rel);
      // The folder is watched before the iterator steps into it. An entry made in between can be
      // noted twice, once here and once as an event, but is not missed.
      if (it->is_directory(ec)) AddDir(rel);
    }
  }

  // Only one read is outstanding at a time, and the captured pointer keeps the object and its
  // buffer alive until it completes.
  void Read() {
    stream.async_read_some(asio::buffer(buffer),
                           [self = Self<Watch>()](const boost::system::error_code& ec, size_t n) {
                             self->OnRead(ec, n);
                           });
  }

  void OnRead(const boost::system::error_code& ec, size_t n) {
    if (gate.closed() || ec == asio::error::operation_aborted) return;
    std::vector<std::pair<int32_t, std::string>> events;
    // Only neighbours are merged, and only within one read. A modify and a close-write of x make
    // one event; with a change of y between them there are three.
    auto add = [&events](int32_t code, std::string path) {
      // A write usually comes as modify then close-write: one change.
      if (!events.empty() && events.back().first == code && events.back().second == path) return;
      events.emplace_back(code, std::move(path));
    };
    if (ec) {
      add(4, "");
    } else {
      for (size_t at = 0; at < n;) {
        inotify_event event;
        // The header is copied out rather than cast in place. `len` covers the name with its zero
        // padding, so the name ends at the first zero while the position moves on by the full
        // length: "a.json" takes 16 bytes after the 16-byte header.
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const char* name_ptr = buffer.data() + at + sizeof event;
        const std::string name = event.len > 0 ? std::string(name_ptr) : std::string();
        at += sizeof event + event.len;
        Translate(event, name, add);
      }
    }
    gate.Run([&] {
      for (const auto& [code, path] : events) {
        const std::u16string text = base::Utf8ToUtf16(path);
        cb(user, code, text.c_str());
      }
    });
    // After a failure no new read is started, so code 4 is the last event of a watch. The object
    // stays until the plug-in destroys it.
    if (!failed && !ec) Read();
  }

  template <typename Add>
  void Translate(const inotify_event& event, const std::string& name, Add& add) {
    // The system dropped events because its queue was full. Such an event belongs to no folder, so
    // it has to be handled before the lookup; it goes out as an unspecified change with an empty
    // path.
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      add(0, "");
      return;
    }
    const auto dir = dirs.find(event.wd);
    if (dir == dirs.end()) return;
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
      // Only the loss of the root ends the watch, and `failed` keeps it from being reported twice,
      // as a deletion brings both a self event and IN_IGNORED. A subfolder's disappearance is
      // reported by the watch on its parent.
      if (event.wd == root_wd && !failed) {
        failed = true;
        add(4, "");
      }
      // IN_IGNORED says that the system has removed the watch, so its descriptor means nothing any
      // more.
      if ((event.mask & IN_IGNORED) != 0) dirs.erase(dir);
      return;
    }
    const std::string path = dir->second.empty() ? name : dir->second + "/" + name;
    if (!only.empty() && (!dir->second.empty() || name != only)) return;
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      add(1, path);
      // When a/b/c is made in one go, only "a" may be seen as an event, since b and c can exist
      // before a's watch does. The walk adds the missing watches and reports a/b and a/b/c as
      // created.
      if (is_dir && recursive) {
        AddDir(path);
        std::vector<std::pair<int32_t, std::string>> found;
        AddTree(path, &found);
        for (auto& [code, p] : found) add(code, std::move(p));
      }
    } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
      add(3, path);
    } else if ((event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) {
      if (!is_dir) add(2, path);
    } else if ((event.mask & IN_ATTRIB) != 0) {
      add(0, path);
    }
  }

  void Teardown() override {
    boost::system::error_code ignored;
    stream.close(ignored);
  }

  asio::posix::stream_descriptor stream;
  const HostFsCb cb;
  void* const user;
  fs::path root;
  std::string only;  // a watched file's name
  bool recursive = false;
  int root_wd = -1;
  bool failed = false;
  std::map<int, std::string> dirs;  // watch descriptor: folder relative to root
  alignas(inotify_event) std::array<char, 16384> buffer;
};

HostHandle WatchPath2(HostServicesContext context, const char16_t* path, uint8_t recursive,
                      HostFsCb cb, void* user) {
  if (context == nullptr || path == nullptr || cb == nullptr) return nullptr;
  Service& service = ServiceOf(context);
  auto* watch = Make<Watch>(context, cb, user);
  if (!watch->Open(fs::path(base::Utf16ToUtf8(path)), recursive != 0)) {
    // The same steps as Destroy. The caller gets no handle and so could never destroy the object,
    // which would otherwise keep itself alive through `self`.
    watch->gate.Close();
    asio::post(service.io(), [keep = std::move(watch->self)] { keep->Teardown(); });
    return nullptr;
  }
  // Posted, so that from now on the stream is used on the service thread alone.
  asio::post(service.io(), [w = watch->Self<Watch>()] { w->Read(); });
  return watch;
}

HostHandle WatchPath(HostServicesContext context, const char16_t* path, HostFsCb cb, void* user) {
  return WatchPath2(context, path, 1, cb, user);
}

// TCP

struct Server : Object {
  using Object::Object;

  // Opens all endpoints or none: a failure closes those opened before it. With port 0 the system
  // picks a port for the first endpoint and the later ones ask for the same, so IPv4 and IPv6 end
  // up on one port. Accepting starts only when all of them listen.
  bool Listen(std::vector<tcp::endpoint> endpoints) {
    uint16_t bound_port = 0;
    for (tcp::endpoint endpoint : endpoints) {
      if (endpoint.port() == 0 && bound_port != 0) endpoint.port(bound_port);
      auto acceptor = std::make_unique<tcp::acceptor>(service.io());
      boost::system::error_code ec;
      acceptor->open(endpoint.protocol(), ec);
      if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
      // Without this an IPv6 wildcard socket on Linux also covers IPv4, and binding both families
      // to one port would fail.
      if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
      if (!ec) acceptor->bind(endpoint, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        CloseAcceptors();
        return false;
      }
      if (bound_port == 0) bound_port = acceptor->local_endpoint(ec).port();
      acceptors.push_back(std::move(acceptor));
    }
    port = bound_port;
    listening = !acceptors.empty();
    for (auto& acceptor : acceptors) Accept(acceptor.get());
    return listening;
  }

  void Accept(tcp::acceptor* acceptor) {
    acceptor->async_accept(
        [self = Self<Server>(), acceptor](const boost::system::error_code& ec, tcp::socket socket) {
          self->OnAccept(acceptor, ec, std::move(socket));
        });
  }

  void OnAccept(tcp::acceptor* acceptor, const boost::system::error_code& ec, tcp::socket socket) {
    if (gate.closed() || ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      const std::string text = ec.message();
      gate.Run([&] { error_cb(user, 5, ec.value(), text.data(), text.size()); });
      // A failed accept concerns one connection, so the server reports it and goes on listening.
      Accept(acceptor);
      return;
    }
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    const std::vector<uint8_t> address = ToInterfaceAddress(peer);
    const uintptr_t id = service.next_connection++;
    // Entered before the callback, so that the callback can attach the connection right away. If
    // it returns non-null without attaching, the connection waits here until it is attached or the
    // server is destroyed.
    service.pending[id] = {std::make_shared<tcp::socket>(std::move(socket)), this};
    void* taken = nullptr;
    gate.Run(
        [&] { taken = accept_cb(user, id, address.data(), static_cast<int32_t>(address.size())); });
    if (taken == nullptr) {
      service.pending.erase(id);  // closes it
      std::string text = peer.address().to_string() + ":" + std::to_string(peer.port());
      gate.Run([&] { error_cb(user, 6, 0, text.data(), text.size()); });
    }
    Accept(acceptor);
  }

  void CloseAcceptors() {
    boost::system::error_code ignored;
    for (auto& acceptor : acceptors) acceptor->close(ignored);
    acceptors.clear();
    listening = false;
  }

  void Teardown() override {
    // Takes down the listening sockets and the connections nobody attached. Attached ones belong
    // to their socket objects and live on after the server.
    CloseAcceptors();
    for (auto it = service.pending.begin(); it != service.pending.end();) {
      it = it->second.server == this ? service.pending.erase(it) : std::next(it);
    }
  }

  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  HostServerAcceptCb accept_cb = nullptr;
  HostServerErrorCb error_cb = nullptr;
  void* user = nullptr;
  std::atomic<bool> listening{false};
  std::atomic<uint16_t> port{0};
};

HostHandle CreateServer(HostServicesContext context) {
  if (context == nullptr) return nullptr;
  return Make<Server>(context);
}

int32_t ServerQuery(HostHandle handle) {
  return handle != nullptr && static_cast<Server*>(handle)->listening ? 1 : 0;
}

// Runs on the service thread and waits there for the outcome, so the port can be asked for as soon
// as this returns 1. A second call drops the earlier listening sockets and callbacks before it
// opens the new ones.
int32_t StartListening(HostHandle handle, std::vector<tcp::endpoint> endpoints,
                       HostServerAcceptCb accept, HostServerErrorCb error, void* user) {
  if (handle == nullptr || accept == nullptr || error == nullptr || endpoints.empty()) return 0;
  auto server = static_cast<Server*>(handle)->Self<Server>();
  return server->service.RunHere([&] {
    server->CloseAcceptors();
    server->accept_cb = accept;
    server->error_cb = error;
    server->user = user;
    return server->Listen(std::move(endpoints)) ? 1 : 0;
  });
}

int32_t ListenAddress(HostHandle handle, const void* address, int32_t length,
                      HostServerAcceptCb accept, HostServerErrorCb error, void* user) {
  const std::optional<tcp::endpoint> endpoint = FromInterfaceAddress(address, length);
  if (!endpoint) return 0;
  return StartListening(handle, {*endpoint}, accept, error, user);
}

// A given address list, ended by null, decides alone and the flags are ignored; one address that
// does not parse fails the whole call. Without a list, bit 1 asks for IPv4, bit 2 for IPv6, and
// bit 4 limits them to loopback: 3 listens on all interfaces of both families, 5 on IPv4 loopback,
// and 4 alone on nothing, which returns 0.
int32_t ListenPort(HostHandle handle, uint16_t port, int32_t flags, const char* const* addresses,
                   HostServerAcceptCb accept, HostServerErrorCb error, void* user) {
  std::vector<tcp::endpoint> endpoints;
  if (addresses != nullptr) {
    for (; *addresses != nullptr; ++addresses) {
      boost::system::error_code ec;
      const auto address = asio::ip::make_address(*addresses, ec);
      if (ec) return 0;
      endpoints.emplace_back(address, port);
    }
  } else {
    const bool loopback = (flags & 4) != 0;
    if ((flags & 1) != 0) {
      endpoints.emplace_back(
          loopback ? asio::ip::address(asio::ip::address_v4::loopback()) : asio::ip::address_v4(),
          port);
    }
    if ((flags & 2) != 0) {
      endpoints.emplace_back(
          loopback ? asio::ip::address(asio::ip::address_v6::loopback()) : asio::ip::address_v6(),
          port);
    }
  }
  return StartListening(handle, std::move(endpoints), accept, error, user);
}

intptr_t ServerOperation(HostHandle handle, intptr_t a, intptr_t, intptr_t) {
  if (handle == nullptr || a != 1) return 0;
  return static_cast<Server*>(handle)->port;
}

// One attached connection. Reading, writing and closing all happen on the service thread; `open`
// is atomic because queries and sends look at it from other threads.
struct Socket : Object {
  using Object::Object;

  void Deliver(int32_t code, const char* data, size_t length) {
    gate.Run([&] { cb(user, code, data, length); });
  }

  void Read() {
    socket->async_read_some(asio::buffer(buffer),
                            [self = Self<Socket>()](const boost::system::error_code& ec, size_t n) {
                              // A read can complete after the socket was closed or destroyed; its
                              // data is then dropped.
                              if (self->gate.closed() || !self->open) return;
                              if (ec) {
                                self->Close();
                                return;
                              }
                              self->Deliver(2, self->buffer.data(), n);
                              // The next read starts only after the callback has returned, so data
                              // events arrive one at a time and in order, and the buffer is not
                              // overwritten while the plug-in reads it.
                              if (self->open) self->Read();
                            });
  }

  // One write at a time, since overlapping async_write calls could mix their bytes. The front
  // string stays in the queue until it is written completely; a deque keeps it in place while
  // others are appended behind it.
  void Write() {
    writing = true;
    asio::async_write(*socket, asio::buffer(writes.front()),
                      [self = Self<Socket>()](const boost::system::error_code& ec, size_t) {
                        self->writing = false;
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->writes.pop_front();
                        if (!self->writes.empty() && self->open) self->Write();
                      });
  }

  // The closed event, once.
  void Close() {
    // The exchange lets only the first caller through, so a failing read and a failing write
    // together still give one closed event. Teardown clears `open` itself, so a destroyed socket
    // sends none.
    if (!open.exchange(false)) return;
    boost::system::error_code ignored;
    socket->close(ignored);
    Deliver(1, nullptr, 0);
  }

  void Teardown() override {
    open = false;
    boost::system::error_code ignored;
    if (socket) socket->close(ignored);
  }

  std::shared_ptr<tcp::socket> socket;
  HostSocketEventCb cb = nullptr;
  void* user = nullptr;
  std::atomic<bool> open{false};
  std::deque<std::string> writes;
  bool writing = false;
  std::array<char, 4096> buffer;
};

HostHandle CreateSocket(HostServicesContext context) {
  if (context == nullptr) return nullptr;
  return Make<Socket>(context);
}

// Moves a waiting connection into this object, so an id can be attached once. `socket` is never
// reset, not even after closing: one object serves one connection.
intptr_t AttachSocket(HostHandle handle, uintptr_t connection, int32_t, HostSocketEventCb cb,
                      void* user) {
  if (handle == nullptr || cb == nullptr) return 0;
  auto socket = static_cast<Socket*>(handle)->Self<Socket>();
  return socket->service.RunHere([&]() -> intptr_t {
    if (socket->socket) return 0;  // attached already
    const auto it = socket->service.pending.find(connection);
    if (it == socket->service.pending.end()) return 0;
    socket->socket = std::move(it->second.socket);
    socket->service.pending.erase(it);
    socket->cb = cb;
    socket->user = user;
    socket->open = true;
    // Connected comes after this entry has returned, then the data.
    asio::post(socket->service.io(), [socket] {
      // The socket may have been closed between the attach and this step; then neither the
      // connected event nor any data follows.
      if (!socket->open) return;
      socket->Deliver(0, nullptr, 0);
      if (socket->open) socket->Read();
    });
    return 1;
  });
}

int32_t SocketQuery(HostHandle handle) {
  return handle != nullptr && static_cast<Socket*>(handle)->open ? 1 : 0;
}

// The return value is the length taken over, not the length sent: a write that fails later shows
// up as the closed event. The data is copied, so the caller can reuse its buffer at once.
intptr_t SendSocket(HostHandle handle, const void* data, size_t length) {
  if (handle == nullptr || (data == nullptr && length != 0)) return 0;
  auto socket = static_cast<Socket*>(handle)->Self<Socket>();
  if (!socket->open) return 0;
  std::string copy(static_cast<const char*>(data), length);
  asio::post(socket->service.io(), [socket, copy = std::move(copy)]() mutable {
    if (!socket->open) return;
    socket->writes.push_back(std::move(copy));
    if (!socket->writing) socket->Write();
  });
  return static_cast<intptr_t>(length);
}

// Closes for a = 0 and ignores other values. Data still queued or partly written is dropped, and
// the closed event comes from the service thread.
intptr_t SocketOperation(HostHandle handle, intptr_t a, intptr_t, intptr_t) {
  if (handle == nullptr || a != 0) return 0;
  auto socket = static_cast<Socket*>(handle)->Self<Socket>();
  asio::post(socket->service.io(), [socket] {
    if (socket->socket) socket->Close();
  });
  return 1;
}

}  // namespace

// One Destroy serves all five destroy entries here, because each handle points to an Object. The
// HTTP entries of the record are filled separately.
void FillServiceEntries(PluginHostRecord& r) {
  r.create_timer = CreateTimer;
  r.destroy_timer = Destroy;
  r.start_timer = StartTimer;
  r.timer_query = TimerQuery;
  r.timer_operation = TimerOperation;
  r.create_manual_event = CreateManualEvent;
  r.destroy_manual_event = Destroy;
  r.trigger_manual_event = TriggerManualEvent;
  r.manual_event_query = ManualEventQuery;
  r.watch_path = WatchPath;
  r.destroy_path_watch = Destroy;
  r.watch_path2 = WatchPath2;
  r.create_file_reader = CreateFileReader;
  r.destroy_file_reader = Destroy;
  r.read_file = ReadFile;
  r.file_reader_credentials = FileReaderCredentials;
  r.file_reader_network = FileReaderNetwork;
  r.create_server = CreateServer;
  r.destroy_server = Destroy;
  r.server_query = ServerQuery;
  r.listen_address = ListenAddress;
  r.server_operation = ServerOperation;
  r.listen_port = ListenPort;
  r.create_socket = CreateSocket;
  r.destroy_socket = Destroy;
  r.socket_query = SocketQuery;
  r.attach_socket = AttachSocket;
  r.send_socket = SendSocket;
  r.socket_operation = SocketOperation;
}

}  // namespace pluginhost::detail

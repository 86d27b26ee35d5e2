#include <netdb.h>
#include <shout/shout.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/castio/sink.h"

namespace castio {
namespace {

void InitShout() {
  static std::once_flag once;
  std::call_once(once, [] {
    shout_init();
    // libshout writes to its sockets without MSG_NOSIGNAL: a server that goes away must
    // give a send error, not end the process. A handler the host set is left alone.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// libshout 2.4.6's shout_free does not release an object (nor, after shout_close, what it
// holds): castio keeps its objects and sets up a kept one again for the next connection.
std::mutex g_pool_mutex;
std::vector<shout_t*>* const g_pool = new std::vector<shout_t*>;

shout_t* TakeShout() {
  std::lock_guard lock(g_pool_mutex);
  if (g_pool->empty()) return shout_new();
  shout_t* s = g_pool->back();
  g_pool->pop_back();
  return s;
}

void ParkShout(shout_t* s) {
  if (s == nullptr) return;
  std::lock_guard lock(g_pool_mutex);
  g_pool->push_back(s);
}

std::string ShoutError(shout_t* s, const char* what) {
  return std::string(what) + ": " + (s != nullptr ? shout_get_error(s) : "out of memory");
}

// What a libshout result code means, for calls that return a code without setting the
// connection's own error (the title update does so: shout_get_error then says "No error").
const char* ShoutCodeText(int rc) {
  switch (rc) {
    case SHOUTERR_INSANE:
      return "libshout refused the request";
    case SHOUTERR_NOCONNECT:
      return "could not connect to the server";
    case SHOUTERR_NOLOGIN:
      return "the server refused the login";
    case SHOUTERR_SOCKET:
      return "the connection to the server failed";
    case SHOUTERR_MALLOC:
      return "out of memory";
    case SHOUTERR_METADATA:
      return "the server refused the title (its password, mount or format)";
    case SHOUTERR_UNSUPPORTED:
      return "not supported by this libshout";
    case SHOUTERR_BUSY:
    case SHOUTERR_RETRY:
      return "the server was busy";
    case SHOUTERR_NOTLS:
      return "TLS is not supported by the server";
    case SHOUTERR_TLSBADCERT:
      return "the server's TLS certificate is not trusted";
    default:
      return "libshout error";
  }
}

std::string ShoutCodeError(const char* what, int rc) {
  return std::string(what) + ": " + ShoutCodeText(rc) + " (libshout " + std::to_string(rc) + ")";
}

// A shout_t set up from the parameters; null with `error` when a setting is refused.
shout_t* MakeShout(const ShoutParams& p, bool nonblocking, std::string& error) {
  InitShout();
  shout_t* s = TakeShout();
  if (s == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  const std::string port = std::to_string(p.port);
  bool ok =
      shout_set_host(s, p.host.c_str()) == SHOUTERR_SUCCESS &&
      shout_set_port(s, static_cast<unsigned short>(p.port)) == SHOUTERR_SUCCESS &&
      shout_set_protocol(s, p.icy ? SHOUT_PROTOCOL_ICY : SHOUT_PROTOCOL_HTTP) == SHOUTERR_SUCCESS &&
      shout_set_tls(s, p.tls ? SHOUT_TLS_RFC2818 : SHOUT_TLS_DISABLED) == SHOUTERR_SUCCESS &&
      shout_set_password(s, p.password.c_str()) == SHOUTERR_SUCCESS &&
      shout_set_content_format(s, p.format, SHOUT_USAGE_AUDIO, nullptr) == SHOUTERR_SUCCESS &&
      shout_set_nonblocking(s, nonblocking ? 1 : 0) == SHOUTERR_SUCCESS &&
      shout_set_public(s, p.pubstream ? 1 : 0) == SHOUTERR_SUCCESS;
  // Every setting is made, so that nothing of a kept object's last use remains.
  if (ok) ok = shout_set_user(s, p.user.empty() ? "source" : p.user.c_str()) == SHOUTERR_SUCCESS;
  if (ok) {
    ok = shout_set_mount(s, p.mount.empty() ? "/" : p.mount.c_str()) == SHOUTERR_SUCCESS;
  }
  const std::pair<const char*, const std::string*> meta[] = {
      {SHOUT_META_NAME, &p.name},
      {SHOUT_META_DESCRIPTION, &p.description},
      {SHOUT_META_GENRE, &p.genre},
      {SHOUT_META_URL, &p.url}};
  for (const auto& [key, value] : meta) {
    if (ok) ok = shout_set_meta(s, key, value->c_str()) == SHOUTERR_SUCCESS;
  }
  if (ok) {
    ok = shout_set_audio_info(s, SHOUT_AI_BITRATE, std::to_string(p.bitrate / 1000).c_str()) ==
         SHOUTERR_SUCCESS;
  }
  if (ok) {
    ok = shout_set_audio_info(s, SHOUT_AI_SAMPLERATE, std::to_string(p.rate).c_str()) ==
         SHOUTERR_SUCCESS;
  }
  if (ok) {
    ok = shout_set_audio_info(s, SHOUT_AI_CHANNELS, std::to_string(p.channels).c_str()) ==
         SHOUTERR_SUCCESS;
  }
  if (!ok) {
    error = ShoutError(s, "source settings refused");
    ParkShout(s);
    return nullptr;
  }
  return s;
}

// libshout in blocking mode (its non-blocking connect leaks the connection when it fails)
// on a thread of its own: it connects, then sends what Send queued. The thread owns the
// shared part; a sink given up while connecting leaves the thread to finish alone.
class ShoutSink final : public Sink {
 public:
  explicit ShoutSink(ShoutParams params) : params_(std::move(params)) {}
  ~ShoutSink() override { Close(); }

  bool Begin(std::string& error) override {
    Close();
    shout_t* shout = MakeShout(params_, false, error);
    if (shout == nullptr) return false;
    shared_ = std::make_shared<Shared>();
    shared_->shout = shout;
    shared_->host = params_.host;
    shared_->port = params_.port;
    std::thread(&ShoutSink::Run, shared_).detach();
    return true;
  }

  int Poll(std::string& error) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->failed) {
      error = shared_->error;
      return -1;
    }
    return shared_->connected ? 1 : 0;
  }

  bool Send(const uint8_t* data, size_t size, std::string& error) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->failed) {
      error = shared_->error;
      return false;
    }
    shared_->queue.insert(shared_->queue.end(), data, data + size);
    shared_->wake.notify_one();
    return true;
  }

  size_t Queued() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.size() + shared_->sending;
  }

  uint64_t Sent() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->sent;
  }

  bool Flush(std::string& error) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->failed) error = shared_->error;
    return !shared_->failed;
  }

  void Close() override {
    if (shared_ == nullptr) return;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->stop = true;
      shared_->wake.notify_all();
      // A connected thread ends after its current send; one still connecting, or one
      // whose send a stalled server holds up, is left to end on its own.
      if (shared_->connected || shared_->failed) {
        shared_->done_wake.wait_for(lock, std::chrono::seconds(1), [&] { return shared_->done; });
      }
    }
    shared_.reset();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done_wake;
    shout_t* shout = nullptr;
    std::string host;
    uint32_t port = 0;
    bool connected = false;
    bool failed = false;
    bool stop = false;
    bool done = false;
    std::string error;
    std::vector<uint8_t> queue;
    size_t sending = 0;
    uint64_t sent = 0;
  };

  static void Run(std::shared_ptr<Shared> sh) {
    const int rc = shout_open(sh->shout);
    std::unique_lock lock(sh->mutex);
    if (rc != SHOUTERR_SUCCESS && rc != SHOUTERR_CONNECTED) {
      sh->failed = true;
      sh->error = ShoutError(sh->shout, "connect");
    } else {
      sh->connected = true;
    }
    std::vector<uint8_t> chunk;
    while (sh->connected && !sh->failed) {
      sh->wake.wait(lock, [&] { return sh->stop || !sh->queue.empty(); });
      if (sh->queue.empty()) break;  // stopped, all sent
      chunk.swap(sh->queue);
      sh->queue.clear();
      sh->sending = chunk.size();
      lock.unlock();
      const ssize_t sent = shout_send_raw(sh->shout, chunk.data(), chunk.size());
      lock.lock();
      sh->sending = 0;
      if (sent < 0 || static_cast<size_t>(sent) != chunk.size()) {
        sh->failed = true;
        sh->error = ShoutError(sh->shout, "send");
      } else {
        sh->sent += chunk.size();
      }
      if (sh->stop) break;
    }
    shout_t* shout = sh->shout;
    sh->shout = nullptr;
    lock.unlock();
    shout_close(shout);
    ParkShout(shout);
    lock.lock();
    sh->done = true;
    sh->done_wake.notify_all();
  }

  ShoutParams params_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<Sink> MakeShoutSink(const ShoutParams& params) {
  return std::make_unique<ShoutSink>(params);
}

bool ShoutUpdateTitle(const ShoutParams& params, const std::string& title, std::string& error) {
  shout_t* s = MakeShout(params, false, error);
  if (s == nullptr) return false;
  shout_metadata_t* md = shout_metadata_new();
  bool ok = md != nullptr && shout_metadata_add(md, "song", title.c_str()) == SHOUTERR_SUCCESS;
  if (ok) {
    const int rc = shout_set_metadata_utf8(s, md);
    ok = rc == SHOUTERR_SUCCESS;
    if (!ok) error = ShoutCodeError("title update", rc);
  } else {
    error = "title update: out of memory";
  }
  if (md != nullptr) shout_metadata_free(md);
  ParkShout(s);
  return ok;
}

struct ShoutTitles::Shared {
  ShoutParams params;
  DoneFn done;
  std::mutex mutex;
  bool waiting = false;  // `next` holds a title to send
  std::string next;
  bool audio_out = false;
  bool sending = false;  // a thread sends
  bool closed = false;
};

ShoutTitles::ShoutTitles(ShoutParams params, DoneFn done) : shared_(std::make_shared<Shared>()) {
  shared_->params = std::move(params);
  shared_->done = std::move(done);
}

ShoutTitles::~ShoutTitles() {
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  shared_->waiting = false;
}

void ShoutTitles::Post(const std::string& title) {
  std::lock_guard lock(shared_->mutex);
  shared_->next = title;
  shared_->waiting = true;
  StartLocked();
}

void ShoutTitles::AudioOut() {
  if (audio_out_) return;
  audio_out_ = true;
  std::lock_guard lock(shared_->mutex);
  shared_->audio_out = true;
  StartLocked();
}

void ShoutTitles::StartLocked() {
  Shared& sh = *shared_;
  if (!sh.audio_out || !sh.waiting || sh.sending) return;
  sh.sending = true;
  std::thread([shared = shared_] {
    std::unique_lock lock(shared->mutex);
    while (shared->waiting && !shared->closed) {
      const std::string title = shared->next;
      shared->waiting = false;
      lock.unlock();
      std::string error;
      const bool ok = ShoutUpdateTitle(shared->params, title, error);
      shared->done(title, ok, error);
      lock.lock();
    }
    shared->sending = false;
  }).detach();
}

}  // namespace castio

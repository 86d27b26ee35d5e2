#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <shout/shout.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

// The TCP sockets of this process whose peer port is `port` or `port` + 1 (libshout sends
// an ICY source to the port after the base one), by descriptor and inode.
std::set<std::pair<int, ino_t>> SocketsTo(uint32_t port) {
  std::set<std::pair<int, ino_t>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = std::stoi(name);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage peer{};
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    uint32_t peer_port = 0;
    if (peer.ss_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    }
    if (peer_port == port || peer_port == port + 1) out.emplace(fd, st.st_ino);
  }
  return out;
}

// What the sending thread gathers before a send: a chunk, or what came within the time.
constexpr size_t kSendChunk = 8192;
constexpr auto kSendGather = std::chrono::milliseconds(250);

// Connections of libshout to one server are made one at a time, so that the socket each
// one opened can be told from the others'.
std::mutex& ConnectLock(const std::string& host, uint32_t port) {
  static std::mutex mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard lock(mutex);
  auto& m = (*locks)[host + ":" + std::to_string(port)];
  if (m == nullptr) m = std::make_unique<std::mutex>();
  return *m;
}

// Bytes that the socket `fd` holds for the server: in its send queue (not sent, or not
// acknowledged), and, as far as the server's shrinking window shows, received by the
// server's system but not read by the server. `peak_window` keeps the widest window seen.
size_t SocketBacklog(int fd, uint32_t& peak_window) {
  size_t backlog = 0;
  int outq = 0;
  if (::ioctl(fd, SIOCOUTQ, &outq) == 0 && outq > 0) backlog += static_cast<size_t>(outq);
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
    peak_window = std::max(peak_window, info.tcpi_snd_wnd);
    backlog += peak_window - info.tcpi_snd_wnd;
  }
  return backlog;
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

  // What waits here and, once connected, in the connection's socket and the server's
  // system: a server that stops reading shows within the time its own buffers take to fill,
  // whatever the bit rate, not once the kernel's (megabytes) are full.
  size_t Queued() override {
    std::lock_guard lock(shared_->mutex);
    const size_t socket =
        shared_->fd >= 0 ? SocketBacklog(shared_->fd, shared_->peak_window) : size_t(0);
    return shared_->queue.size() + shared_->sending + socket;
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
      // A connected thread ends once it has sent what is queued; one still connecting,
      // or one whose send a stalled server holds up, is left to end on its own.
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
    int fd = -1;  // a descriptor of libshout's socket, once connected; -1 when not found
    uint32_t peak_window = 0;
  };

  static void Run(std::shared_ptr<Shared> sh) {
    int rc;
    int fd = -1;
    {
      // The socket that shout_open leaves open is the one that was not there before.
      std::lock_guard connecting(ConnectLock(sh->host, sh->port));
      const auto before = SocketsTo(sh->port);
      rc = shout_open(sh->shout);
      if (rc == SHOUTERR_SUCCESS || rc == SHOUTERR_CONNECTED) {
        std::vector<int> opened;
        for (const auto& socket : SocketsTo(sh->port)) {
          if (before.count(socket) == 0) opened.push_back(socket.first);
        }
        if (opened.size() == 1) fd = ::fcntl(opened[0], F_DUPFD_CLOEXEC, 0);
      }
    }
    std::unique_lock lock(sh->mutex);
    if (rc != SHOUTERR_SUCCESS && rc != SHOUTERR_CONNECTED) {
      sh->failed = true;
      sh->error = ShoutError(sh->shout, "connect");
    } else {
      sh->connected = true;
      sh->fd = fd;
    }
    std::vector<uint8_t> chunk;
    while (sh->connected && !sh->failed) {
      sh->wake.wait(lock, [&] { return sh->stop || !sh->queue.empty(); });
      // Bytes go out in chunks of some size, not frame by frame: a server's system takes
      // small segments on into an ever larger buffer while the server does not read, and
      // keeps its window open, so that a frozen server would not show for minutes.
      sh->wake.wait_for(lock, kSendGather,
                        [&] { return sh->stop || sh->queue.size() >= kSendChunk; });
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
      // A stop ends the loop only once the queue is empty: what was queued behind the
      // send in progress is the stream's end and goes out too.
    }
    shout_t* shout = sh->shout;
    sh->shout = nullptr;
    // The descriptor goes first: the connection ends with libshout's.
    if (sh->fd >= 0) ::close(sh->fd);
    sh->fd = -1;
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
  bool updated = false;  // an update of this connection was taken (the sending thread's)
};

namespace {
constexpr int kTitleRetries = 12;
constexpr auto kTitleRetryPause = std::chrono::milliseconds(250);
}  // namespace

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
      bool ok = ShoutUpdateTitle(shared->params, title, error);
      // A server may take the source's first audio a moment before it takes updates for
      // it: a refused first update is tried again for a while, unless a newer title came.
      for (int retry = 0; !ok && !shared->updated && retry < kTitleRetries; ++retry) {
        lock.lock();
        const bool give_up = shared->closed || shared->waiting;
        lock.unlock();
        if (give_up) break;
        std::this_thread::sleep_for(kTitleRetryPause);
        ok = ShoutUpdateTitle(shared->params, title, error);
      }
      shared->updated = shared->updated || ok;
      shared->done(title, ok, error);
      lock.lock();
    }
    shared->sending = false;
  }).detach();
}

namespace {

// Audio before a title change that a new Opus link starts with, for the decoder to settle
// on and discard. 80 ms is the pre-roll an Opus decoder needs when it starts within a
// stream; shorter priming leaves an audible step at the link boundary.
constexpr uint32_t kOpusPrimeMs = 80;

uint32_t OpusPrimeFrames(uint32_t rate) {
  return rate / 1000 * kOpusPrimeMs;
}

unsigned ShoutFormat(uint32_t encoder) {
  const std::string f = StreamFormat(encoder);
  if (f == "ogg") return SHOUT_FORMAT_OGG;
  if (f == "matroska") return SHOUT_FORMAT_MATROSKA;
  return SHOUT_FORMAT_MP3;
}

// A source connection to an Icecast server or, with ICY on the base port, a Shoutcast one.
class ShoutTransport final : public SinkTransport {
 public:
  ShoutTransport(uint32_t protocol, uint32_t carrier)
      : SinkTransport(protocol, carrier), icy_(carrier == kShoutcast || carrier == kShoutcastV1) {}

  uint32_t Encoders() const override { return icy_ ? (1u << kMp3) | (1u << kMp2) : kSinkEncoders; }
  void ShowFlags(uint8_t* f) const override {
    f[kShowPort] = f[kShowPassword] = f[kShowPubstream] = f[kShowName] = f[kShowDescription] =
        f[kShowUrl] = f[kShowGenre] = 1;
    f[kShowMount] = protocol != kShoutcastV1;
    f[kShowUser] = !icy_;
  }

  bool Configure(const StreamIo& io, const ConnectSettings& s, std::string&,
                 std::string&) override {
    ShoutParams params = Shout(io, s);
    std::lock_guard lock(params_mutex_);
    params_ = std::move(params);
    return true;
  }

  bool BeforeEncode(StreamIo& io, std::string& error) override {
    if (retitle_.load() && sink_ != nullptr && (InStreamTitles(io) || icy_) &&
        !Retitle(io, error)) {
      if (!sink_error_.empty()) error = sink_error_;
      return false;
    }
    return true;
  }

  void Encoded(StreamIo& io, bool ok, std::string& error) override {
    // Title updates wait until the server has had the first audio page.
    if (ok && titles_ != nullptr && !titles_->audio_out() && io.muxer.HeaderWritten() &&
        sink_->Sent() > io.muxer.HeaderBytes()) {
      titles_->AudioOut();
    }
    SinkTransport::Encoded(io, ok, error);
  }

  int64_t SendText(const StreamIo& io, const char* text) override {
    if (std::string(StreamFormat(io.encoder)) == "matroska") return 0;  // no title in the stream
    ShoutParams params;
    {
      std::lock_guard lock(params_mutex_);
      params = params_;
    }
    const std::string title = TitleOf(text);
    if (InStreamTitles(io) || (icy_ && queued_titles_.load())) {
      // Encode takes it: into the header while that is not written, else into a new link
      // (Opus, FLAC) or a title update once the audio has gone out (Vorbis, and Shoutcast,
      // whose server refuses an update before it has taken the source).
      std::lock_guard lock(title_mutex_);
      next_title_ = title;
      retitle_.store(true);
      return 1;
    }
    std::string error;
    if (!ShoutUpdateTitle(params, title, error)) {
      Log(3, "stream " + io.name + ": " + error);
      return 0;
    }
    if (LogEnabled(5)) Log(5, "stream " + io.name + ": title \"" + title + "\"");
    return 1;
  }

 private:
  std::unique_ptr<Sink> MakeSink(StreamIo& io, const ConnectSettings& s) override {
    // What an incomplete configuration lacks is reported now, as a configuration error.
    if (s.host.empty() || s.port == 0 || s.port > 65535 || (!icy_ && s.mount.empty())) {
      io.Fail(kStateConfigError,
              !icy_ ? "host, port and mount are needed" : "host and port are needed");
      return nullptr;
    }
    return MakeShoutSink(Shout(io, s));
  }

  MuxLink FirstLink(StreamIo& io, const ConnectSettings& s) override {
    MuxLink link;
    if (InStreamTitles(io)) {
      // The first link's header waits for the audio, so that the title sent as the stream
      // starts is in it; Opus starts the later links from the audio it kept.
      link.header_at_first_packet = true;
      if (io.encoder == kOpus) io.encoder_obj->KeepTail(OpusPrimeFrames(io.rate));
      ++ogg_serial_;
      link.serial = ogg_serial_;
      std::lock_guard lock(title_mutex_);
      retitle_.store(true);  // the title known now (or by the first packet) goes in
    }
    if (icy_ || io.encoder == kVorbis) {
      queued_titles_.store(icy_);
      const std::string stream_name = io.name;
      titles_ = std::make_unique<ShoutTitles>(
          Shout(io, s), [stream_name](const std::string& title, bool ok, const std::string& e) {
            if (!ok) {
              Log(3, "stream " + stream_name + ": " + e);
            } else if (LogEnabled(5)) {
              Log(5, "stream " + stream_name + ": title \"" + title + "\"");
            }
          });
    }
    return link;
  }

  void Dropped() override {
    queued_titles_.store(false);
    titles_.reset();
  }

  ShoutParams Shout(const StreamIo& io, const ConnectSettings& s) const {
    ShoutParams p;
    p.icy = icy_;
    std::string host = s.host;
    if (host.rfind("https://", 0) == 0) {
      p.tls = true;
      host = host.substr(8);
    } else if (host.rfind("http://", 0) == 0) {
      host = host.substr(7);
    }
    while (!host.empty() && host.back() == '/') host.pop_back();
    p.host = host;
    p.port = s.port;
    p.mount = s.mount;
    if (!p.icy && !p.mount.empty() && p.mount[0] != '/') p.mount = "/" + p.mount;
    if (p.icy) p.mount.clear();
    p.user = s.user.empty() ? "source" : s.user;
    p.password = s.password;
    // A Shoutcast 2 server takes a legacy source for stream id N as "password:#N".
    if (protocol == kShoutcast && !s.mount.empty() &&
        s.mount.find_first_not_of("0123456789") == std::string::npos) {
      p.password += ":#" + s.mount;
    }
    p.format = ShoutFormat(io.encoder);
    p.name = s.name;
    p.description = s.description;
    p.genre = s.genre;
    p.url = s.url;
    p.pubstream = s.pubstream;
    p.bitrate = io.bitrate;
    p.rate = io.rate;
    p.channels = io.channels;
    return p;
  }

  // The Ogg codecs over Icecast, whose titles go through Encode.
  bool InStreamTitles(const StreamIo& io) const {
    return !icy_ && (io.encoder == kOpus || io.encoder == kFlac || io.encoder == kVorbis);
  }

  // Takes the title that SendText left for Encode; false with `error` when the stream
  // broke.
  bool Retitle(StreamIo& io, std::string& error) {
    std::string title;
    {
      std::lock_guard lock(title_mutex_);
      title = next_title_;
      retitle_.store(false);
    }
    if (icy_) {
      if (titles_ != nullptr) titles_->Post(title);
      return true;
    }
    if (!io.muxer.HeaderWritten()) {
      io.muxer.SetTitle(title);
      return true;
    }
    if (io.encoder == kVorbis) {
      // The server rebuilds a Vorbis stream itself and keeps it seamless across its links.
      if (titles_ != nullptr) titles_->Post(title);
      return true;
    }
    const auto deliver = [&](AVPacket* p) { return io.Deliver(p, error); };
    const auto send = [this](const uint8_t* data, size_t size) { return Send(data, size); };
    MuxLink link;
    link.title = title;
    link.serial = ++ogg_serial_;
    if (io.encoder != kOpus) {
      // FLAC frames stand alone: the encoder goes on into the next link.
      io.muxer.Finish();  // ends this link of the chain
      return io.muxer.OpenStream(StreamFormat(io.encoder), io.encoder_obj->Context(), send, error,
                                 link);
    }
    // An Opus link ends with all of its audio (the encoder flushed, the padding trimmed) and
    // the next one starts with a new encoder, primed with the audio before the change: the
    // decoder discards that through the pre-skip, so no sample goes missing or comes twice,
    // and it meets the first new sample with the state the real audio gave it.
    const std::vector<float> tail = io.encoder_obj->Tail();
    if (!io.encoder_obj->Flush(deliver, error)) return false;
    io.muxer.Finish();
    auto next = std::make_unique<castio::Encoder>();
    if (!next->Open(io.encoder_settings, error)) return false;
    next->KeepTail(OpusPrimeFrames(io.rate));
    link.preroll = static_cast<uint32_t>(tail.size() / 2);
    if (!io.muxer.OpenStream(StreamFormat(io.encoder), next->Context(), send, error, link))
      return false;
    io.encoder_obj = std::move(next);
    return io.encoder_obj->Prime(tail.data(), link.preroll, deliver, error);
  }

  const bool icy_;
  mutable std::mutex params_mutex_;  // params_ between the worker and SendText
  ShoutParams params_;               // what a title update needs, made at Apply
  // Ogg over Icecast: the title sent before the first audio packet goes into the stream's
  // header. Later ones start a new link of the chained stream at the next Encode (Opus,
  // FLAC) or go to the server as title updates (Vorbis).
  std::mutex title_mutex_;
  std::string next_title_;
  std::atomic<bool> retitle_{false};
  // Shoutcast: the titles go through the connection's ShoutTitles (SendText's thread reads it).
  std::atomic<bool> queued_titles_{false};
  uint32_t ogg_serial_ = 0;
  std::unique_ptr<ShoutTitles> titles_;  // Vorbis and Shoutcast: the connection's title updates
};

}  // namespace

const TransportEntry kShoutTransport = {
    [](uint32_t protocol, const std::string& host) {
      return protocol >= kIcecast2x && protocol <= kShoutcastV1 && host.rfind("file://", 0) != 0;
    },
    MakeTransport<ShoutTransport>};

}  // namespace castio

// The one translation unit over Boost.Beast and Boost.Asio.
#include "qor/web/webserver.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tools/base/format.h"
#include "tools/base/strings.h"
#include "tools/plog/log.h"
#include "tools/websitefs/websitefs.h"

namespace qor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kIoTimeout = 10s;
constexpr size_t kHeaderLimit = 1 << 20;
constexpr auto kShutdownDeadline = 100ms;
constexpr auto kLingerTimeout = 2s;
constexpr size_t kLingerBytes = 1 << 20;

// The longest field name or value that a request's field list holds; the list throws past it.
constexpr size_t kFieldLimit = 65533;

// The request parser with a bound on each field: a longer field ends the read with
// header_limit, answered as a header past the limit, instead of the field list's exception.
// A request that gives its length twice, or both as Content-Length and Transfer-Encoding,
// reads differently to different readers: it ends the read as a bad request.
class RequestParser final : public http::request_parser<http::string_body> {
 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kFieldLimit || value.size() > kFieldLimit) {
      ec = http::error::header_limit;
      return;
    }
    if (name == http::field::content_length) {
      if (content_length_ || transfer_encoding_) {
        ec = http::error::bad_content_length;
        return;
      }
      content_length_ = true;
    } else if (name == http::field::transfer_encoding) {
      if (content_length_) {
        ec = http::error::bad_transfer_encoding;
        return;
      }
      transfer_encoding_ = true;
    }
    get().insert(name, name_string, value);
  }
  bool content_length_ = false;
  bool transfer_encoding_ = false;
};

struct Site {
  std::mutex mu;
  std::span<const uint8_t> archive;
  std::unique_ptr<websitefs::FileSystem> fs;
};
Site& TheSite() {
  static Site site;
  return site;
}

const websitefs::FileSystem& SiteFileSystem() {
  Site& s = TheSite();
  std::lock_guard lock(s.mu);
  if (!s.fs) {
    auto fs = std::make_unique<websitefs::FileSystem>();
    if (auto st = websitefs::Raw_Zip_to_fs(s.archive, *fs); !st) plog::Fatal("%v", st.error());
    s.fs = std::move(fs);
    s.archive = {};
  }
  return *s.fs;
}

struct Route {
  enum Kind { kIndex, kRedirect, kSocket, kStatic } kind = kStatic;
  const websitefs::File* file = nullptr;
  std::string content_type;
};

// Every route runs the recovery step and then its handler.
constexpr int kRouteHandlers = 2;

void LogRoute(std::string_view method, std::string_view path, std::string_view handler) {
  plog::Verbose5("ROUTE [%-7s] %-25s --> %s (%d handlers)", method, path, handler, kRouteHandlers);
}

class Engine final : public websitefs::Router {
 public:
  void StaticFile(std::string url_path, const websitefs::File& file,
                  std::string content_type) override {
    LogRoute("GET", url_path, "websitefs.SetupFiles.File");
    LogRoute("HEAD", url_path, "websitefs.SetupFiles.File");
    routes[std::move(url_path)] = Route{Route::kStatic, &file, std::move(content_type)};
  }
  void Add(std::string_view method, std::string url_path, std::string_view handler, Route route) {
    LogRoute(method, url_path, handler);
    routes[std::move(url_path)] = std::move(route);
  }
  std::map<std::string, Route, std::less<>> routes;
};

// Every answer of both servers: no other site may show it in a frame.
template <class Fields>
void SetFramingHeaders(http::header<false, Fields>& res) {
  res.set(http::field::x_frame_options, "DENY");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
}

// A Sec-WebSocket-Key is 16 bytes in base64: 22 characters of the alphabet (the last with
// no bits past the 16 bytes) and "==".
bool ValidWebSocketKey(std::string_view key) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (size_t i = 0; i < 22; ++i) {
    const size_t v = kAlphabet.find(key[i]);
    if (v == std::string_view::npos) return false;
    if (i == 21 && (v & 0x0f) != 0) return false;
  }
  return true;
}

// How many fields of the request have this name.
size_t FieldCount(const http::request<http::string_body>& req, http::field name) {
  const auto range = req.equal_range(name);
  return static_cast<size_t>(std::distance(range.first, range.second));
}

// A request with an Origin header is accepted only from a page of the same host.
bool OriginAllowed(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return true;
  std::string_view origin(it->value().data(), it->value().size());
  const size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = origin.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  auto h = req.find(http::field::host);
  if (h == req.end()) return false;
  return base::EqualFoldAscii(host, std::string_view(h->value().data(), h->value().size()));
}

// The host part of a Host header: "[::1]:80" gives "::1", "name:80" gives "name".
std::string_view HostPart(std::string_view h) {
  if (h.starts_with('[')) {
    const size_t end = h.find(']');
    return end == std::string_view::npos ? std::string_view() : h.substr(1, end - 1);
  }
  const size_t colon = h.find(':');
  if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) {
    return h.substr(0, colon);
  }
  return h;
}

asio::ip::address Plain(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    return v6;
  }
  return a;
}

bool IsLocalAddress(const asio::ip::address& a) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      found = asio::ip::address(asio::ip::address_v4(b)) == a;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      found = asio::ip::address(asio::ip::address_v6(b)) == a;
    }
  }
  freeifaddrs(list);
  return found;
}

enum class RangeKind { kIgnored, kSatisfiable, kUnsatisfiable };

// One "bytes=" range of a file of `size` bytes: [first, last]. A header that is not a
// valid range is ignored (the whole file is answered); a valid one outside the file is
// unsatisfiable.
RangeKind ParseRange(std::string_view spec, size_t size, size_t& first, size_t& last) {
  if (!spec.starts_with("bytes=")) return RangeKind::kIgnored;
  spec.remove_prefix(6);
  if (spec.find(',') != std::string_view::npos) spec = spec.substr(0, spec.find(','));
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kIgnored;
  auto num = [](std::string_view t, size_t& v) {
    if (t.empty()) return false;
    v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<size_t>(c - '0');
    }
    return true;
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  size_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, y)) return RangeKind::kIgnored;
    if (y == 0 || size == 0) return RangeKind::kUnsatisfiable;
    first = y >= size ? 0 : size - y;
    last = size - 1;
    return RangeKind::kSatisfiable;
  }
  if (!num(a, x)) return RangeKind::kIgnored;
  if (!b.empty() && (!num(b, y) || y < x)) return RangeKind::kIgnored;
  if (x >= size) return RangeKind::kUnsatisfiable;
  first = x;
  last = size - 1;
  if (!b.empty()) last = std::min(y, size - 1);
  return RangeKind::kSatisfiable;
}

}  // namespace

bool HostAllowed(std::string_view host_header, const std::string& listen_address,
                 const std::vector<std::string>& allowed) {
  std::string_view host = HostPart(host_header);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  beast::error_code ec;
  const auto literal = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    const auto addr = Plain(literal);
    const auto bound = asio::ip::make_address(std::string(HostPart(listen_address)), ec);
    if (ec) return false;
    if (!bound.is_unspecified()) return addr == Plain(bound);
    return addr.is_loopback() || IsLocalAddress(addr);
  }
  if (base::EqualFoldAscii(host, "localhost")) return true;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    const std::string_view own(name);
    if (base::EqualFoldAscii(host, own)) return true;
    if (own.find('.') != std::string_view::npos &&
        base::EqualFoldAscii(host, own.substr(0, own.find('.')))) {
      return true;
    }
  }
  for (const std::string& a : allowed) {
    if (base::EqualFoldAscii(host, a)) return true;
  }
  return false;
}

namespace {

class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Shutdown() = 0;
};

class WsConn;

}  // namespace

struct ServerHandler::Core : std::enable_shared_from_this<ServerHandler::Core> {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string address;
  ServerOptions options;
  DataProvider data;
  TemplateSet templates;
  Engine engine;
  std::shared_ptr<AppCommands> app;
  std::thread io_thread;
  std::promise<void> io_done;
  std::shared_future<void> io_done_future;
  std::atomic<bool> closing{false};

  std::mutex mxsock;
  std::vector<std::shared_ptr<WsConn>> wsconn;
  std::condition_variable wsconn_left;  // with mxsock: a connection left the list

  // Refused logins of every connection of this server, by peer address.
  LoginThrottle throttle;

  std::mutex sessions_mu;
  std::vector<std::weak_ptr<Closable>> sessions;

  void Track(const std::shared_ptr<Closable>& s) {
    std::lock_guard lock(sessions_mu);
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
    sessions.push_back(s);
  }
  // Web-socket slots: per server and per peer address.
  std::mutex slots_mu;
  size_t ws_total = 0;
  std::map<std::string, size_t, std::less<>> ws_per_peer;
  uint64_t ws_refused = 0;
  // False past a cap; the refusal is logged at its first time and every 100th after.
  bool ReserveSocket(const std::string& peer) {
    std::lock_guard lock(slots_mu);
    size_t& mine = ws_per_peer[peer];
    if (ws_total >= options.ws_limits.max_sockets ||
        mine >= options.ws_limits.max_sockets_per_peer) {
      if (mine == 0) ws_per_peer.erase(peer);
      if (ws_refused++ % 100 == 0) {
        plog::Warning(
            "Websocket upgrade from %s refused: %d sockets open (%d of this peer); "
            "at most %d, %d per peer",
            peer, ws_total, mine, options.ws_limits.max_sockets,
            options.ws_limits.max_sockets_per_peer);
      }
      return false;
    }
    ++mine;
    ++ws_total;
    return true;
  }
  void ReleaseSocket(const std::string& peer) {
    std::lock_guard lock(slots_mu);
    auto it = ws_per_peer.find(peer);
    if (it == ws_per_peer.end()) return;
    if (--it->second == 0) ws_per_peer.erase(it);
    --ws_total;
  }
  // A descriptor held in reserve (/dev/null). When accept finds no descriptor left, it is
  // given up to take the waiting connection and close it, then taken again: the backlog
  // drains instead of failing over and over, and the path runs only system calls.
  int spare_fd = -1;
  uint64_t shed = 0;
  // 1: a waiting connection closed, 0: none waited, -1: no spare descriptor.
  int ShedOne();
  ~Core() {
    if (spare_fd >= 0) ::close(spare_fd);
  }
  void DoAccept();
  void CloseServer();
  bool LoginRequired() const { return options.web && SocketLoginRequired(); }
  // The web sockets of either server ask the login while a password is stored.
  bool SocketLoginRequired() const {
    return options.admin != nullptr && options.admin->LoginRequired();
  }
};

namespace {

using Core = ServerHandler::Core;

// One web-socket connection. Its network runs on the server's I/O thread; a request is
// answered on a task that lives only while that request is being answered, so an idle
// connection holds no thread. The next message is read only after the answer is queued,
// so one connection has one request at a time, in arrival order.
//
// Writes (answers and pushes) go into the connection's bounded queue and return at once;
// the I/O thread sends them in order. A peer that lets its queue overflow reads too
// slowly: it is dropped, and no writer ever waits for it.
class WsConn final : public Closable, public WsWriter, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(std::shared_ptr<Core> core, tcp::socket socket, std::string peer)
      : core_(std::move(core)), ws_(std::move(socket)), peer_(std::move(peer)) {}
  ~WsConn() override { Teardown(); }

  void Accept(const http::request<http::string_body>& req, const beast::flat_buffer& leftover) {
    websocket::stream_base::timeout t;
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = core_->options.ws_limits.idle_timeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { SetFramingHeaders(res); }));
    ws_.read_message_max(core_->options.ws_limits.unlogged_message_max);
    auto self = shared_from_this();
    // The request is handed over as the bytes it came in, followed by whatever the peer
    // sent after it: a first frame that came with the handshake is read, not dropped.
    std::ostringstream raw;
    raw << req;
    raw_ = raw.str();
    raw_.append(static_cast<const char*>(leftover.data().data()), leftover.size());
    ws_.async_accept(asio::buffer(raw_), [self](beast::error_code ec) {
      if (ec) {
        plog::Warning("Websocket upgrade: %v", ec.message());
        plog::Warning("Websocket upgrade: %v", ec.message());
        return;
      }
      self->raw_.clear();
      self->raw_.shrink_to_fit();
      self->Opened();
    });
  }

  base::Status WriteData(const std::string& json) override {
    const WsLimits& limits = core_->options.ws_limits;
    std::lock_guard lock(mutex_);
    if (closed_ || closing_) return base::Fail(ErrConnClosed());
    if (!out_.empty() &&
        (out_.size() >= limits.queue_messages || out_bytes_ + json.size() > limits.queue_bytes)) {
      closed_ = true;
      plog::Warning(
          "Websocket %s: the peer does not read its messages (%d queued, %d bytes): "
          "dropped",
          peer_, out_.size(), out_bytes_);
      out_.clear();
      out_bytes_ = 0;
      PostCloseSocket();
      return base::Fail(ErrSlowPeer());
    }
    out_.push_back(std::make_shared<const std::string>(json));
    out_bytes_ += json.size();
    if (!writing_) {
      writing_ = true;
      asio::post(core_->ioc, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->DoWrite();
      });
    }
    return {};
  }

  void Shutdown() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    PostCloseSocket();
  }

  // Sends what is queued, then a close frame with `reason`; new writes are refused from
  // now on. A peer that does not answer the close is cut a second later.
  void CloseGracefully(websocket::close_reason reason) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || closing_) return;
      closing_ = true;
      close_reason_ = std::move(reason);
      if (writing_) return;  // DoWrite sends the close after the queue
      writing_ = true;
    }
    asio::post(core_->ioc, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->DoWrite();
    });
  }

 private:
  // On the I/O thread: the upgrade is done.
  void Opened() {
    Core& core = *core_;
    conn_ = core.options.host ? core.options.host->CreateProcessConnection() : nullptr;
    if (!conn_) conn_ = std::make_unique<process::ProcessCommandsClient>();
    if (core.options.host) core.options.host->RegisterConnection(conn_.get());
    std::vector<WsCommandHandler*> handlers{core.app.get()};
    for (const auto& h : core.options.handlers) handlers.push_back(h.get());
    session_.emplace(*this, *conn_, std::move(handlers), core.options.admin.get(),
                     WsSession::Clock{}, &core.throttle, peer_);
    {
      std::lock_guard lock(core.mxsock);
      core.wsconn.push_back(shared_from_this());
    }
    if (core.SocketLoginRequired()) {
      // A socket that holds a slot without logging in is closed; only the login ends the wait.
      login_timer_.expires_after(core.options.ws_limits.login_timeout);
      login_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || !self->session_ || self->session_->LoggedIn()) return;
        if (!self->core_->SocketLoginRequired()) return;
        plog::Verbose("Websocket %s: no login in time: closed", self->peer_);
        self->CloseGracefully({websocket::close_code::policy_error, std::string(kLoginRequired)});
      });
    }
    StartRead();
  }

  // On the I/O thread.
  void StartRead() {
    bool closed = false;
    {
      std::lock_guard lock(mutex_);
      closed = closed_;
    }
    if (closed) return Finish(asio::error::operation_aborted);
    ws_.read_message_max(Unlogged() ? core_->options.ws_limits.unlogged_message_max
                                    : core_->options.ws_limits.message_max);
    buffer_.clear();
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Finish(ec);
      // The answer runs on a task of its own: it may wait for an instance.
      std::thread([self, text = beast::buffers_to_string(self->buffer_.data())] {
        self->Answer(text);
      }).detach();
    });
  }

  // While a login is required and not done.
  bool Unlogged() const {
    return core_->SocketLoginRequired() && !(session_ && session_->LoggedIn());
  }

  // On the request's task.
  void Answer(const std::string& text) {
    bool next = false;
    const WsLimits& limits = core_->options.ws_limits;
    if (auto req = DecodeProcessCmd(
            text, Unlogged() ? limits.unlogged_parse_memory : limits.parse_memory)) {
      try {
        session_->Analyze(stop_.get_token(), *req);
        next = true;
      } catch (const std::exception& e) {
        plog::Error("analyzeJSON: %s", e.what());
      }
    }  // not JSON: the connection ends without an answer
    if (!next) Shutdown();
    // The next read; a server whose I/O thread has ended never runs it, and the last
    // reference (here) then ends the connection.
    asio::post(core_->ioc, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->StartRead();
    });
  }

  // On the I/O thread: the read loop has ended.
  void Finish(beast::error_code failure) {
    if (failure == websocket::error::closed) {
      const websocket::close_reason reason = ws_.reason();
      // A page that leaves (1000 normal, 1001 going away) or a network that drops (1006)
      // is no error.
      if (reason.code != 1000 && reason.code != 1001 && reason.code != 1006) {
        plog::Error("error: %v", CloseErrorText(reason.code, std::string(reason.reason.c_str())));
      }
    }
    Shutdown();
    // Unregistering may wait for the main-process object: not on the I/O thread.
    std::thread([self = shared_from_this()] { self->Teardown(); }).detach();
  }

  // Once: leave the server's list and the main-process object, give back the slot.
  void Teardown() {
    if (torn_down_.exchange(true)) return;
    {
      std::lock_guard lock(core_->mxsock);
      std::erase_if(core_->wsconn, [this](const auto& c) { return c.get() == this; });
    }
    core_->wsconn_left.notify_all();
    if (conn_ && core_->options.host) core_->options.host->UnregisterConnection(conn_.get());
    session_.reset();
    conn_.reset();
    core_->ReleaseSocket(peer_);
  }

  // On the I/O thread: sends the queue's first message, then the next.
  void DoWrite() {
    std::shared_ptr<const std::string> msg;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        writing_ = false;
        return;
      }
      if (out_.empty()) {
        if (closing_) return DoClose();  // writing_ stays set: nothing is written after it
        writing_ = false;
        return;
      }
      msg = out_.front();
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(*msg),
                    [self = shared_from_this(), msg](beast::error_code ec, size_t) {
                      {
                        std::lock_guard lock(self->mutex_);
                        if (!self->out_.empty() && self->out_.front() == msg) {
                          self->out_.pop_front();
                          self->out_bytes_ -= msg->size();
                        }
                        if (ec) {
                          self->closed_ = true;
                          self->out_.clear();
                          self->out_bytes_ = 0;
                        }
                      }
                      if (ec) return self->PostCloseSocket();
                      self->DoWrite();
                    });
  }

  // On the I/O thread, with the queue sent.
  void DoClose() {
    // The close completes when the peer answers it; one that does not is cut.
    auto timer = std::make_shared<asio::steady_timer>(core_->ioc, 1s);
    timer->async_wait([weak = weak_from_this(), timer](beast::error_code) {
      if (auto s = weak.lock()) s->Shutdown();
    });
    ws_.async_close(close_reason_, [self = shared_from_this()](beast::error_code) {});
  }

  void PostCloseSocket() {
    asio::post(core_->ioc, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

  std::shared_ptr<Core> core_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string peer_;
  std::string raw_;  // the upgrade request while it is answered
  beast::flat_buffer buffer_;
  std::unique_ptr<process::ProcessConnection> conn_;
  std::optional<WsSession> session_;
  std::stop_source stop_;
  std::atomic<bool> torn_down_{false};
  std::mutex mutex_;  // guards the queue and closed_
  std::deque<std::shared_ptr<const std::string>> out_;
  size_t out_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool closing_ = false;  // a close frame goes after the queue
  websocket::close_reason close_reason_;
  asio::steady_timer login_timer_{core_->ioc};
};

class HttpSession final : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<Core> core, tcp::socket socket)
      : core_(std::move(core)), stream_(std::move(socket)) {}

  void Start() { DoRead(); }

  void Shutdown() override {
    asio::post(core_->ioc, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.socket().close(ec);
    });
  }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(kIoTimeout);
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *parser_,
                     [self](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      plog::Verbose("Web server: request header past the limit refused");
      auto res = std::make_shared<http::response<http::string_body>>(
          http::status::request_header_fields_too_large, 11);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = "Request Header Fields Too Large\n";
      res->keep_alive(false);
      Send(res);
      return;
    }
    // A request that does not parse (a bad request line, a bare LF, its length given twice
    // or in two ways) is answered 400 and the connection closed; a peer that left or went
    // quiet gets nothing.
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      plog::Verbose("Web server: bad request refused (%s)", ec.message());
      BadRequest(11);
      return;
    }
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    http::request<http::string_body> req = parser_->release();
    // Fields that decide whom the request is for are given once.
    for (const http::field once : {http::field::host, http::field::origin,
                                   http::field::sec_websocket_key, http::field::content_length}) {
      if (FieldCount(req, once) > 1) {
        plog::Verbose("Web server: request with a repeated %s refused",
                      std::string(to_string(once)));
        BadRequest(req.version());
        return;
      }
    }
    {
      auto h = req.find(http::field::host);
      const std::string_view host = h == req.end()
                                        ? std::string_view()
                                        : std::string_view(h->value().data(), h->value().size());
      if (!HostAllowed(host, core_->address, core_->options.allowed_hosts)) {
        plog::Verbose("Web server: request for host \"%s\" refused", host);
        auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden,
                                                                       req.version());
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = "Forbidden: unknown host\n";
        res->keep_alive(false);
        Send(res);
        return;
      }
    }
    if (websocket::is_upgrade(req) && req.target() == "/wsvarno" &&
        req.method() == http::verb::get) {
      if (!OriginAllowed(req)) {
        plog::Warning("Websocket upgrade: %v",
                      "request origin not allowed by Upgrader.CheckOrigin");
        plog::Warning("Websocket upgrade: %v",
                      "request origin not allowed by Upgrader.CheckOrigin");
        auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden,
                                                                       req.version());
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = "Forbidden\n";
        res->keep_alive(false);
        Send(res);
        return;
      }
      if (auto key = req.find(http::field::sec_websocket_key);
          key == req.end() ||
          !ValidWebSocketKey(std::string_view(key->value().data(), key->value().size()))) {
        plog::Verbose("Websocket upgrade: %v", "invalid Sec-WebSocket-Key");
        BadRequest(req.version());
        return;
      }
      beast::error_code ep_ec;
      const auto ep = stream_.socket().remote_endpoint(ep_ec);
      const std::string peer = ep_ec ? std::string("?") : Plain(ep.address()).to_string();
      if (!core_->ReserveSocket(peer)) {
        auto res = std::make_shared<http::response<http::string_body>>(
            http::status::service_unavailable, req.version());
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->set(http::field::retry_after, "10");
        res->body() = "Service Unavailable: too many web sockets\n";
        res->keep_alive(false);
        Send(res);
        return;
      }
      stream_.expires_never();
      auto ws = std::make_shared<WsConn>(core_, stream_.release_socket(), peer);
      core_->Track(ws);
      ws->Accept(req, buffer_);
      return;
    }
    std::shared_ptr<http::response<http::string_body>> res;
    try {
      res = Handle(req);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "panic: %s\n", e.what());
      res = std::make_shared<http::response<http::string_body>>(http::status::internal_server_error,
                                                                req.version());
    }
    res->keep_alive(req.keep_alive());
    Send(res);
  }

  void BadRequest(unsigned version) {
    auto res =
        std::make_shared<http::response<http::string_body>>(http::status::bad_request, version);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = "Bad Request\n";
    res->keep_alive(false);
    Send(res);
  }

  void Send(std::shared_ptr<http::response<http::string_body>> res) {
    SetFramingHeaders(*res);
    if (res->find(http::field::content_length) == res->end()) res->prepare_payload();
    stream_.expires_after(kIoTimeout);
    auto self = shared_from_this();
    http::async_write(stream_, *res, [self, res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!ec) self->Linger(kLingerBytes);
        return;
      }
      self->DoRead();
    });
  }

  // After the last answer: what the peer still sends (the rest of a refused header) is read
  // and dropped until it closes, for a bounded time and size, so that the close does not
  // reset the connection before the peer has read the answer.
  void Linger(size_t budget) {
    if (budget == 0) return;
    if (budget == kLingerBytes) stream_.expires_after(kLingerTimeout);
    auto self = shared_from_this();
    stream_.async_read_some(asio::buffer(self->scratch_),
                            [self, budget](beast::error_code ec, size_t n) {
                              if (ec) return;
                              self->Linger(budget - std::min(budget, n));
                            });
  }

  std::shared_ptr<http::response<http::string_body>> Handle(
      const http::request<http::string_body>& req) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
    res->set(http::field::server, "audiohost");
    std::string_view target(req.target().data(), req.target().size());
    target = target.substr(0, target.find('?'));
    auto not_found = [&] {
      res->result(http::status::not_found);
      res->set(http::field::content_type, "text/plain");
      res->body() = "404 page not found";
      return res;
    };
    auto it = core_->engine.routes.find(target);
    if (it == core_->engine.routes.end()) return not_found();
    const Route& route = it->second;
    const bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !(head && route.kind == Route::kStatic)) {
      return not_found();
    }
    switch (route.kind) {
      case Route::kIndex: {
        HtmlAnswer page =
            doHTML(core_->templates, "index.html", core_->data, core_->LoginRequired(), {200});
        res->result(static_cast<http::status>(page.status));
        if (page.status == 500) return res;
        res->set(http::field::content_type, "text/html; charset=utf-8");
        res->body() = std::move(page.body);
        return res;
      }
      case Route::kRedirect:
        res->result(http::status::moved_permanently);
        res->set(http::field::location, "/");
        res->set(http::field::content_type, "text/html; charset=utf-8");
        res->body() = "<a href=\"/\">Moved Permanently</a>.\n\n";
        return res;
      case Route::kSocket:
        res->result(http::status::bad_request);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = "Bad Request\n";
        return res;
      case Route::kStatic:
        break;
    }
    const std::string& data = route.file->data;
    res->set(http::field::content_type, route.content_type);
    res->set(http::field::accept_ranges, "bytes");
    size_t first = 0, last = data.empty() ? 0 : data.size() - 1;
    bool partial = false;
    if (auto r = req.find(http::field::range); r != req.end()) {
      const RangeKind kind = ParseRange(std::string_view(r->value().data(), r->value().size()),
                                        data.size(), first, last);
      if (kind == RangeKind::kUnsatisfiable) {
        res->result(http::status::range_not_satisfiable);
        res->set(http::field::content_range, base::Format("bytes */%d", data.size()));
        res->body().clear();
        return res;
      }
      if (kind == RangeKind::kSatisfiable) {
        partial = true;
        res->result(http::status::partial_content);
        res->set(http::field::content_range,
                 base::Format("bytes %d-%d/%d", first, last, data.size()));
      }
    }
    const size_t length = data.empty() ? 0 : last - first + 1;
    if (head) {
      res->content_length(length);
      res->body().clear();
      return res;
    }
    res->body() = partial ? data.substr(first, length) : data;
    return res;
  }

  std::shared_ptr<Core> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::array<char, 4096> scratch_;
};

}  // namespace

int Core::ShedOne() {
  if (spare_fd < 0) spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spare_fd < 0) return -1;
  ::close(spare_fd);
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0 ? 1 : 0;
}

void Core::DoAccept() {
  auto self = shared_from_this();
  acceptor.async_accept([self](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (self->closing || ec == asio::error::operation_aborted) return;
      // No descriptor left (for this process or the system): a waiting connection is
      // closed with the spare descriptor. An accept without a descriptor fails even when
      // no connection waits, so the next one starts once a connection is waiting. The text
      // is the system's own (no error-category call); the line goes out at the first
      // closed connection and every 100th.
      const bool no_descriptor = ec.category() == boost::system::system_category() &&
                                 (ec.value() == EMFILE || ec.value() == ENFILE);
      if (const int shed = no_descriptor ? self->ShedOne() : -1; shed >= 0) {
        if (shed > 0 && self->shed++ % 100 == 0) {
          plog::Error("Serve: no descriptor left (%s): a waiting connection closed (%d so far)",
                      std::strerror(ec.value()), self->shed);
        }
        self->acceptor.async_wait(tcp::acceptor::wait_read, [self](beast::error_code wait_ec) {
          if (!wait_ec && !self->closing) self->DoAccept();
        });
        return;
      }
      // A failed accept (no descriptors left, a connection reset before it was taken)
      // costs that one connection, never the server or the program.
      plog::Error("Serve: %s", ec.message());
      auto timer = std::make_shared<asio::steady_timer>(self->ioc, 100ms);
      timer->async_wait([self, timer](beast::error_code) {
        if (!self->closing) self->DoAccept();
      });
      return;
    }
    auto s = std::make_shared<HttpSession>(self, std::move(socket));
    self->Track(s);
    s->Start();
    self->DoAccept();
  });
}

void Core::CloseServer() {
  if (closing.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(ioc, [self] {
    beast::error_code ec;
    self->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Closable>> open;
  {
    std::lock_guard lock(sessions_mu);
    for (auto& w : sessions) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
    sessions.clear();
  }
  for (auto& s : open) s->Shutdown();
  open.clear();
  if (io_done_future.wait_for(kShutdownDeadline) != std::future_status::ready) {
    // Connections that did not finish in time are closed already; their last handlers end
    // on the I/O thread, which is left to finish on its own.
    plog::Error("Server forced to shutdown");
    ioc.stop();
    if (io_thread.joinable()) io_thread.detach();
    return;
  }
  if (io_thread.joinable()) io_thread.join();
  plog::Info("Stopped Web Server HTTP running at %s", address);
}

void SetSiteArchive(std::span<const uint8_t> archive) {
  Site& s = TheSite();
  std::lock_guard lock(s.mu);
  s.archive = archive;
}

base::Result<std::shared_ptr<ServerHandler>> ServerHandler::runServer(Listener listener,
                                                                      ServerOptions options) {
  auto core = std::make_shared<Core>();
  core->address = listener.Address();
  core->data = BuildDataProvider(*options.product, options.title, options.theme, options.web,
                                 options.ip_addrs, options.processes, options.plugins);
  core->app =
      std::make_shared<AppCommands>(options.web_parameters_json, options.device_parameters_json);
  core->options = std::move(options);

  const websitefs::FileSystem& fs = SiteFileSystem();
  if (auto st = websitefs::SetupFiles(core->engine, fs, "static", websitefs::FilterRemoveHTML);
      !st) {
    plog::Fatal("%v", st.error());
  }
  auto templates = TemplateSet::Load(fs);
  if (!templates) {
    plog::Error("%v", templates.error());
    plog::Fatal("%v", templates.error());
  }
  core->templates = std::move(*templates);
  core->engine.Add("GET", "/", "qor.setupRoute.doHTML", Route{Route::kIndex, nullptr, {}});
  core->engine.Add("GET", "/index.html", "qor.setupRoute.Redirect",
                   Route{Route::kRedirect, nullptr, {}});
  core->engine.Add("GET", "/wsvarno", "qor.handleWS", Route{Route::kSocket, nullptr, {}});

  beast::error_code ec;
  const bool v6 = listener.IsV6();
  core->acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listener.Release(), ec);
  if (ec) return base::Fail(base::Error::New(ec.message()));

  core->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  core->io_done_future = core->io_done.get_future().share();
  core->DoAccept();
  core->io_thread = std::thread([core] {
    plog::Info("Start Web Server HTTP running at %s", core->address);
    for (;;) {
      try {
        core->ioc.run();
        break;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "panic: %s\n", e.what());
      }
    }
    core->io_done.set_value();
  });
  return std::shared_ptr<ServerHandler>(new ServerHandler(core));
}

ServerHandler::~ServerHandler() {
  Close();
}

void ServerHandler::SendCommand(const std::string& message) {
  std::lock_guard lock(core_->mxsock);
  for (const auto& c : core_->wsconn) (void)c->WriteData(message);
}

void ServerHandler::ReloadDevice() {
  SendCommand(EncodeNotice("ReloadDevice"));
}
void ServerHandler::ReloadParameters() {
  SendCommand(EncodeNotice("ReloadParameters"));
}
void ServerHandler::AsioReset() {
  SendCommand(EncodeNotice("AsioReset"));
}
void ServerHandler::UpdateTheme(std::string_view name) {
  SendCommand(EncodeNotice("UpdateTheme", JsonString(name)));
}

void ServerHandler::Close() {
  // The list is let go outside the lock: a connection's last reference may go with it,
  // and its end takes the lock.
  std::vector<std::shared_ptr<WsConn>> open;
  {
    // First each page gets what was queued for it (a last notice among it) and a close
    // frame, within the close deadline; what is still open then is cut.
    std::unique_lock lock(core_->mxsock);
    if (!core_->closing) {
      for (const auto& c : core_->wsconn) {
        c->CloseGracefully({websocket::close_code::going_away, "server stopping"});
      }
      core_->wsconn_left.wait_for(lock, core_->options.ws_limits.close_deadline,
                                  [this] { return core_->wsconn.empty(); });
    }
    for (const auto& c : core_->wsconn) c->Shutdown();
    open.swap(core_->wsconn);
  }
  open.clear();
  core_->CloseServer();
}

const std::string& ServerHandler::Address() const {
  return core_->address;
}

size_t ServerHandler::WsConnectionCount() const {
  std::lock_guard lock(core_->mxsock);
  return core_->wsconn.size();
}

const DataProvider& ServerHandler::Data() const {
  return core_->data;
}

ServerWebStatus RemoteServer::startServerWeb(const WebServerSettings& settings,
                                             ServerOptions options) {
  stopServerWeb();
  if (!settings.WebHTTPEnable) return {"-", false};
  if (settings.WebHTTPPort > 65535) {
    const std::string text = base::Format("listen tcp [%s]:%d: invalid port",
                                          settings.WebHTTPInterface, settings.WebHTTPPort);
    plog::Error("Web Server: %s", text);
    return {text, true};
  }
  auto listener =
      Listener::Listen(settings.WebHTTPInterface, static_cast<uint16_t>(settings.WebHTTPPort));
  if (!listener) {
    plog::Error("Web Server: %s", listener.error().Message());
    return {listener.error().Message(), true};
  }
  options.web = true;
  options.ip_addrs.clear();
  auto handler = ServerHandler::runServer(std::move(*listener), std::move(options));
  if (!handler) {
    plog::Error("Web Server: %s", handler.error().Message());
    return {handler.error().Message(), true};
  }
  handler_ = std::move(*handler);
  return {"OK", false};
}

void RemoteServer::stopServerWeb() {
  if (!handler_) return;
  handler_->Close();
  handler_.reset();
}

}  // namespace qor

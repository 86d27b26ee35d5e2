// One HTTP connection of a server: its requests read with bounded fields, checked (host,
// origin, repeated fields), answered from the routes or upgraded to a web socket.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "qor/web/webserver_internal.h"
#include "tools/base/format.h"
#include "tools/base/strings.h"
#include "tools/plog/log.h"

namespace qor {

using namespace std::chrono_literals;

namespace {

// Set afresh for a request read and for an answer write. A keep-alive connection with no new
// request for 10 seconds therefore times out in the read and ends.
constexpr auto kIoTimeout = 10s;
constexpr size_t kHeaderLimit = 1 << 20;
constexpr auto kLingerTimeout = 2s;
// With the 4096 bytes of scratch_ this comes to 256 full reads.
constexpr size_t kLingerBytes = 1 << 20;

// The longest field name or value that a request's field list holds; the list throws past it.
constexpr size_t kFieldLimit = 65533;

// The request parser with a bound on each field: a longer field ends the read with
// header_limit, answered as a header past the limit, instead of the field list's exception.
// A request that gives its length twice, or both as Content-Length and Transfer-Encoding,
// reads differently to different readers: it ends the read as a bad request.
class RequestParser final : public http::request_parser<http::string_body> {
 private:
  // The base parser calls this for a parsed field before it is stored. An error set in ec stops
  // the read and reaches OnRead. Content-Length after Transfer-Encoding fails in the first branch
  // and the reverse order in the second, so the order in which a peer sends the two does not
  // matter.
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    // A value of 65533 bytes passes; 65534 bytes sets the error before insert() can throw.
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
  // Both flags cover one request: DoRead builds a new parser for the next one, so they start false
  // again.
  bool content_length_ = false;
  bool transfer_encoding_ = false;
};

// A Sec-WebSocket-Key is 16 bytes in base64: 22 characters of the alphabet (the last with
// no bits past the 16 bytes) and "==".
bool ValidWebSocketKey(std::string_view key) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The length test comes first because the loop below indexes key[0] to key[21] unchecked.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (size_t i = 0; i < 22; ++i) {
    const size_t v = kAlphabet.find(key[i]);
    if (v == std::string_view::npos) return false;
    // 22 characters carry 132 bits but 16 bytes need 128, so the low four bits of the last
    // character must be zero. That leaves the values 0, 16, 32 and 48: 'A', 'Q', 'g' and 'w'.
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
  // Clients that are not browser pages commonly send no Origin, so its absence is no reason to
  // refuse.
  if (it == req.end()) return true;
  std::string_view origin(it->value().data(), it->value().size());
  const size_t scheme = origin.find("://");
  // Browsers send the word "null" for a page without a usable origin; it has no "://" and is
  // refused.
  if (scheme == std::string_view::npos) return false;
  std::string_view host = origin.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  auto h = req.find(http::field::host);
  if (h == req.end()) return false;
  return base::EqualFoldAscii(host, std::string_view(h->value().data(), h->value().size()));
}

// The host part of a Host header: "[::1]:80" gives "::1", "name:80" gives "name".
std::string_view HostPart(std::string_view h) {
  // A bracket that is never closed gives an empty host, which HostAllowed refuses.
  if (h.starts_with('[')) {
    const size_t end = h.find(']');
    return end == std::string_view::npos ? std::string_view() : h.substr(1, end - 1);
  }
  const size_t colon = h.find(':');
  // Only a single colon is taken as the start of a port. A bare IPv6 address such as "::1" has
  // more than one and is returned whole.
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

// Walks the addresses of this machine's interfaces until one equals a. The addresses built here
// have no scope id and IPv4 ones are plain, so a must have passed through Plain first. If the list
// cannot be read, the answer is false, which makes HostAllowed refuse.
bool IsLocalAddress(const asio::ip::address& a) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // getifaddrs may list an interface without an address.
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

// Decides the answer in Handle: the whole file with 200, the part with 206, or 416 without a body.
enum class RangeKind { kIgnored, kSatisfiable, kUnsatisfiable };

// One "bytes=" range of a file of `size` bytes: [first, last]. A header that is not a
// valid range is ignored (the whole file is answered); a valid one outside the file is
// unsatisfiable.
RangeKind ParseRange(std::string_view spec, size_t size, size_t& first, size_t& last) {
  // first and last are written only when the result is kSatisfiable; otherwise the caller's values
  // stay as they were.
  if (!spec.starts_with("bytes=")) return RangeKind::kIgnored;
  spec.remove_prefix(6);
  // Of several ranges the first is answered: "bytes=0-4,10-12" is read as "bytes=0-4".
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
  // A range without a start counts from the end: for 100 bytes "-30" gives 70 to 99, and "-500"
  // gives the whole file, 0 to 99. The test for size 0 also keeps size - 1 from wrapping.
  if (a.empty()) {
    if (!num(b, y)) return RangeKind::kIgnored;
    if (y == 0 || size == 0) return RangeKind::kUnsatisfiable;
    first = y >= size ? 0 : size - y;
    last = size - 1;
    return RangeKind::kSatisfiable;
  }
  if (!num(a, x)) return RangeKind::kIgnored;
  // An end before the start, as in "20-10", is not a valid range; an empty end means up to the end
  // of the file.
  if (!b.empty() && (!num(b, y) || y < x)) return RangeKind::kIgnored;
  // With size 0 every start lands here, so the size - 1 below cannot wrap.
  if (x >= size) return RangeKind::kUnsatisfiable;
  first = x;
  last = size - 1;
  // An end past the file is cut to it: "90-200" of 100 bytes gives 90 to 99.
  if (!b.empty()) last = std::min(y, size - 1);
  return RangeKind::kSatisfiable;
}

}  // namespace

// Decides whether a Host header names this server, so that a page reaching it under a foreign name
// is refused. An address is judged against the listening address, a name against localhost, the
// machine's own name and the allowed list. The port is dropped and never compared; an empty host
// is refused.
bool HostAllowed(std::string_view host_header, const std::string& listen_address,
                 const std::vector<std::string>& allowed) {
  std::string_view host = HostPart(host_header);
  // A fully qualified name may end in a dot: "box.lan." counts as "box.lan".
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  beast::error_code ec;
  const auto literal = asio::ip::make_address(std::string(host), ec);
  // An address literal is settled in this block; the names below, the allowed list included, are
  // not consulted for it.
  if (!ec) {
    const auto addr = Plain(literal);
    const auto bound = asio::ip::make_address(std::string(HostPart(listen_address)), ec);
    if (ec) return false;
    if (!bound.is_unspecified()) return addr == Plain(bound);
    // Bound to every interface, any loopback address or any address of this machine will do.
    return addr.is_loopback() || IsLocalAddress(addr);
  }
  if (base::EqualFoldAscii(host, "localhost")) return true;
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it was
  // cut.
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    const std::string_view own(name);
    if (base::EqualFoldAscii(host, own)) return true;
    // A machine called "studio.lan" also answers to "studio".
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

// Runs as a chain of asynchronous steps: DoRead, OnRead, Send, then DoRead again while the
// connection is kept alive, or Linger once it is not. One operation is pending at a time, and its
// handler holds a shared_ptr to the session. The session can go when a handler returns without
// starting another step. It must therefore be owned by a shared_ptr before Start is called.
class HttpSession final : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<Core> core, tcp::socket socket)
      : core_(std::move(core)), stream_(std::move(socket)) {}

  void Start() { DoRead(); }

  // The work is posted to the io_context, so the calling thread does not touch the socket. The
  // weak pointer lets a session that has ended meanwhile go. Closing makes a pending read or write
  // finish with an error, and its handler then starts nothing new.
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
    // A parser serves one message, so a new one is made for each request. buffer_ stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(kIoTimeout);
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *parser_,
                     [self](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // No request exists after a failed read, so its version is unknown and 11, HTTP/1.1, is used
    // for the answer.
    if (ec == http::error::header_limit) {
      plog::Verbose("Web server: request header past the limit refused");
      Refuse(http::status::request_header_fields_too_large, 11,
             "Request Header Fields Too Large\n");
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
    // Reached on a timeout, a reset or a normal close between requests. No new step is started,
    // which releases the session.
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    http::request<http::string_body> req = parser_->release();
    // Fields that decide whom the request is for are given once.
    for (const http::field once : {http::field::host, http::field::origin,
                                   http::field::sec_websocket_key, http::field::content_length}) {
      // The field list keeps repeated fields, while find() used below returns one of them.
      // Refusing repeats first means the checks and later readers cannot see different values.
      if (FieldCount(req, once) > 1) {
        plog::Verbose("Web server: request with a repeated %s refused",
                      std::string(to_string(once)));
        BadRequest(req.version());
        return;
      }
    }
    {
      // A request without a Host gives an empty view here and is refused by HostAllowed, so
      // HTTP/1.0 clients must send one too.
      auto h = req.find(http::field::host);
      const std::string_view host = h == req.end()
                                        ? std::string_view()
                                        : std::string_view(h->value().data(), h->value().size());
      if (!HostAllowed(host, core_->address, core_->options.allowed_hosts)) {
        plog::Verbose("Web server: request for host \"%s\" refused", host);
        Refuse(http::status::forbidden, req.version(), "Forbidden: unknown host\n");
        return;
      }
    }
    // The target must match exactly. Other requests, such as a plain GET of the same path, go on
    // to Handle.
    if (websocket::is_upgrade(req) && req.target() == "/wsvarno" &&
        req.method() == http::verb::get) {
      if (!OriginAllowed(req)) {
        plog::Warning("Websocket upgrade: %v",
                      "request origin not allowed by Upgrader.CheckOrigin");
        plog::Warning("Websocket upgrade: %v",
                      "request origin not allowed by Upgrader.CheckOrigin");
        Refuse(http::status::forbidden, req.version(), "Forbidden\n");
        return;
      }
      if (auto key = req.find(http::field::sec_websocket_key);
          key == req.end() ||
          !ValidWebSocketKey(std::string_view(key->value().data(), key->value().size()))) {
        plog::Verbose("Websocket upgrade: %v", "invalid Sec-WebSocket-Key");
        BadRequest(req.version());
        return;
      }
      // The peer may be gone already; it is then counted under "?". Plain makes an IPv4 client
      // give the same key whether or not it arrived as a mapped IPv6 address.
      beast::error_code ep_ec;
      const auto ep = stream_.socket().remote_endpoint(ep_ec);
      const std::string peer = ep_ec ? std::string("?") : Plain(ep.address()).to_string();
      // The place is reserved after the other checks, so a refused upgrade does not take one.
      if (!core_->ReserveSocket(peer)) {
        Refuse(http::status::service_unavailable, req.version(),
               "Service Unavailable: too many web sockets\n", "10");
        return;
      }
      // The deadline of the request read must not run on into a long-lived web socket. After
      // release_socket this session has no socket and starts no further step.
      stream_.expires_never();
      auto ws = std::make_shared<WsConn>(core_, stream_.release_socket(), peer);
      core_->Track(ws);
      // buffer_ goes along because it may hold bytes that were read past the upgrade request.
      ws->Accept(req, buffer_);
      return;
    }
    std::shared_ptr<http::response<http::string_body>> res;
    // An exception while the answer is built costs this one request a 500 instead of leaving the
    // handler and reaching the io_context.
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

  void BadRequest(unsigned version) { Refuse(http::status::bad_request, version, "Bad Request\n"); }

  // A plain-text refusal, after which the connection closes; `retry_after` when not empty.
  void Refuse(http::status status, unsigned version, std::string body,
              std::string_view retry_after = {}) {
    auto res = std::make_shared<http::response<http::string_body>>(status, version);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    if (!retry_after.empty()) res->set(http::field::retry_after, retry_after);
    res->body() = std::move(body);
    // Send takes this as the sign to stop reading requests and to linger.
    res->keep_alive(false);
    Send(res);
  }

  void Send(std::shared_ptr<http::response<http::string_body>> res) {
    SetFramingHeaders(*res);
    // A HEAD answer already carries the length of the file with an empty body; prepare_payload
    // would replace it with 0.
    if (res->find(http::field::content_length) == res->end()) res->prepare_payload();
    stream_.expires_after(kIoTimeout);
    auto self = shared_from_this();
    // The handler holds res because async_write reads from the message until it completes.
    http::async_write(stream_, *res, [self, res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // The send side is shut first, so the peer sees the end of the answer and can close. After
        // a failed write there is no answer to protect.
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
    // True on the first call alone, as a successful read lowers the budget. The two seconds thus
    // cover the whole linger and are not renewed by a peer that keeps sending a little.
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
    // Routes are matched without the query: "/a.js?v=2" looks up "/a.js".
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
    // HEAD is answered for static files only; another method or kind of route gets the same 404 as
    // an unknown path.
    if (req.method() != http::verb::get && !(head && route.kind == Route::kStatic)) {
      return not_found();
    }
    switch (route.kind) {
      case Route::kIndex: {
        HtmlAnswer page =
            doHTML(core_->templates, "index.html", core_->data, core_->LoginRequired(), {200});
        res->result(static_cast<http::status>(page.status));
        // doHTML has cleared the body and logged the reason, so the 500 goes out empty.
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
      // A request for the socket route that was not taken as an upgrade in OnRead ends here.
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
    // An ignored Range leaves first and last spanning the whole file and partial false, so the
    // answer stays 200.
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
    // Both ends are inclusive: 10 to 19 is 10 bytes. An empty file needs its own case, since 0 - 0
    // + 1 would give 1.
    const size_t length = data.empty() ? 0 : last - first + 1;
    if (head) {
      // HEAD announces the length that GET would send, here that of the range if one was given.
      res->content_length(length);
      res->body().clear();
      return res;
    }
    res->body() = partial ? data.substr(first, length) : data;
    return res;
  }

  std::shared_ptr<Core> core_;
  beast::tcp_stream stream_;
  // Outlives a single request: bytes read beyond one request are the start of the next.
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // Target of the reads in Linger; its content is never looked at.
  std::array<char, 4096> scratch_;
};

}  // namespace

// Tracking comes before the first read, so the core knows the session before it can handle a
// request. After the return, the pending read keeps the session alive.
void StartHttpSession(std::shared_ptr<Core> core, tcp::socket socket) {
  auto s = std::make_shared<HttpSession>(core, std::move(socket));
  core->Track(s);
  s->Start();
}

}  // namespace qor

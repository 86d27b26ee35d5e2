// The parts of the web servers that their sources share: the server's core with its
// routes, the web-socket connection and the start of an HTTP session. The server itself
// (webserver.cpp), one web socket (ws_conn.cpp) and one HTTP connection (http_session.cpp)
// each have a source. Nothing outside qor/web includes this header.
#pragma once

#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qor/web/webserver.h"
#include "tools/plog/log.h"
#include "tools/websitefs/websitefs.h"

namespace qor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Route {
  enum Kind { kIndex, kRedirect, kSocket, kStatic } kind = kStatic;
  const websitefs::File* file = nullptr;
  std::string content_type;
};

// The routes of a server, by URL path; each one logged as it is added.
class Engine final : public websitefs::Router {
 public:
  void StaticFile(std::string url_path, const websitefs::File& file,
                  std::string content_type) override;
  void Add(std::string_view method, std::string url_path, std::string_view handler, Route route);
  std::map<std::string, Route, std::less<>> routes;
};

// Every answer of both servers: no other site may show it in a frame.
template <class Fields>
void SetFramingHeaders(http::header<false, Fields>& res) {
  res.set(http::field::x_frame_options, "DENY");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
}

// A connection the server closes when it stops.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Shutdown() = 0;
};

class WsConn;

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

  void Accept(const http::request<http::string_body>& req, const beast::flat_buffer& leftover);
  base::Status WriteData(const std::string& json) override;
  void Shutdown() override;

  // Sends what is queued, then a close frame with `reason`; new writes are refused from
  // now on. A peer that does not answer the close is cut a second later.
  void CloseGracefully(websocket::close_reason reason);

 private:
  // On the I/O thread: the upgrade is done.
  void Opened();

  // On the I/O thread.
  void StartRead();

  // While a login is required and not done.
  bool Unlogged() const;

  // On the request's task.
  void Answer(const std::string& text);

  // On the I/O thread: the read loop has ended.
  void Finish(beast::error_code failure);

  // Once: leave the server's list and the main-process object, give back the slot.
  void Teardown();

  // On the I/O thread: sends the queue's first message, then the next.
  void DoWrite();

  // On the I/O thread, with the queue sent.
  void DoClose();

  void PostCloseSocket();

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

// A new HTTP connection of the server, tracked by it, reading its first request.
void StartHttpSession(std::shared_ptr<Core> core, tcp::socket socket);

}  // namespace qor

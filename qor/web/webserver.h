// The local and the remote web servers: one implementation that serves the embedded site
// (GET "/" renders the page, "/index.html" redirects to "/", one route per static file with
// content types, HEAD and byte ranges) and the web socket "/wsvarno". Each server runs its
// network on an I/O thread of its own; a web-socket request is answered on a task that
// lives while that request is answered (an idle socket holds no thread). Writes to one
// connection go through its bounded queue, in order, and never wait for the peer: a peer
// that lets the queue overflow is dropped. Sockets are capped per server and per peer and
// end after an idle time-out (pings keep a live page open). The server's connection list
// lock (mxsock) is always taken before a connection's lock. A failing connection, accept
// or shutdown never ends the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qor/product.h"
#include "qor/web/templates.h"
#include "qor/web/wsprotocol.h"
#include "tools/base/error.h"

namespace qor {

// A TCP listener opened by the server's creator.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  // host empty: every interface; "127.0.0.1", "::1", "[::1]" or another address. Port 0:
  // the system chooses. Errors read "listen tcp <addr>: <reason>".
  static base::Result<Listener> Listen(std::string_view host, uint16_t port);
  int Release();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool IsV6() const { return v6_; }
  // The bound address, "127.0.0.1:43211" or "[::]:51000".
  const std::string& Address() const { return address_; }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  bool v6_ = false;
  uint16_t port_ = 0;
  std::string address_;
};

// The site archive that the servers serve (the program's embedded zip). The site file
// system is made from it by the first server; an archive that does not read ends the
// program.
void SetSiteArchive(std::span<const uint8_t> archive);

// The web sockets of one server.
struct WsLimits {
  size_t max_sockets = 100;          // open at once; past it an upgrade gets 503
  size_t max_sockets_per_peer = 20;  // from one address
  // No message (pongs included) for this long ends a connection; a ping goes out at half.
  std::chrono::milliseconds idle_timeout{60000};
  // A connection whose unsent messages pass either bound is dropped.
  size_t queue_messages = 1024;
  size_t queue_bytes = 32u << 20;
  // The largest message read, and what its decoding may take: while a login is required and
  // not done (the page's own requests are far smaller), and after it.
  size_t unlogged_message_max = 16u << 10;
  size_t unlogged_parse_memory = 1u << 20;
  size_t message_max = 16u << 20;
  size_t parse_memory = 64u << 20;
  // While a login is required: a socket that has not logged in within this time is closed
  // (messages before the login do not extend it, pings least).
  std::chrono::milliseconds login_timeout{30000};
  // When the server stops: how long the queued messages and the close frame may take.
  std::chrono::milliseconds close_deadline{1000};
};

// Everything a server needs besides its listener.
struct ServerOptions {
  bool web = false;                   // the remote server
  std::vector<std::string> ip_addrs;  // the local server's page only
  std::string title;                  // the application title
  std::string theme;                  // the stored page theme when the server is made
  std::shared_ptr<const ProductInfo> product;
  std::shared_ptr<WsConnectionHost> host;
  // The handlers after the application's own: the device manager, then the product hook.
  std::vector<std::shared_ptr<WsCommandHandler>> handlers;
  std::function<std::string()> web_parameters_json;
  std::function<std::string()> device_parameters_json;
  // The administrator password; it gates the web socket of either server.
  std::shared_ptr<const AdminGate> admin;
  std::vector<DataProviderLibrary> processes;
  std::vector<DataProviderLibrary> plugins;
  // Host names that requests may carry besides the server's own addresses, "localhost"
  // and this computer's name (compared without regard to case).
  std::vector<std::string> allowed_hosts;
  WsLimits ws_limits;
};

// Whether a request's Host header names this server: an address the listener is bound to
// (any of this computer's addresses for a listener on every interface), "localhost", this
// computer's name, or one of `allowed`. A page of another name (a DNS-rebinding page among
// them) is refused; so is a request without Host.
bool HostAllowed(std::string_view host_header, const std::string& listen_address,
                 const std::vector<std::string>& allowed);

class ServerHandler {
 public:
  // Builds the data and the routes and starts serving on its own thread; returns at once.
  static base::Result<std::shared_ptr<ServerHandler>> runServer(Listener listener,
                                                                ServerOptions options);
  ~ServerHandler();

  // Writes the message to every web-socket connection of this server; failures are ignored.
  void SendCommand(const std::string& message);
  void ReloadDevice();
  void ReloadParameters();
  void AsioReset();
  void UpdateTheme(std::string_view name);
  // Sends every web-socket connection what is queued for it and a close frame (1001), waits
  // for them within the close deadline, then closes what is left and shuts the server down
  // (100 ms); a shutdown that does not complete in time is logged and the remaining
  // connections closed.
  void Close();
  const std::string& Address() const;
  size_t WsConnectionCount() const;
  const DataProvider& Data() const;

  struct Core;

 private:
  explicit ServerHandler(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

struct WebServerSettings {
  bool WebHTTPEnable = false;
  uint32_t WebHTTPPort = 51000;
  std::string WebHTTPInterface;
};

struct ServerWebStatus {
  std::string Message;
  bool IsError = false;
};

// The optional remote server; used by the device task alone.
class RemoteServer {
 public:
  ~RemoteServer() { stopServerWeb(); }
  // stopServerWeb, then "-" when disabled, the listener's error, or "OK".
  ServerWebStatus startServerWeb(const WebServerSettings& settings, ServerOptions options);
  void stopServerWeb();
  ServerHandler* Handler() const { return handler_.get(); }

 private:
  std::shared_ptr<ServerHandler> handler_;
};

}  // namespace qor

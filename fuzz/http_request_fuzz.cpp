// Requests as a browser or any other peer sends them to the local and the remote web server:
// the request parser, the routes (page, redirect, static files with HEAD and byte ranges),
// the origin check and, after an accepted upgrade, the web-socket frames that follow. Each
// input is one connection on loopback; the server runs as it does in the program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qor/web/test_fakes.h"
#include "qor/web/webserver.h"
#include "tools/websitefs/websitefs.h"

WEBSITEFS_EMBEDDED(websitefs_fixture_site_zip);

namespace {

std::shared_ptr<qor::ServerHandler> servers[2];
uint16_t ports[2];

qor::ServerOptions Options(bool web) {
  qor::ServerOptions o;
  o.web = web;
  o.ip_addrs = {"10.0.0.5"};
  o.title = "KELMOR R7.ZQ (Asio Mode)";
  o.product = std::make_shared<qor::testing::FakeProduct>();
  o.host = std::make_shared<qor::testing::FakeHost>();
  o.handlers = {std::make_shared<qor::testing::FakeDevices>()};
  o.web_parameters_json = [] { return std::string(R"({"ShowStats":false})"); };
  o.device_parameters_json = [] { return std::string(R"({"WebHTTPEnable":true})"); };
  o.admin = std::make_shared<qor::testing::FakeGate>(web ? "pw" : "");
  o.processes = {{"r7.zq", "1.2"}};
  return o;
}

// libFuzzer's timer signal may interrupt a call: a connect then goes on in the background.
bool Connect(int fd, const sockaddr_in& addr) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  errno = error;
  return error == 0;
}

// Sends the bytes, ends the sending side and reads until the server closes.
void OneConnection(uint16_t port, const uint8_t* data, size_t size) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    if (Connect(fd, addr)) break;
    const int error = errno;
    ::close(fd);
    fd = -1;
    // Thousands of connections a second can use up the local ports for a moment.
    if (error != EADDRNOTAVAIL || attempt == 1000) {
      std::fprintf(stderr, "connect 127.0.0.1:%u: %s\n", port, std::strerror(error));
      std::abort();
    }
    ::usleep(1000);
  }
  // Closed with a reset once the exchange is over, so that no port waits out TIME_WAIT.
  linger no_wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_wait, sizeof no_wait);
  // The server's own idle limit is 10 s; a server that neither answers nor closes by then
  // is a hang that the fuzzer's timeout reports.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early, e.g. after a bad request line
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qor::SetSiteArchive(
      websitefs::EmbeddedBytes(websitefs_fixture_site_zip, websitefs_fixture_site_zip_end));
  for (int web = 0; web < 2; ++web) {
    auto listener = qor::Listener::Listen("127.0.0.1", 0);
    if (!listener) std::abort();
    ports[web] = listener->Port();
    auto server = qor::ServerHandler::runServer(std::move(*listener), Options(web == 1));
    if (!server) std::abort();
    servers[web] = *server;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the server: the local one, or the remote one with its login rule.
  OneConnection(ports[data[0] & 1], data + 1, size - 1);
  return 0;
}

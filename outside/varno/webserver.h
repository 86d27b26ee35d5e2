// A small HTTP/1.0 server on 127.0.0.1 over POSIX sockets: one thread accepts and
// answers one connection at a time with what a page function returns. Start and
// Stop come from control threads; the page function runs on the server's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace varno {

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};

class HttpServer {
 public:
  using Page = std::function<HttpResponse(const std::string& path)>;

  // Null with `error` set when the port cannot be bound.
  static std::shared_ptr<HttpServer> Start(uint32_t port, Page page, std::string& error);
  ~HttpServer();

  // Closes the listening socket at once and waits up to `milliseconds` for the
  // thread; true when it has ended (it is joined later otherwise).
  bool Stop(uint32_t milliseconds);
  bool Running() const { return running_.load(); }
  bool Served() const { return served_.load(); }
  uint32_t Port() const { return port_; }

 private:
  HttpServer() = default;
  void Run();
  void Serve(int fd);

  Page page_;
  uint32_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> served_{false};
  std::atomic<bool> ended_{false};
};

// Identifiers of running servers, as the library hands them out: never 0 nor all bits set.
// `owner` is the instance the server was started for, null for the library's own.
struct ServerEntry {
  std::shared_ptr<HttpServer> server;
  void* owner = nullptr;
};
uint64_t RegisterServer(ServerEntry entry);
std::shared_ptr<HttpServer> FindServer(uint64_t id);
// The entry removed, or an empty entry for an unknown identifier.
ServerEntry UnregisterServer(uint64_t id);

}  // namespace varno

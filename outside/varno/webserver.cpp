/*
 * A small HTTP server for status pages, bound to the loopback address, and the table that maps
 * identifiers to running servers. Start opens the socket and a wake-up pipe and launches one
 * thread; Run accepts connections there, and Serve reads a request, asks the page function for the
 * content and sends the answer. Stop may come from another thread: it writes to the pipe and
 * closes the listening socket under the mutex that Run takes before accepting. The table has a
 * mutex of its own.
 */
#include "outside/varno/webserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>

#include "tools/base/format.h"

namespace varno {
namespace {

// Checked before each read, so a request can pass it by up to 2047 bytes, one buffer less one.
constexpr size_t kMaxRequest = 16384;
// The longest wait for the next bytes, counted anew for each read.
constexpr int kRequestTimeoutMs = 2000;

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

// send may take only part of the data, so the rest is offered again. An interrupted call is
// repeated; any other error drops the remainder silently, as the client is gone.
void SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

std::mutex g_registry_mutex;
std::map<uint64_t, ServerEntry> g_registry;
// Guarded by g_registry_mutex like the table. It only counts up, so a stopped server's identifier
// is not handed out again.
uint64_t g_next_id = 1;

}  // namespace

std::shared_ptr<HttpServer> HttpServer::Start(uint32_t port, Page page, std::string& error) {
  // The cast to 16 bits below would otherwise turn 70000 into port 4464, and 0 would let the
  // system choose a port.
  if (port == 0 || port > 65535) {
    error = base::Format("invalid port %d", port);
    return nullptr;
  }
  std::shared_ptr<HttpServer> s(new HttpServer());
  s->page_ = std::move(page);
  s->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) {
    error = base::Format("socket: %s", std::strerror(errno));
    return nullptr;
  }
  const int one = 1;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT; a port
  // with a live listener is still refused.
  setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s->listen_fd_, 16) != 0) {
    error = base::Format("can not listen on 127.0.0.1:%d: %s", port, std::strerror(errno));
    close(s->listen_fd_);
    s->listen_fd_ = -1;
    return nullptr;
  }
  // Non-blocking, so a write in Stop cannot hang on a full pipe.
  if (pipe2(s->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = base::Format("pipe: %s", std::strerror(errno));
    close(s->listen_fd_);
    s->listen_fd_ = -1;
    return nullptr;
  }
  s->port_ = port;
  s->running_ = true;
  // The thread gets a raw pointer and does not keep the object alive; the destructor joins it
  // before the members go.
  s->thread_ = std::thread([raw = s.get()] { raw->Run(); });
  return s;
}

// Stop(0) only signals, and the join then waits as long as needed. The pipe is closed last because
// the thread polls it until it ends.
HttpServer::~HttpServer() {
  Stop(0);
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

// Returns true once the thread has ended, false if the time runs out first; the join is then left
// to a later call or the destructor.
bool HttpServer::Stop(uint32_t milliseconds) {
  std::unique_lock lock(mutex_);
  if (wake_[1] >= 0) {
    const char c = 1;
    // The byte is not read by anyone, so the pipe stays readable and wakes whichever poll comes
    // next, in Run or in Serve.
    [[maybe_unused]] ssize_t n = write(wake_[1], &c, 1);
  }
  // The thread polls the listening socket only while holding no claim on it: it
  // is closed here, under the mutex, so the port is free when Stop returns.
  if (listen_fd_ >= 0) {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    listen_fd_ = -1;
  }
  running_ = false;
  // Run needs the mutex to go on, so waiting with it held would keep the thread from ending.
  lock.unlock();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!ended_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

void HttpServer::Run() {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      fd = listen_fd_;
    }
    if (fd < 0) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = poll(fds, 2, 200);
    // After an interrupted poll the revents are still the zeros set above, so the checks below
    // lead to another round.
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    int client;
    {
      std::lock_guard lock(mutex_);
      // Stop may have closed the socket since the poll, and its number may now belong to another
      // file. Comparing and accepting under one lock rules that out.
      if (listen_fd_ != fd) break;
      client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0) continue;
    // Requests are served one at a time; further connections wait in the listen queue meanwhile.
    Serve(client);
    close(client);
  }
  ended_ = true;
}

void HttpServer::Serve(int fd) {
  std::string request;
  char buffer[2048];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A stop request or a silent client ends the connection without an answer.
    if (poll(fds, 2, kRequestTimeoutMs) <= 0 || fds[1].revents != 0) return;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  HttpResponse response;
  const size_t line_end = request.find("\r\n");
  const std::string line = request.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters
  // "/a?x=1", cut to "/a" at the question mark.
  const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  std::string method, path;
  if (sp2 == std::string::npos) {
    response = {400, "text/plain", "bad request\n"};
  } else {
    method = line.substr(0, sp1);
    path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    if (method != "GET" && method != "HEAD") {
      response = {405, "text/plain", "method not allowed\n"};
    } else {
      // An exception leaving the thread would end the whole process, so it becomes a 500 answer
      // carrying its text.
      try {
        response = page_(path);
      } catch (const std::exception& e) {
        response = {500, "text/plain", std::string(e.what()) + "\n"};
      }
    }
  }
  std::string head = base::Format(
      "HTTP/1.0 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n",
      response.status, Reason(response.status), response.content_type, response.body.size());
  // HEAD gets the same headers as GET, with the length of the body that is left out.
  SendAll(fd, method == "HEAD" ? head : head + response.body);
  // Set after error answers too, but not for connections dropped while reading.
  served_ = true;
}

uint64_t RegisterServer(ServerEntry entry) {
  std::lock_guard lock(g_registry_mutex);
  const uint64_t id = g_next_id++;
  g_registry[id] = std::move(entry);
  return id;
}

// The returned pointer shares ownership, so the server stays valid for the caller even if it is
// unregistered meanwhile. An unknown identifier gives null.
std::shared_ptr<HttpServer> FindServer(uint64_t id) {
  std::lock_guard lock(g_registry_mutex);
  auto it = g_registry.find(id);
  return it == g_registry.end() ? nullptr : it->second.server;
}

// Hands the entry to the caller, so a server's destructor, which can wait for its thread, does not
// run under the table's lock. An unknown identifier gives an empty entry.
ServerEntry UnregisterServer(uint64_t id) {
  std::lock_guard lock(g_registry_mutex);
  auto it = g_registry.find(id);
  if (it == g_registry.end()) return {};
  ServerEntry entry = std::move(it->second);
  g_registry.erase(it);
  return entry;
}

}  // namespace varno

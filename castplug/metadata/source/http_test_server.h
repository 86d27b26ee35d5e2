// Test support: a one-thread HTTP server on loopback, port chosen by the system, stopped and
// joined by its destructor (also when a test fails).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace castplug::metadata::testing {

// A one-thread HTTP server on loopback that answers each request with the next scripted
// response (the last one repeats) and counts the requests.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::deque<std::pair<int, std::string>> responses)
      : responses_(std::move(responses)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    released_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  // While held, a request is counted and read but not answered until the hold ends.
  void Hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    released_.notify_all();
  }
  // Replaces the scripted responses still to come.
  void SetResponses(std::deque<std::pair<int, std::string>> responses) {
    std::lock_guard lock(mutex_);
    responses_ = std::move(responses);
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      ++requests_;
      std::pair<int, std::string> response;
      {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !held_ || stop_; });
        response = responses_.front();
        if (responses_.size() > 1) responses_.pop_front();
      }
      const auto& [code, body] = response;
      const std::string answer = "HTTP/1.1 " + std::to_string(code) +
                                 " X\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
      send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::deque<std::pair<int, std::string>> responses_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace castplug::metadata::testing

// CHostIo on the real stand-in host: every service end to end, with real sockets, files and
// threads. Timing is asserted loosely: the machine may be loaded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "castplug/host/hostio.h"
#include "castplug/host/log_bridge.h"
#include "outside/pluginhost/plugin_host.h"

namespace castplug {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Collects what callbacks report and lets the test wait for it.
template <typename T>
class Inbox {
 public:
  void Push(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    changed_.notify_all();
  }
  // Waits until `done` holds for the items seen so far.
  template <typename P>
  bool WaitFor(P done, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(items_); });
  }
  bool WaitCount(size_t n) {
    return WaitFor([n](const std::vector<T>& v) { return v.size() >= n; });
  }
  std::vector<T> Items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

class LiveHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_ = std::make_shared<CHostIo>(host_.record(), host_.context(), "[live] ");
    folder_ = fs::temp_directory_path() /
              ("hostio_live_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  pluginhost::PluginHost host_;
  std::shared_ptr<CHostIo> io_;
  fs::path folder_;
};

TEST_F(LiveHostTest, TenMillisecondTimerKeepsItsDeadlines) {
  // Each tick's time on the steady clock. The callback takes 3 ms: a timer that re-arms
  // once its callback returned, or from the moment it fired, drifts later on every tick;
  // ours keeps its deadlines at start + k * period.
  using Clock = std::chrono::steady_clock;
  constexpr int kTicks = 60;
  Inbox<Clock::time_point> ticks;
  std::atomic<bool> header_ok{true};
  auto timer = io_->CreateTimer(
      [&] {
        if (ThreadLogHeader() != "[live] " || !host_.OnServiceThread()) header_ok = false;
        ticks.Push(Clock::now());
        std::this_thread::sleep_for(3ms);
      },
      1);
  const Clock::time_point start = Clock::now();
  timer->Start(10);
  ASSERT_TRUE(ticks.WaitFor([](const auto& v) { return v.size() >= kTicks; }, 20s));
  timer.reset();
  const std::vector<Clock::time_point> at = ticks.Items();
  EXPECT_TRUE(header_ok);

  // Never early: tick k comes at or after start + k * period (the deadline of the k-th tick,
  // or later where a tick more than a period late was skipped).
  for (int k = 1; k <= kTicks; ++k) {
    EXPECT_GE(at[size_t(k - 1)] - start, k * 10ms - 500us) << "tick " << k;
  }
  // No drift: a late tick's successor comes sooner than a period after it, as its deadline
  // did not move. A timer that re-arms from the moment it fired, or once its callback
  // returned, never gives a gap under a period, however lightly or heavily loaded the
  // machine is; ours gives one wherever a tick was later than the next.
  std::vector<Clock::duration> gaps;
  for (size_t k = 1; k < at.size(); ++k) gaps.push_back(at[k] - at[k - 1]);
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LT(gaps.front(), 10ms) << "shortest gap "
                                << std::chrono::duration<double, std::micro>(gaps.front()).count();
  const auto median = gaps[gaps.size() / 2];
  EXPECT_GT(median, 9ms);

  const size_t counted = ticks.Items().size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.Items().size(), counted);  // nothing after the destroy
}

TEST_F(LiveHostTest, ManualEventTriggeredFromOtherThreads) {
  Inbox<std::thread::id> calls;
  auto event = io_->CreateManualEvent([&] { calls.Push(std::this_thread::get_id()); });
  std::vector<std::thread::id> triggerers;
  std::vector<std::thread> threads;
  std::mutex mutex;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      {
        std::lock_guard lock(mutex);
        triggerers.push_back(std::this_thread::get_id());
      }
      for (int i = 0; i < 50; ++i) event->Trigger();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(calls.WaitCount(100));
  std::this_thread::sleep_for(20ms);
  const auto seen = calls.Items();
  EXPECT_EQ(seen.size(), 100u);  // one call per trigger
  for (const auto& id : seen) {
    EXPECT_NE(id, triggerers[0]);
    EXPECT_NE(id, triggerers[1]);
  }
}

// A one-shot HTTP server on 127.0.0.1: answers each connection with the given response and
// keeps the requests it read.
class TinyHttpServer {
 public:
  // endless: after the response, the body goes on until the client closes.
  explicit TinyHttpServer(std::string response, int connections = 1, bool endless = false)
      : response_(std::move(response)), endless_(endless) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) Serve();
    });
  }
  ~TinyHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string Request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void Serve() {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::string request;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
      const size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const size_t at = request.find("Content-Length: ");
      const size_t body = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
      if (request.size() >= end + 4 + body) break;
    }
    {
      std::lock_guard lock(mutex_);
      request_ = request;
    }
    ::send(client, response_.data(), response_.size(), MSG_NOSIGNAL);
    const std::string filler(65536, 'x');
    while (endless_ && ::send(client, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
    }
    ::close(client);
  }

  std::string response_;
  bool endless_ = false;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;
};

struct HttpResult {
  int32_t status;
  int32_t value;
  HttpResponseHeaders headers;
  std::string body;
  std::string error;
};

TEST_F(LiveHostTest, GetAndPostToALocalServer) {
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Test: a\r\nX-Test: b\r\n"
      "Content-Length: 5\r\nConnection: close\r\n\r\nhello";
  for (const int32_t method : {0, 1}) {
    SCOPED_TRACE(method);
    TinyHttpServer server(response);
    auto request = io_->CreateHttpRequest();
    const std::string body = "title=Song";
    if (method == 1) request->Operation(1, reinterpret_cast<intptr_t>(body.data()), body.size());
    Inbox<HttpResult> done;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/now";
    request->Send(method, url, {{"X-Req", "1"}},
                  [&](int32_t status, int32_t value, const HttpResponseHeaders& headers,
                      const std::string& text, const std::string& error) {
                    EXPECT_EQ(ThreadLogHeader(), "[live] ");
                    done.Push({status, value, headers, text, error});
                  });
    ASSERT_TRUE(done.WaitCount(1));
    const HttpResult r = done.Items()[0];
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.value, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.headers.count("x-test"), 2u);
    const std::string seen = server.Request();
    EXPECT_TRUE(seen.starts_with(method == 0 ? "GET /now " : "POST /now ")) << seen;
    EXPECT_NE(seen.find("X-Req: 1\r\n"), std::string::npos);
    if (method == 1) {
      EXPECT_TRUE(seen.ends_with("\r\n\r\n" + body)) << seen;
    }
  }
}

TEST_F(LiveHostTest, RequestToAClosedPortFails) {
  uint16_t port;
  {
    TinyHttpServer server("", 0);  // bound, then closed
    port = server.port();
  }
  auto request = io_->CreateHttpRequest();
  Inbox<HttpResult> done;
  request->Send(0, "http://127.0.0.1:" + std::to_string(port) + "/", {},
                [&](int32_t status, int32_t value, const HttpResponseHeaders& headers,
                    const std::string& text, const std::string& error) {
                  done.Push({status, value, headers, text, error});
                });
  ASSERT_TRUE(done.WaitCount(1));
  EXPECT_EQ(done.Items()[0].status, 1);
  EXPECT_FALSE(done.Items()[0].error.empty());
}

TEST_F(LiveHostTest, EndlessResponseBodyStopsAtTheCap) {
  TinyHttpServer server("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", 1, true);
  auto request = io_->CreateHttpRequest();
  Inbox<HttpResult> done;
  request->Send(0, "http://127.0.0.1:" + std::to_string(server.port()) + "/", {},
                [&](int32_t status, int32_t value, const HttpResponseHeaders& headers,
                    const std::string& text, const std::string& error) {
                  done.Push({status, value, headers, text, error});
                });
  ASSERT_TRUE(done.WaitFor([](const auto& v) { return !v.empty(); }, 60s));
  const HttpResult result = done.Items()[0];
  EXPECT_NE(result.status, 0);
  EXPECT_TRUE(result.body.empty());
  EXPECT_NE(result.error.find("larger than 16777216 bytes"), std::string::npos) << result.error;
}

TEST_F(LiveHostTest, PendingRequestDestroyedNeverCompletes) {
  // A server that accepts and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(fd, 4);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::atomic<int> completions{0};
  {
    auto request = io_->CreateHttpRequest();
    request->Send(0, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", {},
                  [&](int32_t, int32_t, const HttpResponseHeaders&, const std::string&,
                      const std::string&) { ++completions; });
    std::this_thread::sleep_for(50ms);
  }  // destroyed with the send under way; its context is freed, its completion dropped
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(completions, 0);
  ::close(fd);
}

TEST_F(LiveHostTest, WatchedFolderSeesCreatedChangedAndRemovedFiles) {
  using Event = std::pair<int32_t, std::string>;
  Inbox<Event> events;
  fs::create_directories(folder_ / "sub");
  auto watch = io_->WatchPath(folder_, 1, [&](int32_t code, const fs::path& path) {
    events.Push({code, path.string()});
  });
  ASSERT_NE(watch, nullptr);
  auto seen = [&](int32_t code, const std::string& path) {
    return events.WaitFor([&](const std::vector<Event>& v) {
      return std::find(v.begin(), v.end(), Event{code, path}) != v.end();
    });
  };
  std::this_thread::sleep_for(20ms);  // the watch is armed on the service thread
  std::ofstream(folder_ / "a.txt") << "one";
  EXPECT_TRUE(seen(1, "a.txt"));
  std::ofstream(folder_ / "a.txt", std::ios::app) << "two";
  EXPECT_TRUE(seen(2, "a.txt"));
  fs::remove(folder_ / "a.txt");
  EXPECT_TRUE(seen(3, "a.txt"));
  std::ofstream(folder_ / "sub" / "b.txt") << "deep";
  EXPECT_TRUE(seen(1, "sub/b.txt"));
  watch.reset();
  const size_t count = events.Items().size();
  std::ofstream(folder_ / "c.txt") << "after";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.Items().size(), count);

  EXPECT_EQ(io_->WatchPath(folder_ / "missing", 1, [](int32_t, const fs::path&) {}), nullptr);
}

TEST_F(LiveHostTest, FileReadCompletesOnTheServiceThread) {
  const std::string content(100000, 'x');
  std::ofstream(folder_ / "now.txt", std::ios::binary) << content;
  auto reader = io_->CreateFileReader();
  struct Read {
    bool ok;
    std::string data;
    std::string error;
    bool on_service;
  };
  Inbox<Read> done;
  for (const char* name : {"now.txt", "absent.txt"}) {
    reader->Read(folder_ / name, [&](bool ok, const std::string& data, const std::string& error) {
      done.Push({ok, data, error, host_.OnServiceThread()});
    });
  }
  ASSERT_TRUE(done.WaitCount(2));
  const auto reads = done.Items();
  const Read& good = reads[0].ok ? reads[0] : reads[1];
  const Read& bad = reads[0].ok ? reads[1] : reads[0];
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.data, content);
  EXPECT_TRUE(good.on_service);
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("absent.txt"), std::string::npos);
}

// Only regular files are read, up to the cap: a FIFO (whose open would wait for a writer)
// and a device are refused without holding the reader, and a later file is still read.
TEST_F(LiveHostTest, FileReadRefusesFifosDevicesAndFilesOverTheCap) {
  const fs::path fifo = folder_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = folder_ / "large.txt";
  std::ofstream(large).close();
  fs::resize_file(large, pluginhost::kMaxFileReadBytes + 1);  // sparse
  std::ofstream(folder_ / "now.txt") << "Band - Song\n";
  auto reader = io_->CreateFileReader();
  Inbox<std::pair<std::string, std::string>> done;  // (path, data or error)
  for (const fs::path& path : {fifo, fs::path("/dev/zero"), large, folder_ / "now.txt"}) {
    reader->Read(path, [&, path](bool ok, const std::string& data, const std::string& error) {
      done.Push({path.filename().string(), ok ? "ok " + data : "failed " + error});
    });
  }
  const bool all = done.WaitCount(4);
  if (!all) {
    // A reader held in the FIFO's open: a writer lets it go, so that the test can end.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(all);
  std::map<std::string, std::string> results;
  for (const auto& [name, text] : done.Items()) results[name] = text;
  EXPECT_NE(results["fifo"].find("failed can not read"), std::string::npos) << results["fifo"];
  EXPECT_NE(results["fifo"].find("not a regular file"), std::string::npos);
  EXPECT_NE(results["zero"].find("not a regular file"), std::string::npos) << results["zero"];
  EXPECT_NE(results["large.txt"].find("larger than 16777216 bytes"), std::string::npos)
      << results["large.txt"];
  EXPECT_EQ(results["now.txt"], "ok Band - Song\n");
}

// A real client socket.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // True when the server closed the connection (end of stream) within the time-out.
  bool SeesClose() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(LiveHostTest, TcpServerWithOneClientFedByTwoRealClients) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "refuse");
    using Event = std::string;  // "<n>:<code>:<text>"
    Inbox<Event> events;
    Inbox<int32_t> errors;
    auto server = io_->OpenServer();
    server->SetMaxClients(1, replace);
    std::atomic<int> accepted{0};
    ASSERT_TRUE(server->ListenPort(
        0, kListenIpv4 | kListenIpv6 | kListenLoopback, {},
        [&](uintptr_t connection, const void*, int32_t) {
          const int n = ++accepted;
          auto c = io_->AdoptConnection();
          c->Start(connection, 1, [&events, n](int32_t code, const std::string& text) {
            events.Push(std::to_string(n) + ":" + std::to_string(code) + ":" + text);
          });
          return c;
        },
        [&](int32_t code, int32_t, const std::string&) { errors.Push(code); }));
    const auto port = static_cast<uint16_t>(server->Operation(1, 0, 0));
    ASSERT_NE(port, 0);
    auto has = [&](const std::string& e) {
      return events.WaitFor(
          [&](const std::vector<Event>& v) { return std::find(v.begin(), v.end(), e) != v.end(); });
    };

    Client first(port);
    ASSERT_TRUE(first.connected());
    first.Send("one");
    ASSERT_TRUE(has("1:2:one"));
    EXPECT_EQ(events.Items()[0], "1:0:");
    EXPECT_EQ(server->ConnectionCount(), 1u);

    Client second(port);
    ASSERT_TRUE(second.connected());  // the kernel completes it; the server decides after
    if (replace) {
      EXPECT_TRUE(has("1:1:"));
      EXPECT_TRUE(first.SeesClose());
      second.Send("two");
      EXPECT_TRUE(has("2:2:two"));
    } else {
      ASSERT_TRUE(errors.WaitCount(1));
      EXPECT_EQ(errors.Items()[0], 6);  // refused
      EXPECT_TRUE(second.SeesClose());
      first.Send("three");
      EXPECT_TRUE(has("1:2:three"));
      EXPECT_EQ(accepted, 1);
    }
    EXPECT_EQ(server->ConnectionCount(), 1u);
    server->CloseAll();
    server.reset();
  }
}

TEST_F(LiveHostTest, NoCallbackAfterDestroyReturns) {
  // Timers whose callbacks take a while, destroyed from this thread while they may run.
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> destroyed{false};
    std::atomic<bool> late{false};
    std::atomic<int> ticks{0};
    auto timer = io_->CreateTimer(
        [&] {
          if (destroyed) late = true;
          std::this_thread::sleep_for(2ms);
          ++ticks;
        },
        1);
    timer->Start(1);
    auto event = io_->CreateManualEvent([&] {
      if (destroyed) late = true;
    });
    for (int i = 0; i < 200; ++i) event->Trigger();
    // Destroy once the timer has fired at least once (a loaded machine may be slow to
    // schedule the service thread), so that its callbacks may be running.
    for (int wait = 0; wait < 5000 && ticks == 0; ++wait) std::this_thread::sleep_for(1ms);
    timer.reset();
    event.reset();
    destroyed = true;
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(late);
    EXPECT_GT(ticks, 0);
  }
}

}  // namespace
}  // namespace castplug

/*
 * Drives the updater through its page bindings against a real HTTP server on the loopback address.
 * Fixture joins a headless window, a recording tray and an Updater. A test calls a go_ function,
 * waits for the script sent to the page, and then compares what the tray received. LocalServer can
 * answer at once or hold the connection open, which gives the time-out and cancel tests a check
 * that is still running.
 */
#include "qor/update/update.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>

#include "platform/window/test_window.h"

namespace update {
namespace {

using std::chrono::milliseconds;

// A small HTTP server on 127.0.0.1: answers every request with `body`, or holds the
// connection without answering when `hang` is set. Keeps the last request body.
class LocalServer {
 public:
  LocalServer(std::string body, bool hang = false) : body_(std::move(body)), hang_(hang) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0, so the system picks a free one and getsockname below reads it back. Tests
    // running side by side do not collide.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket already listens here, so a client that connects before the thread reaches accept
    // is queued.
    thread_ = std::thread([this] { Serve(); });
  }
  ~LocalServer() {
    // The flag is set first, so that Serve sees it once it wakes. The shutdown then ends a blocked
    // accept, and a held connection notices the flag within one 50 ms poll.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/update"; }
  std::string Request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Headers, then the body of Content-Length bytes.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      size_t head = req.find("\r\n\r\n");
      size_t cl = req.find("Content-Length: ");
      if (head != std::string::npos && cl != std::string::npos) {
        // The 16 is the length of "Content-Length: ", and stoul stops at the line's end.
        size_t want = std::stoul(req.substr(cl + 16));
        // The 4 skips the blank line after the headers: with head at 150 and 200 bytes read, 46
        // bytes of the body are here.
        while (req.size() - head - 4 < want) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
      }
      {
        std::lock_guard lock(mu_);
        // The request is stored before any answer goes out, so a test that has seen the result of
        // a check can read it.
        request_ = req;
      }
      if (hang_) {
        while (!stop_) {
          pollfd p{c, POLLIN, 0};
          // The short poll lets the loop look at stop_ regularly. A read of 0 or less means that
          // the client has gone, as after a time-out or a cancel, and the server returns to
          // accept.
          if (poll(&p, 1, 50) > 0) {
            if (read(c, buf, sizeof buf) <= 0) break;
          }
        }
      } else {
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        (void)!write(c, resp.data(), resp.size());
      }
      close(c);
    }
  }

  std::string body_;
  bool hang_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

class FakeTray : public IUpdate {
 public:
  void OnUpdateCancel() override { Add("cancel"); }
  void OnUpdateError() override { Add("error"); }
  void OnUpdateSuccess(const UpdateData& d) override { Add("success " + d.version); }
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock lock(mu_);
    // After 20 seconds the wait gives up and returns what there is, so a missing call shows as a
    // failed comparison and not as a hanging test.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  void Add(std::string s) {
    // The calls come from the check's thread while the test's thread waits in Wait, so both go
    // through the mutex.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

struct Fixture {
  // The endpoint is passed explicitly, so the environment variable plays no part in these tests.
  explicit Fixture(std::string endpoint, milliseconds timeout = milliseconds(10000))
      : updater(*h.window, "R7.ZQ QOR", "2.0.1", &tray, Options{std::move(endpoint), timeout}) {
    // The functions are bound before the window starts running.
    bind_update(*h.window, updater);
    h.Start();
  }
  std::string PageCall(const std::string& prefix) {
    auto s = h.kit->Page().WaitForScript(
        [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }, milliseconds(20000));
    // A script that never comes becomes an empty string, which fails the callers' comparisons.
    return s.value_or("");
  }
  webview::RunningHeadless h;
  FakeTray tray;
  // Declared last and so destroyed first: its destructor joins the check threads while the window
  // and the tray they use still exist.
  Updater updater;
};

TEST(UpdateTest, WithoutEndpointNothingIsSent) {
  Fixture f("");
  EXPECT_EQ(f.h.Call("go_CheckUpdate", "[false]").value,
            "{\"Uint64\":0,\"Error\":\"Unable to check for update.<br>Missing "
            "KELMOR_UPDATE_INFO_SERVER\"}");
  EXPECT_EQ(f.h.Call("go_CancelUpdate", "[0]").value,
            "{\"Bool\":false,\"Error\":\"Unable to check for update.<br>Missing "
            "KELMOR_UPDATE_INFO_SERVER\"}");
}

TEST(UpdateTest, SuccessReachesThePageAndTheTray) {
  LocalServer server(
      R"({"version":"2.1.0","description":"d","level":1,"wiki":"w","download":"u"})");
  Fixture f(server.Url());
  EXPECT_EQ(f.h.Call("go_CheckUpdate", "[true]").value, "{\"Uint64\":0,\"Error\":\"\"}");
  // The server's answer has no silentmode; the true seen here comes from the argument of
  // go_CheckUpdate.
  EXPECT_EQ(f.PageCall("OnUpdateSuccess"),
            "OnUpdateSuccess({\"version\":\"2.1.0\",\"description\":\"d\",\"level\":1,\"wiki\":"
            "\"w\",\"download\":\"u\",\"silentmode\":true});");
  EXPECT_EQ(f.tray.Wait(1), std::vector<std::string>{"success 2.1.0"});
  const std::string req = server.Request();
  EXPECT_NE(req.find("POST /update "), std::string::npos);
  EXPECT_NE(req.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(req.find("{\"product\":\"R7.ZQ QOR\",\"version\":\"2.0.1\",\"os\":\"" + OsName() +
                     "\",\"arch\":\"" + ArchName() + "\"}"),
            std::string::npos);
  // The next check gets the next number.
  EXPECT_EQ(f.h.Call("go_CheckUpdate", "[false]").value, "{\"Uint64\":1,\"Error\":\"\"}");
  // Waiting for the second result lets that check finish before the fixture is torn down, which
  // would cancel it.
  f.tray.Wait(2);
}

TEST(UpdateTest, AnswersThatAreNotUpdates) {
  struct {
    const char* body;
    const char* page;  // prefix of the page call
    const char* tray;
  } cases[] = {
      {R"({"version":""})", "OnUpdateSuccess({\"version\":\"\"", "success "},
      {"", "OnUpdateError({\"silentmode\":false,\"error\":\"empty answer\"});", "error"},
      {"not json", "OnUpdateError({\"silentmode\":false,\"error\":\"json: ", "error"},
      {R"({"level":"high"})",
       "OnUpdateError({\"silentmode\":false,\"error\":\"json: cannot decode string into int\"});",
       "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case gets its own server and window, so a script left from an earlier case can not
    // satisfy the prefix.
    LocalServer server(c.body);
    Fixture f(server.Url());
    EXPECT_EQ(f.h.Call("go_CheckUpdate", "[false]").status, 0);
    EXPECT_NE(f.PageCall(c.page), "");
    // The first case counts as a success although it offers no update, so the tray gets "success "
    // with nothing after it.
    EXPECT_EQ(f.tray.Wait(1), std::vector<std::string>{c.tray});
  }
}

TEST(UpdateTest, TimeOutAndRefusedConnectionAreErrors) {
  LocalServer hanging("", true);
  // The server never answers, so the 300 ms limit ends the transfer and the error carries
  // libcurl's own text.
  Fixture f(hanging.Url(), milliseconds(300));
  f.h.Call("go_CheckUpdate", "[false]");
  EXPECT_NE(f.PageCall("OnUpdateError").find("timed out"), std::string::npos);
  EXPECT_EQ(f.tray.Wait(1), std::vector<std::string>{"error"});

  std::string closed_url;
  {
    LocalServer gone("");
    // The address outlives its server: after this block nothing listens on the port, and the
    // connection is refused.
    closed_url = gone.Url();
  }
  Fixture g(closed_url);
  g.h.Call("go_CheckUpdate", "[true]");
  // Just the start is compared, because the rest of the message is libcurl's wording.
  EXPECT_EQ(g.PageCall("OnUpdateError").rfind("OnUpdateError({\"silentmode\":true,\"error\":\"", 0),
            0u);
}

TEST(UpdateTest, CancelARunningCheck) {
  LocalServer hanging("", true);
  Fixture f(hanging.Url());
  EXPECT_EQ(f.h.Call("go_CheckUpdate", "[false]").value, "{\"Uint64\":0,\"Error\":\"\"}");
  // Wait until the request has reached the server, then cancel it.
  for (int i = 0; i < 400 && hanging.Request().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(25));
  EXPECT_EQ(f.h.Call("go_CancelUpdate", "[0]").value, "{\"Bool\":true,\"Error\":\"\"}");
  // The cancel is reported as such and not as an error, although libcurl ends the transfer with an
  // error code in both cases.
  EXPECT_EQ(f.PageCall("OnUpdateCancel"), "OnUpdateCancel({\"silentmode\":false});");
  EXPECT_EQ(f.tray.Wait(1), std::vector<std::string>{"cancel"});
  // A number never given, and one cleaned, can not be cancelled.
  EXPECT_EQ(f.h.Call("go_CancelUpdate", "[7]").value, "{\"Bool\":false,\"Error\":\"\"}");
  // Cancelling number 0 would succeed again without this call, so the false that follows shows
  // that the entry was removed.
  EXPECT_EQ(f.h.Call("go_CleanUpdate", "[0]").value, "{\"Bool\":true,\"Error\":\"\"}");
  EXPECT_EQ(f.h.Call("go_CancelUpdate", "[0]").value, "{\"Bool\":false,\"Error\":\"\"}");
}

TEST(UpdateTest, TrayNotice) {
  // The second one keeps its empty version and stands for an answer without an update.
  UpdateData update, none;
  update.version = "2.1.0";
  EXPECT_EQ(NoticeFor("KELMOR R7.ZQ", "Dev", &update).tooltip,
            "KELMOR R7.ZQ - New update available");
  EXPECT_TRUE(NoticeFor("KELMOR R7.ZQ", "Dev", &update).update_icon);
  EXPECT_EQ(NoticeFor("KELMOR R7.ZQ", "Dev", &none).tooltip, "KELMOR R7.ZQ - Dev");
  EXPECT_FALSE(NoticeFor("KELMOR R7.ZQ", "Dev", nullptr).update_icon);
}

TEST(UpdateTest, Platform) {
  EXPECT_EQ(OsName(), "linux");
  EXPECT_FALSE(ArchName().empty());
}

}  // namespace
}  // namespace update

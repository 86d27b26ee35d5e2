// The real window under a virtual display: the page of a local server calls a binding,
// the program pushes into the page, and a screenshot of the result is kept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/window/gtk_kit.h"
#include "platform/window/webview.h"

namespace webview {
namespace {

// On load the page calls go_hello, shows the answer, then calls go_fail, whose rejection lands in
// catch and is reported through go_result. The program answers that with document.Push, which
// shows the text and calls go_pushed. Testing GO_EMBEDED_APP with typeof yields false instead of
// throwing when the constant is missing.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><title>test</title>
<script>
  var embedded = (typeof GO_EMBEDED_APP !== "undefined") && GO_EMBEDED_APP === true;
  document.Push = function (text) {
    document.getElementById("out").textContent = text;
    go_pushed(text);
  };
  window.addEventListener("load", function () {
    go_hello("page", 41).then(function (answer) {
      document.getElementById("answer").textContent = answer.Text + " " + answer.Number;
      return go_fail();
    }).catch(function (err) {
      go_result(embedded, document.getElementById("answer").textContent, String(err));
    });
  });
</script></head>
<body style="background:#204060;color:white;font-size:32px">
<p id="answer">waiting</p><p id="out">no push yet</p></body></html>)HTML";

// Serves kPage to every request until stopped.
class PageServer {
 public:
  PageServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one, and getsockname below reads which.
    // Parallel runs therefore do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        // A failing accept is the signal to stop, brought about by the destructor.
        if (c < 0) return;
        // The request is read but not parsed, since every path gets the same page.
        char buf[4096];
        (void)!read(c, buf, sizeof buf);
        const std::string body = kPage;
        const std::string resp =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!write(c, resp.data(), resp.size());
        close(c);
      }
    });
  }
  ~PageServer() {
    // Wakes the thread blocked in accept, which closing the descriptor alone need not do; join
    // would then wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// The field names become the members answer.Text and answer.Number that the page reads.
struct Answer {
  std::string Text;
  int Number = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("Text", &Answer::Text), json::F("Number", &Answer::Number));
};

TEST(GtkWindowTest, PageCallsBindingAndReceivesPush) {
  ASSERT_TRUE(GtkAvailable()) << "no display: run under xvfb-run";
  // A data folder of this run's own, so that parallel runs never share one.
  std::string data_folder = ::testing::TempDir() + "kelmor-window-XXXXXX";
  // mkdtemp writes the chosen name over the X characters in place, so data_folder holds the real
  // path afterwards.
  ASSERT_NE(mkdtemp(data_folder.data()), nullptr);
  // Has to be set before NewGtkKit, because the kit's constructor settles the folder.
  setenv("WEBVIEW2_DATA_FOLDER", data_folder.c_str(), 1);
  PageServer server;
  auto kit = NewGtkKit(false);
  ASSERT_TRUE(kit);
  // Ownership moves to the window on the next line, but GtkSnapshot still needs the kit itself.
  Kit* raw = kit.get();
  auto w = NewWindowOnKit(std::move(kit));

  bool embedded = false, snapshot_ok = false;
  std::string answer, rejection, pushed;
  // Init scripts run before the page's own, so the constant exists when the page computes
  // embedded.
  w->Init("const GO_EMBEDED_APP = true;");
  ASSERT_TRUE(w->Bind("go_hello", [](std::string who, int n) {
    // For "page" and 41 this is {"hello page", 42}, which the page shows as "hello page 42".
    return Answer{"hello " + who, n + 1};
  }));
  ASSERT_TRUE(
      w->Bind("go_fail", []() -> base::Status { return base::Fail(base::Error::New("refused")); }));
  ASSERT_TRUE(w->Bind("go_result", [&](bool e, std::string a, std::string err) {
    // These locals are filled by callbacks while Run is looping and checked after it returns.
    embedded = e;
    answer = a;
    rejection = err;
    // A push from another task reaches the page through Dispatch.
    std::thread([&] {
      w->Dispatch([&] { w->Eval("document.Push(\"pushed from the program\");"); });
    }).detach();
  }));
  ASSERT_TRUE(w->Bind("go_pushed", [&](std::string text) {
    pushed = text;
    // Let the page paint the pushed text before the screenshot.
    g_timeout_add(
        300,
        [](gpointer p) -> gboolean {
          auto* ctx = static_cast<std::pair<Kit*, std::function<void(bool)>>*>(p);
          // Returns before the picture is taken. The callback is passed by value, so ctx can be
          // deleted straight away.
          GtkSnapshot(ctx->first, KELMOR_SCREENSHOT, ctx->second);
          delete ctx;
          return G_SOURCE_REMOVE;
        },
        new std::pair<Kit*, std::function<void(bool)>>(raw, [&](bool ok) {
          snapshot_ok = ok;
          // The last step of the chain: ends the loop so that Run returns and the checks below
          // start.
          w->Terminate();
        }));
  }));
  w->SetTitle("window test");
  w->SetSize(800, 600, Hint::kNone);
  w->Navigate("http://127.0.0.1:" + std::to_string(server.port()) + "/index.html");

  // A guard so that a page that never reports does not hang the test.
  g_timeout_add_seconds(
      40,
      [](gpointer p) -> gboolean {
        // If this fires first, Run returns with the values above unfilled and the expectations
        // fail.
        static_cast<WebView*>(p)->Terminate();
        return G_SOURCE_REMOVE;
      },
      w.get());
  w->Run();

  EXPECT_TRUE(embedded);
  EXPECT_EQ(answer, "hello page 42");
  EXPECT_EQ(rejection, "refused");
  EXPECT_EQ(pushed, "pushed from the program");
  EXPECT_TRUE(snapshot_ok);
  w->Destroy();
  // With an error code remove_all reports failure instead of throwing, so leftover files do not
  // fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(data_folder, ignored);
}

}  // namespace
}  // namespace webview

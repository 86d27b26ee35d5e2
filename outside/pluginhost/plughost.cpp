// plughost: a short demonstration of the plug-in host's services, driven through the host
// record as a plug-in drives it. Each step prints what the service did.
//   plughost [url]   (with a url, also fetches it)
//   plughost info <plugin.so>, plughost run <plugin.so> ...: see plughost_plugin.h
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "outside/pluginhost/plughost_plugin.h"
#include "outside/pluginhost/plugin_host.h"
#include "tests/support/wait.h"
#include "tools/base/utf.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The demos ignore the result: after a timeout they go on to destroy their handles.
template <typename P>
bool WaitUntil(P done, std::chrono::milliseconds timeout = 5000ms) {
  return testkit::WaitUntil(done, timeout, 1ms);
}

// Raised by callbacks on other threads. A step resets it before it starts the work and then waits
// for 1. It is a global because the callbacks are plain function pointers and their lambdas cannot
// capture.
std::atomic<int> g_done{0};

void DemoTimer(const pluginhost::PluginHost& host) {
  const PluginHostRecord& r = *host.record();
  // Static so that the captureless lambda can reach it.
  static std::atomic<int> ticks{0};
  HostHandle timer = r.create_timer(
      host.context(), 1, [](void*) { ++ticks; }, nullptr);
  const auto start = std::chrono::steady_clock::now();
  r.start_timer(timer, 10);
  // With a 10 ms period, half a second leaves room for about 50 ticks. The printed time also
  // includes destroy_timer.
  std::this_thread::sleep_for(500ms);
  r.destroy_timer(timer);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  std::printf("timer: 10 ms period, %d ticks in %lld ms\n", ticks.load(),
              static_cast<long long>(ms));
}

void DemoManualEvent(const pluginhost::PluginHost& host) {
  const PluginHostRecord& r = *host.record();
  g_done = 0;
  HostHandle event = r.create_manual_event(
      host.context(),
      [](void* user) {
        const auto* h = static_cast<const pluginhost::PluginHost*>(user);
        std::printf("manual event: delivered on the service thread: %s\n",
                    h->OnServiceThread() ? "yes" : "no");
        ++g_done;
      },
      const_cast<pluginhost::PluginHost*>(&host));
  // Triggered from a thread of its own, so the printed line shows that the callback runs on the
  // service thread and not on the one that triggered it. The immediate join keeps the captured
  // references valid.
  std::thread([&] { r.trigger_manual_event(event); }).join();
  WaitUntil([] { return g_done == 1; });
  r.destroy_manual_event(event);
}

// Watches the folder while a file is written, read and removed. The sleeps give the watch time to
// start and to print its events before the next step, and the deletion is waited for before the
// watch is destroyed.
void DemoFiles(const pluginhost::PluginHost& host, const fs::path& folder) {
  const PluginHostRecord& r = *host.record();
  const std::u16string wide = base::Utf8ToUtf16(folder.string());
  HostHandle watch = r.watch_path2(
      host.context(), wide.c_str(), 1,
      [](void*, int32_t code, const char16_t* name) {
        static const char* kKinds[] = {"changed", "created", "modified", "deleted", "failed"};
        const std::string path = name != nullptr ? base::Utf16ToUtf8(name) : "";
        // Codes 0 to 4 index kKinds, so 3 prints "deleted"; other codes print "?" instead of
        // reading past the table.
        std::printf("watch: %s %s\n", code >= 0 && code <= 4 ? kKinds[code] : "?", path.c_str());
      },
      nullptr);
  std::this_thread::sleep_for(50ms);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // reader asks for it.
  std::ofstream(folder / "now.txt") << "Artist - Title";
  std::this_thread::sleep_for(100ms);

  HostHandle reader = r.create_file_reader(host.context());
  const std::u16string file = base::Utf8ToUtf16((folder / "now.txt").string());
  g_done = 0;
  r.read_file(
      reader, file.c_str(),
      [](void*, int32_t ok, const char* data, size_t length, const char* error) {
        // The data comes with a length, so the precision bounds the print instead of a terminator.
        std::printf("file read: %s \"%.*s\"%s%s\n", ok ? "ok" : "failed", static_cast<int>(length),
                    data != nullptr ? data : "", error ? " " : "", error ? error : "");
        ++g_done;
      },
      nullptr);
  WaitUntil([] { return g_done == 1; });
  r.destroy_file_reader(reader);

  fs::remove(folder / "now.txt");
  std::this_thread::sleep_for(100ms);
  r.destroy_path_watch(watch);
}

// Passed as the user pointer to the server and socket callbacks, which need the record to answer.
// It lives on DemoTcp's stack, so socket and server are destroyed before that function returns.
struct TcpDemo {
  const PluginHostRecord* record;
  HostServicesContext context;
  HostHandle socket = nullptr;
};

// Plays both ends of a connection: the host's server accepts, receives the text and answers, while
// a plain socket in this thread is the client. The socket callback gets 0 for connected, 2 for
// data and 1 for closed, and the last one ends the wait.
void DemoTcp(const pluginhost::PluginHost& host) {
  const PluginHostRecord& r = *host.record();
  TcpDemo demo{&r, host.context()};
  HostHandle server = r.create_server(host.context());
  const int32_t ok = r.listen_port(
      server, 0, 1 | 4, nullptr,
      [](void* user, uintptr_t connection, const void*, int32_t length) -> void* {
        auto* d = static_cast<TcpDemo*>(user);
        std::printf("tcp: client accepted (address of %d bytes)\n", length);
        d->socket = d->record->create_socket(d->context);
        d->record->attach_socket(
            d->socket, connection, 1,
            [](void* u, int32_t code, const char* data, size_t n) {
              auto* dd = static_cast<TcpDemo*>(u);
              if (code == 0) std::printf("tcp: connected\n");
              if (code == 2) {
                std::printf("tcp: received \"%.*s\", answering\n", static_cast<int>(n), data);
                dd->record->send_socket(dd->socket, "ok\n", 3);
              }
              if (code == 1) {
                std::printf("tcp: closed\n");
                ++g_done;
              }
            },
            d);
        return d;
      },
      [](void*, int32_t code, int32_t, const char* text, size_t n) {
        std::printf("tcp: server event %d %.*s\n", code, static_cast<int>(n), text);
      },
      &demo);
  // Listening on port 0 lets the system pick a free port, so the client has to ask for the number.
  const auto port = static_cast<uint16_t>(r.server_operation(server, 1, 0, 0));
  std::printf("tcp: listening on 127.0.0.1:%u: %s\n", port, ok ? "yes" : "no");
  g_done = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    ::send(fd, "title=Song", 10, MSG_NOSIGNAL);
    // Zeroed, and recv gets one byte less than its size, so the answer stays terminated. Of "ok\n"
    // the first two characters are printed, without the newline.
    char answer[16] = {};
    ::recv(fd, answer, sizeof answer - 1, 0);
    std::printf("client: got \"%s\"\n", std::string(answer).substr(0, 2).c_str());
  }
  ::close(fd);
  // Closing the client's end leads to the closed event that raises g_done. If the connect failed,
  // the wait runs into its 5 s timeout.
  WaitUntil([] { return g_done == 1; });
  // Still null when no client was accepted.
  if (demo.socket != nullptr) r.destroy_socket(demo.socket);
  r.destroy_server(server);
}

void DemoHttp(const pluginhost::PluginHost& host, const char* url) {
  const PluginHostRecord& r = *host.record();
  HostHandle request = r.create_http_request(host.context());
  // Follows up to 3 redirects.
  r.http_request_setting(request, 3);
  const char* const headers[] = {"User-Agent", "plughost", nullptr};
  g_done = 0;
  r.send_http_request2(
      request, 0, url, headers,
      [](void*, int32_t result, int32_t status, const HostHttpHeader*, const char*, size_t length,
         const char* error) {
        std::printf("http: result %d, status %d, %zu bytes%s%s\n", result, status, length,
                    error ? ", " : "", error ? error : "");
        ++g_done;
      },
      nullptr);
  // Longer than the 30 s transfer limit, so a timeout is printed as a failure. A send still
  // pending after that is completed as cancelled, with result 2, by the destroy call below.
  WaitUntil([] { return g_done == 1; }, 35000ms);
  r.destroy_http_request(request);
}

}  // namespace

int main(int argc, char** argv) {
  // Both commands return before the host below is created. Any other first argument is taken as a
  // URL and fetched as the last step.
  if (argc > 1 && std::strcmp(argv[1], "info") == 0) return plughost::InfoCommand(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "run") == 0) return plughost::RunCommand(argc, argv);
  pluginhost::PluginHost host;
  // The process id keeps runs at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("plughost_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  DemoTimer(host);
  DemoManualEvent(host);
  DemoFiles(host, folder);
  DemoTcp(host);
  if (argc > 1) DemoHttp(host, argv[1]);
  fs::remove_all(folder);
  return 0;
}

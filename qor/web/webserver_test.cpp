#include "qor/web/webserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "qor/web/test_fakes.h"
#include "tests/support/peer_process.h"
#include "tests/support/wait.h"
#include "tools/plog/log.h"

WEBSITEFS_EMBEDDED(websitefs_fixture_site_zip);

namespace qor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Env {
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  std::shared_ptr<testing::FakeDevices> devices = std::make_shared<testing::FakeDevices>();
  ServerOptions Options(bool web, std::string password = "") {
    SetSiteArchive(
        websitefs::EmbeddedBytes(websitefs_fixture_site_zip, websitefs_fixture_site_zip_end));
    ServerOptions o;
    o.web = web;
    o.ip_addrs = {"10.0.0.5"};
    o.title = "KELMOR R7.ZQ (Asio Mode)";
    o.product = std::make_shared<testing::FakeProduct>();
    o.host = host;
    o.handlers = {devices};
    o.web_parameters_json = [] { return std::string(R"({"ShowStats":false})"); };
    o.device_parameters_json = [] { return std::string(R"({"WebHTTPEnable":true})"); };
    o.admin = std::make_shared<testing::FakeGate>(password);
    o.processes = {{"r7.zq", "1.2"}};
    return o;
  }
  std::shared_ptr<ServerHandler> Start(bool web, std::string password = "") {
    auto l = Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    auto s = ServerHandler::runServer(std::move(*l), Options(web, std::move(password)));
    EXPECT_TRUE(s);
    return *s;
  }
};

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// This test program as a server of its own: with KELMOR_WEB_CHILD_PORTFILE set, it starts
// a remote server with a password before any test runs, writes its port to that file and
// serves until the file is removed. With KELMOR_WEB_CHILD_AS_MB set too, its address space
// is capped that far above what it has once serving (not under a sanitizer, whose shadow
// memory needs far more address space than any cap allows).
void ServeAsChild() {
  const char* portfile = std::getenv("KELMOR_WEB_CHILD_PORTFILE");
  Env env;
  auto l = Listener::Listen("127.0.0.1", 0);
  if (!l) std::_Exit(3);
  auto server = ServerHandler::runServer(std::move(*l), env.Options(true, "pw"));
  if (!server) std::_Exit(4);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (const char* mb = std::getenv("KELMOR_WEB_CHILD_AS_MB")) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                       (static_cast<rlim_t>(std::atol(mb)) << 20);
    const rlimit r{cap, cap};
    if (::setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(5);
  }
#endif
  const std::string tmp = std::string(portfile) + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%d\n", PortOf((*server)->Address()));
    std::fclose(f);
  }
  std::rename(tmp.c_str(), portfile);
  while (::access(portfile, F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (*server)->Close();
  std::_Exit(0);
}

// Runs once the program's statics are all made, before the first test.
class ServerChildEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("KELMOR_WEB_CHILD_PORTFILE") != nullptr) ServeAsChild();
  }
};
[[maybe_unused]] ::testing::Environment* const kServerChild =
    ::testing::AddGlobalTestEnvironment(new ServerChildEnvironment);

http::response<http::string_body> Get(uint16_t port, http::verb verb, std::string target,
                                      std::string range = "") {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!range.empty()) req.set(http::field::range, range);
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.skip(verb == http::verb::head);
  http::read(sock, buf, parser);
  return parser.release();
}

struct WsClient {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::error_code Connect(uint16_t port, std::string origin = "") {
    beast::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
      if (!origin.empty()) r.set(http::field::origin, origin);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/wsvarno", ec);
    return ec;
  }
  void Send(const std::string& text) { ws.write(asio::buffer(text)); }
  std::string Read() {
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  std::string Ask(const std::string& text) {
    Send(text);
    return Read();
  }
};

bool Eventually(const std::function<bool()>& ok) {
  return testkit::WaitUntil(ok, 5s, 10ms);
}

TEST(WebServer, Routes) {
  Env env;
  auto server = env.Start(false);
  const uint16_t port = PortOf(server->Address());

  auto index = Get(port, http::verb::get, "/");
  EXPECT_EQ(index.result_int(), 200);
  EXPECT_NE(index.body().find("<title>KELMOR R7.ZQ (Asio Mode)</title>"), std::string::npos);
  EXPECT_EQ(index[http::field::content_type], "text/html; charset=utf-8");

  auto redirect = Get(port, http::verb::get, "/index.html");
  EXPECT_EQ(redirect.result_int(), 301);
  EXPECT_EQ(redirect[http::field::location], "/");

  auto js = Get(port, http::verb::get, "/js/base.js");
  EXPECT_EQ(js.result_int(), 200);
  EXPECT_EQ(js.body(), "// fixture script\nfunction base() { return 42; }\n");
  EXPECT_EQ(js[http::field::content_type], "text/javascript; charset=utf-8");

  struct Missing {
    http::verb verb;
    std::string target;
  } missing[] = {{http::verb::get, "/static/js/base.js"},
                 {http::verb::get, "/hidden.html"},
                 {http::verb::get, "/nothing"},
                 {http::verb::post, "/js/base.js"},
                 {http::verb::get, "/thumb.png"}};
  for (const auto& m : missing)
    EXPECT_EQ(Get(port, m.verb, m.target).result_int(), 404) << m.target;

  auto head = Get(port, http::verb::head, "/js/base.js");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], std::to_string(js.body().size()));
  EXPECT_TRUE(head.body().empty());

  struct RangeCase {
    std::string range;
    int status;
    std::string body, content_range;
  } ranges[] = {{"bytes=2-5", 206, "2345", "bytes 2-5/20"},
                {"bytes=-3", 206, "hij", "bytes 17-19/20"},
                {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
                {"bytes=18-99", 206, "ij", "bytes 18-19/20"},
                {"bytes=50-", 416, "", "bytes */20"}};
  for (const auto& r : ranges) {
    auto res = Get(port, http::verb::get, "/img/range.bin", r.range);
    EXPECT_EQ(res.result_int(), r.status) << r.range;
    EXPECT_EQ(res.body(), r.body) << r.range;
    EXPECT_EQ(res[http::field::content_range], r.content_range) << r.range;
  }
  server->Close();
}

TEST(WebServer, RouteLinesAtVerb5) {
  const plog::Severity before = plog::GetSeverity();
  plog::Init(9);
  ::testing::internal::CaptureStderr();
  Env env;
  auto server = env.Start(false);
  std::string log = ::testing::internal::GetCapturedStderr();
  server->Close();
  plog::Init(before);
  for (const char* line : {
           "VERB5 ROUTE [GET    ] /css/base.css             --> websitefs.SetupFiles.File (2 "
           "handlers)\n",
           "VERB5 ROUTE [HEAD   ] /js/base.js               --> websitefs.SetupFiles.File (2 "
           "handlers)\n",
           "VERB5 ROUTE [GET    ] /                         --> qor.setupRoute.doHTML (2 "
           "handlers)\n",
           "VERB5 ROUTE [GET    ] /index.html               --> qor.setupRoute.Redirect (2 "
           "handlers)\n",
           "VERB5 ROUTE [GET    ] /wsvarno                  --> qor.handleWS (2 handlers)\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  EXPECT_EQ(log.find("hidden.html"), std::string::npos);
  // The static files come first, then the page, the redirect and the web socket.
  EXPECT_LT(log.find("/js/base.js"), log.find("ROUTE [GET    ] / "));
  EXPECT_LT(log.find("ROUTE [GET    ] / "), log.find("/index.html"));
  EXPECT_LT(log.find("/index.html"), log.find("/wsvarno"));
}

TEST(WebServer, TemplateDataOfBothServers) {
  Env env;
  auto local = env.Start(false);
  auto remote = env.Start(true, "pw");
  auto lpage = Get(PortOf(local->Address()), http::verb::get, "/").body();
  auto rpage = Get(PortOf(remote->Address()), http::verb::get, "/").body();
  EXPECT_NE(lpage.find(R"(const aIPAddr = ["10.0.0.5"];)"), std::string::npos);
  EXPECT_NE(lpage.find(R"(data-isweb="false" data-login-required="false")"), std::string::npos);
  EXPECT_EQ(rpage.find("aIPAddr"), std::string::npos);
  EXPECT_NE(rpage.find(R"(data-isweb="true" data-login-required="true")"), std::string::npos);
  EXPECT_NE(rpage.find("<li>R7.ZQ 1.2</li>"), std::string::npos);
  EXPECT_FALSE(local->Data().IsWeb);
  EXPECT_TRUE(remote->Data().IsWeb);
  EXPECT_TRUE(remote->Data().IPAddr.empty());
}

TEST(WebServer, SocketAnswersPushesAndConnections) {
  Env env;
  auto server = env.Start(false);
  const uint16_t port = PortOf(server->Address());
  WsClient c;
  ASSERT_FALSE(c.Connect(port));
  EXPECT_EQ(c.Ask(R"({"RefId":5,"Cmd":"Unknown","Data":null})"),
            R"({"RefID":5,"Cmd":"Unknown","Data":null,"Error":"command not found"})");
  EXPECT_EQ(c.Ask(R"({"refid":7,"Cmd":"GetAllParameters"})"),
            R"({"RefID":7,"Cmd":"GetAllParameters","Data":{"Parameters":{"ShowStats":false},)"
            R"("DeviceParameters":{"WebHTTPEnable":true},"Error":""},"Error":""})");
  EXPECT_EQ(c.Ask(R"({"RefId":8,"Cmd":"SendCommand","Data":null})"),
            R"({"RefID":8,"Cmd":"SendCommand","Data":null,"Error":"SendCommand: invalid data"})");
  EXPECT_TRUE(
      Eventually([&] { return env.host->Count() == 1 && server->WsConnectionCount() == 1; }));

  // Notices pushed from another task while answers are written: every message arrives
  // whole, answers keep their order.
  constexpr int kAnswers = 100, kPushes = 200;
  std::thread pusher([&] {
    for (int i = 0; i < kPushes; ++i) server->UpdateTheme("theme" + std::to_string(i));
  });
  for (int i = 0; i < kAnswers; ++i) {
    c.Send(R"({"RefId":)" + std::to_string(i) + R"(,"Cmd":"GetCurrentDevice"})");
  }
  int answers = 0, pushes = 0;
  while (answers < kAnswers || pushes < kPushes) {
    const std::string m = c.Read();
    if (m.starts_with(R"({"Cmd":"UpdateTheme","Data":"theme)")) {
      EXPECT_EQ(m, R"({"Cmd":"UpdateTheme","Data":"theme)" + std::to_string(pushes) + R"("})");
      ++pushes;
    } else {
      EXPECT_EQ(m, R"({"RefID":)" + std::to_string(answers) +
                       R"(,"Cmd":"GetCurrentDevice","Data":{"Name":"Test"},"Error":""})");
      ++answers;
    }
  }
  pusher.join();

  // null is an empty request: answered, and the connection stays.
  EXPECT_EQ(c.Ask("null"),
            R"({"RefID":0,"Cmd":"","Data":null,"Error":"Invalid JSON: data missing cmd"})");

  // A message that is not JSON ends that connection only.
  WsClient other;
  ASSERT_FALSE(other.Connect(port));
  c.Send("not json");
  beast::flat_buffer buf;
  beast::error_code ec;
  c.ws.read(buf, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(other.Ask(R"({"RefId":1,"Cmd":"GetDeviceParameters"})"),
            R"({"RefID":1,"Cmd":"GetDeviceParameters","Data":{"WebHTTPPort":51000},"Error":""})");
  other.ws.close(websocket::close_code::going_away);
  EXPECT_TRUE(
      Eventually([&] { return env.host->Count() == 0 && server->WsConnectionCount() == 0; }));
  EXPECT_EQ(env.host->ever.load(), 2);
  server->Close();
}

TEST(WebServer, OriginRule) {
  Env env;
  auto server = env.Start(true);
  const uint16_t port = PortOf(server->Address());
  const std::string host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string origin;
    bool accepted;
  } cases[] = {{"", true},
               {"http://" + host, true},
               {"HTTP://127.0.0.1:" + std::to_string(port), true},
               {"http://evil.example", false},
               {"http://127.0.0.1:1", false},
               {"null", false}};
  for (const Case& c : cases) {
    WsClient client;
    EXPECT_EQ(!client.Connect(port, c.origin), c.accepted) << c.origin;
  }
}

// A page of another name that resolves to this computer (DNS rebinding) carries its own
// name in Host and Origin; only the server's own addresses and names are served.
TEST(WebServer, HostMustNameThisServer) {
  Env env;
  auto server = env.Start(true);
  const uint16_t port = PortOf(server->Address());
  const std::string p = ":" + std::to_string(port);
  struct Case {
    std::string host;
    bool served;
  } cases[] = {{"127.0.0.1" + p, true},
               {"127.0.0.1", true},
               {"LOCALHOST" + p, true},
               {"localhost.", true},
               {"evil.example" + p, false},
               {"127.0.0.1.evil.example" + p, false},
               {"127.0.0.2" + p, false},
               {"[::1]" + p, false},  // not the address this server is bound to
               {"studio.example" + p, false},
               {"", false}};
  for (const Case& c : cases) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req{http::verb::get, "/", 11};
    if (!c.host.empty()) req.set(http::field::host, c.host);
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), c.served ? 200 : 403) << c.host;

    // The socket of a rebinding page: Origin and Host agree, but name another host.
    if (c.host.empty()) continue;
    WsClient w;
    beast::error_code ec;
    w.ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    ASSERT_FALSE(ec);
    const std::string origin = "http://" + c.host;
    w.ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
    w.ws.handshake(c.host, "/wsvarno", ec);
    EXPECT_EQ(!ec, c.served) << c.host << " " << ec.message();
  }
  // Names the operator configures are served too.
  EXPECT_TRUE(HostAllowed("studio.example:80", server->Address(), {"Studio.Example"}));
  EXPECT_FALSE(HostAllowed("other.example:80", server->Address(), {"Studio.Example"}));
  // A server on every interface serves each of this computer's addresses.
  EXPECT_TRUE(HostAllowed("127.0.0.1:51000", "[::]:51000", {}));
  EXPECT_TRUE(HostAllowed("[::1]:51000", "[::]:51000", {}));
  EXPECT_FALSE(HostAllowed("192.0.2.1:51000", "[::]:51000", {}));
  EXPECT_FALSE(HostAllowed("evil.example", "[::]:51000", {}));
}

TEST(WebServer, RemoteLoginRule) {
  Env env;
  auto server = env.Start(true, "pw");
  WsClient c;
  ASSERT_FALSE(c.Connect(PortOf(server->Address())));
  const std::string set = R"({"RefId":1,"Cmd":"SetProcessorName","Data":{"Idx":0,"Name":"n"}})";
  EXPECT_EQ(c.Ask(set),
            R"({"RefID":1,"Cmd":"SetProcessorName","Data":null,"Error":"login required"})");
  EXPECT_EQ(c.Ask(R"({"RefId":2,"Cmd":"GetCurrentDevice"})"),
            R"({"RefID":2,"Cmd":"GetCurrentDevice","Data":{"Name":"Test"},"Error":""})");
  EXPECT_EQ(c.Ask(R"({"RefId":3,"Cmd":"CheckAdmin","Data":"nope"})"),
            R"({"RefID":3,"Cmd":"CheckAdmin","Data":null,"Error":"invalid admin password"})");
  // A failed login makes this address wait (measured with a fake clock in the protocol's
  // own tests): a new connection from it waits the same, then logs in.
  WsClient d;
  ASSERT_FALSE(d.Connect(PortOf(server->Address())));
  EXPECT_EQ(
      d.Ask(R"({"RefId":4,"Cmd":"CheckAdmin","Data":"pw"})"),
      R"({"RefID":4,"Cmd":"CheckAdmin","Data":null,"Error":"too many failed logins: try again in 1 s"})");
  EXPECT_TRUE(Eventually([&] {
    return d.Ask(R"({"RefId":4,"Cmd":"CheckAdmin","Data":"pw"})") ==
           R"({"RefID":4,"Cmd":"CheckAdmin","Data":null,"Error":""})";
  }));
  EXPECT_EQ(d.Ask(set), R"({"RefID":1,"Cmd":"SetProcessorName","Data":null,"Error":""})");
  EXPECT_EQ(c.Ask(set),
            R"({"RefID":1,"Cmd":"SetProcessorName","Data":null,"Error":"login required"})");
}

// Any local process can find the window's server: its socket asks the same login.
TEST(WebServer, LocalServerAsksTheLoginToo) {
  Env env;
  auto local = env.Start(false, "pw");
  WsClient l;
  ASSERT_FALSE(l.Connect(PortOf(local->Address())));
  const std::string set = R"({"RefId":1,"Cmd":"SetProcessorName","Data":{"Idx":0,"Name":"n"}})";
  EXPECT_EQ(l.Ask(set),
            R"({"RefID":1,"Cmd":"SetProcessorName","Data":null,"Error":"login required"})");
  EXPECT_EQ(l.Ask(R"({"RefId":2,"Cmd":"CheckAdmin","Data":"pw"})"),
            R"({"RefID":2,"Cmd":"CheckAdmin","Data":null,"Error":""})");
  EXPECT_EQ(l.Ask(set), R"({"RefID":1,"Cmd":"SetProcessorName","Data":null,"Error":""})");
  // Without a password both servers stay open, as before.
  auto open = env.Start(false);
  WsClient o;
  ASSERT_FALSE(o.Connect(PortOf(open->Address())));
  EXPECT_EQ(o.Ask(set), R"({"RefID":1,"Cmd":"SetProcessorName","Data":null,"Error":""})");
}

// Requests whose objects repeat a member name reach no handler before the login: the
// check and the handler would otherwise read different members.
TEST(WebServer, SmugglingFormsRefusedWithoutLogin) {
  Env env;
  auto local = env.Start(false, "pw");
  auto remote = env.Start(true, "pw");
  const std::string set = R"(\"set\":{\"settings\":{}})";
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"two Cmd in Data",
       R"({"RefId":1,"Cmd":"SendCommand","Data":{"Idx":0,"Cmd":"{\"get\":{}}","Cmd":"{)" + set +
           R"(}"}})"},
      {"Cmd and cmd in Data",
       R"({"RefId":1,"Cmd":"SendCommand","Data":{"Idx":0,"Cmd":"{\"get\":{}}","cmd":"{)" + set +
           R"(}"}})"},
      {"CMD before Cmd in Data", R"({"RefId":1,"Cmd":"SendCommand","Data":{"Idx":0,"CMD":"{)" +
                                     set + R"(}","Cmd":"{\"get\":{}}"}})"},
      {"two Idx in Data",
       R"({"RefId":1,"Cmd":"SendCommand","Data":{"Idx":0,"idx":1,"Cmd":"{\"get\":{}}"}})"},
      {"two get in the library command",
       R"({"RefId":1,"Cmd":"SendCommand","Data":{"Idx":0,"Cmd":"{\"get\":{},\"get\":{}}"}})"},
      {"get and GET in the library command",
       R"({"RefId":1,"Cmd":"SendCommand","Data":{"Idx":0,"Cmd":"{\"get\":{},\"GET\":{}}"}})"},
      {"repeated names deep in the library command",
       R"({"RefId":1,"Cmd":"SendCommand","Data":{"Idx":0,"Cmd":"{\"get\":{\"a\":[{\"x\":1,\"X\":2}]}}"}})"},
      {"Get is not get",
       R"({"RefId":1,"Cmd":"SendCommand","Data":{"Idx":0,"Cmd":"{\"Get\":{}}"}})"},
      {"two Cmd in the envelope",
       R"({"RefId":1,"Cmd":"GetCurrentDevice","Cmd":"SetProcessorName","Data":{"Idx":0,"Name":"n"}})"},
      {"Cmd and cmd in the envelope",
       R"({"RefId":1,"cmd":"SetProcessorName","Cmd":"GetCurrentDevice","Data":{"Idx":0,"Name":"n"}})"},
      {"two Data in the envelope",
       R"({"RefId":1,"Cmd":"SendCommand","Data":{"Idx":0,"Cmd":"{\"get\":{}}"},"data":{"Idx":0,"Cmd":"{)" +
           set + R"(}"}})"},
      {"repeated names deep in Data",
       R"({"RefId":1,"Cmd":"GetCurrentDevice","Data":{"a":{"b":1,"B":2}}})"},
  };
  for (auto* server : {local.get(), remote.get()}) {
    WsClient c;
    ASSERT_FALSE(c.Connect(PortOf(server->Address())));
    for (const Case& k : cases) {
      const int before = env.devices->calls.load();
      const std::string a = c.Ask(k.request);
      EXPECT_EQ(env.devices->calls.load(), before) << k.what << ": " << a;
      EXPECT_NE(a.find(R"("Error":")"), std::string::npos) << k.what;
      EXPECT_EQ(a.find(R"("Error":"")"), std::string::npos) << k.what << ": " << a;
    }
    // The plain read-only form still passes without the login.
    EXPECT_EQ(c.Ask(R"({"RefId":2,"Cmd":"SendCommand","Data":{"Idx":0,"Cmd":"{\"get\":{}}"}})"),
              R"({"RefID":2,"Cmd":"SendCommand","Data":"{\"get\":{}}","Error":""})");
  }
}

// A client leaving with a normal close (1000) is no error; other codes than the normal,
// going-away and abnormal ones still are.
TEST(WebServer, NormalCloseIsNoError) {
  // The logger is set up before the server's threads log through it.
  const plog::Severity before = plog::GetSeverity();
  plog::Init(4);
  Env env;
  auto server = env.Start(false);
  const uint16_t port = PortOf(server->Address());
  ::testing::internal::CaptureStderr();
  for (auto code : {websocket::close_code::normal, websocket::close_code::going_away,
                    websocket::close_code::internal_error}) {
    WsClient c;
    ASSERT_FALSE(c.Connect(port));
    ASSERT_TRUE(Eventually([&] { return server->WsConnectionCount() == 1; }));
    c.ws.close(code);
    ASSERT_TRUE(Eventually([&] { return server->WsConnectionCount() == 0; }));
  }
  server->Close();
  const std::string log = ::testing::internal::GetCapturedStderr();
  plog::Init(before);
  EXPECT_EQ(log.find("close 1000"), std::string::npos) << log;
  EXPECT_EQ(log.find("close 1001"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR error: websocket: close 1011 (internal server error)"),
            std::string::npos)
      << log;
}

size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Idle sockets cost no thread; past the caps (per peer, per server) an upgrade is refused
// with 503; a peer that answers no ping is ended by the idle time-out.
TEST(WebServer, SocketCapsIdleTimeOutAndFlatThreadCount) {
  Env env;
  auto server = env.Start(true);
  const uint16_t port = PortOf(server->Address());
  const size_t threads = ThreadCount();
  std::vector<std::unique_ptr<WsClient>> open;
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    auto c = std::make_unique<WsClient>();
    beast::error_code ec;
    c->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    ASSERT_FALSE(ec);
    websocket::response_type res;
    c->ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/wsvarno", ec);
    if (!ec) {
      open.push_back(std::move(c));
      continue;
    }
    ++refused;
    EXPECT_EQ(res.result_int(), 503) << i;
    EXPECT_EQ(res.body(), "Service Unavailable: too many web sockets\n") << i;
  }
  EXPECT_EQ(open.size(), WsLimits{}.max_sockets_per_peer);
  EXPECT_EQ(refused, 2000 - static_cast<int>(WsLimits{}.max_sockets_per_peer));
  EXPECT_TRUE(Eventually([&] { return server->WsConnectionCount() == open.size(); }));
  EXPECT_LE(ThreadCount(), threads + 1) << "threads before: " << threads;
  // The open ones still answer; a closed one gives its slot back.
  EXPECT_EQ(open[0]->Ask(R"({"RefId":1,"Cmd":"GetCurrentDevice"})"),
            R"({"RefID":1,"Cmd":"GetCurrentDevice","Data":{"Name":"Test"},"Error":""})");
  open.back()->ws.close(websocket::close_code::going_away);
  open.pop_back();
  WsClient again;
  EXPECT_TRUE(Eventually([&] { return server->WsConnectionCount() == open.size(); }));
  EXPECT_FALSE(again.Connect(port));
  server->Close();

  // The cap of the whole server, with a high cap per peer.
  ServerOptions o = env.Options(true);
  o.ws_limits.max_sockets = 5;
  o.ws_limits.max_sockets_per_peer = 1000;
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto capped = ServerHandler::runServer(std::move(*l), std::move(o));
  ASSERT_TRUE(capped);
  std::vector<std::unique_ptr<WsClient>> five;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_unique<WsClient>();
    if (!c->Connect(PortOf((*capped)->Address()))) five.push_back(std::move(c));
  }
  EXPECT_EQ(five.size(), 5u);
  // Full: a closed socket gives its slot of the server back, and only that one.
  for (int round = 0; round < 3; ++round) {
    five.back()->ws.close(websocket::close_code::going_away);
    five.pop_back();
    std::unique_ptr<WsClient> c;
    EXPECT_TRUE(Eventually([&] {
      c = std::make_unique<WsClient>();
      return !c->Connect(PortOf((*capped)->Address()));
    })) << round;
    five.push_back(std::move(c));
    WsClient over;
    EXPECT_TRUE(over.Connect(PortOf((*capped)->Address()))) << round;
  }
  EXPECT_EQ(five.size(), 5u);

  // A peer that never reads answers no ping: the idle time-out ends it.
  ServerOptions q = env.Options(true);
  q.ws_limits.idle_timeout = std::chrono::milliseconds(200);
  auto l2 = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l2);
  auto idle = ServerHandler::runServer(std::move(*l2), std::move(q));
  ASSERT_TRUE(idle);
  WsClient silent;
  ASSERT_FALSE(silent.Connect(PortOf((*idle)->Address())));
  EXPECT_TRUE(Eventually([&] { return (*idle)->WsConnectionCount() == 1; }));
  EXPECT_TRUE(Eventually([&] { return (*idle)->WsConnectionCount() == 0; }));
}

// A client that never reads must not hold up pushes or other clients: its queue overflows
// and it is dropped, while the pushes return at once.
TEST(WebServer, NeverReadingClientIsDroppedNotWaitedFor) {
  Env env;
  ServerOptions o = env.Options(false);
  o.ws_limits.queue_bytes = 1u << 20;
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto made = ServerHandler::runServer(std::move(*l), std::move(o));
  ASSERT_TRUE(made);
  auto server = *made;
  const uint16_t port = PortOf(server->Address());

  WsClient slow;
  const int small = 4096;
  slow.ws.next_layer().open(tcp::v4());
  ::setsockopt(slow.ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_FALSE(slow.Connect(port));
  WsClient good;
  ASSERT_FALSE(good.Connect(port));
  ASSERT_TRUE(Eventually([&] { return server->WsConnectionCount() == 2; }));

  // Each push follows the good client's reading of the one before, so only the slow
  // client's queue can grow.
  constexpr int kPushes = 200;
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  std::thread reader([&] {
    for (int i = 0; i < kPushes; ++i) {
      good.Read();
      std::lock_guard lock(mu);
      ++received;
      cv.notify_all();
    }
  });
  const std::string notice = EncodeNotice("UpdateTheme", JsonString(std::string(64 << 10, 't')));
  std::chrono::steady_clock::duration pushes{};
  for (int i = 0; i < kPushes; ++i) {
    const auto start = std::chrono::steady_clock::now();
    server->SendCommand(notice);
    pushes += std::chrono::steady_clock::now() - start;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return received == i + 1; });
  }
  reader.join();
  // A writer that waited for the slow peer would stand still for the server's write
  // time-out (10 s); without waiting, the pushes take milliseconds.
  EXPECT_LT(pushes, std::chrono::seconds(5));
  EXPECT_TRUE(Eventually([&] { return server->WsConnectionCount() == 1; }));
  EXPECT_EQ(good.Ask(R"({"RefId":3,"Cmd":"GetCurrentDevice"})"),
            R"({"RefID":3,"Cmd":"GetCurrentDevice","Data":{"Name":"Test"},"Error":""})");
  server->Close();
}

// Sends `request` on a plain TCP connection and reads until the server closes it.
std::string RawExchange(uint16_t port, const std::string& request) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(sock, asio::buffer(request));
  std::string answer;
  beast::error_code ec;
  asio::read(sock, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  return answer;
}

// A header field longer than a field can hold, or a header past the limit, is answered with
// 431 and the connection closed; the server writes nothing on stderr and serves on.
TEST(WebServer, OversizedHeaderAnswers431) {
  // Warnings and errors only: a refusal is no fault of the server. The logger is set up
  // before the server's threads log through it.
  const plog::Severity before = plog::GetSeverity();
  plog::Init(4);
  plog_setseverity(4);
  Env env;
  auto server = env.Start(false);
  const uint16_t port = PortOf(server->Address());
  // Served once, so that the server's start line is written before the first capture.
  ASSERT_EQ(Get(port, http::verb::get, "/js/base.js").result_int(), 200);
  struct Case {
    const char* what;
    std::string fields;
  } cases[] = {
      {"a 70 KiB field value", "X-Big: " + std::string(70 << 10, 'v') + "\r\n"},
      {"a 70 KiB field name", std::string(70 << 10, 'n') + ": v\r\n"},
      {"a header past 1 MiB in fields of 60 KiB",
       [] {
         std::string f;
         for (int i = 0; i < 18; ++i)
           f += "X-F" + std::to_string(i) + ": " + std::string(60 << 10, 'v') + "\r\n";
         return f;
       }()},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const std::string answer =
        RawExchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << c.what << ": " << answer.substr(0, 200);
    EXPECT_EQ(err, "") << c.what;
    // The next client is served.
    EXPECT_EQ(Get(port, http::verb::get, "/js/base.js").result_int(), 200) << c.what;
  }
  // A field just under the limit is served.
  const std::string fine = RawExchange(
      port, "GET /js/base.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Big: " +
                std::string(60 << 10, 'v') + "\r\n\r\n");
  EXPECT_TRUE(fine.starts_with("HTTP/1.1 200 OK\r\n")) << fine.substr(0, 200);
  server->Close();
  plog_setseverity(before);
}

// The server's side of AcceptSurvivesDescriptorExhaustion, in a process of its own whose
// descriptor limit is low: it serves, and on the parent's commands (one byte each on the
// socket `parent`, answered with the same byte) takes every descriptor left ('x'), gives
// them back ('f') and stops ('q').
void DescriptorExhaustionChild(int parent) {
  plog::Init(4);
  plog_setseverity(4);
  const rlimit low{128, 128};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Env env;
  // A server's whole life, one request included, before descriptors run out: UBSan's type
  // check needs descriptors of its own the first time it meets a type.
  {
    auto first = env.Start(false);
    EXPECT_EQ(Get(PortOf(first->Address()), http::verb::get, "/js/base.js").result_int(), 200);
    first->Close();
  }
  auto server = env.Start(false);
  const uint16_t port = PortOf(server->Address());
  ASSERT_EQ(::send(parent, &port, sizeof port, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof port));
  std::vector<int> taken;
  for (char c = 0; ::recv(parent, &c, 1, 0) == 1;) {
    if (c == 'x') {
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
      EXPECT_EQ(errno, EMFILE);
    } else if (c == 'f') {
      for (int fd : taken) ::close(fd);
      taken.clear();
    } else if (c == 'q') {
      server->Close();
    }
    ASSERT_EQ(::send(parent, &c, 1, MSG_NOSIGNAL), 1);
    if (c == 'q') return;
  }
  ADD_FAILURE() << "the parent's socket closed";
}

// With no descriptor left, a connection that the server cannot take is closed at once
// (not retried while it waits in the backlog); the server lives on and serves again once
// descriptors are free. The server runs in a child process, so that only it is starved.
TEST(WebServer, AcceptSurvivesDescriptorExhaustion) {
  constexpr const char* kChildVariable = "QOR_WEBSERVER_DESCRIPTOR_CHILD";
  if (const char* child = std::getenv(kChildVariable)) {
    DescriptorExhaustionChild(std::atoi(child));
    return;
  }
  // Only the child's end of the pair is inherited.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::fcntl(pair[1], F_SETFD, 0);
  const std::filesystem::path dir = ::testing::TempDir();
  const std::string tag = peers::RandomHex(6);
  const std::filesystem::path out = dir / ("fdchild_" + tag + ".out");
  ::setenv(kChildVariable, std::to_string(pair[1]).c_str(), 1);
  peers::Process child({std::filesystem::read_symlink("/proc/self/exe").string(),
                        "--gtest_filter=WebServer.AcceptSurvivesDescriptorExhaustion"},
                       out, dir / ("fdchild_" + tag + ".err"), SIGKILL);
  ::unsetenv(kChildVariable);
  ::close(pair[1]);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } to_child{pair[0]};
  ASSERT_TRUE(child.started());
  // A report of the child; the bound only ends a hang.
  auto report = [&](void* to, size_t n) {
    pollfd p{to_child.fd, POLLIN, 0};
    return ::poll(&p, 1, 60000) == 1 &&
           ::recv(to_child.fd, to, n, MSG_WAITALL) == static_cast<ssize_t>(n);
  };
  auto command = [&](char c) {
    char back = 0;
    return ::send(to_child.fd, &c, 1, MSG_NOSIGNAL) == 1 && report(&back, 1) && back == c;
  };
  uint16_t port = 0;
  ASSERT_TRUE(report(&port, sizeof port)) << child.Errors();

  ASSERT_TRUE(command('x')) << child.Errors();
  {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    const timeval bound{60, 0};  // ends a hang only
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const std::string req = "GET /js/base.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(sock.native_handle(), req.data(), req.size(), MSG_NOSIGNAL);
    char c;
    const ssize_t n = ::recv(sock.native_handle(), &c, 1, 0);
    const int err = errno;
    EXPECT_TRUE(n == 0 || (n < 0 && err == ECONNRESET)) << n << " " << std::strerror(err);
  }
  ASSERT_TRUE(command('f')) << child.Errors();
  EXPECT_EQ(Get(port, http::verb::get, "/js/base.js").result_int(), 200);
  ASSERT_TRUE(command('q')) << child.Errors();
  ASSERT_TRUE(child.WaitExit(std::chrono::seconds(60))) << child.Errors();
  const std::string errors = child.Errors();
  EXPECT_NE(peers::ReadFile(out).find("[  PASSED  ] 1 test."), std::string::npos)
      << peers::ReadFile(out) << errors;
  EXPECT_NE(errors.find("ERROR Serve: no descriptor left"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
}

TEST(WebServer, RemoteServerStartBusyPortAndStop) {
  Env env;
  RemoteServer remote;
  auto off = remote.startServerWeb({false, 0, ""}, env.Options(true));
  EXPECT_EQ(off.Message, "-");
  EXPECT_FALSE(off.IsError);
  EXPECT_EQ(remote.Handler(), nullptr);

  auto busy = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(busy);
  auto taken = remote.startServerWeb({true, busy->Port(), "127.0.0.1"}, env.Options(true));
  EXPECT_TRUE(taken.IsError);
  EXPECT_NE(taken.Message.find("Address already in use"), std::string::npos) << taken.Message;
  EXPECT_NE(taken.Message.find("listen tcp 127.0.0.1:"), std::string::npos) << taken.Message;
  EXPECT_EQ(remote.Handler(), nullptr);

  auto ok = remote.startServerWeb({true, 0, "127.0.0.1"}, env.Options(true));
  EXPECT_EQ(ok.Message, "OK");
  EXPECT_FALSE(ok.IsError);
  ASSERT_NE(remote.Handler(), nullptr);
  const uint16_t port = PortOf(remote.Handler()->Address());
  EXPECT_TRUE(remote.Handler()->Data().IsWeb);
  EXPECT_TRUE(remote.Handler()->Data().IPAddr.empty());
  WsClient page;
  ASSERT_FALSE(page.Connect(port));
  EXPECT_TRUE(Eventually([&] { return remote.Handler()->WsConnectionCount() == 1; }));
  remote.Handler()->ReloadDevice();
  EXPECT_EQ(page.Read(), R"({"Cmd":"ReloadDevice","Data":null})");

  // Stopping ends the page's socket and closes the listener.
  remote.stopServerWeb();
  EXPECT_EQ(remote.Handler(), nullptr);
  beast::flat_buffer buf;
  beast::error_code ec;
  page.ws.read(buf, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(Eventually([&] { return env.host->Count() == 0; }));
  asio::io_context ioc;
  tcp::socket probe(ioc);
  probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);

  // Every interface: an empty pair of brackets in the request.
  auto all = Listener::Listen("", 0);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Address().starts_with("[::]:") || all->Address().starts_with("0.0.0.0:"))
      << all->Address();
}

// What a raw exchange on loopback got back: the server's answer up to the end of its
// header and `extra` bytes after it (or all until it closed).
std::string RawTalk(uint16_t port, const std::string& text, size_t extra = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string got;
  for (;;) {
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() >= end + 4 + extra) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

constexpr const char* kGoodKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string Upgrade(uint16_t port, const std::string& key, const std::string& extra = "") {
  return "GET /wsvarno HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: " +
         key + "\r\n" + extra + "\r\n";
}

// A masked client text frame.
std::string ClientFrame(const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x81);
  EXPECT_LT(payload.size(), 126u);
  f += static_cast<char>(0x80 | payload.size());
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// Requests nested far past the bound, on both servers: each is answered with an error on
// the connection's own task (a thread with the default stack), and the server answers on.
TEST(WebServer, DeepRequestsAreRefusedAndTheServersLiveOn) {
  auto nest = [](std::string_view open, std::string_view close, size_t depth) {
    std::string t;
    for (size_t i = 0; i < depth; ++i) t += open;
    for (size_t i = 0; i < depth; ++i) t += close;
    return t;
  };
  const std::string refused =
      R"({"RefID":0,"Cmd":"","Data":null,"Error":"invalid request: nested deeper than 256 levels"})";
  const struct {
    std::string name, text;
  } cases[] = {
      {"array", R"({"RefId":1,"Cmd":"SendCommand","Data":)" + nest("[", "]", 200000) + "}"},
      {"object", R"({"RefId":1,"Cmd":"SendCommand","Data":)" + nest(R"({"a":)", "}", 200000) + "}"},
      {"envelope", nest(R"({"Cmd":"X","Data":)", "}", 200000)},
  };
  for (const bool web : {false, true}) {
    Env env;
    auto server = env.Start(web);
    WsClient c;
    ASSERT_FALSE(c.Connect(PortOf(server->Address())));
    for (const auto& k : cases) {
      EXPECT_EQ(c.Ask(k.text), refused) << k.name << (web ? " remote" : " local");
      EXPECT_EQ(c.Ask(R"({"RefId":2,"Cmd":"GetCurrentDevice"})"),
                R"({"RefID":2,"Cmd":"GetCurrentDevice","Data":{"Name":"Test"},"Error":""})");
    }
  }
}

// Ten 16 MiB messages at once before the login: each refused (1009) without being read
// whole, the memory back within 10 MB, and the operator still logs in.
size_t ResidentBytesOf(pid_t pid) {
  long pages = 0, resident = 0;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Ten 16 MiB messages at once before the login, to a server in a process of its own with
// its address space capped 600 MB above what it holds when it starts serving (ten such
// parses took 2.16 GB before): each refused (1009)
// without being read whole, the server's memory back within 10 MB, the server alive and
// the operator still logs in.
TEST(WebServer, BigMessagesBeforeTheLoginAreRefused) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kelmor-web-" + peers::RandomHex(6));
  std::filesystem::create_directories(dir);
  const std::string portfile = (dir / "port").string();
  ::setenv("KELMOR_WEB_CHILD_PORTFILE", portfile.c_str(), 1);
  ::setenv("KELMOR_WEB_CHILD_AS_MB", "600", 1);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // Any one test, so that the environment runs; it serves and ends before that test.
  peers::Process child({self, "--gtest_filter=WebServer.Routes"}, dir / "out", dir / "err");
  ::unsetenv("KELMOR_WEB_CHILD_PORTFILE");
  ::unsetenv("KELMOR_WEB_CHILD_AS_MB");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(portfile); }, 20s, 20ms))
      << child.Errors();
  const uint16_t port = static_cast<uint16_t>(std::stoi(peers::ReadFile(portfile)));
  auto alive = [&] { return !child.WaitExit(std::chrono::milliseconds(0)); };
  std::string big = R"({"RefId":1,"Cmd":"CheckAdmin","Data":[0)";
  big.reserve(16u << 20);
  while (big.size() < (16u << 20) - 4) big += ",0";
  big += "]}";
  // Ten pages at once send `text`; how each ended: a close code, "cut" under the write, or
  // "answered".
  auto ten_at_once = [&](const std::string& text) {
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 10; ++i) {
      clients.push_back(std::make_unique<WsClient>());
      EXPECT_FALSE(clients.back()->Connect(port));
    }
    std::vector<std::string> ends(clients.size());
    std::vector<std::thread> senders;
    for (size_t i = 0; i < clients.size(); ++i) {
      senders.emplace_back([&, i] {
        WsClient& c = *clients[i];
        beast::error_code ec;
        c.ws.write(asio::buffer(text), ec);  // may break off when the server closes
        if (ec) {
          ends[i] = "cut";
          return;
        }
        beast::flat_buffer buf;
        c.ws.read(buf, ec);
        ends[i] = ec == websocket::error::closed ? std::to_string(c.ws.reason().code)
                  : ec                           ? "cut"
                                                 : "answered";
      });
    }
    for (auto& t : senders) t.join();
    clients.clear();
    return ends;
  };
  // A first round of small requests pays what the test's own threads and sockets cost.
  const std::string small =
      R"({"RefId":1,"Cmd":"GetCurrentDevice","Data":")" + std::string(8000, 'a') + R"("})";
  for (const std::string& end : ten_at_once(small)) EXPECT_EQ(end, "answered");
  ASSERT_TRUE(alive()) << child.Errors();
  const size_t before = ResidentBytesOf(child.pid());
  // Each big one ends without an answer: a close 1009, or the connection cut under the write.
  const std::vector<std::string> ends = ten_at_once(big);
  for (size_t i = 0; i < ends.size(); ++i) {
    EXPECT_TRUE(ends[i] == "1009" || ends[i] == "cut") << i << ": " << ends[i];
  }
  ASSERT_TRUE(alive()) << child.Errors();
  // What the server still holds once the pages are gone: it lets go of what it read.
  size_t after = 0;
  testkit::WaitUntil(
      [&] {
        after = ResidentBytesOf(child.pid());
        return after < before + (10u << 20);
      },
      5s, 50ms);
  EXPECT_LT(after, before + (10u << 20)) << "before " << before << " after " << after;
  WsClient op;
  ASSERT_FALSE(op.Connect(port));
  EXPECT_EQ(op.Ask(R"({"RefId":2,"Cmd":"CheckAdmin","Data":"pw"})"),
            R"({"RefID":2,"Cmd":"CheckAdmin","Data":null,"Error":""})");
  // After the login the larger bound applies.
  std::string mid =
      R"({"RefId":3,"Cmd":"SetProcessorName","Data":")" + std::string(100000, 'a') + R"("})";
  EXPECT_EQ(op.Ask(mid), R"({"RefID":3,"Cmd":"SetProcessorName","Data":null,"Error":""})");
  EXPECT_TRUE(alive());
  std::filesystem::remove(portfile);
  EXPECT_TRUE(child.WaitExit(10s));
  std::filesystem::remove_all(dir);
}

// Sockets that never log in hold no slot for long: 200 of them (the server takes 100)
// do not keep an operator out once the login time has passed; a message before the login
// does not extend it; a logged-in socket stays.
TEST(WebServer, SocketsThatNeverLogInAreClosed) {
  Env env;
  ServerOptions o = env.Options(true, "pw");
  o.ws_limits.max_sockets_per_peer = 1000;
  o.ws_limits.login_timeout = std::chrono::milliseconds(500);
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto started = ServerHandler::runServer(std::move(*l), std::move(o));
  ASSERT_TRUE(started);
  auto server = *started;
  const uint16_t port = PortOf(server->Address());
  // The first talks before the login all the while, and is closed all the same.
  WsClient talker;
  const auto first_open = std::chrono::steady_clock::now();
  ASSERT_FALSE(talker.Connect(port));
  beast::error_code ec;
  std::string said;
  std::thread talk([&] {
    for (;;) {
      talker.ws.write(asio::buffer(std::string(R"({"RefId":1,"Cmd":"GetCurrentDevice"})")), ec);
      if (ec) break;
      beast::flat_buffer buf;
      talker.ws.read(buf, ec);
      if (ec) break;
      said = beast::buffers_to_string(buf.data());
    }
  });
  std::vector<std::unique_ptr<WsClient>> squatters;
  for (int i = 0; i < 199; ++i) {
    auto c = std::make_unique<WsClient>();
    if (!c->Connect(port)) squatters.push_back(std::move(c));
  }
  talk.join();
  EXPECT_EQ(said, R"({"RefID":1,"Cmd":"GetCurrentDevice","Data":{"Name":"Test"},"Error":""})");
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(talker.ws.reason().code, websocket::close_code::policy_error);
  EXPECT_GE(std::chrono::steady_clock::now() - first_open, std::chrono::milliseconds(500));
  std::unique_ptr<WsClient> op;
  EXPECT_TRUE(Eventually([&] {
    op = std::make_unique<WsClient>();
    return !op->Connect(port);
  }));
  EXPECT_EQ(op->Ask(R"({"RefId":2,"Cmd":"CheckAdmin","Data":"pw"})"),
            R"({"RefID":2,"Cmd":"CheckAdmin","Data":null,"Error":""})");
  EXPECT_TRUE(Eventually([&] { return server->WsConnectionCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past its own login time
  EXPECT_EQ(op->Ask(R"({"RefId":3,"Cmd":"SetProcessorName","Data":{"Idx":0,"Name":"n"}})"),
            R"({"RefID":3,"Cmd":"SetProcessorName","Data":null,"Error":""})");
}

// No other site may frame a page: both headers on every answer of both servers, refusals
// and the socket's upgrade included.
TEST(WebServer, FramingHeadersOnEveryAnswer) {
  for (const bool web : {false, true}) {
    Env env;
    auto server = env.Start(web);
    const uint16_t port = PortOf(server->Address());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const struct {
      std::string name, request, status;
    } cases[] = {
        {"page", "GET / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK"},
        {"redirect", "GET /index.html HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 301 Moved Permanently"},
        {"static", "GET /js/base.js HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK"},
        {"head", "HEAD /js/base.js HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK"},
        {"range", "GET /js/base.js HTTP/1.1\r\n" + host + "Range: bytes=0-1\r\n\r\n",
         "HTTP/1.1 206 Partial Content"},
        {"missing", "GET /nothing HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
        {"unknown host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"bad request", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"upgrade", Upgrade(port, kGoodKey), "HTTP/1.1 101 Switching Protocols"},
    };
    for (const auto& c : cases) {
      const std::string got = RawTalk(port, c.request);
      const std::string head = got.substr(0, got.find("\r\n\r\n"));
      EXPECT_EQ(StatusLine(got), c.status) << c.name;
      EXPECT_NE(head.find("\r\nX-Frame-Options: DENY"), std::string::npos) << c.name << "\n"
                                                                           << head;
      EXPECT_NE(head.find("\r\nContent-Security-Policy: frame-ancestors 'none'"), std::string::npos)
          << c.name << "\n"
          << head;
    }
  }
}

// Requests that readers could read in two ways are answered 400, not dropped or guessed.
TEST(WebServer, MalformedRequestsAnswer400) {
  Env env;
  auto server = env.Start(true);
  const uint16_t port = PortOf(server->Address());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const struct {
    std::string name, request, status;
  } cases[] = {
      {"CL+TE",
       "POST / HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"TE+CL",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"two equal lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"bare LF", "GET / HTTP/1.1\n" + host + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"garbage line", "\x01\x02 garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no version", "GET /\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts", "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two origins",
       Upgrade(port, kGoodKey,
               "Origin: http://127.0.0.1:" + std::to_string(port) +
                   "\r\nOrigin: http://evil.example\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {"two keys", Upgrade(port, kGoodKey, std::string("Sec-WebSocket-Key: ") + kGoodKey + "\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {"4-byte key", Upgrade(port, "AAAAAA=="), "HTTP/1.1 400 Bad Request"},
      {"17-byte key", Upgrade(port, "AAAAAAAAAAAAAAAAAAAAAAA="), "HTTP/1.1 400 Bad Request"},
      {"key with bits past 16 bytes", Upgrade(port, "dGhlIHNhbXBsZSBub25jZR=="),
       "HTTP/1.1 400 Bad Request"},
      {"16-byte key", Upgrade(port, kGoodKey), "HTTP/1.1 101 Switching Protocols"},
      {"one host", "GET / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusLine(RawTalk(port, c.request)), c.status) << c.name;
  }
}

// A first frame that comes in the same packet as the handshake is answered.
TEST(WebServer, FrameSentWithTheHandshakeIsRead) {
  Env env;
  auto server = env.Start(true);
  const uint16_t port = PortOf(server->Address());
  const std::string answer =
      R"({"RefID":9,"Cmd":"GetCurrentDevice","Data":{"Name":"Test"},"Error":""})";
  const std::string got = RawTalk(
      port, Upgrade(port, kGoodKey) + ClientFrame(R"({"RefId":9,"Cmd":"GetCurrentDevice"})"),
      2 + answer.size());
  EXPECT_EQ(StatusLine(got), "HTTP/1.1 101 Switching Protocols");
  const size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  const std::string frames = got.substr(body + 4);
  ASSERT_GE(frames.size(), 2 + answer.size()) << frames;
  EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x81);
  EXPECT_EQ(static_cast<size_t>(frames[1]), answer.size());
  EXPECT_EQ(frames.substr(2, answer.size()), answer);
}

// A Range header that is not a valid range is ignored: the whole file, 200.
TEST(WebServer, InvalidRangeIsIgnored) {
  Env env;
  auto server = env.Start(false);
  const uint16_t port = PortOf(server->Address());
  const auto whole = Get(port, http::verb::get, "/js/base.js");
  ASSERT_EQ(whole.result_int(), 200);
  const struct {
    std::string range;
    int status;
  } cases[] = {{"bytes=abc", 200}, {"bytes=5-2", 200},    {"items=0-1", 200},
               {"bytes=-x", 200},  {"bytes=1-y", 200},    {"bytes=", 200},
               {"bytes=0-0", 206}, {"bytes=99999-", 416}, {"bytes=-0", 416}};
  for (const auto& c : cases) {
    const auto res = Get(port, http::verb::get, "/js/base.js", c.range);
    EXPECT_EQ(res.result_int(), c.status) << c.range;
    if (c.status == 200) {
      EXPECT_EQ(res.body(), whole.body()) << c.range;
    }
  }
}

// A reset (the notice, then the server's stop) reaches every page before its socket
// closes, with a close frame: ten resets, five pages each.
TEST(WebServer, EveryPageGetsAsioResetBeforeTheServerStops) {
  Env env;
  for (int round = 0; round < 10; ++round) {
    RemoteServer remote;
    WebServerSettings settings;
    settings.WebHTTPEnable = true;
    settings.WebHTTPPort = 0;
    settings.WebHTTPInterface = "127.0.0.1";
    ASSERT_EQ(remote.startServerWeb(settings, env.Options(true, "pw")).Message, "OK");
    const uint16_t port = PortOf(remote.Handler()->Address());
    std::vector<std::unique_ptr<WsClient>> pages;
    for (int i = 0; i < 5; ++i) {
      pages.push_back(std::make_unique<WsClient>());
      ASSERT_FALSE(pages.back()->Connect(port));
      if (i % 2 == 0) {  // logged in or not, each gets it
        EXPECT_EQ(pages.back()->Ask(R"({"RefId":1,"Cmd":"CheckAdmin","Data":"pw"})"),
                  R"({"RefID":1,"Cmd":"CheckAdmin","Data":null,"Error":""})");
      }
    }
    ASSERT_TRUE(Eventually([&] { return remote.Handler()->WsConnectionCount() == 5; }));
    // The pages read as a browser does, so that each answers the close at once.
    std::vector<std::string> first(pages.size());
    std::vector<beast::error_code> firsts(pages.size()), seconds(pages.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < pages.size(); ++i) {
      readers.emplace_back([&, i] {
        beast::flat_buffer buf;
        pages[i]->ws.read(buf, firsts[i]);
        first[i] = beast::buffers_to_string(buf.data());
        buf.clear();
        pages[i]->ws.read(buf, seconds[i]);
      });
    }
    remote.Handler()->AsioReset();
    remote.stopServerWeb();
    for (auto& t : readers) t.join();
    for (size_t i = 0; i < pages.size(); ++i) {
      EXPECT_FALSE(firsts[i]) << round << "/" << i << ": " << firsts[i].message();
      EXPECT_EQ(first[i], R"({"Cmd":"AsioReset","Data":null})") << round << "/" << i;
      EXPECT_EQ(seconds[i], websocket::error::closed)
          << round << "/" << i << ": " << seconds[i].message();
      EXPECT_EQ(pages[i]->ws.reason().code, websocket::close_code::going_away);
    }
  }
}

}  // namespace
}  // namespace qor

/*
 * Drives the built-in web servers over real loopback connections. A test starts a server on a free
 * port through the library's entries, sends raw HTTP text with Http or Get, and compares status
 * line, headers and body, then follows the server's status number across start, first answer and
 * stop. Two of the tests attach servers to a running instance; the last one starts a server that
 * has none.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "outside/varno/varno_fixture.h"
#include "tests/support/peer_process.h"

namespace varno_test {
namespace {

using peers::FreePort;

// The whole answer of one request, or empty when the connection is refused.
std::string Http(uint32_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {};
  }
  // With MSG_NOSIGNAL a connection closed by the server gives an error here, not a SIGPIPE that
  // would end the test program.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // The server closes the connection after its answer, so reading until recv returns 0 yields the
  // whole of it without looking at Content-Length.
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

std::string Get(uint32_t port, const std::string& path) {
  return Http(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

// All 64 bits set: what the start entries return in place of an identifier.
constexpr uint64_t kFailure = ~uint64_t{0};

TEST(WebServer, ServesStatusPageAndJson) {
  Api& api = FullApi();
  TempDir dir;
  RunningInstance inst(api, dir.path(), "state.json");
  inst.Json(R"({"set":{"processorname":"On <air>","input_gain_db":-6.0206}})");
  // One chunk of 256 stereo frames at 0.5, which is -6.02 dBFS. The gain of -6.0206 dB halves it
  // to 0.25, or -12.04 dBFS, so the page shows -6.0 and -12.0.
  std::vector<float> in(256 * 2, 0.5f), out(256 * 2);
  api.ProcessAudio(inst.handle(), in.data(), out.data());

  const uint32_t port = FreePort();
  const uint64_t id = api.Webserver(port, 0, inst.handle());
  ASSERT_NE(id, kFailure);
  EXPECT_EQ(api.Webserver_Status(id), 1);  // runs, nothing served yet

  const std::string page = Get(port, "/");
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos);
  // The name was set with angle brackets: HTML must escape them, while the JSON below gives them
  // back as they were.
  EXPECT_NE(page.find("<h1>On &lt;air&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("-6.0</td><td>-12.0"), std::string::npos) << page;  // meters in dBFS
  EXPECT_EQ(api.Webserver_Status(id), 3);                                 // runs and has served

  const std::string json = Get(port, "/status.json");
  // Skips the blank line that ends the headers, four characters long.
  const std::string body = json.substr(json.find("\r\n\r\n") + 4);
  rapidjson::Document doc;
  doc.Parse(body.c_str());
  ASSERT_TRUE(doc.IsObject()) << json;
  EXPECT_STREQ(doc["processorname"].GetString(), "On <air>");
  EXPECT_EQ(doc["frames_per_chunk"].GetUint(), 256u);
  EXPECT_NEAR(doc["meters"]["output"][1].GetDouble(), -12.04, 0.01);

  EXPECT_EQ(Get(port, "/nothing").rfind("HTTP/1.0 404", 0), 0u);
  EXPECT_EQ(Http(port, "POST / HTTP/1.1\r\n\r\n").rfind("HTTP/1.0 405", 0), 0u);
  // Without a space there is no method and path to split, hence 400 and not 405.
  EXPECT_EQ(Http(port, "garbage\r\n\r\n").rfind("HTTP/1.0 400", 0), 0u);

  // A second server on a port already taken fails.
  EXPECT_EQ(api.Webserver(port, 0, inst.handle()), kFailure);

  // Stop with 0 ms: the port is free at once and can be taken again.
  EXPECT_EQ(api.Webserver_Stop(id, 0), 0);
  EXPECT_EQ(api.Webserver_Status(id), 0);
  EXPECT_EQ(api.Webserver_Stop(id, 0), -1);  // unknown identifier now
  // Http returns an empty string when the connection is refused, which shows that nothing listens
  // any more.
  EXPECT_EQ(Get(port, "/"), "");
  const uint64_t again = api.Webserver(port, 0, inst.handle());
  ASSERT_NE(again, kFailure);
  // Identifiers are not reused, so an old one cannot reach the new server on the same port.
  EXPECT_NE(again, id);
  EXPECT_EQ(Get(port, "/status.json").rfind("HTTP/1.0 200", 0), 0u);
  // Left running: releasing the instance stops it.
}

TEST(WebServer, TwoServersStoppedIndependently) {
  Api& api = FullApi();
  TempDir dir;
  RunningInstance inst(api, dir.path(), "state.json");
  const uint32_t p1 = FreePort();
  const uint64_t a = api.Webserver(p1, 0, inst.handle());
  const uint32_t p2 = FreePort();
  const uint64_t b = api.Webserver(p2, 0, inst.handle());
  ASSERT_NE(a, kFailure);
  ASSERT_NE(b, kFailure);
  EXPECT_EQ(api.Webserver_Stop(b, 2000), 0);
  // Only the lowest bit, running, is compared; the next bit tells whether something has been
  // served.
  EXPECT_EQ(api.Webserver_Status(a) & 1, 1);
  EXPECT_EQ(Get(p1, "/").rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_EQ(api.Webserver_Stop(a, 2000), 0);
  // Port 0 and a null instance are both refused.
  EXPECT_EQ(api.Webserver(0, 0, inst.handle()), kFailure);
  EXPECT_EQ(api.Webserver(p1, 0, nullptr), kFailure);
}

TEST(WebServer, LibraryServer) {
  Api& api = FullApi();
  const uint32_t port = FreePort();
  // No instance is passed: the page is built from the title given here.
  const uint64_t id = api.Webserver_tcp2(port, 0, "Library page", 0, nullptr);
  ASSERT_NE(id, kFailure);
  const std::string page = Get(port, "/");
  EXPECT_NE(page.find("<h1>Library page</h1>"), std::string::npos) << page;
  EXPECT_EQ(api.Webserver_Stop(id, 2000), 0);
  EXPECT_EQ(api.Webserver_Status(id), 0);
}

}  // namespace
}  // namespace varno_test

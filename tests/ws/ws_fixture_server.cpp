// A remote web server over the fixture site for the socket test client: prints its port,
// serves until standard input closes. The administrator password is "pw".
#include <cstdio>
#include <iostream>
#include <string>

#include "qor/web/test_fakes.h"
#include "qor/web/webserver.h"

WEBSITEFS_EMBEDDED(websitefs_fixture_site_zip);

int main() {
  qor::SetSiteArchive(
      websitefs::EmbeddedBytes(websitefs_fixture_site_zip, websitefs_fixture_site_zip_end));
  auto listener = qor::Listener::Listen("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  qor::ServerOptions o;
  o.web = true;
  o.title = "KELMOR R7.ZQ (Asio Mode)";
  o.product = std::make_shared<qor::testing::FakeProduct>();
  o.host = std::make_shared<qor::testing::FakeHost>();
  o.handlers = {std::make_shared<qor::testing::FakeDevices>()};
  o.web_parameters_json = [] { return std::string(R"({"ShowStats":false})"); };
  o.device_parameters_json = [] { return std::string(R"({"WebHTTPEnable":true})"); };
  o.admin = std::make_shared<qor::testing::FakeGate>("pw");
  // The listener and the options are moved from here, so neither may be used afterwards.
  auto server = qor::ServerHandler::runServer(std::move(*listener), std::move(o));
  if (!server) return 1;
  std::printf("%d\n", static_cast<int>(std::stoi(
                          (*server)->Address().substr((*server)->Address().rfind(':') + 1))));
  // Standard output to a pipe is buffered in full, so without the flush a parent could wait for
  // the port while this process waits for input.
  std::fflush(stdout);
  std::string line;
  // A line "push" reloads the parameters while the server runs, other lines are ignored, and end
  // of input leads to Close().
  while (std::getline(std::cin, line)) {
    if (line == "push") (*server)->ReloadParameters();
  }
  (*server)->Close();
  return 0;
}

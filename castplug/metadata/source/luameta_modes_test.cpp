// luameta running a whole metadata source over the stand-in host: a file, a URL served by a
// local HTTP server (404 first), and two TCP clients on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "castplug/metadata/script/luameta_process.h"
#include "castplug/metadata/source/http_test_server.h"
#include "castplug/subplug/subplug_test_support.h"

namespace {

const std::string kScripts = EXAMPLE_SCRIPTS;

// luameta with the program built beside this test.
class Luameta : public castplug::testing::LuametaProcess {
 public:
  explicit Luameta(std::vector<std::string> args) : LuametaProcess(LUAMETA, std::move(args)) {}
};

constexpr const char* kSong =
    "document: <?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><artist>Band</artist>"
    "<title>Song</title><compact_song>Band - Song</compact_song></metadata>";

TEST(LuametaModesTest, FileModeReadsTheWatchedFile) {
  const auto file = castplug::testing::TempPath("luameta_now.txt");
  std::ofstream(file) << "Band - Song\n";
  Luameta run({kScripts + "/line_artist_title.lua", file.string(), "--mode", "file", "--documents",
               "1", "--severity", "4"});
  EXPECT_EQ(run.Next("document: "), kSong);
  EXPECT_EQ(run.Wait(), 0);
}

TEST(LuametaModesTest, UrlModeReportsTheErrorThenTheBody) {
  castplug::metadata::testing::TinyHttpServer server({{404, "no"}, {200, "Band - Song\n"}});
  Luameta run({kScripts + "/line_artist_title.lua",
               "http://127.0.0.1:" + std::to_string(server.port()) + "/now", "--mode", "url",
               "--poll", "0.1", "--documents", "1", "--severity", "4"});
  // Until the first answer arrives the status is the switch-on's "not configured", which
  // the program prints when its first look falls before the answer (a loaded machine).
  std::string status = run.Next("status: ");
  if (status == "status: not configured") status = run.Next("status: ");
  EXPECT_EQ(status, "status: HTTP error 404");
  EXPECT_EQ(run.Next("document: "), kSong);
  EXPECT_EQ(run.Wait(), 0);
}

TEST(LuametaModesTest, TcpModeServesTwoClientsOnLoopback) {
  Luameta run({kScripts + "/line_artist_title.lua", "--mode", "tcp", "--port", "0", "--documents",
               "2", "--severity", "4"});
  const std::string listening = run.Next("listening on 127.0.0.1:");
  ASSERT_FALSE(listening.empty());
  const int port = std::stoi(listening.substr(listening.rfind(':') + 1));
  const int fd = castplug::testing::ConnectLoopback(port);
  const std::string line = "Band - Song\n";
  castplug::testing::SendAll(fd, line);
  EXPECT_EQ(run.Next("document: "), kSong);
  // The default of one client: the second replaces the first.
  const int second = castplug::testing::ConnectLoopback(port);
  const std::string other = "Other - Tune\n";
  castplug::testing::SendAll(second, other);
  EXPECT_NE(run.Next("document: ").find("<compact_song>Other - Tune</compact_song>"),
            std::string::npos);
  EXPECT_EQ(run.Wait(), 0);
  close(fd);
  close(second);
}

}  // namespace

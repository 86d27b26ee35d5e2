// luameta running a whole metadata source over the stand-in host: a file, a URL served by a
// local HTTP server (404 first), and two TCP clients on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "castplug/metadata/source/http_test_server.h"
#include "castplug/subplug/subplug_test_support.h"

extern char** environ;

namespace {

const std::string kScripts = EXAMPLE_SCRIPTS;

// luameta with its standard output read line by line; killed by its pid when the test ends.
class Luameta {
 public:
  explicit Luameta(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), LUAMETA);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, LUAMETA, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
  }
  ~Luameta() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  // The next line that begins with `prefix` (others are skipped), empty at the end or after
  // 20 s without output.
  std::string Next(std::string_view prefix) {
    for (;;) {
      std::string line;
      char c;
      for (;;) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return {};
        if (read(out_, &c, 1) != 1) return {};
        if (c == '\n') break;
        line += c;
      }
      if (line.substr(0, prefix.size()) == prefix) return line;
    }
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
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
  EXPECT_EQ(run.Next("status: "), "status: HTTP error 404");
  EXPECT_EQ(run.Next("document: "), kSong);
  EXPECT_EQ(run.Wait(), 0);
}

TEST(LuametaModesTest, TcpModeServesTwoClientsOnLoopback) {
  Luameta run({kScripts + "/line_artist_title.lua", "--mode", "tcp", "--port", "0", "--documents",
               "2", "--severity", "4"});
  const std::string listening = run.Next("listening on 127.0.0.1:");
  ASSERT_FALSE(listening.empty());
  const int port = std::stoi(listening.substr(listening.rfind(':') + 1));
  auto connect_to = [port] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  const int fd = connect_to();
  const std::string line = "Band - Song\n";
  EXPECT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(run.Next("document: "), kSong);
  // The default of one client: the second replaces the first.
  const int second = connect_to();
  const std::string other = "Other - Tune\n";
  EXPECT_EQ(send(second, other.data(), other.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(other.size()));
  EXPECT_NE(run.Next("document: ").find("<compact_song>Other - Tune</compact_song>"),
            std::string::npos);
  EXPECT_EQ(run.Wait(), 0);
  close(fd);
  close(second);
}

}  // namespace

// luameta serving TCP clients on loopback: documents split over several sends, and a broken
// one, with the script that ships for now-playing XML feeds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

class LuametaProcess {
 public:
  explicit LuametaProcess(std::vector<std::string> args) {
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
  ~LuametaProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  // One line of standard output, without its LF; empty at the end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  std::vector<std::string> ReadRest() {
    std::vector<std::string> lines;
    for (std::string l = ReadLine(); !l.empty(); l = ReadLine()) lines.push_back(l);
    return lines;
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

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void Send(int fd, std::string_view bytes) {
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(Luameta, ServesTcpClientsOnLoopback) {
  LuametaProcess luameta(
      {EXAMPLE_SCRIPTS "/xml_now_playing.lua", "--port", "0", "--connections", "2"});
  const std::string listening = luameta.ReadLine();
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_TRUE(listening.starts_with(prefix)) << listening;
  const int port = std::stoi(listening.substr(prefix.size()));

  int client = Connect(port);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
  Send(client, "<NowPlaying><Event type=\"song\"><Artist>Ba");
  Send(client, "nd</Artist><Title>So");
  Send(client, "ng</Title></Event></NowPlaying>\r\n");
  close(client);
  client = Connect(port);
  Send(client, "<NowPlaying><Event>");  // never completed
  close(client);

  const std::vector<std::string> lines = luameta.ReadRest();
  EXPECT_EQ(luameta.Wait(), 0);
  const std::vector<std::string> expected = {
      "log INFO: now-playing feed from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)),
      "log VERB5: LUA: Send metadata now",
      "document: <?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><artist>Band</artist>"
      "<title>Song</title><compact_song>Band - Song</compact_song></metadata>",
  };
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), expected);
  EXPECT_TRUE(lines[3].starts_with("log INFO: now-playing feed from 127.0.0.1:")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("log ERROR: Metadata parser: XML parsing failed: ")) << lines[4];
  EXPECT_EQ(lines.size(), 5u);
}

}  // namespace

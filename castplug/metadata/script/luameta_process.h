// Test support: luameta as a child process with its standard output read line by line
// (killed by its pid when the object goes), and loopback TCP clients for it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace castplug::testing {

class LuametaProcess {
 public:
  // Starts `program` (luameta) with `args`.
  LuametaProcess(const char* program, std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
  }
  LuametaProcess(const LuametaProcess&) = delete;
  LuametaProcess& operator=(const LuametaProcess&) = delete;
  ~LuametaProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  // One line of standard output without its LF; empty at the end or after 20 s of silence.
  std::string ReadLine() {
    std::string line;
    (void)ReadLineInto(line);
    return line;
  }
  // The next line that begins with `prefix` (others, empty ones too, are skipped); empty at
  // the end or after 20 s of silence.
  std::string Next(std::string_view prefix) {
    std::string line;
    while (ReadLineInto(line)) {
      if (line.starts_with(prefix)) return line;
    }
    return {};
  }
  // Every line up to the end of the output.
  std::vector<std::string> ReadRest() {
    std::vector<std::string> lines;
    for (std::string l = ReadLine(); !l.empty(); l = ReadLine()) lines.push_back(l);
    return lines;
  }
  // The exit code, or -1 when the program did not exit normally.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // False at the end of the output or after 20 s of silence.
  bool ReadLineInto(std::string& line) {
    line.clear();
    char c;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0 || read(out_, &c, 1) != 1) return !line.empty();
      if (c == '\n') return true;
      line += c;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

inline int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

inline void SendAll(int fd, std::string_view bytes) {
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

}  // namespace castplug::testing

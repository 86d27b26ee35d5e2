// An Icecast server for tests: its own folder under $TMPDIR with a generated configuration
// and passwords, on a port the system picked, started and stopped by its pid. Stop and Start
// keep the folder, port and password, so that clients find the server again.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/peer_process.h"

extern char** environ;

namespace peers {

struct IcecastOptions {
  // A Shoutcast v1 mount at /v1, which listens on the port after the server's.
  bool shoutcast_mount = false;
  // Seconds a source may stay silent before the server drops it; 0 keeps the server's own.
  int source_timeout = 0;
};

class Icecast {
 public:
  explicit Icecast(std::string program, IcecastOptions options = {})
      : program_(std::move(program)) {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string templ = (root / "icecast_XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    port_ = FreePort(SOCK_STREAM, options.shoutcast_mount ? 1 : 0);
    password_ = RandomHex(12);
    // Shown on the status page: tells this server from another one on the same port.
    token_ = RandomHex(8);
    // icecast2 refuses to run as root: it changes to its own user, which must read the
    // configuration and write its log folder.
    const bool root_user = ::geteuid() == 0;
    ::chmod(dir_.c_str(), 0755);
    std::filesystem::create_directories(dir_ / "log");
    if (root_user) Run("chown icecast2:icecast '" + (dir_ / "log").string() + "'");
    std::ofstream cfg(dir_ / "icecast.xml");
    cfg << "<icecast><limits><sources>16</sources><burst-size>65536</burst-size>";
    if (options.source_timeout > 0)
      cfg << "<source-timeout>" << options.source_timeout << "</source-timeout>";
    cfg << "</limits><authentication><source-password>" << password_ << "</source-password>"
        << "<admin-user>admin</admin-user><admin-password>" << RandomHex(12)
        << "</admin-password></authentication><hostname>127.0.0.1</hostname>"
        << "<location>" << token_ << "</location>"
        << "<listen-socket><port>" << port_ << "</port><bind-address>127.0.0.1</bind-address>";
    if (options.shoutcast_mount) cfg << "<shoutcast-mount>/v1</shoutcast-mount>";
    cfg << "</listen-socket>"
        << "<paths><basedir>/usr/share/icecast2</basedir><logdir>" << (dir_ / "log").string()
        << "</logdir><webroot>/usr/share/icecast2/web</webroot>"
        << "<adminroot>/usr/share/icecast2/admin</adminroot></paths>"
        << "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
        << "<loglevel>3</loglevel></logging><security><chroot>0</chroot>";
    if (root_user) cfg << "<changeowner><user>icecast2</user><group>icecast</group></changeowner>";
    cfg << "</security></icecast>\n";
    cfg.close();
    ::chmod((dir_ / "icecast.xml").c_str(), 0644);
  }
  ~Icecast() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Icecast(const Icecast&) = delete;
  Icecast& operator=(const Icecast&) = delete;

  // True once the status page answers (within 15 s). A server that ends at once (its port
  // still held by the previous run) is started again, up to 50 times.
  bool Start() {
    using namespace std::chrono_literals;
    const std::string config = (dir_ / "icecast.xml").string();
    char* argv[] = {program_.data(), const_cast<char*>("-c"), const_cast<char*>(config.c_str()),
                    nullptr};
    ready_ = false;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (::posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, argv, environ) != 0) {
        pid_ = 0;
        return false;
      }
      // A loaded machine may take seconds before the server answers: wait while it runs.
      for (int i = 0; i < 150; ++i) {
        if (Status().find(token_) != std::string::npos) return ready_ = true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = 0;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      if (pid_ > 0) {  // running but never answering: no use starting it again
        Stop();
        return false;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  void Stop() {
    ready_ = false;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  std::string Status() const { return HttpGet(port_, "/status-json.xsl"); }
  std::string ErrorLog() const { return ReadFile(dir_ / "log" / "error.log"); }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& password() const { return password_; }

 private:
  std::string program_;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  std::string password_;
  std::string token_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

}  // namespace peers

// HLS uploaded by castio to real servers on loopback, each started by the test with a
// generated configuration and stopped by its pid: vsftpd (anonymous writes into a
// temporary root, passive ports from a free range) and sshd on a spare port with a
// generated host key in a temporary known-hosts file. Segments arrive, old ones are
// deleted, a missing remote folder is an error, a refused upload is reported, and a changed
// host key is refused.
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>

#include "tests/castio/peers.h"

namespace {

using namespace peers;
using namespace std::chrono_literals;

class Upload : public LogCheckedTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ::chmod(dir_.path().c_str(), 0755);  // the servers' own users walk through it
    // castio stages an upload under TMPDIR: the test's own, so that it can see the staging.
    std::filesystem::create_directories(staging_);
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr) saved_tmpdir_ = tmp;
    had_tmpdir_ = tmp != nullptr;
    ::setenv("TMPDIR", staging_.c_str(), 1);
    LogCheckedTest::SetUp();
  }
  void TearDown() override {
    LogCheckedTest::TearDown();
    if (had_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // The names in a folder.
  static std::set<std::string> Names(const std::filesystem::path& p) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  // The segments a playlist lists.
  static std::set<std::string> Segments(const std::string& playlist) {
    std::set<std::string> segments;
    size_t pos = 0;
    while ((pos = playlist.find("live_", pos)) != std::string::npos) {
      const size_t end = playlist.find('\n', pos);
      segments.insert(playlist.substr(pos, end - pos));
      pos = end;
    }
    return segments;
  }
  // What the server should hold for a playlist: it and its segments.
  static std::set<std::string> Held(const std::string& playlist) {
    std::set<std::string> held;
    const std::set<std::string> segments = Segments(playlist);
    held.insert(segments.begin(), segments.end());
    held.insert("live.m3u8");
    return held;
  }
  // True once the server holds the staged playlist of the one running upload and exactly
  // what it lists: the uploader has caught up with the muxer.
  bool CaughtUp(const std::filesystem::path& remote) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(staging_, ec)) {
      const std::string local = ReadFile(e.path() / "live.m3u8");
      if (local.empty() || ReadFile(remote / "live.m3u8") != local) return false;
      return Names(remote) == Held(local);
    }
    return false;
  }
  // True once the uploader has sent what the muxer staged: the server holds the staged
  // playlist and exactly what it lists.
  bool WaitCaughtUp(const std::filesystem::path& remote) {
    bool caught_up = false;
    for (int i = 0; i < 3000 && !(caught_up = CaughtUp(remote)); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    return caught_up;
  }
  // Streams 7.5 s at four times real time in 1 s segments, three in the playlist, and
  // closes, as a reconnect or a silence stop does: the server holds the live playlist (no
  // end mark) and exactly its segments. The segments listed go to `listed`.
  // `early` gets the served playlist once the first 1.5 s went up.
  void StreamAndCheck(Stream& s, const std::filesystem::path& remote, uint32_t encoder,
                      std::set<std::string>* listed = nullptr, uint32_t bitrate = 128000,
                      std::string* early = nullptr) {
    s.config.encoder = encoder;
    s.config.bitrate = bitrate;
    s.config.samplerate = 9;
    s.config.fragment_time = 1.0;
    s.config.fragment_count = 3;
    ASSERT_EQ(s.Apply(), 1) << s.Error();
    ASSERT_TRUE(s.Connect()) << s.Error();
    EXPECT_TRUE(s.Feed(1.5, 48000, 4.0));
    if (early != nullptr) {
      ASSERT_TRUE(WaitCaughtUp(remote)) << s.Error();
      *early = ReadFile(remote / "live.m3u8");
    }
    EXPECT_TRUE(s.Feed(6.0, 48000, 4.0));
    // However slow the machine, the uploader catches up while the stream runs: segments
    // arrive and the ones that left the playlist go.
    ASSERT_TRUE(WaitCaughtUp(remote)) << s.Error();
    // Caught up, no step lags: the next block shows no overload.
    EXPECT_TRUE(s.Feed(0.1, 48000, 4.0));
    EXPECT_FALSE(Api().IsNetOverload(s.handle())) << s.Error();
    Api().Close(s.handle());
    // The close sends the last segment and the playlist, which stays live.
    ASSERT_TRUE(WaitCaughtUp(remote)) << s.Error();
    const std::string playlist = ReadFile(remote / "live.m3u8");
    EXPECT_EQ(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
    const std::set<std::string> segments = Segments(playlist);
    EXPECT_EQ(segments.size(), 3u) << playlist;
    for (const std::string& segment : segments) {
      EXPECT_GT(ReadFile(remote / segment).size(), 0u) << segment;
    }
    if (listed != nullptr) *listed = segments;
  }
  // Ends the stream (the output switched off, the instance ending): the final playlist, with
  // its end mark, is on the server with exactly its segments, and they play what it lists.
  // The upload waits a few seconds for a new stream object that takes it up (a restart for
  // new settings), then ends.
  void EndAndCheck(Stream& s, const std::filesystem::path& remote, const char* codec) {
    s.Destroy();
    std::string playlist;
    for (int i = 0; i < 1500; ++i) {
      playlist = ReadFile(remote / "live.m3u8");
      if (playlist.find("#EXT-X-ENDLIST") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
    ASSERT_TRUE(WaitGone(staging_)) << "the staging folder stays";
    // No segment of an earlier run stays behind, and no temporary file.
    EXPECT_EQ(Names(remote), Held(playlist));
    for (const auto& [severity, line] : LogLines::Lines()) {
      EXPECT_EQ(line.find("did not reach the server"), std::string::npos) << line;
    }
    const Probe p = ProbeFile(KELMOR_FFPROBE, (remote / "live.m3u8").string());
    EXPECT_EQ(p.codec, codec);
    EXPECT_EQ(p.rate, 48000);
    EXPECT_EQ(p.channels, 2);
    // What the playlist announces is what its segments hold.
    double listed = 0;
    for (size_t at = 0; (at = playlist.find("#EXTINF:", at)) != std::string::npos; ++at) {
      listed += std::atof(playlist.c_str() + at + 8);
    }
    EXPECT_GE(listed, 2.0) << playlist;
    EXPECT_NEAR(p.duration, listed, 0.1) << playlist;
  }
  // True once `folder` holds nothing.
  static bool WaitGone(const std::filesystem::path& folder) {
    for (int i = 0; i < 1500 && !Names(folder).empty(); ++i) std::this_thread::sleep_for(20ms);
    return Names(folder).empty();
  }
  // New settings (a lower bit rate): the worker makes a new stream object of the same name.
  // The served playlist never ends meanwhile, and goes on: a discontinuity, numbers that
  // follow the run before, the segments of that run deleted as they leave it.
  void RestartAndCheck(Stream& s, const std::filesystem::path& remote, uint32_t encoder,
                       const std::set<std::string>& before) {
    s.Renew();
    const std::string served = ReadFile(remote / "live.m3u8");
    EXPECT_EQ(served.find("#EXT-X-ENDLIST"), std::string::npos) << served;
    std::set<std::string> after;
    std::string early;
    StreamAndCheck(s, remote, encoder, &after, 96000, &early);
    EXPECT_NE(early.find("#EXT-X-DISCONTINUITY"), std::string::npos) << early;
    const std::set<std::string> listed = Segments(early);
    ASSERT_FALSE(listed.empty()) << early;
    ASSERT_FALSE(before.empty());
    auto number = [](const std::string& name) { return std::stoull(name.substr(5)); };
    // One media sequence: the first listed segment's number is the playlist's sequence.
    const size_t at = early.find("#EXT-X-MEDIA-SEQUENCE:");
    ASSERT_NE(at, std::string::npos) << early;
    EXPECT_EQ(std::stoull(early.substr(at + 22)), number(*listed.begin())) << early;
    EXPECT_GT(number(*after.begin()), number(*before.rbegin()));
    EXPECT_LE(number(*listed.begin()), number(*before.rbegin()) + 1) << early;
  }
  TempDir dir_;
  std::filesystem::path staging_ = dir_ / "staging";
  std::string saved_tmpdir_;
  bool had_tmpdir_ = false;
};

// vsftpd in the foreground: anonymous users write into `up`, not into `ro`.
class Vsftpd {
 public:
  explicit Vsftpd(const TempDir& dir) : port_(FreePort(SOCK_STREAM)) {
    const uint16_t pasv = FreePort(SOCK_STREAM, 9);
    root_ = dir / "ftproot";
    std::filesystem::create_directories(root_ / "up");
    std::filesystem::create_directories(root_ / "ro");
    std::filesystem::create_directories(dir / "empty");
    ::chmod(root_.c_str(), 0755);
    ::chmod((root_ / "ro").c_str(), 0755);
    // The anonymous user is "ftp"; its upload folder is its own.
    if (const passwd* ftp = ::getpwnam("ftp")) {
      if (::chown((root_ / "up").c_str(), ftp->pw_uid, ftp->pw_gid) != 0) ok_ = false;
    } else {
      ok_ = false;
    }
    WriteFile(dir / "vsftpd.conf",
              "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port_) +
                  "\nbackground=NO\nanonymous_enable=YES\nno_anon_password=YES\n"
                  "anon_root=" +
                  root_.string() +
                  "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                  "anon_other_write_enable=YES\nanon_umask=022\nlocal_enable=NO\n"
                  "pasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" +
                  std::to_string(pasv) + "\npasv_max_port=" + std::to_string(pasv + 9) +
                  "\nsecure_chroot_dir=" + (dir / "empty").string() +
                  "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                  "xferlog_enable=YES\nvsftpd_log_file=" +
                  (dir / "vsftpd.log").string() + "\n");
    ::chmod((dir / "vsftpd.conf").c_str(), 0600);
    process_ = std::make_unique<Process>(
        std::vector<std::string>{KELMOR_VSFTPD, (dir / "vsftpd.conf").string()}, dir / "vsftpd.out",
        dir / "vsftpd.err", SIGTERM);
    for (int i = 0; i < 100 && !TcpListening(port_); ++i) std::this_thread::sleep_for(50ms);
  }
  bool ready() const { return ok_ && TcpListening(port_); }
  uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  std::string Errors() const { return process_->Errors(); }

 private:
  uint16_t port_;
  bool ok_ = true;
  std::filesystem::path root_;
  std::unique_ptr<Process> process_;
};

TEST_F(Upload, HlsToVsftpd) {
  Vsftpd ftp(dir_);
  ASSERT_TRUE(ftp.ready()) << ftp.Errors();
  const std::string password = "ftp-" + RandomHex(8);
  secrets_.push_back(password);
  Stream s(13, "ftp");
  s.config.host = "127.0.0.1";
  s.config.port = ftp.port();
  s.config.mount = "up/live";
  s.config.user = "anonymous";
  s.config.password = password.c_str();
  std::set<std::string> first, second;
  StreamAndCheck(s, ftp.root() / "up", 1, &first);
  ASSERT_FALSE(first.empty());
  // A reconnect of the stream goes on with the playlist: later numbers, so the player never
  // sees the media sequence go back, and the first run's segments deleted as they leave it.
  StreamAndCheck(s, ftp.root() / "up", 1, &second);
  auto number = [](const std::string& name) { return std::stoull(name.substr(5)); };
  for (const std::string& a : first) {
    for (const std::string& b : second) EXPECT_LT(number(a), number(b)) << a << " " << b;
  }
  // A player of the served playlist plays on through a restart for new settings and stops
  // at the stream's end.
  Process player({KELMOR_FFMPEG, "-nostdin", "-loglevel", "error", "-i",
                  (ftp.root() / "up" / "live.m3u8").string(), "-c:a", "pcm_s16le", "-f", "wav",
                  (dir_ / "played.wav").string()},
                 dir_ / "player.out", dir_ / "player.err", SIGKILL);
  ASSERT_TRUE(player.started());
  RestartAndCheck(s, ftp.root() / "up", 1, second);
  EXPECT_FALSE(player.WaitExit(0ms)) << ReadFile(dir_ / "player.err");
  EndAndCheck(s, ftp.root() / "up", "aac");
  EXPECT_TRUE(player.WaitExit(20s)) << ReadFile(dir_ / "player.err");
  const Probe played = ProbeFile(KELMOR_FFPROBE, (dir_ / "played.wav").string());
  EXPECT_EQ(played.rate, 48000);
  EXPECT_GE(played.duration, 4.0) << ReadFile(dir_ / "player.err");
}

TEST_F(Upload, FtpMissingFolderAndRefusedUpload) {
  Vsftpd ftp(dir_);
  ASSERT_TRUE(ftp.ready()) << ftp.Errors();
  {
    Stream s(13, "ftp_missing");
    s.config.host = "127.0.0.1";
    s.config.port = ftp.port();
    s.config.mount = "missing/live";
    ASSERT_EQ(s.Apply(), 1) << s.Error();
    EXPECT_FALSE(s.Connect());
    EXPECT_EQ(s.State(), 8);
    EXPECT_NE(s.Error().find("can not enter the remote folder of 127.0.0.1 folder \"missing\""),
              std::string::npos)
        << s.Error();
  }
  // The server refuses every file in `ro` (553): the stream shows the lag and the error, and
  // its encoding goes on.
  Stream s(13, "ftp_refused");
  s.config.host = "127.0.0.1";
  s.config.port = ftp.port();
  s.config.mount = "ro/live";
  s.config.fragment_time = 1.0;
  s.config.samplerate = 9;
  ASSERT_EQ(s.Apply(), 1) << s.Error();
  ASSERT_TRUE(s.Connect()) << s.Error();
  EXPECT_TRUE(s.Feed(4.0, 48000, 4.0));
  for (int i = 0; i < 50 && !Api().IsNetOverload(s.handle()); ++i) {
    s.Feed(0.1, 48000, 1.0);
  }
  EXPECT_TRUE(Api().IsNetOverload(s.handle()));
  EXPECT_TRUE(Api().IsRunning(s.handle()));
  EXPECT_TRUE(std::regex_search(s.Error(), std::regex("upload of live_[0-9]+\\.ts"))) << s.Error();
  EXPECT_NE(s.Error().find("553"), std::string::npos) << s.Error();
  EXPECT_TRUE(Names(ftp.root() / "ro").empty());
}

// An FTP server that lets the client in and into its folder, then never answers again: a
// stalled server. One connection; the thread ends when the test does.
class StalledFtp {
 public:
  StalledFtp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StalledFtp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    int client = -1;
    std::string in;
    bool stalled = false;
    while (!stop_) {
      pollfd p{client < 0 ? fd_ : client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (client < 0) {
        client = ::accept(fd_, nullptr, nullptr);
        Say(client, "220 ready\r\n");
        continue;
      }
      char buf[512];
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
      size_t eol;
      while ((eol = in.find("\r\n")) != std::string::npos) {
        const std::string cmd = in.substr(0, 4);
        in.erase(0, eol + 2);
        if (stalled) continue;
        if (cmd == "AUTH") {
          Say(client, "502 no TLS here\r\n");
        } else if (cmd == "USER") {
          Say(client, "331 password\r\n");
        } else if (cmd == "PASS") {
          Say(client, "230 in\r\n");
        } else if (cmd == "PWD\r" || cmd.rfind("PWD", 0) == 0) {
          Say(client, "257 \"/\"\r\n");
        } else if (cmd == "CWD ") {
          Say(client, "250 ok\r\n");
        } else {
          stalled = true;  // from the first transfer on
        }
      }
    }
    if (client >= 0) ::close(client);
  }
  static void Say(int fd, const std::string& text) {
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) return;
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The uploader waits for the stalled server on its own thread: encoding keeps its pace.
TEST_F(Upload, StalledFtpServerDoesNotHoldUpEncoding) {
  StalledFtp ftp;
  Stream s(13, "ftp_stalled");
  s.config.host = "127.0.0.1";
  s.config.port = ftp.port();
  s.config.mount = "up/live";
  s.config.user = "u";
  s.config.password = "stalled-password";
  secrets_.push_back("stalled-password");
  s.config.fragment_time = 1.0;
  s.config.samplerate = 9;
  ASSERT_EQ(s.Apply(), 1) << s.Error();
  ASSERT_TRUE(s.Connect()) << s.Error();
  // 14 s of audio in 3.5 s: past the first segment the server stops answering. The uploader
  // waits up to 10 s for an answer, so an Encode that waited for it would take seconds; a
  // loaded machine slows the whole feed, but no single call.
  EXPECT_TRUE(s.Feed(14.0, 48000, 4.0));
  EXPECT_LT(s.longest_encode, 2s);
  EXPECT_TRUE(Api().IsRunning(s.handle()));
  EXPECT_TRUE(Api().IsNetOverload(s.handle())) << s.Error();
  EXPECT_TRUE(std::regex_search(s.Error(), std::regex("HLS upload: upload of live_[0-9]+\\.ts")))
      << s.Error();
}

// sshd on a spare port with its own host key; the user logs in with keys only.
class Sshd {
 public:
  explicit Sshd(const TempDir& dir) : dir_(dir.path()), port_(FreePort(SOCK_STREAM)) {
    // Privilege separation needs this folder; a machine without a running sshd lacks it.
    ::mkdir("/run/sshd", 0755);
    Keygen("ed25519", dir_ / "host_key");
    Keygen("ed25519", dir_ / "other_host_key");
    std::string authorized;
    for (const char* type : {"rsa", "ecdsa", "ed25519"}) {
      const auto key = dir_ / (std::string("id_") + type);
      Keygen(type, key);
      authorized += ReadFile(key.string() + ".pub");
    }
    WriteFile(dir_ / "authorized_keys", authorized);
    WriteFile(dir_ / "sshd_config",
              "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                  (dir_ / "host_key").string() + "\nPidFile " + (dir_ / "sshd.pid").string() +
                  "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                  "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                  "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                  "Subsystem sftp internal-sftp\nLogLevel INFO\n");
    ::chmod((dir_ / "host_key").c_str(), 0600);
    process_ = std::make_unique<Process>(
        std::vector<std::string>{KELMOR_SSHD, "-D", "-e", "-f", (dir_ / "sshd_config").string()},
        dir_ / "sshd.out", dir_ / "sshd.err", SIGTERM);
    for (int i = 0; i < 100 && !TcpListening(port_); ++i) std::this_thread::sleep_for(50ms);
    const std::string entry = "[127.0.0.1]:" + std::to_string(port_) + " ";
    WriteFile(dir_ / "known_hosts", entry + ReadFile(dir_ / "host_key.pub"));
    WriteFile(dir_ / "changed_known_hosts", entry + ReadFile(dir_ / "other_host_key.pub"));
  }
  bool ready() const { return TcpListening(port_); }
  uint16_t port() const { return port_; }
  std::string Key(const char* type) const { return ReadFile(dir_ / (std::string("id_") + type)); }
  std::string KnownHosts() const { return (dir_ / "known_hosts").string(); }
  std::string ChangedKnownHosts() const { return (dir_ / "changed_known_hosts").string(); }
  std::string Errors() const { return process_->Errors(); }

 private:
  static void Keygen(const char* type, const std::filesystem::path& file) {
    std::filesystem::remove(file);
    Run(std::string(KELMOR_SSH_KEYGEN) + " -q -t " + type + " -N '' -C castio-test -f '" +
        file.string() + "' 2>&1");
  }
  std::filesystem::path dir_;
  uint16_t port_;
  std::unique_ptr<Process> process_;
};

std::string UserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

TEST_F(Upload, HlsToSshd) {
  Sshd sshd(dir_);
  ASSERT_TRUE(sshd.ready()) << sshd.Errors();
  std::filesystem::create_directories(dir_ / "remote");
  const std::string key = sshd.Key("ed25519");
  secrets_.push_back(key.substr(key.find('\n') + 1, 40));
  const std::string user = UserName();
  const std::string known = sshd.KnownHosts();
  const std::string mount = (dir_ / "remote" / "live").string();
  Stream s(12, "sftp");
  s.config.host = "127.0.0.1";
  s.config.port = sshd.port();
  s.config.mount = mount.c_str();
  s.config.user = user.c_str();
  s.config.sshprivkey = key.c_str();
  s.config.extra_text1 = known.c_str();
  std::set<std::string> listed;
  StreamAndCheck(s, dir_ / "remote", 0);
  StreamAndCheck(s, dir_ / "remote", 0, &listed);
  RestartAndCheck(s, dir_ / "remote", 0, listed);
  EndAndCheck(s, dir_ / "remote", "mp3");
}

class SftpKeys : public Upload, public ::testing::WithParamInterface<const char*> {};

TEST_P(SftpKeys, LogInWithTheKey) {
  Sshd sshd(dir_);
  ASSERT_TRUE(sshd.ready()) << sshd.Errors();
  std::filesystem::create_directories(dir_ / "remote");
  const std::string key = sshd.Key(GetParam());
  ASSERT_FALSE(key.empty());
  const std::string user = UserName();
  const std::string known = sshd.KnownHosts();
  const std::string mount = (dir_ / "remote" / "live").string();
  Stream s(12, "sftp_key");
  s.config.host = "127.0.0.1";
  s.config.port = sshd.port();
  s.config.mount = mount.c_str();
  s.config.user = user.c_str();
  s.config.sshprivkey = key.c_str();
  s.config.extra_text1 = known.c_str();
  s.config.fragment_time = 1.0;
  s.config.samplerate = 9;
  ASSERT_EQ(s.Apply(), 1) << s.Error();
  ASSERT_TRUE(s.Connect()) << s.Error() << sshd.Errors();
  EXPECT_TRUE(s.Feed(2.5, 48000, 4.0));
  Api().Close(s.handle());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "remote" / "live.m3u8"));
}

INSTANTIATE_TEST_SUITE_P(Types, SftpKeys, ::testing::Values("rsa", "ecdsa", "ed25519"));

TEST_F(Upload, SftpRefusesAChangedHostKeyAndAMissingFolder) {
  Sshd sshd(dir_);
  ASSERT_TRUE(sshd.ready()) << sshd.Errors();
  std::filesystem::create_directories(dir_ / "remote");
  const std::string key = sshd.Key("ed25519");
  const std::string user = UserName();
  const std::string changed = sshd.ChangedKnownHosts();
  const std::string known = sshd.KnownHosts();
  const std::string empty_known = (dir_ / "no_known_hosts").string();
  WriteFile(empty_known, "");
  const std::string mount = (dir_ / "remote" / "live").string();
  const std::string missing = (dir_ / "nothere" / "live").string();
  const std::string where = "127.0.0.1:" + std::to_string(sshd.port());
  struct Case {
    const std::string* known;
    const std::string* mount;
    std::string error;
  };
  for (const Case& k :
       {Case{&changed, &mount, "the host key of " + where + " has changed: connection refused"},
        Case{&empty_known, &mount,
             "the host key of " + where + " is not in the known-hosts file: connection refused"},
        Case{&known, &missing,
             "the remote folder \"" + (dir_ / "nothere").string() + "\" does not exist on " +
                 where}}) {
    Stream s(12, "sftp_refused");
    s.config.host = "127.0.0.1";
    s.config.port = sshd.port();
    s.config.mount = k.mount->c_str();
    s.config.user = user.c_str();
    s.config.sshprivkey = key.c_str();
    s.config.extra_text1 = k.known->c_str();
    ASSERT_EQ(s.Apply(), 1) << s.Error();
    EXPECT_FALSE(s.Connect());
    EXPECT_EQ(s.State(), 8);
    EXPECT_EQ(s.Error(), k.error);
  }
  EXPECT_TRUE(Names(dir_ / "remote").empty());
}

}  // namespace

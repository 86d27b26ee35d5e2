// castio's network protocols against real peers on loopback, each started by the test and
// stopped by its pid: SRT to srt-live-transmit (also encrypted, and refused with a wrong
// pass-phrase), UDP MPEG-TS read from the socket (datagram size, PCR period, mux rate),
// RTP and RTP/MPEG-TS with Pro-MPEG FEC received by ffmpeg through castio's SDP, RTMP to
// nginx's RTMP module read back by ffprobe, and RTSP push to an ffmpeg listener over UDP
// and TCP. Each checks codec, rate and duration of what arrived.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "tests/castio/peers.h"

namespace {

using namespace peers;
using namespace std::chrono_literals;

// No log line carried a secret of the test.
class Net : public LogCheckedTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    LogCheckedTest::SetUp();
  }
  Probe ProbeOut(const std::filesystem::path& p, const std::string& extra = {}) {
    return ProbeFile(KELMOR_FFPROBE, p.string(), extra);
  }
  TempDir dir_;
};

// srt-live-transmit as the listener, writing what it receives to its standard output and
// its statistics (JSON, every 10 packets) to srt.stats.
class SrtListener {
 public:
  SrtListener(const TempDir& dir, const std::string& passphrase)
      : port_(FreePort(SOCK_DGRAM)),
        process_({KELMOR_SRT_LIVE_TRANSMIT, "-q", "-a:no", "-t:30", "-s:10", "-pf:json",
                  "-statsout:" + (dir / "srt.stats").string(),
                  "srt://127.0.0.1:" + std::to_string(port_) + "?mode=listener" +
                      (passphrase.empty() ? std::string() : "&passphrase=" + passphrase),
                  "file://con"},
                 dir / "srt.ts", dir / "srt.err", SIGINT),
        out_(dir / "srt.ts"),
        stats_(dir / "srt.stats") {
    std::this_thread::sleep_for(300ms);  // its socket is bound
  }
  uint16_t port() const { return port_; }
  Process& process() { return process_; }
  const std::filesystem::path& out() const { return out_; }
  // The latency the connection runs with at the receiver (ms), from its last statistics;
  // -1 when it reported none.
  int ReceiverLatencyMs() const {
    std::ifstream in(stats_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "\"msTsbPdDelay\":";
    const size_t at = text.rfind(key);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size());
  }

 private:
  uint16_t port_;
  Process process_;
  std::filesystem::path out_;
  std::filesystem::path stats_;
};

TEST_F(Net, SrtMpegTsArrivesAtSrtLiveTransmit) {
  SrtListener peer(dir_, {});
  ASSERT_TRUE(peer.process().started());
  {
    Stream s(10, "srt");
    s.config.host = "127.0.0.1";
    s.config.port = peer.port();
    s.config.encoder = 1;  // AAC
    s.config.samplerate = 9;
    s.config.max_delay = 0.5;  // seconds: SRT's latency and the TS muxing delay
    ASSERT_EQ(s.Apply(), 1) << s.Error();
    ASSERT_TRUE(s.Connect()) << s.Error() << peer.process().Errors();
    EXPECT_TRUE(s.Feed(3.0, 48000, 2.0));
  }
  // The caller keeps the connection until the listener has played the end, then closes;
  // the listener then ends by itself.
  EXPECT_TRUE(peer.process().WaitExit(8s)) << peer.process().Errors();
  const Probe p = ProbeOut(peer.out());
  EXPECT_EQ(p.codec, "aac");
  EXPECT_EQ(p.rate, 48000);
  EXPECT_EQ(p.channels, 2);
  EXPECT_NEAR(p.duration, 3.0, 0.15);
  // The receiver runs the connection with the latency set (ms), and the muxer delayed the
  // time stamps by the muxing delay: the stream's time starts at 0, and libavformat's
  // MPEG-TS muxer starts its time stamps at twice its max_delay (as ffmpeg's -muxdelay 0.5
  // does).
  EXPECT_EQ(peer.ReceiverLatencyMs(), 500);
  EXPECT_NEAR(p.start, 2 * 0.5, 0.05);
}

TEST_F(Net, SrtWithPassPhraseAndRefusedWithAWrongOne) {
  const std::string phrase = "srt-" + RandomHex(8);
  secrets_.push_back(phrase);
  {
    SrtListener peer(dir_, phrase);
    ASSERT_TRUE(peer.process().started());
    {
      Stream s(9, "srt_plain");
      s.config.host = "127.0.0.1";
      s.config.port = peer.port();
      s.config.password = phrase.c_str();
      s.config.encoder = 0;  // MP3 as a plain byte stream
      s.config.samplerate = 8;
      s.config.max_delay = 0.12;
      ASSERT_EQ(s.Apply(), 1) << s.Error();
      ASSERT_TRUE(s.Connect()) << s.Error();
      EXPECT_TRUE(s.Feed(2.0, 44100, 2.0));
    }
    EXPECT_TRUE(peer.process().WaitExit(8s)) << peer.process().Errors();
    const Probe p = ProbeOut(peer.out(), "-f mp3");
    EXPECT_EQ(p.codec, "mp3");
    EXPECT_EQ(p.rate, 44100);
    EXPECT_NEAR(p.duration, 2.0, 0.15);
  }
  SrtListener peer(dir_, phrase);
  const std::string wrong = "wrong-" + RandomHex(8);
  secrets_.push_back(wrong);
  Stream s(9, "srt_wrong");
  s.config.host = "127.0.0.1";
  s.config.port = peer.port();
  s.config.password = wrong.c_str();
  s.config.encoder = 0;
  s.config.samplerate = 8;
  ASSERT_EQ(s.Apply(), 1) << s.Error();
  EXPECT_FALSE(s.Connect());
  EXPECT_EQ(s.State(), 8);
  EXPECT_FALSE(s.Error().empty());
  EXPECT_EQ(s.Error().find(wrong), std::string::npos);

  // A pass-phrase that SRT can not take is a configuration error before any connection.
  Stream shorter(9, "srt_short");
  shorter.config.host = "127.0.0.1";
  shorter.config.port = peer.port();
  shorter.config.password = "short";
  EXPECT_EQ(shorter.Apply(), 0);
  EXPECT_EQ(shorter.State(), 7);
  EXPECT_EQ(shorter.Error(), "the SRT pass-phrase must have 10 to 79 characters");
}

// Reads the datagrams of one UDP port into memory until told to stop.
class UdpReceiver {
 public:
  explicit UdpReceiver(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this] { Loop(); });
  }
  ~UdpReceiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::vector<std::string> Datagrams() {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }

 private:
  void Loop() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::lock_guard lock(mutex_);
      datagrams_.emplace_back(buf, size_t(n));
    }
  }
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> datagrams_;
  std::thread thread_;
};

// PCR values (in 27 MHz ticks) with the byte offset of their packet in the stream.
std::vector<std::pair<uint64_t, double>> Pcrs(const std::string& ts) {
  std::vector<std::pair<uint64_t, double>> out;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + at);
    if (p[0] != 0x47) continue;
    const bool adaptation = (p[3] & 0x20) != 0;
    if (!adaptation || p[4] < 7 || (p[5] & 0x10) == 0) continue;
    const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                          (uint64_t(p[9]) << 1) | (p[10] >> 7);
    const uint64_t ext = (uint64_t(p[10] & 1) << 8) | p[11];
    out.emplace_back(at, double(base * 300 + ext) / 27e6);
  }
  return out;
}

// Byte offsets of the packets of one PID.
std::vector<size_t> PacketsOf(const std::string& ts, uint16_t pid) {
  std::vector<size_t> out;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + at);
    if (p[0] == 0x47 && (((p[1] & 0x1f) << 8) | p[2]) == pid) out.push_back(at);
  }
  return out;
}

TEST_F(Net, UdpMpegTsKeepsDatagramsPcrPeriodAndMuxRate) {
  const uint16_t port = FreePort(SOCK_DGRAM);
  UdpReceiver rx(port);
  ASSERT_TRUE(rx.bound());
  {
    Stream s(8, "udp_ts");
    s.config.host = "127.0.0.1";
    s.config.port = port;
    s.config.encoder = 7;  // MP2
    s.config.bitrate = 128000;
    s.config.samplerate = 9;
    s.config.muxrate = 400000;
    s.config.pcr_period = 40;
    s.config.max_delay = 0.2;
    s.config.service_type = "digital_radio";
    s.config.pat_period = 0.2;
    s.config.sdt_period = 0.4;
    ASSERT_EQ(s.Apply(), 1) << s.Error();
    ASSERT_TRUE(s.Connect()) << s.Error();
    EXPECT_TRUE(s.Feed(3.0, 48000, 2.0));
  }
  std::this_thread::sleep_for(200ms);
  const std::vector<std::string> grams = rx.Datagrams();
  ASSERT_GT(grams.size(), 50u);
  std::string ts;
  for (size_t i = 0; i < grams.size(); ++i) {
    if (i + 1 < grams.size()) {
      EXPECT_EQ(grams[i].size(), 1316u) << "datagram " << i;
    }
    ts += grams[i];
  }
  const auto pcrs = Pcrs(ts);
  ASSERT_GT(pcrs.size(), 10u);
  double longest = 0;
  for (size_t i = 1; i < pcrs.size(); ++i)
    longest = std::max(longest, pcrs[i].second - pcrs[i - 1].second);
  EXPECT_LE(longest, 0.045);
  // Constant mux rate: bytes between the first and the last PCR over their time.
  const double seconds = pcrs.back().second - pcrs.front().second;
  const double rate = double(pcrs.back().first - pcrs.front().first) * 8 / seconds;
  EXPECT_NEAR(rate, 400000, 8000);
  // At a constant rate a packet's time is its offset over the rate: the PAT (PID 0) and
  // the SDT (PID 0x11) come as often as set.
  for (const auto& [pid, period] : {std::pair<uint16_t, double>{0, 0.2}, {0x11, 0.4}}) {
    const std::vector<size_t> at = PacketsOf(ts, pid);
    ASSERT_GT(at.size(), 4u) << pid;
    double gap = 0;
    for (size_t i = 1; i < at.size(); ++i)
      gap = std::max(gap, double(at[i] - at[i - 1]) * 8 / rate);
    EXPECT_LE(gap, period * 1.15) << pid;
    EXPECT_GE(double(at.size()), seconds / period * 0.8) << pid;
  }
  // The service descriptor of the SDT carries the service type (digital radio: 2).
  const std::vector<size_t> sdt = PacketsOf(ts, 0x11);
  const std::string first_sdt = ts.substr(sdt.front(), 188);
  const size_t descriptor = first_sdt.find('\x48');
  ASSERT_NE(descriptor, std::string::npos);
  EXPECT_EQ(uint8_t(first_sdt[descriptor + 2]), 0x02);
  WriteFile(dir_ / "udp.ts", ts);
  const Probe p = ProbeOut(dir_ / "udp.ts");
  EXPECT_EQ(p.codec, "mp2");
  EXPECT_EQ(p.rate, 48000);
  EXPECT_NEAR(p.duration, 3.0, 0.1);
  const std::string services =
      peers::Run(std::string(KELMOR_FFPROBE) + " -v error -show_programs '" +
                 (dir_ / "udp.ts").string() + "' 2>&1");
  EXPECT_NE(services.find("service_name=Service01"), std::string::npos) << services;
}

// ffmpeg receiving an RTP stream described by castio's SDP.
struct RtpCase {
  const char* name;
  uint32_t protocol;
  uint32_t encoder;
  uint32_t rate_value;
  uint32_t rate;
  bool fec;
  const char* codec;
};

class Rtp : public Net, public ::testing::WithParamInterface<RtpCase> {};

TEST_P(Rtp, FfmpegReceivesThroughTheSdp) {
  const RtpCase k = GetParam();
  const uint16_t port = FreePort(SOCK_DGRAM, 4);
  ASSERT_NE(port, 0);
  std::unique_ptr<UdpReceiver> column, row;
  Stream s(k.protocol, k.name);
  s.config.host = "127.0.0.1";
  s.config.port = port;
  s.config.encoder = k.encoder;
  s.config.samplerate = k.rate_value;
  s.config.max_delay = 0.2;
  s.config.name = "castio radio";
  if (k.fec) {
    s.config.feckind = 2;
    s.config.fec_col_l = 5;
    s.config.fec_row_d = 4;
  }
  ASSERT_EQ(s.Apply(), 1) << s.Error();
  const std::string sdp = Api().GetSdp(s.handle());
  ASSERT_NE(
      sdp.find("m=" + std::string(k.protocol == 6 ? "video " : "audio ") + std::to_string(port)),
      std::string::npos)
      << sdp;
  EXPECT_NE(sdp.find("s=castio radio\r\n"), std::string::npos) << sdp;
  WriteFile(dir_ / "in.sdp", sdp);
  if (k.fec) {
    column = std::make_unique<UdpReceiver>(uint16_t(port + 2));
    row = std::make_unique<UdpReceiver>(uint16_t(port + 4));
  }
  Process ffmpeg({KELMOR_FFMPEG, "-nostdin", "-y", "-v", "error", "-protocol_whitelist",
                  "file,udp,rtp", "-i", (dir_ / "in.sdp").string(), "-map", "0:a", "-c", "copy",
                  "-f", "matroska", (dir_ / "out.mka").string()},
                 dir_ / "ffmpeg.out", dir_ / "ffmpeg.err", SIGINT);
  ASSERT_TRUE(ffmpeg.started());
  std::this_thread::sleep_for(1s);  // its sockets are open
  ASSERT_TRUE(s.Connect()) << s.Error();
  EXPECT_TRUE(s.Feed(3.0, k.rate, 1.0));
  Api().Close(s.handle());
  // The receiver ends by itself 10 s after the last packet (a signal would cut its trailer).
  EXPECT_TRUE(ffmpeg.WaitExit(20s));
  const Probe p = ProbeOut(dir_ / "out.mka");
  EXPECT_EQ(p.codec, k.codec) << ffmpeg.Errors();
  EXPECT_EQ(p.rate, int(k.rate));
  EXPECT_NEAR(p.duration, 3.0, 0.25);
  if (k.fec) {
    // Columns of L = 5 and rows of D = 4: one column packet per 5 and one row packet per 4
    // media packets, at port + 2 and port + 4.
    const size_t columns = column->Datagrams().size();
    const size_t rows = row->Datagrams().size();
    EXPECT_GT(columns, 5u);
    EXPECT_GT(rows, 5u);
    EXPECT_NEAR(double(rows) / double(columns), 5.0 / 4.0, 0.3);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Rtp,
                         ::testing::Values(RtpCase{"rtp_mp3", 5, 0, 8, 44100, false, "mp3"},
                                           RtpCase{"rtp_ts_fec", 6, 1, 9, 48000, true, "aac"},
                                           RtpCase{"rtp_ts", 6, 7, 9, 48000, false, "mp2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// nginx with the RTMP module, in the foreground, recording what it receives.
class Nginx {
 public:
  explicit Nginx(const TempDir& dir) : port_(FreePort(SOCK_STREAM)) {
    std::filesystem::create_directories(dir / "rec");
    std::filesystem::create_directories(dir / "logs");
    WriteFile(dir / "nginx.conf",
              "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
              "master_process off;\n"
              "pid " +
                  (dir / "nginx.pid").string() +
                  ";\n"
                  "error_log " +
                  (dir / "nginx.log").string() +
                  " info;\n"
                  "events { worker_connections 32; }\n"
                  "rtmp { server { listen 127.0.0.1:" +
                  std::to_string(port_) +
                  ";\n"
                  "  application live { live on; record audio; record_path " +
                  (dir / "rec").string() + "; record_unique off; } } }\n");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{KELMOR_NGINX, "-p", dir.path().string(), "-c",
                                 (dir / "nginx.conf").string(), "-g", "daemon off;"},
        dir / "nginx.out", dir / "nginx.err", SIGTERM);
    for (int i = 0; i < 100 && !TcpListening(port_); ++i) std::this_thread::sleep_for(50ms);
    log_ = dir / "nginx.log";
  }
  uint16_t port() const { return port_; }
  bool ready() const { return TcpListening(port_); }
  std::string Log() const { return ReadFile(log_) + process_->Errors(); }

 private:
  uint16_t port_;
  std::unique_ptr<Process> process_;
  std::filesystem::path log_;
};

TEST_F(Net, RtmpToNginxReadBackWithFfprobe) {
  Nginx nginx(dir_);
  ASSERT_TRUE(nginx.ready()) << nginx.Log();
  {
    Stream s(16, "rtmp");
    s.config.host = "127.0.0.1";
    s.config.port = nginx.port();
    s.config.mount = "live/radio";
    s.config.encoder = 0;  // MP3: 44.1 kHz in FLV
    s.config.samplerate = 0;
    ASSERT_EQ(s.Apply(), 1) << s.Error();
    EXPECT_EQ(Api().PickSampleRate(s.handle(), 2, 128000), 44100u);
    ASSERT_TRUE(s.Connect()) << s.Error() << nginx.Log();
    // A reader while the stream runs: ffprobe needs rw_timeout, or it never ends.
    std::thread reader_feed([&] { EXPECT_TRUE(s.Feed(5.0, 44100, 1.0)); });
    std::this_thread::sleep_for(500ms);
    const Probe live = ProbeFile(KELMOR_FFPROBE,
                                 "rtmp://127.0.0.1:" + std::to_string(nginx.port()) + "/live/radio",
                                 "-rw_timeout 4000000 -read_intervals %+2");
    reader_feed.join();
    EXPECT_EQ(live.codec, "mp3");
    EXPECT_EQ(live.rate, 44100);
  }
  std::this_thread::sleep_for(500ms);  // the recording is closed
  const Probe p = ProbeOut(dir_ / "rec" / "radio.flv");
  EXPECT_EQ(p.codec, "mp3") << nginx.Log();
  EXPECT_EQ(p.rate, 44100);
  EXPECT_EQ(p.channels, 2);
  EXPECT_NEAR(p.duration, 5.0, 0.3);
}

TEST_F(Net, RtmpAacToNginx) {
  Nginx nginx(dir_);
  ASSERT_TRUE(nginx.ready()) << nginx.Log();
  {
    Stream s(16, "rtmp_aac");
    s.config.host = "rtmp://127.0.0.1";
    s.config.port = nginx.port();
    s.config.mount = "/live/aac";
    s.config.encoder = 1;
    s.config.samplerate = 9;
    ASSERT_EQ(s.Apply(), 1) << s.Error();
    ASSERT_TRUE(s.Connect()) << s.Error() << nginx.Log();
    EXPECT_TRUE(s.Feed(3.0, 48000, 2.0));
  }
  std::this_thread::sleep_for(500ms);
  const Probe p = ProbeOut(dir_ / "rec" / "aac.flv");
  EXPECT_EQ(p.codec, "aac") << nginx.Log();
  EXPECT_EQ(p.rate, 48000);
  EXPECT_NEAR(p.duration, 3.0, 0.3);
}

struct RtspCase {
  const char* name;
  const char* host;
  const char* transport;
};

class Rtsp : public Net, public ::testing::WithParamInterface<RtspCase> {};

TEST_P(Rtsp, PushToAnFfmpegListener) {
  const RtspCase k = GetParam();
  const uint16_t port = FreePort(SOCK_STREAM);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/radio";
  Process ffmpeg({KELMOR_FFMPEG, "-nostdin",    "-y",       "-v",
                  "error",       "-rtsp_flags", "listen",   "-rtsp_transport",
                  k.transport,   "-timeout",    "20",       "-i",
                  url,           "-map",        "0:a",      "-c",
                  "copy",        "-f",          "matroska", (dir_ / "out.mka").string()},
                 dir_ / "ffmpeg.out", dir_ / "ffmpeg.err", SIGINT);
  ASSERT_TRUE(ffmpeg.started());
  Stream s(15, k.name);
  s.config.host = k.host;
  s.config.port = port;
  s.config.mount = "live/radio";
  s.config.encoder = 1;
  s.config.samplerate = 9;
  ASSERT_EQ(s.Apply(), 1) << s.Error();
  // The listener is up once a connection succeeds; a refused one leaves the stream ready.
  bool connected = false;
  for (int i = 0; i < 50 && !connected; ++i) {
    connected = s.Connect();
    if (!connected) {
      ASSERT_EQ(s.State(), 8) << s.Error();
      Api().IsPrepared(s.handle());
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(connected) << s.Error() << ffmpeg.Errors();
  EXPECT_TRUE(s.Feed(3.0, 48000, 1.0));
  Api().Close(s.handle());
  EXPECT_TRUE(ffmpeg.WaitExit(5s)) << "the listener ends with the TEARDOWN";
  ffmpeg.Stop();
  const Probe p = ProbeOut(dir_ / "out.mka");
  EXPECT_EQ(p.codec, "aac") << ffmpeg.Errors();
  EXPECT_EQ(p.rate, 48000);
  EXPECT_NEAR(p.duration, 3.0, 0.25);
}

INSTANTIATE_TEST_SUITE_P(Transports, Rtsp,
                         ::testing::Values(RtspCase{"udp", "127.0.0.1", "udp"},
                                           RtspCase{"tcp", "rtspt://127.0.0.1", "tcp"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

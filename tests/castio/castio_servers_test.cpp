// castio's stream objects against a real Icecast server on loopback: each codec as an
// Icecast source checked with ffprobe on the mount (codec, rate, channels, bit rate) and
// a title update seen in the server's status; titles of Ogg mounts held against what an
// ffmpeg listener decodes (a Vorbis title before the audio, Opus title changes sample by
// sample); Shoutcast V1 framing through the server's legacy source port; HLS into a
// folder read by ffprobe.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "abi/castio_api.h"
#include "tests/castio/peers.h"
#include "tests/support/icecast.h"
#include "tests/support/peer_process.h"

namespace {

using namespace std::chrono_literals;

using peers::Api;
using peers::HttpGet;
using peers::Icecast;
using peers::LogCheckedTest;
using peers::LogLines;
using peers::Run;

// Feeds a tone with noise (so that variable-rate encoders use their bits) at twice real
// time until stopped.
class Feeder {
 public:
  Feeder(CastioHandle s, uint32_t rate) : s_(s), rate_(rate), thread_([this] { Loop(); }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }
  bool failed() const { return failed_; }

 private:
  void Loop() {
    const CastioApi& api = Api();
    const uint32_t block = api.GetBlockSize(s_);
    const bool planar = api.IsPlanar(s_);
    std::vector<float> a(2 * block), l(block), r(block);
    std::minstd_rand noise(7);
    std::uniform_real_distribution<float> dist(-0.15f, 0.15f);
    uint64_t pos = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!stop_) {
      for (uint32_t i = 0; i < block; ++i) {
        const float x =
            float(0.3 * std::sin(2 * std::numbers::pi * 440.0 * double(pos + i) / rate_));
        a[2 * i] = l[i] = x + dist(noise);
        a[2 * i + 1] = r[i] = x + dist(noise);
      }
      const int64_t rc =
          planar ? api.Encode(s_, l.data(), l.data(), r.data(), block, pos, nullptr, nullptr)
                 : api.Encode(s_, a.data(), a.data(), r.data(), block, pos, nullptr, nullptr);
      if (rc != 0) failed_ = true;
      pos += block;
      std::this_thread::sleep_until(start + std::chrono::microseconds(pos * 500000 / rate_));
    }
  }
  CastioHandle s_;
  uint32_t rate_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

struct Probe {
  std::string codec;
  int rate = 0;
  int channels = 0;
  double bitrate = 0;
};

// ffprobe on a URL: the stream's codec, rate and channels, and the bit rate from the
// packets of the first seconds.
Probe FfProbe(const std::string& url) {
  const std::string out =
      Run(std::string(KELMOR_FFPROBE) +
          " -v error -rw_timeout 8000000 -read_intervals %+6 -select_streams a:0"
          " -show_entries stream=codec_name,sample_rate,channels:packet=size,pts_time"
          " -of compact=p=0 '" +
          url + "' 2>&1");
  Probe p;
  double first = -1, last = 0, bytes = 0, last_size = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    auto field = [&](const char* key) -> std::string {
      const std::string k = std::string(key) + "=";
      const size_t at = line.find(k);
      if (at == std::string::npos) return {};
      const size_t stop = line.find('|', at);
      return line.substr(at + k.size(),
                         stop == std::string::npos ? std::string::npos : stop - at - k.size());
    };
    if (!field("codec_name").empty()) {
      p.codec = field("codec_name");
      p.rate = std::atoi(field("sample_rate").c_str());
      p.channels = std::atoi(field("channels").c_str());
    } else if (!field("size").empty() && !field("pts_time").empty() && field("pts_time") != "N/A") {
      const double t = std::atof(field("pts_time").c_str());
      if (first < 0) first = t;
      last = t;
      last_size = std::atof(field("size").c_str());
      bytes += last_size;
    }
  }
  if (last > first && first >= 0) p.bitrate = (bytes - last_size) * 8 / (last - first);
  return p;
}

class Servers : public LogCheckedTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new Icecast(KELMOR_ICECAST2, {.shoutcast_mount = true});
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // No line carried the source password.
  void SetUp() override {
    ASSERT_TRUE(server_->ready()) << server_->ErrorLog();
    secrets_.push_back(server_->password());
    expect_lines_ = true;
    LogCheckedTest::SetUp();
  }
  // Waits until the status lists `needle`.
  static bool StatusShows(const std::string& needle) {
    for (int i = 0; i < 100; ++i) {
      if (server_->Status().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static inline Icecast* server_ = nullptr;
};

struct IcecastCase {
  const char* name;
  uint32_t encoder;
  uint32_t rate_value;
  uint32_t rate;
  const char* codec;
  bool check_bitrate;
  // Icecast 2.4 takes a title update for MP3 and Vorbis mounts; Opus and FLAC carry the
  // title in a new link of the Ogg chain, which its status does not show.
  bool title_in_status;
};

class IcecastCodec : public Servers, public ::testing::WithParamInterface<IcecastCase> {};

TEST_P(IcecastCodec, MountCarriesTheStreamAndItsTitle) {
  const IcecastCase k = GetParam();
  const CastioApi& api = Api();
  CastioHandle s = api.CreateStream(1, k.name);
  ASSERT_TRUE(api.Open(s, k.encoder));
  CastioStreamConfig c;
  api.InitStreamConfig(&c);
  const std::string mount = std::string("/") + k.name;
  c.host = "127.0.0.1";
  c.port = server_->port();
  c.mount = mount.c_str();
  c.user = "source";
  c.password = server_->password().c_str();
  c.encoder = k.encoder;
  c.bitrate = 128000;
  c.samplerate = k.rate_value;
  c.name = "castio test";
  ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1) << api.GetErrorText(s);
  ASSERT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(s);
  ASSERT_TRUE(api.IsWaitingSync(s));
  api.StartStream(s);
  {
    Feeder feeder(s, k.rate);
    ASSERT_TRUE(StatusShows("\"listenurl\":\"http://127.0.0.1:" + std::to_string(server_->port()) +
                            mount + "\""))
        << server_->Status();
    const Probe p = FfProbe("http://127.0.0.1:" + std::to_string(server_->port()) + mount);
    EXPECT_EQ(p.codec, k.codec);
    EXPECT_EQ(p.rate, int(k.rate));
    EXPECT_EQ(p.channels, 2);
    if (k.check_bitrate) {
      EXPECT_NEAR(p.bitrate, 128000, 12800) << k.name;
    }
    const std::string title = std::string("Artist - Title of ") + k.name;
    // A Matroska mount (AAC) has no title to update.
    EXPECT_EQ(api.SendText(s, ("<metadata><artist>Artist</artist><title>Title of " +
                               std::string(k.name) + "</title></metadata>")
                                  .c_str()),
              k.encoder == 1 ? 0 : 1);
    if (k.title_in_status) {
      EXPECT_TRUE(StatusShows("\"title\":\"" + title + "\"")) << server_->Status();
    } else {
      std::this_thread::sleep_for(500ms);  // the next link of the chain goes out
    }
    EXPECT_FALSE(feeder.failed());
    EXPECT_TRUE(api.IsRunning(s));
    EXPECT_FALSE(api.IsNetOverload(s));
  }
  api.Close(s);
  api.DestroyStream(s);
}

INSTANTIATE_TEST_SUITE_P(Codecs, IcecastCodec,
                         ::testing::Values(IcecastCase{"mp3", 0, 8, 44100, "mp3", true, true},
                                           IcecastCase{"aac", 1, 9, 48000, "aac", true, false},
                                           IcecastCase{"opus", 4, 9, 48000, "opus", true, false},
                                           IcecastCase{"vorbis", 5, 8, 44100, "vorbis", true, true},
                                           IcecastCase{"flac", 6, 8, 44100, "flac", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The source's share of the status entry of `mount`: its listener count, -1 when the
// mount is not listed.
int ListenersOn(const std::string& status, uint16_t port, const std::string& mount) {
  const size_t url =
      status.find("\"listenurl\":\"http://127.0.0.1:" + std::to_string(port) + mount + "\"");
  if (url == std::string::npos) return -1;
  const size_t begin = status.rfind('{', url);
  const size_t at = status.find("\"listeners\":", begin);
  if (begin == std::string::npos || at == std::string::npos) return -1;
  return std::atoi(status.c_str() + at + 12);
}

// A listener that decodes what the server serves on a mount: ffmpeg writes the left channel
// as 32-bit floats until the source leaves. It gets none of the test's descriptors: the
// source's connection (libshout opens it without close-on-exec) would live on in it.
class Listener {
 public:
  Listener(uint16_t port, const std::string& mount)
      : process_({KELMOR_FFMPEG, "-nostdin", "-v", "error", "-i",
                  "http://127.0.0.1:" + std::to_string(port) + mount, "-map", "0:a", "-af",
                  "pan=mono|c0=c0", "-f", "f32le", (dir_ / "decoded.raw").string()},
                 dir_ / "ffmpeg.out", dir_ / "ffmpeg.err", SIGINT, peers::Descriptors::kNone) {}
  bool started() const { return process_.started(); }
  // Waits for ffmpeg to end (the source left); false when it did not within 20 s.
  bool WaitEnd() { return process_.WaitExit(20s); }
  std::vector<float> Samples() const {
    const std::string raw = peers::ReadFile(dir_ / "decoded.raw");
    std::vector<float> out(raw.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
    return out;
  }
  std::string Errors() const { return process_.Errors(); }

 private:
  peers::TempDir dir_;
  peers::Process process_;
};

// The tone a listener's samples are held against: `hz` (1 kHz unless said) at half scale.
float Tone(uint64_t n, double hz = 1000.0) {
  const double period = 48000.0 / hz;
  return float(0.5 * std::sin(2 * std::numbers::pi * std::fmod(double(n), period) / period));
}

// An Icecast source on `mount` with a listener decoding it, fed with the tone.
class Listened : public Servers {
 protected:
  // Connects the source and a listener that has the mount from its first byte. A `title`
  // is sent as castplug sends it: as soon as the stream runs, before any audio.
  void Open(uint32_t encoder, const std::string& mount, const char* title = nullptr,
            uint32_t bitrate = 128000) {
    const CastioApi& api = Api();
    mount_ = mount;
    s_ = api.CreateStream(1, mount.c_str() + 1);
    ASSERT_TRUE(api.Open(s_, encoder));
    CastioStreamConfig c;
    api.InitStreamConfig(&c);
    c.host = "127.0.0.1";
    c.port = server_->port();
    c.mount = mount_.c_str();
    c.password = server_->password().c_str();
    c.encoder = encoder;
    c.bitrate = bitrate;
    c.samplerate = 9;
    ASSERT_EQ(api.ApplyStreamConfig(s_, &c), 1) << api.GetErrorText(s_);
    ASSERT_EQ(api.Connect(s_, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(s_);
    api.StartStream(s_);
    if (title != nullptr) {
      EXPECT_EQ(api.SendText(s_, title), 1);
    }
    ASSERT_TRUE(StatusShows(mount_ + "\"")) << server_->Status();
    listener_ = std::make_unique<Listener>(server_->port(), mount_);
    ASSERT_TRUE(listener_->started());
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i) {
      listening = ListenersOn(server_->Status(), server_->port(), mount_) == 1;
      if (!listening) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(listening) << server_->Status() << listener_->Errors();
  }
  // Encodes `frames` of the tone at twice real time in blocks of `block` frames (0: the
  // stream's block size); `before(n)` runs before the block that starts at frame n.
  void Feed(uint64_t frames, const std::function<void(uint64_t)>& before = {}, uint32_t block = 0) {
    const CastioApi& api = Api();
    if (block == 0) block = api.GetBlockSize(s_);
    const bool planar = api.IsPlanar(s_);
    std::vector<float> a(2 * block), l(block);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t pos = 0; pos < frames; pos += block) {
      if (before) before(pos);
      for (uint32_t i = 0; i < block; ++i) a[2 * i] = a[2 * i + 1] = l[i] = Tone(pos + i, tone_hz_);
      ASSERT_EQ(planar ? api.Encode(s_, l.data(), l.data(), l.data(), block, pos, nullptr, nullptr)
                       : api.Encode(s_, a.data(), a.data(), nullptr, block, pos, nullptr, nullptr),
                0);
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds((pos + block) * 500000 / 48000));
    }
  }
  // Closes the source; the listener's decoded samples once it has ended.
  std::vector<float> CloseAndListen() {
    Api().Close(s_);
    EXPECT_TRUE(listener_->WaitEnd());
    return listener_->Samples();
  }
  void TearDown() override {
    listener_.reset();
    if (s_ != nullptr) {
      Api().Close(s_);
      Api().DestroyStream(s_);
    }
    Servers::TearDown();
  }
  std::string mount_;
  CastioHandle s_ = nullptr;
  std::unique_ptr<Listener> listener_;
  double tone_hz_ = 1000.0;
};

// A title that reaches an Ogg Vorbis mount before its first audio: as castplug sends it,
// as soon as the stream runs, or after the first packets, before a whole audio page went
// out. The mount is heard and the server shows the title.
struct EarlyTitleCase {
  const char* name;
  uint64_t frames_before;  // fed before the title; 0: sent as the stream starts
};

class VorbisEarlyTitle : public Listened, public ::testing::WithParamInterface<EarlyTitleCase> {};

TEST_P(VorbisEarlyTitle, IsHeardAndShown) {
  const EarlyTitleCase k = GetParam();
  const char* title = "<metadata><artist>First</artist><title>Song</title></metadata>";
  ASSERT_NO_FATAL_FAILURE(
      Open(5, std::string("/vorbis_title_") + k.name, k.frames_before == 0 ? title : nullptr));
  bool sent = k.frames_before == 0;
  ASSERT_NO_FATAL_FAILURE(Feed(3 * 48000, [&](uint64_t pos) {
    if (!sent && pos >= k.frames_before) {
      sent = true;
      EXPECT_EQ(Api().SendText(s_, title), 1);
    }
  }));
  EXPECT_TRUE(StatusShows("\"title\":\"First - Song\"")) << server_->Status();
  const std::vector<float> y = CloseAndListen();
  ASSERT_GE(y.size(), 2u * 48000) << listener_->Errors();
  double energy = 0;
  for (float v : y) energy += double(v) * v;
  EXPECT_NEAR(std::sqrt(energy / double(y.size())), 0.5 / std::sqrt(2.0), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Titles, VorbisEarlyTitle,
                         ::testing::Values(EarlyTitleCase{"AtTheStart", 0},
                                           EarlyTitleCase{"AfterTheFirstPackets", 4800}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each title change of an Opus mount starts a new link of the Ogg chain; the listener still
// decodes every sample sent, in its place. The new link's encoder is primed with the audio
// before the change: its first 20 ms are as close to the tone as the codec is away from
// the changes. What remains is a tick in the last samples of the old link, whose final frame
// the encoder closes with silence: bounded at what the flush achieves at each bit rate.
// The blocks do not fill whole Opus frames, so that a link ends within one.
struct OpusTitleCase {
  const char* name;
  uint32_t bitrate;
  double tone_hz;
  double old_link_end;  // the largest error allowed in the old link's last 20 ms
};

class OpusTitles : public Listened, public ::testing::WithParamInterface<OpusTitleCase> {};

TEST_P(OpusTitles, ChangesLoseNoSamplesAndStartPrimed) {
  const OpusTitleCase k = GetParam();
  tone_hz_ = k.tone_hz;
  ASSERT_NO_FATAL_FAILURE(Open(4, std::string("/opus_titles_") + k.name, nullptr, k.bitrate));
  const uint64_t frames = 4 * 48000;
  std::vector<uint64_t> changes;
  ASSERT_NO_FATAL_FAILURE(Feed(
      frames,
      [&](uint64_t pos) {
        if (pos % 50000 == 0) {
          changes.push_back(pos);
          const std::string title = "Song " + std::to_string(changes.size());
          EXPECT_EQ(Api().SendText(s_, title.c_str()), 1);
        }
      },
      1000));
  EXPECT_EQ(changes.size(), 4u);
  const std::vector<float> y = CloseAndListen();
  EXPECT_EQ(y.size(), frames) << listener_->Errors();
  // Sample by sample against what was sent: a lost or doubled stretch shifts the tone from
  // there on, a decoder that meets a link unprepared rings. The first 100 ms, where the
  // encoder settles, do not count.
  double before = 0, after = 0, away = 0;
  uint64_t before_at = 0;
  for (uint64_t n = 4800; n < std::min<uint64_t>(y.size(), frames); ++n) {
    const double e = std::fabs(double(y[n]) - Tone(n, k.tone_hz));
    bool near = false;
    for (uint64_t at : changes) {
      if (at == 0) continue;
      if (n + 960 >= at && n < at) {
        near = true;
        if (e > before) {
          before = e;
          before_at = n;
        }
      } else if (n >= at && n < at + 960) {
        near = true;
        after = std::max(after, e);
      }
    }
    if (!near) away = std::max(away, e);
  }
  std::printf("%s: worst error %.4f before a change (at %llu), %.4f after, %.4f away\n", k.name,
              before, static_cast<unsigned long long>(before_at), after, away);
  EXPECT_LT(after, 1.25 * away);
  EXPECT_LT(before, k.old_link_end) << "at sample " << before_at;
}

// Measured: 128 kb/s, 1 kHz: 0.040 before a change, 0.009 away; 96 kb/s, 1470 Hz: 0.148
// before, 0.018 away (on a tone of 0.5).
INSTANTIATE_TEST_SUITE_P(Bitrates, OpusTitles,
                         ::testing::Values(OpusTitleCase{"k128_1000", 128000, 1000.0, 0.045},
                                           OpusTitleCase{"k96_1470", 96000, 1470.0, 0.16}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Servers, WrongPasswordIsAConnectionErrorWithoutThePassword) {
  const CastioApi& api = Api();
  CastioHandle s = api.CreateStream(1, "wrong");
  CastioStreamConfig c;
  api.InitStreamConfig(&c);
  c.host = "127.0.0.1";
  c.port = server_->port();
  c.mount = "/wrong";
  c.password = "not-the-Password-7";
  c.encoder = 0;
  ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1);
  EXPECT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 0);
  EXPECT_EQ(api.GetState(s), 8);
  EXPECT_EQ(std::string(api.GetErrorText(s)).find("not-the-Password-7"), std::string::npos);
  api.DestroyStream(s);
}

TEST_F(Servers, ShoutcastV1ThroughTheLegacySourcePort) {
  const CastioApi& api = Api();
  CastioHandle s = api.CreateStream(4, "v1");
  ASSERT_TRUE(api.Open(s, 0));
  CastioStreamConfig c;
  api.InitStreamConfig(&c);
  c.host = "127.0.0.1";
  c.port = server_->port();  // the base port; the source goes to the next one
  c.password = server_->password().c_str();
  c.encoder = 0;
  c.bitrate = 128000;
  c.samplerate = 8;
  ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1) << api.GetErrorText(s);
  ASSERT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(s);
  api.StartStream(s);
  // The title current at the connection, sent as castplug sends it: as soon as the stream
  // runs, before any audio.
  EXPECT_EQ(api.SendText(s, "V1 First - At Connect"), 1);
  {
    Feeder feeder(s, 44100);
    ASSERT_TRUE(StatusShows("/v1\"")) << server_->Status();
    EXPECT_TRUE(StatusShows("\"title\":\"V1 First - At Connect\"")) << server_->Status();
    const Probe p = FfProbe("http://127.0.0.1:" + std::to_string(server_->port()) + "/v1");
    EXPECT_EQ(p.codec, "mp3");
    EXPECT_EQ(p.rate, 44100);
    EXPECT_NEAR(p.bitrate, 128000, 12800);
    // The ICY title update goes to the base port.
    EXPECT_EQ(api.SendText(s, "V1 Artist - V1 Title"), 1);
    EXPECT_TRUE(StatusShows("\"title\":\"V1 Artist - V1 Title\"")) << server_->Status();
    EXPECT_FALSE(feeder.failed());
  }
  api.Close(s);
  api.DestroyStream(s);
}

// An Icecast server that freezes (SIGSTOP) under a 128 kb/s MP3 source: what waits in the
// connection's socket counts with castio's queue, and the source sends in chunks, which the
// server's system stops taking once its buffer is full, so the stream shows the net
// overload within 3 s, said once in the log, and no encode fails or waits (the callback is
// never asked). Once the server goes on, the overload ends. (How the server's system takes
// data later in the freeze is its own; the full queue is StalledServerIsNetOverload's.)
TEST_F(Servers, FrozenServerShowsAsNetOverloadWithinSeconds) {
  peers::Icecast frozen(KELMOR_ICECAST2, {.source_timeout = 120});
  ASSERT_TRUE(frozen.Start()) << frozen.ErrorLog();
  secrets_.push_back(frozen.password());
  struct Thaw {
    pid_t pid;
    bool stopped = false;
    ~Thaw() {
      if (stopped) ::kill(pid, SIGCONT);
    }
  } thaw{frozen.pid()};
  const CastioApi& api = Api();
  CastioHandle s = api.CreateStream(1, "frozen");
  CastioStreamConfig c;
  api.InitStreamConfig(&c);
  c.host = "127.0.0.1";
  c.port = frozen.port();
  c.mount = "/frozen";
  c.password = frozen.password().c_str();
  c.encoder = 0;
  c.bitrate = 128000;
  c.samplerate = 8;
  ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1) << api.GetErrorText(s);
  ASSERT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(s);
  api.StartStream(s);
  const uint32_t block = api.GetBlockSize(s);
  std::vector<float> l(block), r(block);
  int asked = 0;
  auto cancel = [](void* user, uint8_t, size_t, size_t) -> intptr_t {
    ++*static_cast<int*>(user);
    return 1;
  };
  uint64_t pos = 0;
  const auto start = std::chrono::steady_clock::now();
  // Encodes in real time until `until` says so or `limit` passed; the time it took.
  auto feed = [&](std::chrono::milliseconds limit, const std::function<bool()>& until) {
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < limit && !until()) {
      for (uint32_t i = 0; i < block; ++i) {
        l[i] = r[i] = float(0.3 * std::sin(2 * std::numbers::pi * 440.0 * double(pos + i) / 44100));
      }
      EXPECT_EQ(api.Encode(s, l.data(), l.data(), r.data(), block, pos, cancel, &asked), 0);
      pos += block;
      std::this_thread::sleep_until(start + std::chrono::microseconds(pos * 1000000 / 44100));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 begin);
  };
  feed(3s, [] { return false; });
  ASSERT_NE(frozen.Status().find("/frozen\""), std::string::npos) << frozen.Status();
  ASSERT_FALSE(api.IsNetOverload(s));
  auto count = [](const char* text) {
    int n = 0;
    for (const auto& [severity, line] : LogLines::Lines()) {
      n += line.find(std::string("stream frozen: ") + text) != std::string::npos;
    }
    return n;
  };
  ASSERT_EQ(::kill(frozen.pid(), SIGSTOP), 0);
  thaw.stopped = true;
  const auto shown = feed(10s, [&] { return api.IsNetOverload(s) != 0; });
  std::printf("net overload %lld ms after the server froze\n", (long long)shown.count());
  EXPECT_LE(shown, 3000ms);
  EXPECT_EQ(count("net overload"), 1);
  feed(1s, [] { return false; });
  EXPECT_TRUE(api.IsRunning(s));
  EXPECT_EQ(asked, 0);
  ASSERT_EQ(::kill(frozen.pid(), SIGCONT), 0);
  thaw.stopped = false;
  const auto caught_up = feed(10s, [&] { return api.IsNetOverload(s) == 0; });
  std::printf("caught up %lld ms after the server went on\n", (long long)caught_up.count());
  EXPECT_FALSE(api.IsNetOverload(s));
  EXPECT_TRUE(api.IsRunning(s)) << api.GetErrorText(s);
  // Each start of an overload has its end.
  EXPECT_EQ(count("the server takes the stream in time again"), count("net overload"));
  api.Close(s);
  api.DestroyStream(s);
}

TEST(Hls, FfprobeDecodesThePlaylist) {
  std::string templ = (std::filesystem::path(::testing::TempDir()) / "hls_XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(templ.data());
  const CastioApi& api = Api();
  CastioHandle s = api.CreateStream(11, "hls");
  CastioStreamConfig c;
  api.InitStreamConfig(&c);
  const std::string root = dir.string();
  c.host = root.c_str();
  c.mount = "live";
  c.encoder = 0;
  c.bitrate = 128000;
  c.samplerate = 9;
  c.fragment_time = 1.0;
  c.fragment_count = 4;
  ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1) << api.GetErrorText(s);
  ASSERT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(s);
  api.StartStream(s);
  const uint32_t block = api.GetBlockSize(s);
  const bool planar = api.IsPlanar(s);
  std::vector<float> a(2 * block), l(block);
  for (uint64_t pos = 0; pos < 6 * 48000; pos += block) {
    for (uint32_t i = 0; i < block; ++i) {
      a[2 * i] = a[2 * i + 1] = l[i] =
          float(0.3 * std::sin(2 * std::numbers::pi * 440.0 * double(pos + i) / 48000));
    }
    ASSERT_EQ(planar ? api.Encode(s, l.data(), l.data(), l.data(), block, pos, nullptr, nullptr)
                     : api.Encode(s, a.data(), a.data(), nullptr, block, pos, nullptr, nullptr),
              0);
  }
  api.Close(s);
  api.DestroyStream(s);
  const Probe p = FfProbe((dir / "live.m3u8").string());
  EXPECT_EQ(p.codec, "mp3");
  EXPECT_EQ(p.rate, 48000);
  EXPECT_EQ(p.channels, 2);
  EXPECT_NEAR(p.bitrate, 128000, 12800);
  std::filesystem::remove_all(dir);
}

}  // namespace

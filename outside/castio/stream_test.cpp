// Stream objects through castio's table: every encoder into the file sink, read back with
// libavformat/libavcodec; HLS into a folder; the capability queries; configuration and
// connection errors; and the credential filter.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <shout/shout.h>
}

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "abi/castio_api.h"
#include "outside/castio/codec.h"
#include "outside/castio/redact.h"
#include "outside/castio/sink.h"
#include "outside/castio/stream.h"
#include "tests/support/log_lines.h"
#include "tests/support/temp_dir.h"

namespace {

const CastioApi& Api() {
  return *KELMOR_Castio_Init();
}

using LogCapture = testkit::LogLines;

// A loopback TCP port that nobody listens on (one the system just gave and took back).
uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// What a decoded file holds.
struct Decoded {
  AVCodecID codec = AV_CODEC_ID_NONE;
  int rate = 0;
  int channels = 0;
  std::vector<float> left;
};

Decoded Decode(const std::string& url) {
  Decoded out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, url.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(fmt, nullptr);
  const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) {
    avformat_close_input(&fmt);
    return out;
  }
  const AVCodecParameters* par = fmt->streams[index]->codecpar;
  out.codec = par->codec_id;
  out.rate = par->sample_rate;
  out.channels = par->ch_layout.nb_channels;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, par);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      for (int i = 0; i < frame->nb_samples; ++i) {
        const bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
        const int stride = planar ? 1 : frame->ch_layout.nb_channels;
        float v = 0;
        switch (frame->format) {
          case AV_SAMPLE_FMT_FLT:
          case AV_SAMPLE_FMT_FLTP:
            v = reinterpret_cast<const float*>(frame->data[0])[i * stride];
            break;
          case AV_SAMPLE_FMT_S16:
          case AV_SAMPLE_FMT_S16P:
            v = reinterpret_cast<const int16_t*>(frame->data[0])[i * stride] / 32768.0f;
            break;
          case AV_SAMPLE_FMT_S32:
          case AV_SAMPLE_FMT_S32P:
            v = float(reinterpret_cast<const int32_t*>(frame->data[0])[i * stride] / 2147483648.0);
            break;
          default:
            break;
        }
        out.left.push_back(v);
      }
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == index && avcodec_send_packet(ctx, pkt) == 0) drain();
    av_packet_unref(pkt);
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return out;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Clear();
    Api().SetLogCallback(&LogCapture::Sink, nullptr);
    Api().SetLogLevel(6);
  }
  void TearDown() override {
    Api().SetLogCallback(nullptr, nullptr);
    Api().SetLogLevel(0);
  }
  CastioStreamConfig Config(uint32_t encoder, const char* mount) {
    CastioStreamConfig c;
    Api().InitStreamConfig(&c);
    host_ = "file://" + dir_.string();
    c.host = host_.c_str();
    c.mount = mount;
    c.encoder = encoder;
    c.user = "source";
    c.password = "s3cr3t-pass";
    c.sshprivkey = "-----BEGIN KEY-----";
    return c;
  }
  // Feeds `seconds` of a 1 kHz sine at half scale in the stream's own block and layout.
  static uint64_t Feed(CastioHandle s, uint32_t rate, double seconds) {
    const CastioApi& api = Api();
    const uint32_t block = api.GetBlockSize(s);
    EXPECT_GT(block, 0u);
    if (block == 0) return 0;
    const bool planar = api.IsPlanar(s);
    std::vector<float> a(2 * block), l(block), r(block);
    uint64_t pos = 0;
    const uint64_t total = uint64_t(seconds * rate);
    while (pos < total) {
      for (uint32_t i = 0; i < block; ++i) {
        const float x =
            float(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(pos + i) / rate));
        a[2 * i] = l[i] = x;
        a[2 * i + 1] = r[i] = x;
      }
      EXPECT_EQ(planar ? api.Encode(s, l.data(), l.data(), r.data(), block, pos, nullptr, nullptr)
                       : api.Encode(s, a.data(), a.data(), r.data(), block, pos, nullptr, nullptr),
                0);
      pos += block;
    }
    return pos;
  }
  testkit::TempDir temp_{"castio"};
  const std::filesystem::path dir_ = temp_.path();
  std::string host_;
};

struct EncoderCase {
  uint32_t encoder;
  AVCodecID codec;
  uint32_t rate_value;
  uint32_t bitrate;
  bool lossless;
};

class EncoderTest : public StreamTest, public ::testing::WithParamInterface<EncoderCase> {};

// Two seconds through one encoder: the file decodes to the codec, rate and channels
// configured, as long as what went in, at the level that went in.
TEST_P(EncoderTest, EncodesWhatGoesIn) {
  const EncoderCase k = GetParam();
  const CastioApi& api = Api();
  CastioHandle s = api.CreateStream(1, "enc");
  ASSERT_TRUE(api.Open(s, k.encoder));
  CastioStreamConfig c = Config(k.encoder, "out.bin");
  c.samplerate = k.rate_value;
  c.bitrate = k.bitrate;
  ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1) << api.GetErrorText(s);
  EXPECT_EQ(api.GetState(s), 2);
  ASSERT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(s);
  // A freshly connected stream waits for its start.
  EXPECT_TRUE(api.IsWaitingSync(s));
  EXPECT_FALSE(api.IsRunning(s));
  EXPECT_NE(api.Encode(s, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr), 0);
  api.StartStream(s);
  EXPECT_FALSE(api.IsWaitingSync(s));
  EXPECT_TRUE(api.IsRunning(s));
  const uint32_t rate = api.SampleRateHz(k.rate_value);
  const uint64_t fed = Feed(s, rate, 2.0);
  api.Close(s);
  EXPECT_FALSE(api.IsRunning(s));
  EXPECT_EQ(api.GetState(s), 2);
  api.DestroyStream(s);

  const Decoded d = Decode((dir_ / "out.bin").string());
  EXPECT_EQ(d.codec, k.codec);
  EXPECT_EQ(d.rate, int(rate));
  EXPECT_EQ(d.channels, 2);
  // Whole encoder frames went in; the encoder's delay is trimmed or not, by codec.
  EXPECT_NEAR(double(d.left.size()), double(fed), 0.04 * rate);
  ASSERT_GT(d.left.size(), size_t(rate));
  double sum = 0;
  const size_t from = rate / 4, to = rate + rate / 4;
  for (size_t i = from; i < to; ++i) sum += double(d.left[i]) * d.left[i];
  const double rms = std::sqrt(sum / double(to - from));
  EXPECT_NEAR(rms, 0.5 / std::numbers::sqrt2, k.lossless ? 0.001 : 0.04);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, EncoderTest,
    ::testing::Values(EncoderCase{castio::kMp3, AV_CODEC_ID_MP3, 8, 128000, false},
                      EncoderCase{castio::kAac, AV_CODEC_ID_AAC, 9, 128000, false},
                      EncoderCase{castio::kOpus, AV_CODEC_ID_OPUS, 9, 128000, false},
                      EncoderCase{castio::kVorbis, AV_CODEC_ID_VORBIS, 8, 128000, false},
                      EncoderCase{castio::kFlac, AV_CODEC_ID_FLAC, 8, 0, true},
                      EncoderCase{castio::kMp2, AV_CODEC_ID_MP2, 9, 192000, false},
                      EncoderCase{castio::kS16Be, AV_CODEC_ID_PCM_S16BE, 9, 0, true},
                      EncoderCase{castio::kS24Le, AV_CODEC_ID_PCM_S24LE, 8, 0, true},
                      EncoderCase{castio::kS32Be, AV_CODEC_ID_PCM_S32BE, 9, 0, true},
                      EncoderCase{castio::kF32Le, AV_CODEC_ID_PCM_F32LE, 9, 0, true}),
    [](const auto& info) { return std::string(castio::EncoderName(info.param.encoder)); });

// Every encoder's sample rates and channel modes, row by row; each rate claimed is one that
// the libavcodec encoder lists, where it lists its rates.
TEST(Capabilities, EveryEncodersRatesAndModes) {
  constexpr uint32_t kAll = 0x3fe;  // values 1..9: 8k to 48k
  constexpr uint32_t kMs = castio::kModeMono | castio::kModeStereo;
  struct Row {
    uint32_t encoder, rates, modes;
  };
  const Row rows[] = {
      {castio::kMp3, kAll, kMs | castio::kModeJoint},
      {castio::kAac, kAll, kMs},
      {castio::kHeAac, 0, 0},
      {castio::kHeAacV2, 0, 0},
      {castio::kOpus, 0x25a, kMs},  // 8k 12k 16k 24k 48k
      {castio::kVorbis, kAll, kMs},
      {castio::kFlac, kAll, kMs},
      {castio::kMp2, 0x3f0, kMs},  // 16k 22.05k 24k 32k 44.1k 48k
      {castio::kS16Be, kAll, kMs},
      {castio::kS16Le, kAll, kMs},
      {castio::kS24Be, kAll, kMs},
      {castio::kS24Le, kAll, kMs},
      {castio::kS32Be, kAll, kMs},
      {castio::kS32Le, kAll, kMs},
      {castio::kF32Be, kAll, kMs},
      {castio::kF32Le, kAll, kMs},
      {castio::kSmpte302m, 0x200, castio::kModeStereo},  // 48k
  };
  ASSERT_EQ(std::size(rows), size_t{castio::kEncoderCount});
  const CastioApi& api = Api();
  for (const Row& row : rows) {
    SCOPED_TRACE(castio::EncoderName(row.encoder));
    const uint32_t rates = castio::RatesOf(row.encoder);
    EXPECT_EQ(rates, row.rates);
    EXPECT_EQ(castio::ChannelModesOf(row.encoder), row.modes);
    if (rates == 0) continue;
    const AVCodec* codec = avcodec_find_encoder_by_name(castio::EncoderName(row.encoder));
    ASSERT_NE(codec, nullptr);
    if (codec->supported_samplerates == nullptr) continue;  // takes any rate
    std::set<int> listed;
    for (const int* r = codec->supported_samplerates; *r != 0; ++r) listed.insert(*r);
    for (uint32_t v = 1; v < 10; ++v) {
      if ((rates >> v) & 1) {
        EXPECT_TRUE(listed.contains(static_cast<int>(api.SampleRateHz(v)))) << api.SampleRateHz(v);
      }
    }
  }
}

TEST(Capabilities, EncodersRatesAndBitrates) {
  const CastioApi& api = Api();
  CastioHandle ice = api.CreateStream(1, "caps");
  const uint32_t encoders = api.GetEncoders(ice);
  EXPECT_EQ(encoders & 0x0c, 0u) << "HE-AAC and HE-AAC v2 have no encoder";
  EXPECT_EQ(encoders & 0xfff3, 0xfff3u);  // every other codec but SMPTE 302M
  EXPECT_FALSE(api.Open(ice, 2));
  EXPECT_EQ(api.GetState(ice), 7);
  EXPECT_NE(std::string(api.GetErrorText(ice)).find("HE-AAC"), std::string::npos);

  struct Case {
    uint32_t encoder, channels, rate, min, max, modes;
  };
  for (const Case& k :
       {Case{0, 2, 44100, 32000, 320000, 0xe}, Case{0, 1, 8000, 8000, 64000, 0xe},
        Case{1, 2, 48000, 16000, 320000, 0x6}, Case{4, 2, 48000, 12000, 512000, 0x6},
        Case{9, 2, 44100, 1411200, 1411200, 0x6}}) {
    ASSERT_TRUE(api.Open(ice, k.encoder));
    EXPECT_EQ(api.GetMinBitrate(ice, k.channels, k.rate), k.min) << k.encoder;
    EXPECT_EQ(api.GetMaxBitrate(ice, k.channels, k.rate), k.max) << k.encoder;
    EXPECT_EQ(api.ChannelModes(ice), k.modes) << k.encoder;
  }
  ASSERT_TRUE(api.Open(ice, 4));                      // Opus: 8, 12, 16, 24, 48 kHz
  EXPECT_EQ(api.SampleRates(ice, 2, 64000), 0x25au);  // values 1, 3, 4, 6, 9
  EXPECT_EQ(api.PickSampleRate(ice, 2, 64000), 48000u);
  EXPECT_TRUE(api.IsPlanar(ice) == 0);
  ASSERT_TRUE(api.Open(ice, 0));
  EXPECT_EQ(api.PickSampleRate(ice, 2, 128000), 44100u);
  EXPECT_EQ(api.PickSampleRate(ice, 2, 24000), 24000u);  // too low for 32 kHz and up
  EXPECT_TRUE(api.IsPlanar(ice));
  uint8_t show[27];
  api.GetShowFlags(ice, show);
  EXPECT_EQ(show[3] + show[4] + show[5] + show[7], 4);  // host, port, mount, password
  EXPECT_EQ(show[14], 0);                               // no fragments
  api.DestroyStream(ice);

  CastioHandle v1 = api.CreateStream(4, "v1");
  EXPECT_EQ(api.GetEncoders(v1), 0x81u);  // MP3 and MP2
  EXPECT_FALSE(api.Open(v1, 5));
  api.GetShowFlags(v1, show);
  EXPECT_EQ(show[5], 0);  // V1 has no mount
  api.DestroyStream(v1);

  CastioHandle hls = api.CreateStream(11, "hls");
  EXPECT_EQ(api.GetEncoders(hls), 0x10093u);  // MP3, AAC, Opus, MP2, SMPTE 302M
  api.GetShowFlags(hls, show);
  EXPECT_EQ(show[14], 1);
  EXPECT_EQ(show[23], 1);
  api.DestroyStream(hls);

  CastioHandle rtp = api.CreateStream(5, "rtp");
  EXPECT_EQ(api.GetEncoders(rtp), 0x593u);  // MP3, AAC, Opus, MP2, PCM S16BE and S24BE
  EXPECT_EQ(api.GetFecCaps(rtp), 0u);
  CastioStreamConfig c;
  api.InitStreamConfig(&c);
  EXPECT_EQ(api.ApplyStreamConfig(rtp, &c), 0);
  EXPECT_EQ(api.GetState(rtp), 7);
  EXPECT_STREQ(api.GetErrorText(rtp), "a host is needed");
  api.DestroyStream(rtp);

  // FLV signals no 48 kHz: MP3 over RTMP picks 44.1 kHz and offers 11, 22 and 44 kHz only.
  CastioHandle rtmp = api.CreateStream(16, "rtmp");
  EXPECT_EQ(api.GetEncoders(rtmp), 0x3u);
  ASSERT_TRUE(api.Open(rtmp, 0));
  EXPECT_EQ(api.PickSampleRate(rtmp, 2, 128000), 44100u);
  EXPECT_EQ(api.SampleRates(rtmp, 2, 128000), 0x120u);  // 22.05 and 44.1 kHz
  EXPECT_EQ(api.SampleRates(rtmp, 2, 48000), 0x124u);
  ASSERT_TRUE(api.Open(rtmp, 1));
  EXPECT_EQ(api.PickSampleRate(rtmp, 2, 128000), 44100u);
  EXPECT_EQ(api.SampleRates(rtmp, 2, 128000) & 0x200, 0x200u);  // AAC carries its own rate
  api.DestroyStream(rtmp);

  CastioHandle rtpts = api.CreateStream(6, "rtpts");
  EXPECT_EQ(api.GetFecCaps(rtpts), 0x80000u);  // Pro-MPEG
  api.GetShowFlags(rtpts, show);
  EXPECT_EQ(show[18] + show[21] + show[22] + show[23], 4);  // sdp, rtpfec, fecrowcol, mpegts
  api.DestroyStream(rtpts);
}

// What each transport carries and shows, for every protocol code: to a host, to a
// "file://" folder, and for HLS (sync) under each kind of master.
TEST(Capabilities, EveryTransportsEncodersAndShowFlags) {
  const CastioApi& api = Api();
  struct Case {
    uint32_t protocol;
    const char* host;  // applied when not null
    uint32_t master;   // set when not 0
    uint32_t encoders;
    uint32_t fec;
    const char* show;  // the 27 flags
  };
  const Case cases[] = {
      {0, nullptr, 0, 0x0u, 0x0u, "110000000000000000000000000"},
      {1, nullptr, 0, 0xfff3u, 0x0u, "111111111111110000000000111"},
      {2, nullptr, 0, 0xfff3u, 0x0u, "111111111111110000000000111"},
      {3, nullptr, 0, 0x81u, 0x0u, "111111011111110000000000111"},
      {4, nullptr, 0, 0x81u, 0x0u, "111110011111110000000000111"},
      {5, nullptr, 0, 0x593u, 0x0u, "111110001000000111110000111"},
      {6, nullptr, 0, 0x10093u, 0x80000u, "111110001000000111110111111"},
      {7, nullptr, 0, 0xfff3u, 0x0u, "111110001000000011010000111"},
      {8, nullptr, 0, 0x10093u, 0x0u, "111110001000000011010001111"},
      {9, nullptr, 0, 0xfff3u, 0x0u, "111110011000000010000001111"},
      {10, nullptr, 0, 0x10093u, 0x0u, "111110011000000010000001111"},
      {11, nullptr, 0, 0x10093u, 0x0u, "111101001000001000000001111"},
      {12, nullptr, 0, 0x10093u, 0x0u, "111111111000001000001001111"},
      {13, nullptr, 0, 0x10093u, 0x0u, "111111111000001000000001111"},
      {14, nullptr, 0, 0x10093u, 0x0u, "111101001000001000000001111"},
      {15, nullptr, 0, 0x593u, 0x0u, "111111111000000000000000111"},
      {16, nullptr, 0, 0x3u, 0x0u, "111111111000000000000000111"},
      {17, nullptr, 0, 0x3u, 0x0u, "111111111000000000000000111"},
      {18, nullptr, 0, 0x3u, 0x0u, "111111111000000000000000111"},
      {19, nullptr, 0, 0x3u, 0x0u, "111111111000000000000000111"},
      {20, nullptr, 0, 0x3u, 0x0u, "111111111000000000000000111"},
      {21, nullptr, 0, 0x3u, 0x0u, "111111111000000000000000111"},
      {22, nullptr, 0, 0x0u, 0x0u, "110000000000000000000000000"},
      {1, "file:///tmp", 0, 0xfff3u, 0x0u, "111101001000000000000000111"},
      {1, "127.0.0.1", 0, 0xfff3u, 0x0u, "111111111111110000000000111"},
      {2, "file:///tmp", 0, 0xfff3u, 0x0u, "111101001000000000000000111"},
      {2, "127.0.0.1", 0, 0xfff3u, 0x0u, "111111111111110000000000111"},
      {3, "file:///tmp", 0, 0xfff3u, 0x0u, "111101001000000000000000111"},
      {3, "127.0.0.1", 0, 0x81u, 0x0u, "111111011111110000000000111"},
      {4, "file:///tmp", 0, 0xfff3u, 0x0u, "111101001000000000000000111"},
      {4, "127.0.0.1", 0, 0x81u, 0x0u, "111110011111110000000000111"},
      {14, nullptr, 0, 0x10093u, 0x0u, "111101001000001000000001111"},
      {14, nullptr, 1, 0x10093u, 0x0u, "111101001000001000000001111"},
      {14, nullptr, 5, 0x10093u, 0x0u, "111101001000001000000001111"},
      {14, nullptr, 11, 0x10093u, 0x0u, "111101001000001000000001111"},
      {14, nullptr, 12, 0x10093u, 0x0u, "111111111000001000000001111"},
      {14, nullptr, 13, 0x10093u, 0x0u, "111111111000001000000001111"},
      {14, "/tmp", 12, 0x10093u, 0x0u, "111111111000001000000001111"},
      {12, "127.0.0.1", 0, 0x10093u, 0x0u, "111111111000001000001001111"},
      {13, "127.0.0.1", 0, 0x10093u, 0x0u, "111111111000001000000001111"},
      {11, "/tmp", 0, 0x10093u, 0x0u, "111101001000001000000001111"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message()
                 << "protocol " << k.protocol << " host " << (k.host != nullptr ? k.host : "-")
                 << " master " << k.master);
    CastioHandle s = api.CreateStream(k.protocol, "caps");
    ASSERT_NE(s, nullptr);
    if (k.master != 0) api.SetMasterProtocol(s, k.master);
    if (k.host != nullptr) {
      CastioStreamConfig c;
      api.InitStreamConfig(&c);
      c.host = k.host;
      c.mount = "caps";
      api.ApplyStreamConfig(s, &c);
    }
    uint8_t show[27];
    api.GetShowFlags(s, show);
    std::string flags;
    for (uint8_t f : show) flags += f != 0 ? '1' : '0';
    EXPECT_EQ(api.GetEncoders(s), k.encoders);
    EXPECT_EQ(api.GetFecCaps(s), k.fec);
    EXPECT_EQ(flags, k.show);
    api.DestroyStream(s);
  }
}

// An encoder asked for a rate it does not take: the bit-rate range is the encoder's over
// the rates it takes (not 0 to 0), and the refusal names those rates.
TEST(Capabilities, RefusedRateShowsWhatTheEncoderTakes) {
  const CastioApi& api = Api();
  CastioHandle s = api.CreateStream(1, "rates");
  struct Row {
    uint32_t encoder, channels, rate, min, max;
  };
  for (const Row& k : {Row{4, 2, 44100, 12000, 512000}, Row{7, 2, 8000, 8000, 384000},
                       Row{7, 1, 11025, 8000, 192000}}) {
    SCOPED_TRACE(k.encoder);
    ASSERT_TRUE(api.Open(s, k.encoder));
    EXPECT_EQ(api.GetMinBitrate(s, k.channels, k.rate), k.min);
    EXPECT_EQ(api.GetMaxBitrate(s, k.channels, k.rate), k.max);
  }
  CastioStreamConfig c;
  api.InitStreamConfig(&c);
  c.host = "127.0.0.1";
  c.port = 8000;
  c.mount = "/live";
  c.encoder = 4;     // Opus
  c.samplerate = 8;  // 44.1 kHz
  c.bitrate = 96000;
  EXPECT_EQ(api.ApplyStreamConfig(s, &c), 0);
  EXPECT_EQ(api.GetState(s), 7);
  EXPECT_STREQ(api.GetErrorText(s),
               "libopus does not take 44100 Hz; it takes 8000, 12000, 16000, 24000 or 48000 Hz");
  api.DestroyStream(s);
}

TEST_F(StreamTest, IncompleteConfigurationFailsAtConnect) {
  const CastioApi& api = Api();
  CastioHandle s = api.CreateStream(1, "incomplete");
  CastioStreamConfig c;
  api.InitStreamConfig(&c);  // no host, port or mount
  ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1);
  EXPECT_TRUE(api.IsPrepared(s));
  EXPECT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 0);
  EXPECT_EQ(api.GetState(s), 7);
  EXPECT_STRNE(api.GetErrorText(s), "");
  api.DestroyStream(s);
}

TEST_F(StreamTest, NamesThatLeaveTheFolderAreRefused) {
  const CastioApi& api = Api();
  std::filesystem::create_directories(dir_ / "inner");
  std::filesystem::create_symlink("/", dir_ / "inner" / "out");
  // The last name quotes the stream's password: the stream's error text masks it.
  const char* password = "Pw-in-the-name-9";
  for (const char* mount :
       {"../escape", "/etc/passwd", "a/../../b", "", "inner/out/x", "a b", "../Pw-in-the-name-9"}) {
    CastioHandle s = api.CreateStream(11, "hls");
    CastioStreamConfig c = Config(1, mount);
    const std::string root = dir_.string();
    c.host = root.c_str();
    c.password = password;
    ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1);
    EXPECT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 0) << mount;
    EXPECT_EQ(api.GetState(s), 7) << mount;
    const std::string error = api.GetErrorText(s);
    EXPECT_EQ(error.find(password), std::string::npos) << error;
    if (std::string(mount).find(password) != std::string::npos) {
      EXPECT_NE(error.find("\"../***\""), std::string::npos) << error;
    }
    api.DestroyStream(s);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "escape.m3u8"));
}

// A refused connection reports a connection error without the password, and the stream is
// ready to connect again once the worker asks whether it is prepared.
TEST_F(StreamTest, RefusedConnectionAndRearm) {
  const uint16_t port = ClosedPort();
  ASSERT_NE(port, 0);
  const CastioApi& api = Api();
  CastioHandle s = api.CreateStream(1, "refused");
  CastioStreamConfig c = Config(0, "/live");
  c.host = "127.0.0.1";
  c.port = port;
  ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1);
  int waits = 0;
  auto cb = [](void* user, uint8_t, size_t, size_t) -> intptr_t {
    ++*static_cast<int*>(user);
    return 0;
  };
  EXPECT_EQ(api.Connect(s, cb, &waits) & 0xff, 0);
  EXPECT_EQ(api.GetState(s), 8);
  EXPECT_EQ(std::string(api.GetErrorText(s)).find("s3cr3t"), std::string::npos);
  EXPECT_TRUE(api.IsPrepared(s));
  EXPECT_EQ(api.GetState(s), 2);
  api.DestroyStream(s);
  for (const auto& [severity, line] : LogCapture::Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("BEGIN KEY"), std::string::npos) << line;
  }
}

// A title update the server does not take is logged with libshout's reason for it.
TEST_F(StreamTest, RefusedTitleUpdateSaysWhy) {
  const uint16_t port = ClosedPort();
  ASSERT_NE(port, 0);
  const CastioApi& api = Api();
  for (uint32_t protocol : {1u, 4u}) {  // Icecast, Shoutcast V1 (ICY)
    SCOPED_TRACE(protocol);
    LogCapture::Clear();
    CastioHandle s = api.CreateStream(protocol, "titles");
    CastioStreamConfig c = Config(0, "/live");
    c.host = "127.0.0.1";
    c.port = port;
    ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1) << api.GetErrorText(s);
    EXPECT_EQ(api.SendText(s, "Artist - Title"), 0);
    api.DestroyStream(s);
    std::string line;
    for (const auto& [severity, l] : LogCapture::Lines()) {
      if (l.find("title update") != std::string::npos) line = l;
    }
    EXPECT_NE(line.find("stream titles: title update: "), std::string::npos) << line;
    EXPECT_EQ(line.find("No error"), std::string::npos) << line;
    EXPECT_NE(line.find("could not connect to the server"), std::string::npos) << line;
  }
}

// Net overload starts past two seconds of audio in the send queue, and Encode waits past
// eight; a slow stream counts 16000 bytes as its second.
TEST(SendQueue, OverloadAtTwoSecondsAndWaitAtEight) {
  struct Row {
    uint32_t bps;
    size_t soft, hard;
  };
  const Row rows[] = {{128000, 32000, 128000}, {320000, 80000, 320000}, {1411200, 352800, 1411200},
                      {128001, 32000, 128000}, {64000, 32000, 128000},  {0, 32000, 128000}};
  for (const Row& row : rows) {
    const castio::SendQueueLimits limits = castio::SendQueueLimitsFor(row.bps);
    EXPECT_EQ(limits.soft, row.soft) << row.bps;
    EXPECT_EQ(limits.hard, row.hard) << row.bps;
  }
}

// A loopback listener with a small receive buffer, so that a peer that stops reading
// stalls the sender soon; -1 when it cannot listen. `addr` gets its address.
int SlowReadingListener(sockaddr_in& addr, int backlog) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, backlog) != 0) {
    ::close(listener);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  return listener;
}

// A server that takes the source and then reads nothing: the send queue grows, the stream
// reports the overload, and an encode that finds the queue full drops its audio and
// succeeds at once, without waiting for the callback; the log says each change once.
TEST_F(StreamTest, StalledServerIsNetOverload) {
  sockaddr_in addr{};
  const int listener = SlowReadingListener(addr, 1);
  ASSERT_GE(listener, 0);
  std::atomic<bool> done{false};
  std::thread server([&] {
    // libshout may first ask with an empty request and then connect again: every
    // connection gets its 200 and is then left unread.
    std::vector<int> fds;
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      std::string request;
      char c;
      while (request.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) {
        request += c;
      }
      const char reply[] = "HTTP/1.0 200 OK\r\n\r\n";
      // A probe that has gone already finds the reply refused; that is no failure.
      if (::write(fd, reply, sizeof reply - 1) < 0) request.clear();
      fds.push_back(fd);
    }
    // Now read what is left, so that the stalled send completes and the source closes.
    for (int fd : fds) {
      char sink[65536];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 5000) > 0 && ::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done = true;
      thread.join();
    }
  } join{done, server};
  const CastioApi& api = Api();
  CastioHandle s = api.CreateStream(1, "stalled");
  CastioStreamConfig c = Config(0, "/live");
  c.host = "127.0.0.1";
  c.port = ntohs(addr.sin_port);
  c.samplerate = 8;
  ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1);
  ASSERT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(s);
  api.StartStream(s);
  EXPECT_FALSE(api.IsNetOverload(s));
  const uint32_t block = api.GetBlockSize(s);
  std::vector<float> l(block, 0.25f), r(block, -0.25f);
  int waits = 0;
  auto cancel = [](void* user, uint8_t, size_t, size_t) -> intptr_t {
    ++*static_cast<int*>(user);
    return 1;
  };
  int64_t rc = 0;
  // In real time, the overload shows within 3 s at 128 kb/s: what waits in the connection's
  // socket counts with castio's own queue.
  const auto start = std::chrono::steady_clock::now();
  uint64_t fed = 0;
  while (!api.IsNetOverload(s) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10) && rc == 0) {
    rc = api.Encode(s, l.data(), l.data(), r.data(), block, 0, cancel, &waits);
    fed += block;
    std::this_thread::sleep_until(start + std::chrono::microseconds(fed * 1000000 / 44100));
  }
  const auto shown = std::chrono::steady_clock::now() - start;
  std::printf("net overload after %.2f s of audio\n", double(fed) / 44100);
  EXPECT_LE(shown, std::chrono::seconds(3));
  bool overload = false;
  // 20 s of audio at 128 kb/s: far past the eight seconds the queue holds.
  const int blocks = int(20 * 44100 / block);
  for (int n = 0; n < blocks && rc == 0; ++n) {
    rc = api.Encode(s, l.data(), l.data(), r.data(), block, 0, cancel, &waits);
    overload |= api.IsNetOverload(s) != 0;
  }
  EXPECT_TRUE(overload);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(api.IsRunning(s));  // a full queue is no connection error
  int overload_lines = 0, dropping_lines = 0;
  for (const auto& [severity, line] : LogCapture::Lines()) {
    overload_lines += line.find("stream stalled: net overload") != std::string::npos;
    dropping_lines += line.find("stream stalled: the send queue is full") != std::string::npos;
  }
  EXPECT_EQ(overload_lines, 1);
  EXPECT_EQ(dropping_lines, 1);
  api.Close(s);  // does not wait long for the stalled send
  api.DestroyStream(s);
  ::close(listener);
}

// A datagram stream whose sends fail on this host (here: to the broadcast address, which
// its socket may not send to; a firewall's EPERM is the same): the datagrams are lost as the
// network would lose them, the stream runs on without an encode failing, and the log says
// so once, for UDP/TS and RTP/TS alike.
TEST_F(StreamTest, LocalSendErrorsLoseDatagramsNotTheStream) {
  const CastioApi& api = Api();
  for (uint32_t protocol : {8u, 6u}) {
    SCOPED_TRACE(protocol);
    LogCapture::Clear();
    CastioHandle s = api.CreateStream(protocol, "blocked");
    CastioStreamConfig c = Config(1, "");
    c.host = "255.255.255.255";
    c.port = 5004;
    c.samplerate = 9;
    ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1) << api.GetErrorText(s);
    ASSERT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(s);
    api.StartStream(s);
    Feed(s, 48000, 3.0);
    EXPECT_TRUE(api.IsRunning(s));
    EXPECT_EQ(api.GetState(s), 4) << api.GetErrorText(s);
    int lines = 0;
    for (const auto& [severity, line] : LogCapture::Lines()) {
      lines += line.find("stream blocked: sending fails (") != std::string::npos;
      EXPECT_EQ(line.find("stream blocked: datagrams go out again"), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1);
    api.Close(s);
    api.DestroyStream(s);
  }
}

// Closing a source connection while its sender is still in the middle of a long send:
// what was queued behind that send still reaches the server before the connection ends.
TEST(ShoutSink, CloseSendsWhatIsQueuedBehindASendInProgress) {
  sockaddr_in addr{};
  const int listener = SlowReadingListener(addr, 4);
  ASSERT_GE(listener, 0);
  std::mutex mutex;
  std::condition_variable changed;
  bool receiving = false, read_on = false;
  uint64_t received = 0;
  std::thread server([&] {
    // Every connection gets its 200; the one whose first audio byte arrives is the source,
    // which is then left unread until the test has closed the sink.
    int source = -1;
    for (int tries = 0; source < 0 && tries < 1000; ++tries) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      std::string request;
      char c;
      while (request.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) {
        request += c;
      }
      const char reply[] = "HTTP/1.0 200 OK\r\n\r\n";
      pollfd q{fd, POLLIN, 0};
      if (::write(fd, reply, sizeof reply - 1) > 0 && ::poll(&q, 1, 20000) > 0 &&
          ::read(fd, &c, 1) == 1) {
        source = fd;
      } else {
        ::close(fd);
      }
    }
    std::unique_lock lock(mutex);
    receiving = true;
    received = source >= 0 ? 1 : 0;
    changed.notify_all();
    changed.wait(lock, [&] { return read_on; });
    lock.unlock();
    if (source < 0) return;
    std::vector<char> buffer(1 << 16);
    uint64_t n = 1;
    for (ssize_t got; (got = ::read(source, buffer.data(), buffer.size())) > 0;) n += got;
    ::close(source);
    lock.lock();
    received = n;
  });
  castio::ShoutParams params;
  params.host = "127.0.0.1";
  params.port = ntohs(addr.sin_port);
  params.mount = "/tail";
  params.password = "hackme";
  params.format = SHOUT_FORMAT_MP3;
  std::unique_ptr<castio::Sink> sink = castio::MakeShoutSink(params);
  std::string error;
  ASSERT_TRUE(sink->Begin(error)) << error;
  int polled = 0;
  for (int i = 0; i < 2000 && (polled = sink->Poll(error)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Far more than the socket buffers hold: the sender stays inside this send until the
  // server reads again.
  const std::vector<uint8_t> body(32u << 20, 0x55), tail(1000, 0xaa);
  const bool sent = polled == 1 && sink->Send(body.data(), body.size(), error);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return receiving; });
  }
  const bool queued = sent && received == 1 && sink->Send(tail.data(), tail.size(), error);
  sink->Close();
  {
    std::lock_guard lock(mutex);
    read_on = true;
  }
  changed.notify_all();
  server.join();
  ::close(listener);
  ASSERT_EQ(polled, 1) << error;
  ASSERT_TRUE(queued) << error;
  EXPECT_EQ(received, body.size() + tail.size());
}

// Each MPEG audio frame of MP3 and of MP2 carries the copyright bit once it is set.
TEST_F(StreamTest, CopyrightBitFollowsSetCopyright) {
  const CastioApi& api = Api();
  struct Row {
    uint32_t encoder;
    const char* file;
  };
  for (const Row row : {Row{0, "c.mp3"}, Row{7, "c.mp2"}}) {
    SCOPED_TRACE(row.file);
    CastioHandle s = api.CreateStream(1, "copyright");
    CastioStreamConfig c = Config(row.encoder, row.file);
    c.samplerate = 9;
    ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1) << api.GetErrorText(s);
    ASSERT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 1);
    api.StartStream(s);
    api.SetCopyright(s, 1);
    Feed(s, 48000, 0.5);
    api.Close(s);
    api.DestroyStream(s);
    std::ifstream in(dir_ / row.file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(bytes.size(), 4u);
    // 128 kb/s at 48 kHz, layer III or II: 384-byte frames without padding.
    int frames = 0;
    for (size_t pos = 0; pos + 4 <= bytes.size(); pos += 384, ++frames) {
      ASSERT_EQ(bytes[pos], 0xff) << pos;
      EXPECT_EQ(bytes[pos + 3] & 0x08, 0x08) << pos;
    }
    EXPECT_GT(frames, 10);
  }
}

TEST(Copyright, MpegHeadersAndAdts) {
  // Two MPEG-1 layer III frames, 128 kb/s, 44.1 kHz, the second padded: 417 and 418 bytes.
  std::vector<uint8_t> data(417 + 418, 0);
  const uint8_t h1[4] = {0xff, 0xfb, 0x90, 0x00}, h2[4] = {0xff, 0xfb, 0x92, 0x00};
  std::memcpy(data.data(), h1, 4);
  std::memcpy(data.data() + 417, h2, 4);
  castio::SetMpegCopyright(data.data(), data.size(), true);
  EXPECT_EQ(data[3], 0x08);
  EXPECT_EQ(data[417 + 3], 0x08);
  castio::SetMpegCopyright(data.data(), data.size(), false);
  EXPECT_EQ(data[3], 0x00);
  EXPECT_EQ(data[417 + 3], 0x00);
  uint8_t adts[7];
  castio::MakeAdtsHeader(adts, 100, 48000, 2, true);
  const uint8_t expected[7] = {0xff, 0xf1, 0x4c, 0x84, 0x0d, 0x7f, 0xfc};
  EXPECT_EQ(std::memcmp(adts, expected, 7), 0);
}

TEST(Metadata, TitleOfText) {
  struct Case {
    const char* text;
    const char* title;
  };
  for (const Case& k : {
           Case{"Plain Title", "Plain Title"},
           Case{"<metadata><compact_song>A - B</compact_song><title>B</title></metadata>", "A - B"},
           Case{"<metadata><artist>A</artist><title>B</title></metadata>", "A - B"},
           Case{"<metadata><title>Only</title></metadata>", "Only"},
           Case{"<metadata><artist>Art</artist></metadata>", "Art"},
           Case{"<metadata/>", ""},
           Case{"<broken", ""},
       }) {
    EXPECT_EQ(castio::TitleOf(k.text), k.title) << k.text;
  }
}

TEST(Redact, CredentialsNeverPass) {
  castio::AddSecret("Pa55word!");
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& k : {
           Case{"Opening 'icecast://source:hackme@127.0.0.1:8000/live' for writing",
                "Opening 'icecast://127.0.0.1:8000/live' for writing"},
           Case{"GET /admin/metadata?mode=updinfo&pass=hackme&song=x HTTP/1.0",
                "GET /admin/metadata?mode=updinfo&pass=***&song=x HTTP/1.0"},
           Case{"srt://h:9000?passphrase=longsecret1&latency=20",
                "srt://h:9000?passphrase=***&latency=20"},
           Case{"login refused for Pa55word! here", "login refused for *** here"},
           Case{"no credentials at all: a@b.c", "no credentials at all: a@b.c"},
       }) {
    EXPECT_EQ(castio::Redact(k.in), k.out) << k.in;
  }
  castio::RemoveSecret("Pa55word!");
  EXPECT_EQ(castio::Redact("Pa55word!"), "Pa55word!");
}

// Every secret parameter name, one row each, so that no name can drop out of the masking
// unseen: in a query string, in an option list, and in capitals.
TEST(Redact, EverySecretParameterName) {
  for (const std::string name :
       {"pass", "password", "passwd", "passphrase", "key", "token", "secret"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(castio::Redact("srt://h:9000?mode=caller&" + name + "=hunter2&latency=20"),
              "srt://h:9000?mode=caller&" + name + "=***&latency=20");
    EXPECT_EQ(castio::Redact("options " + name + "=hunter2 rw_timeout=5"),
              "options " + name + "=*** rw_timeout=5");
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(castio::Redact("?" + upper + "=hunter2"), "?" + upper + "=***");
    // Only the whole name: a longer word that ends in it is not a secret parameter.
    EXPECT_EQ(castio::Redact("x" + name + "=visible"), "x" + name + "=visible");
  }
}

// No line of a private key passes, alone or in the whole text.
TEST(Redact, PrivateKeyLines) {
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\n"
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\r\n"
      "QyNTUxOQAAACBb2Qk1rY3VhxzCPtsjqz0lQ3yPzT5Mx4pGzL1yCqvQAAAAJDpx/qR6cf6\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  castio::AddKeySecret(key);
  EXPECT_EQ(
      castio::Redact("x QyNTUxOQAAACBb2Qk1rY3VhxzCPtsjqz0lQ3yPzT5Mx4pGzL1yCqvQAAAAJDpx/qR6cf6 y"),
      "x *** y");
  EXPECT_EQ(castio::Redact(key).find("b3BlbnNzaC1rZXkt"), std::string::npos);
  EXPECT_EQ(castio::Redact("-----END OPENSSH PRIVATE KEY-----"),
            "-----END OPENSSH PRIVATE KEY-----");
  castio::RemoveKeySecret(key);
  EXPECT_EQ(castio::Redact("QyNTUxOQAAACBb2Qk1rY3VhxzCPtsjqz0lQ3yPzT5Mx4pGzL1yCqvQAAAAJDpx/qR6cf6"),
            "QyNTUxOQAAACBb2Qk1rY3VhxzCPtsjqz0lQ3yPzT5Mx4pGzL1yCqvQAAAAJDpx/qR6cf6");
}

// FFmpeg's own log lines pass the same filter.
TEST_F(StreamTest, FfmpegLogIsFiltered) {
  castio::InstallFfmpegLog();
  av_log(nullptr, AV_LOG_WARNING, "Opening 'icecast://source:topsecret@h:1/m' failed\n");
  const std::vector<LogCapture::Line> lines = LogCapture::Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().second, "ffmpeg: Opening 'icecast://h:1/m' failed");
}

// FFmpeg's notes (a segment file opened, an encoder's closing statistics) are verbose
// detail, not information for the station's log: at castio's level 4 (INFO) only FFmpeg's
// warnings and errors pass.
TEST_F(StreamTest, FfmpegInfoIsVerbose) {
  castio::InstallFfmpegLog();
  struct Row {
    int av_level;
    int32_t castio_level;
    int32_t severity;  // of the line; 0: no line
  };
  for (const Row& row : {Row{AV_LOG_ERROR, 4, 2}, Row{AV_LOG_WARNING, 4, 3}, Row{AV_LOG_INFO, 4, 0},
                         Row{AV_LOG_INFO, 5, 0}, Row{AV_LOG_INFO, 6, 6}, Row{AV_LOG_VERBOSE, 6, 0},
                         Row{AV_LOG_VERBOSE, 7, 7}}) {
    SCOPED_TRACE(row.av_level);
    LogCapture::Clear();
    Api().SetLogLevel(row.castio_level);
    av_log(nullptr, row.av_level, "Opening 'x.ts.tmp' for writing\n");
    const std::vector<LogCapture::Line> lines = LogCapture::Lines();
    if (row.severity == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].first, row.severity);
    }
  }
}

// HLS into a folder: segments of the fragment time (within one encoder frame), a
// playlist that keeps the configured count and advances, old segments removed, and a
// playlist that decodes.
// An HLS (sync) stream follows a master; the HLS streams that lead do not.
TEST_F(StreamTest, HlsSyncNeedsAMaster) {
  const CastioApi& api = Api();
  for (uint32_t protocol : {11u, 12u, 13u, 14u}) {
    CastioHandle s = api.CreateStream(protocol, "hls");
    EXPECT_EQ(api.NeedsMaster(s), protocol == 14 ? 1 : 0) << protocol;
    api.DestroyStream(s);
  }
}

TEST_F(StreamTest, HlsToFolder) {
  const CastioApi& api = Api();
  CastioHandle s = api.CreateStream(14, "hls");
  CastioStreamConfig c = Config(1, "radio/live");
  const std::string root = dir_.string();
  c.host = root.c_str();
  c.samplerate = 9;
  c.fragment_time = 2.0;
  c.fragment_count = 3;
  c.service_type = "advanced_codec_digital_sdtv ";  // arrives with its blank
  ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1) << api.GetErrorText(s);
  ASSERT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(s);
  {
    // The segments' muxer has its PCR period: it needs no frame size and does not warn.
    for (const auto& [severity, line] : LogCapture::Lines()) {
      EXPECT_EQ(line.find("frame size not set"), std::string::npos) << line;
    }
  }
  api.StartStream(s);
  const std::string playlist = (dir_ / "radio" / "live.m3u8").string();
  auto read = [&] {
    std::ifstream in(playlist);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  Feed(s, 48000, 5.0);
  const std::string early = read();
  Feed(s, 48000, 9.0);
  const std::string late = read();
  EXPECT_NE(early, late);
  const std::regex extinf("#EXTINF:([0-9.]+),");
  int entries = 0;
  for (auto it = std::sregex_iterator(late.begin(), late.end(), extinf);
       it != std::sregex_iterator(); ++it, ++entries) {
    EXPECT_NEAR(std::stod((*it)[1]), 2.0, 1024.0 / 48000 + 1e-3) << late;
  }
  EXPECT_EQ(entries, 3) << late;
  const std::smatch seq = [&] {
    std::smatch m;
    std::regex_search(late, m, std::regex("#EXT-X-MEDIA-SEQUENCE:([0-9]+)"));
    return m;
  }();
  ASSERT_FALSE(seq.empty());
  EXPECT_GE(std::stoi(seq[1]), 3);
  int segments = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "radio")) {
    segments += e.path().extension() == ".ts";
  }
  EXPECT_LE(segments, 5);  // the list, the one being written and one kept for slow readers
  // Closing ends the playlist, so that a reader stops at its end.
  api.Close(s);
  api.DestroyStream(s);
  const std::string ended = read();
  EXPECT_NE(ended.find("#EXT-X-ENDLIST"), std::string::npos);
  const Decoded d = Decode(playlist);
  EXPECT_EQ(d.codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(d.rate, 48000);
  double listed = 0;
  for (auto it = std::sregex_iterator(ended.begin(), ended.end(), extinf);
       it != std::sregex_iterator(); ++it) {
    listed += std::stod((*it)[1]);
  }
  EXPECT_NEAR(double(d.left.size()), listed * 48000, 0.05 * 48000) << ended;
}

// A stream that connects again to the same folder (a reconnect, or the program started
// again) goes on with the playlist it finds: later segment numbers and media sequence, so a
// player never sees either go back, and the earlier run's segments are deleted as they leave
// the list, but for the one that run kept past it for slow readers.
TEST_F(StreamTest, HlsFolderGoesOnAfterARestart) {
  const CastioApi& api = Api();
  const std::string root = dir_.string();
  const std::string playlist = (dir_ / "radio" / "live.m3u8").string();
  struct Run {
    std::set<uint64_t> listed;
    uint64_t sequence = 0;
  };
  auto run = [&] {
    CastioHandle s = api.CreateStream(14, "hls");
    CastioStreamConfig c = Config(1, "radio/live");
    c.host = root.c_str();
    c.samplerate = 9;
    c.fragment_time = 1.0;
    c.fragment_count = 3;
    Run r;
    EXPECT_EQ(api.ApplyStreamConfig(s, &c), 1) << api.GetErrorText(s);
    EXPECT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(s);
    api.StartStream(s);
    Feed(s, 48000, 6.0);
    api.Close(s);
    api.DestroyStream(s);
    std::ifstream in(playlist);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    std::smatch m;
    if (std::regex_search(text, m, std::regex("#EXT-X-MEDIA-SEQUENCE:([0-9]+)")))
      r.sequence = std::stoull(m[1]);
    const std::regex name("live_([0-9]+)\\.ts");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name);
         it != std::sregex_iterator(); ++it) {
      r.listed.insert(std::stoull((*it)[1]));
    }
    EXPECT_EQ(r.listed.size(), 3u) << text;
    return r;
  };
  const Run first = run();
  std::set<uint64_t> first_files;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "radio")) {
    if (e.path().extension() == ".ts")
      first_files.insert(std::stoull(e.path().stem().string().substr(5)));
  }
  const Run second = run();
  ASSERT_FALSE(first.listed.empty());
  ASSERT_FALSE(second.listed.empty());
  EXPECT_GT(*second.listed.begin(), *first.listed.rbegin());
  EXPECT_GT(second.sequence, first.sequence);
  int left = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "radio")) {
    if (e.path().extension() == ".ts")
      left += first_files.count(std::stoull(e.path().stem().string().substr(5))) != 0;
  }
  EXPECT_LE(left, 1);
  const Decoded d = Decode(playlist);
  EXPECT_EQ(d.codec, AV_CODEC_ID_AAC);
}

// What an HLS folder holds: the playlist's text, the segments it names and the segment files
// beside them.
struct HlsFolder {
  std::string text;
  std::vector<std::string> listed;
  std::set<std::string> unlisted;
  bool ended = false;
  bool empty_listed = false;
};

HlsFolder ReadHlsFolder(const std::filesystem::path& folder, const std::string& base) {
  HlsFolder f;
  {
    std::ifstream in(folder / (base + ".m3u8"));
    f.text = std::string{std::istreambuf_iterator<char>(in), {}};
  }
  f.ended = f.text.find("#EXT-X-ENDLIST") != std::string::npos;
  std::istringstream lines(f.text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    f.listed.push_back(line);
    std::error_code ec;
    const auto size = std::filesystem::file_size(folder / line, ec);
    f.empty_listed = f.empty_listed || ec || size == 0;
  }
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(base + "_", 0) != 0) continue;
    if (std::find(f.listed.begin(), f.listed.end(), name) == f.listed.end())
      f.unlisted.insert(name);
  }
  return f;
}

// Reconnects of one stream (a silence stop, a dropped connection, one closed before any
// audio) keep its playlist live: no end mark, no empty segment, and no segment files piling
// up beside the ones it names. Only the stream's end (the output switched off, the
// instance ending) ends the playlist, and a stream made anew for the folder takes it up
// again at once. The HLS muxer's own chatter (the deprecated option's warning, the "Opening"
// lines of every segment) stays out of the log.
TEST_F(StreamTest, HlsPlaylistStaysLiveAcrossReconnects) {
  const CastioApi& api = Api();
  const std::string root = dir_.string();
  const std::filesystem::path folder = dir_ / "radio";
  CastioStreamConfig c = Config(1, "radio/live");
  c.host = root.c_str();
  c.samplerate = 9;
  c.fragment_time = 1.0;
  c.fragment_count = 3;
  CastioHandle s = api.CreateStream(11, "hls");
  ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1) << api.GetErrorText(s);
  std::set<std::string> kept_before;  // what the run before kept past its list
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(s);
    api.StartStream(s);
    Feed(s, 48000, 1.5);
    // A segment's time of audio later, the segment the run before kept is gone too.
    for (const std::string& name : kept_before) {
      EXPECT_FALSE(std::filesystem::exists(folder / name)) << "reconnect " << i << ": " << name;
    }
    api.Close(s);
    HlsFolder f = ReadHlsFolder(folder, "live");
    EXPECT_FALSE(f.ended) << "reconnect " << i << "\n" << f.text;
    EXPECT_FALSE(f.empty_listed) << "reconnect " << i << "\n" << f.text;
    EXPECT_FALSE(f.listed.empty()) << f.text;
    EXPECT_LE(f.unlisted.size(), 1u) << "reconnect " << i << "\n" << f.text;
    // Closed before any audio.
    ASSERT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(s);
    api.StartStream(s);
    api.Close(s);
    f = ReadHlsFolder(folder, "live");
    EXPECT_FALSE(f.ended) << "closed without audio " << i << "\n" << f.text;
    EXPECT_FALSE(f.empty_listed) << "closed without audio " << i << "\n" << f.text;
    EXPECT_LE(f.unlisted.size(), 1u) << "closed without audio " << i << "\n" << f.text;
    kept_before = f.unlisted;
  }
  api.DestroyStream(s);
  {
    for (const auto& [severity, line] : LogCapture::Lines()) {
      EXPECT_EQ(line.find("Opening '"), std::string::npos) << line;
      EXPECT_EQ(line.find("deprecated"), std::string::npos) << line;
    }
  }
  const HlsFolder ended = ReadHlsFolder(folder, "live");
  EXPECT_TRUE(ended.ended) << ended.text;
  EXPECT_FALSE(ended.empty_listed) << ended.text;
  // At the end no segment stays beside the ones the playlist names.
  EXPECT_EQ(ended.unlisted, std::set<std::string>{}) << ended.text;
  // The last run's two segments (its empty third left the list).
  EXPECT_EQ(ended.listed.size(), 2u) << ended.text;
  const Decoded d = Decode((folder / "live.m3u8").string());
  EXPECT_EQ(d.codec, AV_CODEC_ID_AAC);
  // The output switched on again: the new stream's connection makes the playlist live.
  CastioHandle again = api.CreateStream(11, "hls");
  ASSERT_EQ(api.ApplyStreamConfig(again, &c), 1) << api.GetErrorText(again);
  ASSERT_EQ(api.Connect(again, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(again);
  const HlsFolder resumed = ReadHlsFolder(folder, "live");
  EXPECT_FALSE(resumed.ended) << resumed.text;
  EXPECT_EQ(resumed.listed, ended.listed) << resumed.text;
  api.DestroyStream(again);
}

// A folder that is missing for a while once the configuration was accepted (a share
// remounting, a clean-up making it anew) is a connection error, which the worker retries,
// not a configuration error, which it would not: once the folder is back, segments come.
TEST_F(StreamTest, HlsMissingFolderIsAConnectionError) {
  const CastioApi& api = Api();
  const std::filesystem::path share = dir_ / "share";
  std::filesystem::create_directories(share);
  const std::string root = share.string();
  CastioStreamConfig c = Config(1, "live");
  c.host = root.c_str();
  c.samplerate = 9;
  c.fragment_time = 1.0;
  c.fragment_count = 3;
  CastioHandle s = api.CreateStream(11, "hls");
  ASSERT_EQ(api.ApplyStreamConfig(s, &c), 1) << api.GetErrorText(s);
  std::filesystem::remove_all(share);
  EXPECT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 0);
  EXPECT_EQ(api.GetState(s), 8) << api.GetErrorText(s);
  EXPECT_NE(std::string(api.GetErrorText(s)).find(root), std::string::npos) << api.GetErrorText(s);
  std::filesystem::create_directories(share);
  EXPECT_TRUE(api.IsPrepared(s));
  ASSERT_EQ(api.Connect(s, nullptr, nullptr) & 0xff, 1) << api.GetErrorText(s);
  api.StartStream(s);
  Feed(s, 48000, 2.5);
  EXPECT_FALSE(ReadHlsFolder(share, "live").listed.empty());
  // The folder goes away while the stream runs: a connection error. The stream object that
  // goes after it (the worker makes a new one to retry) leaves the playlist live.
  const std::filesystem::path away = dir_ / "away";
  std::filesystem::rename(share, away);
  const uint32_t block = api.GetBlockSize(s);
  std::vector<float> l(block, 0.25f), r(block, -0.25f);
  int64_t rc = 0;
  for (int n = 0; n < 500 && rc == 0; ++n) {
    rc = api.Encode(s, l.data(), l.data(), r.data(), block, 0, nullptr, nullptr);
  }
  EXPECT_NE(rc, 0);
  EXPECT_EQ(api.GetState(s), 8) << api.GetErrorText(s);
  std::filesystem::rename(away, share);
  api.Close(s);
  api.DestroyStream(s);
  const HlsFolder after = ReadHlsFolder(share, "live");
  EXPECT_FALSE(after.listed.empty()) << after.text;
  EXPECT_FALSE(after.ended) << after.text;
}

}  // namespace

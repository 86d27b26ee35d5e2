// The muxer, URL and options that each network protocol code gets from a stream's settings,
// and the configuration errors it reports instead.
#include "outside/castio/net.h"

#include <gtest/gtest.h>

#include <string>

#include "outside/castio/codec.h"

namespace castio {
namespace {

std::string Option(const NetTarget& t, const std::string& key) {
  for (const auto& [k, v] : t.options) {
    if (k == key) return v;
  }
  return "<none>";
}

ConnectSettings Base() {
  ConnectSettings s;
  s.host = "127.0.0.1";
  s.port = 5000;
  return s;
}

struct TargetCase {
  const char* name;
  uint32_t protocol;
  uint32_t encoder;
  ConnectSettings settings;
  const char* format;
  const char* url;
};

class Targets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Targets, FormatAndUrl) {
  const TargetCase& k = GetParam();
  NetTarget t;
  std::string error;
  ASSERT_TRUE(MakeNetTarget(k.protocol, k.encoder, k.settings, t, error)) << error;
  EXPECT_EQ(t.format, k.format);
  EXPECT_EQ(t.url, k.url);
}

ConnectSettings With(void (*edit)(ConnectSettings&)) {
  ConnectSettings s = Base();
  edit(s);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, Targets,
    ::testing::Values(
        TargetCase{"rtp", 5, kMp3, Base(), "rtp", "rtp://127.0.0.1:5000?ttl=64"},
        TargetCase{"rtp_payload", 5, kAac, With([](ConnectSettings& s) {
                     s.payload_size = 1000;
                     s.ttl = 5;
                   }),
                   "rtp", "rtp://127.0.0.1:5000?ttl=5&pkt_size=1012"},
        TargetCase{"rtp_ts", 6, kAac, Base(), "rtp_mpegts",
                   "rtp://127.0.0.1:5000?ttl=64&pkt_size=1328"},
        TargetCase{"udp", 7, kMp3, Base(), "mp3", "udp://127.0.0.1:5000?pkt_size=1316&ttl=64"},
        TargetCase{"udp_aac", 7, kAac, Base(), "adts", "udp://127.0.0.1:5000?pkt_size=1316&ttl=64"},
        // A TS payload is whole 188-byte packets.
        TargetCase{"udp_ts", 8, kMp2, With([](ConnectSettings& s) { s.payload_size = 1400; }),
                   "mpegts", "udp://127.0.0.1:5000?pkt_size=1316&ttl=64"},
        TargetCase{"srt_ts", 10, kAac, With([](ConnectSettings& s) { s.max_delay = 0.2; }),
                   "mpegts",
                   "srt://127.0.0.1:5000?mode=caller&transtype=live&pkt_size=1316"
                   "&connect_timeout=5000&linger=2&latency=200000"},
        TargetCase{"rtsp_udp", 15, kMp3, With([](ConnectSettings& s) { s.mount = "/live/a"; }),
                   "rtsp", "rtsp://127.0.0.1:5000/live/a"},
        TargetCase{"rtmp_default_port", 16, kAac, With([](ConnectSettings& s) {
                     s.host = "rtmp://example.org/";
                     s.port = 0;
                     s.mount = "live/radio";
                   }),
                   "flv", "rtmp://example.org:1935/live/radio"},
        TargetCase{"rtmp_user", 16, kMp3, With([](ConnectSettings& s) {
                     s.mount = "live/x";
                     s.user = "me";
                     s.password = "p@ss:w/rd";
                   }),
                   "flv", "rtmp://me:p%40ss%3Aw%2Frd@127.0.0.1:5000/live/x"},
        TargetCase{"ipv6", 7, kMp3, With([](ConnectSettings& s) { s.host = "::1"; }), "mp3",
                   "udp://[::1]:5000?pkt_size=1316&ttl=64"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetTarget, TransportStreamOptions) {
  ConnectSettings s = Base();
  s.service_type = "digital_radio";
  s.muxrate = 300000;
  s.pcr_period = 40;
  s.max_delay = 0.5;  // seconds
  NetTarget t;
  std::string error;
  ASSERT_TRUE(MakeNetTarget(8, kMp3, s, t, error)) << error;
  EXPECT_EQ(Option(t, "mpegts_service_type"), "digital_radio");
  EXPECT_EQ(Option(t, "muxrate"), "300000");
  EXPECT_EQ(Option(t, "pcr_period"), "40");
  EXPECT_EQ(Option(t, "pat_period"), "0.500");
  EXPECT_EQ(Option(t, "sdt_period"), "1.000");
  EXPECT_EQ(Option(t, "max_delay"), "500000");
  EXPECT_EQ(Option(t, "pes_payload_size"), "0");
  // Datagrams stay whole TS packets only when the muxer does not flush each frame.
  EXPECT_EQ(Option(t, "flush_packets"), "0");
  s.max_delay = 1e7;  // the top of the setting's range: as much as FFmpeg takes
  ASSERT_TRUE(MakeNetTarget(8, kMp3, s, t, error)) << error;
  EXPECT_EQ(Option(t, "max_delay"), "2147483647");
  s.max_delay = 2;  // the default: 2 s
  ASSERT_TRUE(MakeNetTarget(8, kMp3, s, t, error)) << error;
  EXPECT_EQ(Option(t, "max_delay"), "2000000");
  s.pes_data_align = false;
  s.muxrate = 0;
  ASSERT_TRUE(MakeNetTarget(8, kMp3, s, t, error)) << error;
  EXPECT_EQ(Option(t, "pes_payload_size"), "<none>");
  EXPECT_EQ(Option(t, "muxrate"), "<none>");

  // Over RTP the transport-stream options go to the inner muxer.
  ASSERT_TRUE(MakeNetTarget(6, kMp3, s, t, error)) << error;
  EXPECT_NE(Option(t, "mpegts_muxer_options").find("pcr_period=40"), std::string::npos);
  EXPECT_EQ(Option(t, "fec"), "<none>");
}

// max_delay is in seconds: SRT's latency option takes microseconds, and the connection
// stays open the latency (and a margin) after the last packet.
TEST(NetTarget, SrtLatencyInSeconds) {
  ConnectSettings s = Base();
  NetTarget t;
  std::string error;
  ASSERT_TRUE(MakeNetTarget(9, kMp3, s, t, error)) << error;  // the default: 2 s
  EXPECT_NE(t.url.find("&latency=2000000"), std::string::npos) << t.url;
  EXPECT_EQ(t.play_out, std::chrono::milliseconds(2100));
  s.max_delay = 0.12;
  ASSERT_TRUE(MakeNetTarget(10, kMp3, s, t, error)) << error;
  EXPECT_NE(t.url.find("&latency=120000"), std::string::npos) << t.url;
  EXPECT_EQ(t.play_out, std::chrono::milliseconds(220));
  EXPECT_EQ(Option(t, "max_delay"), "120000");
}

TEST(NetTarget, ProMpegFec) {
  ConnectSettings s = Base();
  s.feckind = 2;
  s.fec_col_l = 5;
  s.fec_row_d = 10;
  NetTarget t;
  std::string error;
  ASSERT_TRUE(MakeNetTarget(6, kMp3, s, t, error)) << error;
  EXPECT_EQ(Option(t, "fec"), "prompeg=l=5:d=10");
  EXPECT_TRUE(t.fec);
}

TEST(NetTarget, SrtPassPhraseIsAnOptionNotPartOfTheUrl) {
  ConnectSettings s = Base();
  s.password = "0123456789abc";
  NetTarget t;
  std::string error;
  ASSERT_TRUE(MakeNetTarget(9, kMp3, s, t, error)) << error;
  EXPECT_EQ(Option(t, "passphrase"), "0123456789abc");
  EXPECT_EQ(t.url.find("0123456789abc"), std::string::npos);
  EXPECT_EQ(t.url.find("passphrase"), std::string::npos);
}

struct ErrorCase {
  const char* name;
  uint32_t protocol;
  uint32_t encoder;
  ConnectSettings settings;
  const char* error;
};

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, AreConfigurationErrors) {
  const ErrorCase& k = GetParam();
  NetTarget t;
  std::string error;
  EXPECT_FALSE(MakeNetTarget(k.protocol, k.encoder, k.settings, t, error));
  EXPECT_EQ(error, k.error);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Errors,
    ::testing::Values(
        ErrorCase{"no_host", 7, kMp3, With([](ConnectSettings& s) { s.host.clear(); }),
                  "a host is needed"},
        ErrorCase{"no_port", 7, kMp3, With([](ConnectSettings& s) { s.port = 0; }),
                  "a port (1 to 65535) is needed"},
        // No text of a setting reaches the URL's options.
        ErrorCase{"host_with_query", 7, kMp3,
                  With([](ConnectSettings& s) { s.host = "127.0.0.1?localport=1"; }),
                  "the host \"127.0.0.1?localport=1\" has a character that is not allowed"},
        ErrorCase{"mount_with_dots", 16, kMp3,
                  With([](ConnectSettings& s) { s.mount = "live/../x"; }),
                  "the mount \"live/../x\" may not hold \"..\""},
        ErrorCase{"rtmp_no_mount", 16, kMp3, Base(), "a mount (application/stream) is needed"},
        ErrorCase{"short_passphrase", 9, kMp3,
                  With([](ConnectSettings& s) { s.password = "short"; }),
                  "the SRT pass-phrase must have 10 to 79 characters"},
        ErrorCase{"long_passphrase", 10, kMp3,
                  With([](ConnectSettings& s) { s.password = std::string(80, 'x'); }),
                  "the SRT pass-phrase must have 10 to 79 characters"},
        ErrorCase{"fec_plain_rtp", 5, kMp3, With([](ConnectSettings& s) { s.feckind = 2; }),
                  "Pro-MPEG FEC needs RTP/MPEG-TS (packets of one size)"},
        ErrorCase{"fec_parity", 6, kMp3, With([](ConnectSettings& s) { s.fecmode = 3; }),
                  "FEC kind 0 is not available: only Pro-MPEG"},
        ErrorCase{"fec_matrix", 6, kMp3, With([](ConnectSettings& s) {
                    s.feckind = 2;
                    s.fec_col_l = 20;
                    s.fec_row_d = 20;
                  }),
                  "Pro-MPEG FEC takes 4 to 20 columns (L) and rows (D), at most 100 in all"},
        ErrorCase{"flv_vorbis", 16, kVorbis, Base(), "protocol 16 can not carry libvorbis"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetTarget, RtpTsSdpNamesThePortAndPayload) {
  const std::string sdp = RtpTsSdp("127.0.0.1", 5004, 0, "radio\r\na=evil");
  EXPECT_NE(sdp.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("m=video 5004 RTP/AVP 33\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=rtpmap:33 MP2T/90000\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("s=radioa=evil\r\n"), std::string::npos);
  EXPECT_EQ(sdp.find("\r\na=evil"), std::string::npos);
}

TEST(NetTarget, CapabilitiesByKind) {
  EXPECT_EQ(NetKindOf(4), NetKind::kNone);
  EXPECT_EQ(NetKindOf(5), NetKind::kRtp);
  EXPECT_EQ(NetKindOf(10), NetKind::kSrtTs);
  EXPECT_EQ(NetKindOf(15), NetKind::kRtsp);
  EXPECT_EQ(NetKindOf(21), NetKind::kRtmp);
  EXPECT_EQ(NetKindOf(22), NetKind::kNone);
  EXPECT_EQ(NetFecCaps(NetKind::kRtpTs), 0x80000u);
  EXPECT_EQ(NetFecCaps(NetKind::kRtp), 0u);
  EXPECT_EQ(NetRates(NetKind::kRtmp, kMp3), 0x124u);
  EXPECT_EQ(NetRates(NetKind::kRtmp, kAac), 0x3feu);
}

}  // namespace
}  // namespace castio

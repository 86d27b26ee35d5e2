#include "castplug/stream/connect_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace castplug {
namespace {

TEST(StreamConnectConfig, CodeTables) {
  struct Case {
    int32_t index;
    int32_t protocol_code;
    int32_t encoder_code;
  };
  const Case cases[] = {{0, 1, 0},   {1, 2, 1},  {16, 17, 16}, {17, 18, 0},
                        {20, 21, 0}, {21, 0, 0}, {-1, 0, 0},   {1000, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(CastioProtocolCodeOf(c.index), c.protocol_code) << c.index;
    EXPECT_EQ(CastioEncoderCodeOf(c.index), c.encoder_code) << c.index;
  }
}

TEST(StreamConnectConfig, DefaultsOfAnUntouchedRecord) {
  const StreamConnectConfig c = BuildStreamConnectConfig(StreamSettings{});
  EXPECT_EQ(c.protocol, 1);
  EXPECT_EQ(c.encoder, 0);
  EXPECT_EQ(c.bitrate, 128);
  EXPECT_EQ(c.samplerate, 0);
  EXPECT_EQ(c.channel_mode, 1);
  EXPECT_TRUE(c.highquality);
  EXPECT_TRUE(c.bitreservoir);
  EXPECT_TRUE(c.safety_clipper);
  EXPECT_EQ(c.fragment_time, 6.4);
  EXPECT_EQ(c.fragment_count, 5);
  EXPECT_EQ(c.ttl, 64);
  EXPECT_EQ(c.fec_row_d, 4);
  EXPECT_EQ(c.fec_col_l, 4);
  EXPECT_TRUE(c.pes_data_align);
  EXPECT_EQ(c.pat_period, 0.5);
  EXPECT_EQ(c.sdt_period, 1.0);
  EXPECT_EQ(c.pcr_period, 10);
  EXPECT_EQ(c.max_delay, 2.0);
  EXPECT_EQ(c.muxrate, 0);
  EXPECT_FALSE(c.adbreak_copyright);
}

// Each case changes one settings member and checks the field it lands in.
TEST(StreamConnectConfig, EachMemberLandsInItsField) {
  struct Case {
    const char* what;
    std::function<void(StreamSettings&)> set;
    std::function<bool(const StreamConnectConfig&)> check;
  };
  const Case cases[] = {
      {"protocol 20", [](auto& s) { s.protocol = 20; }, [](auto& c) { return c.protocol == 21; }},
      {"encoder 16", [](auto& s) { s.encoder = 16; }, [](auto& c) { return c.encoder == 16; }},
      {"host", [](auto& s) { s.host = "h"; }, [](auto& c) { return c.host == "h"; }},
      {"port", [](auto& s) { s.port = 8000; }, [](auto& c) { return c.port == 8000; }},
      {"mount", [](auto& s) { s.mount = "/m"; }, [](auto& c) { return c.mount == "/m"; }},
      {"user", [](auto& s) { s.user = "u"; }, [](auto& c) { return c.user == "u"; }},
      {"password", [](auto& s) { s.password = "p"; }, [](auto& c) { return c.password == "p"; }},
      {"srcaddr", [](auto& s) { s.srcaddr = "a"; }, [](auto& c) { return c.srcaddr == "a"; }},
      {"bitrate", [](auto& s) { s.bitrate = 64; }, [](auto& c) { return c.bitrate == 64; }},
      {"samplerate", [](auto& s) { s.samplerate = 9; },
       [](auto& c) { return c.samplerate == 9 && c.channel_mode == 1; }},
      {"stereomode", [](auto& s) { s.stereomode = 2; },
       [](auto& c) { return c.channel_mode == 2 && c.samplerate == 0; }},
      {"highquality", [](auto& s) { s.highquality = false; },
       [](auto& c) { return !c.highquality; }},
      {"bitreservoir", [](auto& s) { s.bitreservoir = false; },
       [](auto& c) { return !c.bitreservoir; }},
      {"cutoff", [](auto& s) { s.cutoff = 15000; }, [](auto& c) { return c.cutoff == 15000; }},
      {"safety_clipper", [](auto& s) { s.safety_clipper = false; },
       [](auto& c) { return !c.safety_clipper; }},
      {"name", [](auto& s) { s.name = "n"; }, [](auto& c) { return c.name == "n"; }},
      {"description", [](auto& s) { s.description = "d"; },
       [](auto& c) { return c.description == "d"; }},
      {"genre", [](auto& s) { s.genre = "g"; }, [](auto& c) { return c.genre == "g"; }},
      {"url", [](auto& s) { s.url = "x"; }, [](auto& c) { return c.url == "x"; }},
      {"pubstream", [](auto& s) { s.pubstream = true; }, [](auto& c) { return c.pubstream; }},
      {"fragment_time", [](auto& s) { s.fragment_time = 2.5; },
       [](auto& c) { return c.fragment_time == 2.5; }},
      {"fragment_count", [](auto& s) { s.fragment_count = 9; },
       [](auto& c) { return c.fragment_count == 9; }},
      {"payload_type", [](auto& s) { s.payload_type = 33; },
       [](auto& c) { return c.payload_type == 33; }},
      {"payload_size", [](auto& s) { s.payload_size = 1316; },
       [](auto& c) { return c.payload_size == 1316; }},
      {"ttl", [](auto& s) { s.ttl = 3; }, [](auto& c) { return c.ttl == 3; }},
      {"feckind", [](auto& s) { s.feckind = 1; }, [](auto& c) { return c.feckind == 1; }},
      {"fecmode", [](auto& s) { s.fecmode = 2; }, [](auto& c) { return c.fecmode == 2; }},
      {"fec_row_d", [](auto& s) { s.fec_row_d = 7; }, [](auto& c) { return c.fec_row_d == 7; }},
      {"fec_col_l", [](auto& s) { s.fec_col_l = 8; }, [](auto& c) { return c.fec_col_l == 8; }},
      {"sshprivkey", [](auto& s) { s.sshprivkey = "k"; },
       [](auto& c) { return c.sshprivkey == "k"; }},
      {"adbreak_copyright", [](auto& s) { s.adbreak_copyright = true; },
       [](auto& c) { return c.adbreak_copyright; }},
      // Left to the worker: the builder keeps the defaults.
      {"pat_period", [](auto& s) { s.pat_period = 0.1; },
       [](auto& c) { return c.pat_period == 0.5; }},
      {"muxrate", [](auto& s) { s.muxrate = 5; }, [](auto& c) { return c.muxrate == 0; }},
      {"service_type", [](auto& s) { s.service_type = 2; },
       [](auto& c) { return c.service_type.empty(); }},
  };
  for (const Case& c : cases) {
    StreamSettings s;
    c.set(s);
    EXPECT_TRUE(c.check(BuildStreamConnectConfig(s))) << c.what;
  }
}

TEST(StreamSettingsEqual, ComparesEveryMember) {
  EXPECT_EQ(StreamSettingsMemberCount(), 42);
  StreamSettings a, b;
  a.host = std::string("server.example");
  b.host = std::string("server.") + "example";  // same text, other memory
  EXPECT_TRUE(StreamSettingsEqual(a, b));

  b.gain = 1.5;
  EXPECT_FALSE(StreamSettingsEqual(a, b));
  StreamSettings c = b;
  TakeLiveStreamMembers(c, a);
  EXPECT_TRUE(StreamSettingsEqual(a, c));

  c.port = 1;
  TakeLiveStreamMembers(c, a);
  EXPECT_FALSE(StreamSettingsEqual(a, c));

  StreamSettings n1, n2;
  n1.max_delay = n2.max_delay = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(StreamSettingsEqual(n1, n2));
  StreamSettings z1, z2;
  z1.gain = 0.0;
  z2.gain = -0.0;
  EXPECT_TRUE(StreamSettingsEqual(z1, z2));
  StreamSettings last;
  last.safety_clipper = false;  // the last member of the table
  EXPECT_FALSE(StreamSettingsEqual(StreamSettings{}, last));
}

}  // namespace
}  // namespace castplug

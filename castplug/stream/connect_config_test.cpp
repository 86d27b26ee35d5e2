/*
 * These tests pin how a stream's settings become the record that opens its connection. They cover
 * the plain builder, which copies and shifts values, and the worker's settling step, which clamps
 * the bitrate, merges a master's settings and fills the transport-stream fields. They also cover
 * the helpers around them: comparing two settings records, copying the live members and the
 * service type text. Most checks sit in tables of small lambdas, where one lambda alters fresh
 * records and the other inspects the result, so a case cannot affect the next.
 */
#include "castplug/stream/connect_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "castplug/settings/protect.h"

namespace castplug {
namespace {

// The protocol is 1 here because the builder adds one to the settings number, as 20 becomes 21 in
// the next test. The bitrate is still 128 at this stage; only the settling step turns it into
// 128000.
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
  // The comparison is exact, which works because the value is copied and not computed. Passing 6.4
  // through a float on the way would round it and fail here, while 0.5, 1.0 and 2.0 would survive
  // that unnoticed.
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
    // The setter should choose a value that differs from the default. Setting highquality to true
    // would prove nothing, since an untouched record already gives true.
    std::function<void(StreamSettings&)> set;
    std::function<bool(const StreamConnectConfig&)> check;
  };
  // The samplerate and stereomode rows also check each other's field. If the builder swapped the
  // two, the value 9 would show up in channel_mode, and the row would fail even if the other half
  // were not looked at.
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
    // A new record for each case keeps a member set by an earlier row from hiding a field that the
    // builder fails to fill.
    StreamSettings s;
    c.set(s);
    EXPECT_TRUE(c.check(BuildStreamConnectConfig(s))) << c.what;
  }
}

TEST(StreamSettingsEqual, ComparesEveryMember) {
  // The count guards the member table that the comparison walks. Whoever adds a member to the
  // table has to change this number too, and so is led to the tests beside it.
  EXPECT_EQ(StreamSettingsMemberCount(), 42);
  StreamSettings a, b;
  // The two hosts are built separately, so the comparison has to look at the text. Comparing the
  // raw bytes of the records could report a difference that lies only inside the string objects.
  a.host = std::string("server.example");
  b.host = std::string("server.") + "example";  // same text, other memory
  EXPECT_TRUE(StreamSettingsEqual(a, b));

  // The gain is a live member, but the comparison still counts it. Taking the live members from a
  // then puts c's gain back to a's value, and the records match again.
  b.gain = 1.5;
  EXPECT_FALSE(StreamSettingsEqual(a, b));
  StreamSettings c = b;
  TakeLiveStreamMembers(c, a);
  EXPECT_TRUE(StreamSettingsEqual(a, c));

  // The port is not a live member, so TakeLiveStreamMembers leaves the 1 in place and the
  // difference survives. A caller can thus take the live members first and compare afterwards to
  // learn whether anything else changed.
  c.port = 1;
  TakeLiveStreamMembers(c, a);
  EXPECT_FALSE(StreamSettingsEqual(a, c));

  // NaN is unequal to itself, so two records holding it never compare equal, even with identical
  // bits. Code that acts on a difference will therefore see one on every comparison while such a
  // value is present.
  StreamSettings n1, n2;
  n1.max_delay = n2.max_delay = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(StreamSettingsEqual(n1, n2));
  // Zero and minus zero differ in their sign bit but are equal as doubles. Together with the NaN
  // case this shows that doubles are compared by value and not by bytes.
  StreamSettings z1, z2;
  z1.gain = 0.0;
  z2.gain = -0.0;
  EXPECT_TRUE(StreamSettingsEqual(z1, z2));
  // A walk over the table that stopped one entry short would still pass the checks above, so the
  // last entry gets its own.
  StreamSettings last;
  last.safety_clipper = false;  // the last member of the table
  EXPECT_FALSE(StreamSettingsEqual(StreamSettings{}, last));
}

// The worker's step: each case sets members of the own and the master's settings and
// checks the record handed to castio, with and without a master.
TEST(SettleStreamConnectConfig, ClampsAndMasterOverrides) {
  struct Case {
    const char* what;
    // When false, the call gets a null master although the setter may still fill one. This is how
    // the row "host without a master" shows that the master's values stay out of the result.
    bool with_master;
    std::function<void(StreamSettings& main, StreamSettings& master)> set;
    std::function<bool(const SettledConnectConfig&)> check;
  };
  // The encoder's choice is sample rate 9, channel mode 2 and a bitrate range from 32000 to 320000
  // bits per second. The clamping rows below are written against these two limits.
  const EncoderChoice choice{9, 2, 32000, 320000};
  // Settings give the bitrate in thousands, the range is in single bits per second. So 8 becomes
  // 8000 and is raised to 32000, and 1536 becomes 1536000 and is lowered to 320000. Both limits
  // belong to the range: 32 and 320 are kept, and bitrate_replaced stays false for them.
  const Case cases[] = {
      {"bitrate in range", false, [](auto& m, auto&) { m.bitrate = 128; },
       [](auto& s) {
         // The settled bitrate appears twice, as bps and inside the config, and both have to be in
         // bits per second. The builder alone would have left 128 in the config.
         return s.bps == 128000 && !s.bitrate_replaced && s.config.bitrate == 128000;
       }},
      {"bitrate below the range", false, [](auto& m, auto&) { m.bitrate = 8; },
       [](auto& s) { return s.bps == 32000 && s.bitrate_replaced && s.config.bitrate == 32000; }},
      {"bitrate above the range", false, [](auto& m, auto&) { m.bitrate = 1536; },
       [](auto& s) { return s.bps == 320000 && s.bitrate_replaced; }},
      {"bitrate at the minimum is kept", false, [](auto& m, auto&) { m.bitrate = 32; },
       [](auto& s) { return s.bps == 32000 && !s.bitrate_replaced && s.config.bitrate == 32000; }},
      {"bitrate at the maximum is kept", false, [](auto& m, auto&) { m.bitrate = 320; },
       [](auto& s) {
         return s.bps == 320000 && !s.bitrate_replaced && s.config.bitrate == 320000;
       }},
      {"the master's bitrate is not used", true,
       [](auto& m, auto& g) { m.bitrate = 64, g.bitrate = 256; },
       [](auto& s) { return s.bps == 64000; }},
      {"chosen rate and mode", false, [](auto& m, auto&) { m.samplerate = 3, m.stereomode = 0; },
       [](auto& s) { return s.config.samplerate == 9 && s.config.channel_mode == 2; }},
      {"host from the master", true, [](auto& m, auto& g) { m.host = "own", g.host = "master"; },
       [](auto& s) { return s.config.host == "master"; }},
      {"host without a master", false, [](auto& m, auto& g) { m.host = "own", g.host = "master"; },
       [](auto& s) { return s.config.host == "own"; }},
      {"port, user, srcaddr, pubstream from the master", true,
       [](auto&, auto& g) { g.port = 9000, g.user = "gu", g.srcaddr = "ga", g.pubstream = true; },
       [](auto& s) {
         // The own record holds defaults for these members, so each of the four values can only
         // have come from the master.
         return s.config.port == 9000 && s.config.user == "gu" && s.config.srcaddr == "ga" &&
                s.config.pubstream;
       }},
      {"clear secrets from the master", true,
       [](auto& m, auto& g) { m.password = "own", g.password = "pw", g.sshprivkey = "key"; },
       [](auto& s) { return s.config.password == "pw" && s.config.sshprivkey == "key"; }},
      {"a secret that did not decrypt is not passed", false,
       [](auto& m, auto&) { m.password = std::string(kProtectedPrefix) + "AAAA"; },
       [](auto& s) { return s.config.password.empty(); }},
      {"transport members from the master", true,
       [](auto&, auto& g) {
         g.fragment_time = 2, g.fragment_count = 3, g.payload_type = 33, g.payload_size = 1316,
         g.ttl = 7, g.feckind = 1, g.fecmode = 2, g.fec_row_d = 5, g.fec_col_l = 6;
       },
       [](auto& s) {
         const StreamConnectConfig& c = s.config;
         // All nine members are compared in one expression. A failure names only the row, so
         // finding the member at fault means splitting this up.
         return c.fragment_time == 2 && c.fragment_count == 3 && c.payload_type == 33 &&
                c.payload_size == 1316 && c.ttl == 7 && c.feckind == 1 && c.fecmode == 2 &&
                c.fec_row_d == 5 && c.fec_col_l == 6;
       }},
      {"transport-stream members, filled by the worker only", false,
       [](auto& m, auto&) {
         // The builder leaves at least the service type, PAT period and mux rate at their
         // defaults, as the first table shows. These values therefore prove that the settling step
         // fills them in afterwards.
         m.service_type = 5, m.pes_data_align = false, m.pat_period = 0.25, m.sdt_period = 0.75,
         m.pcr_period = 40, m.muxrate = 5000, m.max_delay = 3;
       },
       [](auto& s) {
         const StreamConnectConfig& c = s.config;
         // The blank at the end of the service text is part of the expected value, and trimming it
         // would fail this row.
         return c.service_type == "advanced_codec_digital_sdtv " && !c.pes_data_align &&
                c.pat_period == 0.25 && c.sdt_period == 0.75 && c.pcr_period == 40 &&
                c.muxrate == 5000 && c.max_delay == 3;
       }},
      {"service type of the master", true,
       [](auto& m, auto& g) { m.service_type = 1, g.service_type = 3; },
       [](auto& s) { return s.config.service_type == "digital_tv"; }},
      {"encoder members from the master", true,
       [](auto&, auto& g) { g.bitreservoir = false, g.cutoff = 12000, g.adbreak_copyright = true; },
       [](auto& s) {
         // The master's values are the opposite of the defaults for the two flags, so a value left
         // over from the own record would be noticed.
         return !s.config.bitreservoir && s.config.cutoff == 12000 && s.config.adbreak_copyright;
       }},
      {"own members stay with a master", true,
       [](auto& m, auto& g) {
         // Even with a master, a stream keeps its own protocol, encoder and descriptive texts. The
         // master gets different values for four of these members, so taking one of them from
         // there would fail the row.
         m.protocol = 4, m.encoder = 2, m.highquality = false, m.name = "n", m.description = "d",
         m.genre = "g", m.url = "u", m.safety_clipper = false;
         g.protocol = 1, g.encoder = 1, g.name = "gn", g.url = "gu";
       },
       [](auto& s) {
         const StreamConnectConfig& c = s.config;
         // The own protocol 4 arrives as 5 through the shift by one. The master's protocol 1 would
         // have given 2.
         return c.protocol == 5 && c.encoder == 2 && !c.highquality && c.name == "n" &&
                c.description == "d" && c.genre == "g" && c.url == "u" && !c.safety_clipper;
       }},
      {"own mount with a master", true,
       [](auto& m, auto& g) { m.mount = "/own", g.mount = "/live"; },
       [](auto& s) { return s.config.mount == "/own"; }},
      {"follower mount beside the master's", true, [](auto&, auto& g) { g.mount = "/live/"; },
       [](auto& s) { return s.config.mount == "/live_stream3"; }},
      {"no follower mount without a master", false, [](auto&, auto& g) { g.mount = "/live"; },
       [](auto& s) { return s.config.mount.empty(); }},
  };
  for (const Case& c : cases) {
    // Both records start from the defaults in each case, so a row needs to set only the members it
    // is about.
    StreamSettings main, master;
    c.set(main, master);
    // The last argument is the stream's index counted from zero. Index 2 gives the suffix
    // "_stream3" when a follower has no mount of its own: the master's "/live/" loses its closing
    // slash and becomes "/live_stream3". A mount set on the follower itself wins over this.
    const SettledConnectConfig settled =
        SettleStreamConnectConfig(main, c.with_master ? &master : nullptr, choice, 2);
    EXPECT_TRUE(c.check(settled)) << c.what;
  }
}

// The text castio takes for each service type: SDTV and HDTV end in a blank, unlike the
// enumeration's names; Auto and values outside the enumeration give the empty text.
TEST(ServiceTypeText, EveryValueOfTheEnumerationAndOutside) {
  // The values run from one below the enumeration to one above it, so an unchecked table lookup
  // would be caught at both ends.
  const std::pair<int32_t, std::string_view> cases[] = {
      {0, ""},
      {1, "digital_radio"},
      {2, "advanced_codec_digital_radio"},
      {3, "digital_tv"},
      {4, "mpeg2_digital_hdtv"},
      {5, "advanced_codec_digital_sdtv "},
      {6, "advanced_codec_digital_hdtv "},
      {7, ""},
      {-1, ""},
  };
  for (const auto& [value, text] : cases) {
    // A string_view comparison takes the length into account, so a missing or an extra blank at
    // the end counts as a difference.
    EXPECT_EQ(std::string_view(ServiceTypeText(value)), text) << value;
  }
}

// Which members a running stream takes live: exactly those the table marks.
TEST(TakeLiveStreamMembers, CopiesTheLiveMembersOnly) {
  // Four live members and two others are set, each away from its default. A member that is not
  // copied and one that is copied by mistake are therefore both visible in the target.
  StreamSettings from;
  from.adaptive = 3;
  from.gain = -4.5;
  from.safety_clipper = false;
  from.adbreak_copyright = true;
  from.host = "other";
  from.bitrate = 64;
  StreamSettings target;
  // The target comes first and the source second. Swapping them would compile, since both are
  // settings records, and would overwrite the source's live members instead.
  TakeLiveStreamMembers(target, from);
  EXPECT_EQ(target.adaptive, 3);
  EXPECT_EQ(target.gain, -4.5);
  EXPECT_FALSE(target.safety_clipper);
  EXPECT_TRUE(target.adbreak_copyright);
  // Host and bitrate still hold the defaults, so a change to either is not taken live.
  EXPECT_EQ(target.host, "");
  EXPECT_EQ(target.bitrate, 128);
}

}  // namespace
}  // namespace castplug

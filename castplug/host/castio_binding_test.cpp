/*
 * Tests the binding, the object wrapper and the code lookups against a fake castio table. The
 * fake's entries record their calls in static members, which the tests read back after driving a
 * binding of their own. Since that state is shared, a test that uses the table first calls Reset
 * with the version it wants to offer. One long test checks the settings record byte by byte.
 */
#include "castplug/host/castio_binding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace castplug {
namespace {

// A recording table: what the binding calls, and with what.
struct Fake {
  // The members are static because the table holds plain function pointers: lambdas converted to
  // those cannot capture, but they can reach statics.
  static inline CastioApi table{};
  static inline int init_calls = 0;
  static inline int start_calls = 0;
  static inline int stop_calls = 0;
  static inline std::vector<int32_t> levels;
  static inline std::vector<std::pair<CastioLogCallback, void*>> callbacks;
  // Starts as a non-null marker, so a later null must have come from SendText.
  static inline const char* sent = reinterpret_cast<const char*>(1);
  static inline CastioStreamConfig applied{};
  static inline const char* text = "fake castio";

  static const CastioApi* Init() {
    // Counts the lookups, which shows whether a Start bound anew or used the stored table.
    ++init_calls;
    return &table;
  }
  static const CastioApi* InitNull() { return nullptr; }
  // Entries not assigned here stay null, DestroyObject, Encode and CreateObject among them, so a
  // test that reaches one must set it first. The members text, sent and applied keep their values
  // across a Reset.
  static void Reset(uint32_t version) {
    table = {};
    table.version = version;
    // Returns the running count, so a test can tell from the result which start it was.
    table.Start = [] { return int64_t{++start_calls}; };
    table.Stop = [] { ++stop_calls; };
    table.SetLogCallback = [](CastioLogCallback cb, void* u) { callbacks.emplace_back(cb, u); };
    table.SetLogLevel = [](int32_t s) { levels.push_back(s); };
    table.GetText = [] { return text; };
    table.InitStreamConfig = [](CastioStreamConfig* c) {
      std::memset(c, 0, sizeof *c);
      // A marker in a member the settings do not fill, to show that it survives the copying.
      c->header = 0xC0FFEE;
    };
    table.ApplyStreamConfig = [](CastioHandle, const CastioStreamConfig* c) {
      // Copied by value, as the caller's record is gone after the call; the text pointers inside
      // still lead to the test's configuration.
      applied = *c;
      return int64_t{1};
    };
    table.SendText = [](CastioHandle, const char* t) {
      sent = t;
      return int64_t{1};
    };
    // Any non-null pointer serves as a handle, since the fake never looks into it.
    table.CreateStream = [](uint32_t, const char*) { return CastioHandle(&table); };
    table.Connect = [](CastioHandle, CastioEventCallback cb, void* user) {
      return int64_t(0x100 | cb(user, 5, 6, 7));  // only the low byte counts
    };
    init_calls = start_calls = stop_calls = 0;
    levels.clear();
    callbacks.clear();
  }
};

void Sink(void*, int32_t, const char*) {}

TEST(CastioBinding, VersionOneIsRefusedAndRetriedLater) {
  Fake::Reset(1);
  CastioBinding binding(&Fake::Init);
  EXPECT_EQ(binding.Start(), 0);
  EXPECT_EQ(binding.GetApi(), nullptr);
  EXPECT_EQ(binding.GetText(), "");
  // The fake has no CreateObject entry, so this also shows that an unbound binding does not reach
  // for the table.
  EXPECT_FALSE(binding.CreateObject(kCastioObjectSrc, "SRC"));
  EXPECT_EQ(Fake::start_calls, 0);

  // Init hands out the same table each time, so raising its version in place lets the retry
  // succeed. The result 1 then shows that the refused attempt never reached castio's Start.
  Fake::table.version = 2;
  EXPECT_EQ(binding.Start(), 1);
  EXPECT_EQ(Fake::init_calls, 2);
  EXPECT_EQ(binding.GetApi(), &Fake::table);
  EXPECT_EQ(binding.GetText(), "fake castio");
  // Later starts only start again.
  EXPECT_EQ(binding.Start(), 2);
  EXPECT_EQ(Fake::init_calls, 2);
}

// Needs no Reset, because InitNull leaves the shared table alone.
TEST(CastioBinding, NullTableStaysUnbound) {
  CastioBinding binding(&Fake::InitNull);
  EXPECT_EQ(binding.Start(), 0);
  EXPECT_EQ(binding.GetApi(), nullptr);
  EXPECT_FALSE(binding.CreateStream(1, "s"));
}

TEST(CastioBinding, LogSettingsHandedOverAtBindingAndOnChange) {
  Fake::Reset(2);
  CastioBinding binding(&Fake::Init);
  int user = 0;
  binding.SetLogCallback(&Sink, &user);
  binding.SetLogLevel(0);  // equal to the stored level: nothing to do
  binding.SetLogLevel(7);  // stored, not bound yet
  EXPECT_TRUE(Fake::levels.empty());
  EXPECT_TRUE(Fake::callbacks.empty());

  binding.Start();
  ASSERT_EQ(Fake::callbacks.size(), 1u);
  EXPECT_EQ(Fake::callbacks[0].first, &Sink);
  EXPECT_EQ(Fake::callbacks[0].second, &user);
  // Just the latest level is handed over, once; the 0 set earlier never reaches castio.
  EXPECT_EQ(Fake::levels, std::vector<int32_t>{7});

  binding.SetLogLevel(7);  // unchanged: castio is not called
  binding.SetLogLevel(4);
  EXPECT_EQ(Fake::levels, (std::vector<int32_t>{7, 4}));

  binding.Stop();
  EXPECT_EQ(Fake::stop_calls, 1);
  // The second entry comes from Stop, the first from binding.
  ASSERT_EQ(Fake::callbacks.size(), 2u);
  EXPECT_EQ(Fake::callbacks[1].first, nullptr);
  EXPECT_EQ(Fake::callbacks[1].second, nullptr);
  EXPECT_EQ(binding.GetApi(), &Fake::table);  // stays bound
}

TEST(CastioBinding, NullTextIsAnError) {
  Fake::Reset(2);
  Fake::text = nullptr;
  CastioBinding binding(&Fake::Init);
  binding.Start();
  EXPECT_THROW(binding.GetText(), std::runtime_error);
  // Put back by hand, because Reset does not restore it and later tests share it.
  Fake::text = "fake castio";
}

TEST(CastioObject, EmptyTextIsPassedAsNull) {
  Fake::Reset(2);
  CastioBinding binding(&Fake::Init);
  binding.Start();
  CastioObject stream = binding.CreateStream(3, "s");
  // With an empty object SendText would return early and the checks on sent would say nothing, so
  // the test ends here if creation failed.
  ASSERT_TRUE(stream);
  stream.SendText("");
  EXPECT_EQ(Fake::sent, nullptr);
  stream.SendText("now playing");
  // Tests the pointer alone: the copy it led to was freed when SendText returned, so its
  // characters must not be read.
  ASSERT_NE(Fake::sent, nullptr);
}

TEST(CastioObject, ConnectReadsTheLowByteThroughTheAdapter) {
  Fake::Reset(2);
  CastioBinding binding(&Fake::Init);
  binding.Start();
  CastioObject stream = binding.CreateStream(3, "s");
  std::vector<std::tuple<uint8_t, size_t, size_t>> events;
  CastioEventFn fn = [&](uint8_t code, size_t a, size_t b) -> intptr_t {
    events.emplace_back(code, a, b);
    return 1;
  };
  // The function returns 1, the fake makes that 0x101, and the low byte 1 means connected.
  EXPECT_TRUE(stream.Connect(&fn));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_tuple(uint8_t{5}, size_t{6}, size_t{7}));
  CastioEventFn empty;
  EXPECT_FALSE(stream.Connect(&empty));  // adapter gives 0; 0x100 has a zero low byte
  EXPECT_FALSE(stream.Connect(nullptr));
  EXPECT_EQ(CastioEventAdapter(nullptr, 1, 2, 3), 0);
}

TEST(CastioCodes, ProtocolAndEncoderTables) {
  struct Case {
    int64_t index;
    uint32_t protocol;
    uint32_t encoder;
  };
  // The cases sit on the edges of both ranges. Index 9 gives protocol 10 but encoder 9, since only
  // protocol codes are shifted by one. Index 24 is where the encoder entries begin in the shared
  // table, and a protocol lookup must still give 0 there. For encoders, 17 would read entry 41,
  // one past the end, and -1 would read a filler zero.
  for (const Case& c :
       {Case{0, 1, 0}, Case{9, 10, 9}, Case{16, 17, 16}, Case{17, 18, 0}, Case{20, 21, 0},
        Case{21, 0, 0}, Case{24, 0, 0}, Case{-1, 0, 0}, Case{1000, 0, 0}}) {
    EXPECT_EQ(CastioProtocolCode(c.index), c.protocol) << c.index;
    EXPECT_EQ(CastioEncoderCode(c.index), c.encoder) << c.index;
  }
}

// Every field lands at its byte offset in the record castio receives.
TEST(CastioObject, ApplyStreamConfigFillsEveryFieldAtItsOffset) {
  Fake::Reset(2);
  CastioBinding binding(&Fake::Init);
  binding.Start();
  CastioObject stream = binding.CreateStream(3, "s");
  StreamConnectConfig c;
  // The texts all differ from one another, so two swapped text members would show up below.
  c.protocol = 11;
  c.host = "h";
  c.port = 8000;
  c.mount = "/m";
  c.user = "u";
  c.password = "p";
  c.srcaddr = "sa";
  c.encoder = 15;
  c.bitrate = 192000;
  c.samplerate = 8;
  c.channel_mode = 2;
  c.highquality = false;
  c.bitreservoir = false;
  c.cutoff = 15000;
  c.safety_clipper = false;
  c.name = "n";
  c.description = "d";
  c.genre = "g";
  c.url = "url";
  c.pubstream = true;
  c.fragment_time = 2.5;
  c.fragment_count = 7;
  c.payload_type = 96;
  c.payload_size = 1316;
  c.ttl = 16;
  c.feckind = 2;
  c.fecmode = 10;
  c.fec_row_d = 5;
  c.fec_col_l = 6;
  c.pes_data_align = false;
  c.pat_period = 0.25;
  c.sdt_period = 0.75;
  // Needs more than 32 bits: cut to that width it would read back as 0.
  c.pcr_period = 1LL << 40;
  c.max_delay = 3.5;
  c.service_type = "advanced_codec_digital_sdtv ";
  c.sshprivkey = "key";
  c.extra_text1 = "e1";
  c.extra_text2 = "e2";
  c.stream_flag = true;
  c.stream_text1 = "s1";
  c.stream_text2 = "s2";
  c.muxrate = 1000000;
  c.extra_text3 = "e3";
  c.adbreak_copyright = true;
  c.last_text = "last";
  EXPECT_EQ(stream.ApplyStreamConfig(c), 1);

  // Reads by byte offset rather than by member name, so a member that moves within the struct
  // fails the test even if the copying still matches. The helpers use memcpy to avoid reading
  // through a pointer of the wrong type.
  const auto* raw = reinterpret_cast<const unsigned char*>(&Fake::applied);
  auto u32 = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, raw + off, 4);
    return v;
  };
  auto f64 = [&](size_t off) {
    double v;
    std::memcpy(&v, raw + off, 8);
    return v;
  };
  // Assumes 8-byte pointers, as do the offsets of the texts.
  auto text = [&](size_t off) {
    const char* p;
    std::memcpy(&p, raw + off, 8);
    return p;
  };
  EXPECT_EQ(u32(0), 0xC0FFEEu);  // left as InitStreamConfig set it
  EXPECT_EQ(u32(4), 11u);
  // Compares addresses, not characters, which proves that the text was not duplicated. The text
  // checks that follow depend on c still being alive.
  EXPECT_EQ(text(8), c.host.c_str());  // the configuration's own texts
  EXPECT_EQ(u32(16), 8000u);
  EXPECT_STREQ(text(24), "/m");
  EXPECT_STREQ(text(32), "u");
  EXPECT_STREQ(text(40), "p");
  EXPECT_STREQ(text(48), "sa");
  EXPECT_EQ(u32(56), 15u);
  EXPECT_EQ(u32(60), 192000u);
  EXPECT_EQ(u32(64), 8u);
  EXPECT_EQ(u32(68), 2u);
  // Flags take one byte each: two sit at 72 and 73, and padding brings the next number to 76.
  // After the flag at 80, the next pointer is aligned to 88 in the same way.
  EXPECT_EQ(raw[72], 0);
  EXPECT_EQ(raw[73], 0);
  EXPECT_EQ(u32(76), 15000u);
  EXPECT_EQ(raw[80], 0);
  EXPECT_STREQ(text(88), "n");
  EXPECT_STREQ(text(96), "d");
  EXPECT_STREQ(text(104), "g");
  EXPECT_STREQ(text(112), "url");
  EXPECT_EQ(raw[120], 1);
  EXPECT_EQ(f64(128), 2.5);
  EXPECT_EQ(u32(136), 7u);
  EXPECT_EQ(u32(140), 96u);
  EXPECT_EQ(u32(144), 1316u);
  EXPECT_EQ(u32(148), 16u);
  EXPECT_EQ(u32(152), 2u);
  EXPECT_EQ(u32(156), 10u);
  EXPECT_EQ(u32(160), 5u);
  EXPECT_EQ(u32(164), 6u);
  EXPECT_EQ(raw[168], 0);
  EXPECT_EQ(f64(176), 0.25);
  EXPECT_EQ(f64(184), 0.75);
  int64_t pcr;
  std::memcpy(&pcr, raw + 192, 8);
  EXPECT_EQ(pcr, 1LL << 40);
  EXPECT_EQ(f64(200), 3.5);
  EXPECT_STREQ(text(208), "advanced_codec_digital_sdtv ");  // the blank is kept
  EXPECT_STREQ(text(216), "key");
  EXPECT_STREQ(text(224), "e1");
  EXPECT_STREQ(text(232), "e2");
  EXPECT_EQ(raw[240], 1);
  EXPECT_STREQ(text(248), "s1");
  EXPECT_STREQ(text(256), "s2");
  EXPECT_EQ(u32(264), 1000000u);
  EXPECT_STREQ(text(272), "e3");
  EXPECT_EQ(raw[280], 1);
  EXPECT_STREQ(text(288), "last");
}

// Both pointers are null here, so each call has to return before it touches the table; Release
// must skip DestroyObject as well.
TEST(CastioObject, UnboundObjectsAreEmpty) {
  CastioObject none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.SendText("x"), 0);
  EXPECT_FALSE(none.Connect(nullptr));
  EXPECT_EQ(none.ApplyStreamConfig({}), 0);
  none.Release();
}

}  // namespace
}  // namespace castplug

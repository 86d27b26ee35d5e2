// The metadata script engine: documents per second through the XML and line input modes
// for a typical now-playing update, and the cost of the run-time hook, measured as the time
// of one million virtual-machine instructions with the engine's hook against a bare state.
#include <benchmark/benchmark.h>

#include <lua.hpp>
#include <string>

#include "castplug/metadata/script/metadata_parser.h"

namespace md = castplug::metadata;

namespace {

// Text counts only while `field` is set: OnElementStart sets it for the four names in `fields` and
// clears it for any other, and OnElementEnd clears it again. OnXMLParsed fills `meta` but sends
// nothing, so the benchmark loop has to call SendMetadata itself.
constexpr char kXmlScript[] = R"lua(
UseXmlParser()
local fields = { Artist = "artist", Title = "title", Album = "album", Duration = "duration" }
local current, field
function OnElementStart(name) if name == "NowPlaying" then current = {} end field = fields[name] end
function OnText(text) if field then current[field] = text end end
function OnElementEnd() field = nil end
function OnXMLParsed()
  meta:Set("station", XPath("/NowPlaying/@station"))
  for k, v in pairs(current) do meta:Set(k, v) end
end
)lua";

constexpr char kXmlDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><NowPlaying station=\"Radio One\">"
    "<Event type=\"song\"><Artist>The Band</Artist><Title>The Song of the Day</Title>"
    "<Album>The Album</Album><Duration>00:03:45</Duration></Event>"
    "<Next><Artist>Other</Artist><Title>Next One</Title></Next></NowPlaying>";

// The lazy first capture splits at the first dash with space on both sides: "The Band - The Song
// of the Day" gives artist "The Band" and title "The Song of the Day". This script sends from
// inside the handler, so its loop only feeds.
constexpr char kLineScript[] = R"lua(
UseLineParser()
function OnLineReceived(line)
  local artist, title = line:match("^(.-)%s+%-%s+(.+)$")
  if artist then meta:Set("artist", artist) meta:Set("title", title) SendMetaNow() end
end
)lua";

// The sink lambda captures `this`, so a Counted must stay at the address where it was constructed.
struct Counted {
  md::MetadataParser parser;
  std::size_t documents = 0;
  Counted() {
    parser.SetSinks([this](md::MetadataParser&, const std::string&) { ++documents; }, {}, nullptr,
                    nullptr, nullptr);
  }
};

void BM_XmlDocuments(benchmark::State& state) {
  Counted c;
  c.parser.SetScriptText(kXmlScript);
  c.parser.StartRun("bench");
  for (auto _ : state) {
    c.parser.ClearMetadataSent();
    if (c.parser.Feed(kXmlDocument, true) && c.parser.HasMetadata()) c.parser.SendMetadata();
  }
  // Exactly one document per iteration is required; a lost or doubled one marks the run as failed
  // instead of yielding a misleading rate.
  if (c.documents != static_cast<std::size_t>(state.iterations())) state.SkipWithError("lost");
  state.SetItemsProcessed(static_cast<int64_t>(c.documents));
}
BENCHMARK(BM_XmlDocuments);

void BM_LineDocuments(benchmark::State& state) {
  Counted c;
  c.parser.SetScriptText(kLineScript);
  c.parser.StartRun("bench");
  for (auto _ : state) c.parser.Feed("The Band - The Song of the Day\r\n", false);
  if (c.documents != static_cast<std::size_t>(state.iterations())) state.SkipWithError("lost");
  state.SetItemsProcessed(static_cast<int64_t>(c.documents));
}
BENCHMARK(BM_LineDocuments);

// A numeric for loop runs two instructions per turn (the add and FORLOOP).
constexpr char kMillionInstructions[] =
    "function OnCharacterReceived() local x = 0 for i = 1, 500000 do x = x + i end end";

// 500000 turns of two instructions make the million; the few around the loop are negligible.
void BM_MillionInstructionsWithHook(benchmark::State& state) {
  md::MetadataParser parser;
  parser.SetScriptText(kMillionInstructions);
  parser.StartRun("bench");
  for (auto _ : state) parser.Feed("x", false);
}
BENCHMARK(BM_MillionInstructionsWithHook)->Unit(benchmark::kMicrosecond);

void BM_MillionInstructionsBareState(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  // Running the chunk only defines the global function, so compilation stays outside the timed
  // loop.
  luaL_dostring(L, kMillionInstructions);
  for (auto _ : state) {
    lua_getglobal(L, "OnCharacterReceived");
    // 120 is the character code of "x", the input of the hooked run. The function declares no
    // parameters, so Lua drops the argument.
    lua_pushnumber(L, 120.0);
    lua_pcall(L, 1, 0, 0);
  }
  lua_close(L);
}
BENCHMARK(BM_MillionInstructionsBareState)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

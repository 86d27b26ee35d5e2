// The metadata source's document framing: one 10 MiB XML document and 10 MiB of JSON texts
// arriving from one client in 4 KiB pieces, each piece ending in a closing bracket, as a
// TCP input delivers them. The time of all pieces of one input, up to the published document.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "castplug/metadata/source/source_test_support.h"

namespace md = castplug::metadata;

namespace {

constexpr std::size_t kTotal = std::size_t{10} << 20;
constexpr std::size_t kPiece = 4096;

constexpr char kXmlScript[] = R"lua(UseXmlParser()
function OnXMLParsed() meta:Set("title", XPath("/list/@title")) SendMetaNow() end
)lua";

constexpr char kJsonScript[] = R"lua(UseJsonParser()
function OnJSONParsed(v) meta:Set("title", v.title) SendMetaNow() end
)lua";

// Items of 32 bytes, so that every 4 KiB piece ends with the '>' of an item.
std::string XmlInput() {
  const std::string open = "<list title=\"Big\">";
  const std::string close = "</list>";
  std::string text = open;
  const std::string item = "<item>abcdefghijklmnopqr</item>";  // 32 bytes with the next
  while (text.size() + item.size() + 1 + close.size() <= kTotal) text += item + "\n";
  text += close;
  return text;
}

// One JSON text of many members: every piece ends with the '}' of a member's value.
std::string JsonInput() {
  std::string text = R"({"title":"Big","items":[)";
  const std::string item = R"({"n":"abcdefghijklmnopqrstu"},)";  // 31 bytes with the comma
  while (text.size() + item.size() + 4 <= kTotal) text += item;
  text += R"({}]})";
  return text;
}

// Cuts at the last closing bracket of each 4 KiB window, the way a worst-case sender does.
std::vector<std::string> Pieces(const std::string& text, char close) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = std::min(text.size(), at + kPiece);
    if (end < text.size()) {
      const std::size_t last = text.rfind(close, end - 1);
      if (last != std::string::npos && last >= at) end = last + 1;
    }
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

void Framing(benchmark::State& state, const char* script, const std::string& text, char close) {
  md::testing::TestOwner owner;
  owner.options.Set("Metadata_no_auto_path", "yes");
  auto io = std::make_shared<md::testing::ManualIo>();
  md::MetadataSource source(&owner, &owner.settings, &owner.status);
  source.Start(io);
  owner.settings.on = true;
  owner.settings.metamode = 99;  // no input: the events come from here
  owner.settings.script = script;
  castplug::MetadataSettings applied;
  source.ConfigureSource(applied, true);
  const std::vector<std::string> pieces = Pieces(text, close);
  for (auto _ : state) {
    source.OnInput(md::InputEvent::Start, "bench");
    for (const std::string& piece : pieces) source.OnInput(md::InputEvent::Data, piece);
    source.OnInput(md::InputEvent::End, "");
  }
  source.Stop();
  // The same document every time: the source publishes it once.
  const std::vector<std::string> published = owner.Published();
  if (published.size() != 1 || published[0].find("<title>Big</title>") == std::string::npos) {
    state.SkipWithError("the document was not published");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["pieces"] = static_cast<double>(pieces.size());
}

void BM_XmlDocumentIn4KiBPieces(benchmark::State& state) {
  static const std::string text = XmlInput();
  Framing(state, kXmlScript, text, '>');
}
BENCHMARK(BM_XmlDocumentIn4KiBPieces)->Unit(benchmark::kMillisecond);

void BM_JsonTextIn4KiBPieces(benchmark::State& state) {
  static const std::string text = JsonInput();
  Framing(state, kJsonScript, text, '}');
}
BENCHMARK(BM_JsonTextIn4KiBPieces)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

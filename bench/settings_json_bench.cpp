// Writing the whole settings document (six streams) as text and reading it back, through
// the settings binders, beside nlohmann-json doing the same document; the ratio of the two
// is printed after the table.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/ratio.h"
#include "castplug/settings/settings_json.h"

using namespace castplug;

namespace {

// Each stream gets its own values, so with six streams bitrate runs from 96 to 101 and protocol
// from 0 to 5. Members not set here keep the defaults of PluginSettings.
PluginSettings Sample() {
  PluginSettings s;
  for (int i = 0; i < kStreamCount; ++i) {
    s.stream[i].on = true;
    s.stream[i].host = "stream" + std::to_string(i) + ".example.net";
    s.stream[i].mount = "/live" + std::to_string(i);
    s.stream[i].bitrate = 96 + i;
    s.stream[i].protocol = i;
  }
  return s;
}

void BM_BindersRoundTrip(benchmark::State& state) {
  const PluginSettings s = Sample();
  // The binder's signature asks for an allocator object. One made before the loop serves each
  // iteration, so its construction is not timed.
  JsonAlloc unused;
  for (auto _ : state) {
    JsonStream out;
    // StateSettingsToJSON writes a named member, which needs an open object around it; the same
    // name is looked up again in the parsed document.
    out.StartObject();
    StateSettingsToJSON(out, 0, "settings", s, unused);
    out.EndObject();
    const std::string text = out.Take();
    JsonDocument in;
    JsonParse(text, in);
    PluginSettings back;
    PluginSettingsFromJSON(in["settings"], 0, back);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_BindersRoundTrip)->Unit(benchmark::kMicrosecond);

// The same members and texts, through nlohmann-json's own conversions.
nlohmann::ordered_json StreamToJson(const StreamSettings& st) {
  nlohmann::ordered_json j;
  // The visitor's methods take non-const references, which a const st cannot supply, so a copy is
  // visited. Its cost is part of the timed round trip.
  StreamSettings copy = st;
  struct Put {
    nlohmann::ordered_json& j;
    void Bool(const char* n, bool& f) { j[n] = f; }
    void Int(const char* n, int32_t& f, const IntRange&) { j[n] = f; }
    void Double(const char* n, double& f, const DoubleRange& r) { j[n] = RoundToRange(f, r); }
    void Text(const char* n, std::string& f) { j[n] = f; }
    // The text carries a fixed placeholder for a set password and an empty string for an unset
    // one, so the real value never gets into the document.
    void Hidden(const char* n, std::string& f) { j[n] = f.empty() ? "" : kPasswordHidden; }
    void Enum(const char* n, int32_t& f, const EnumTable& t) { j[n] = EnumDisplayName(t, f); }
  } put{j};
  VisitStreamSettings(copy, put);
  return j;
}

void StreamFromJson(const nlohmann::ordered_json& j, StreamSettings& st) {
  struct Get {
    // at() throws on an absent name instead of adding it, so the document must hold each member
    // that is read here.
    const nlohmann::ordered_json& j;
    void Bool(const char* n, bool& f) { f = j.at(n).get<bool>(); }
    void Int(const char* n, int32_t& f, const IntRange&) { f = j.at(n).get<int32_t>(); }
    void Double(const char* n, double& f, const DoubleRange&) { f = j.at(n).get<double>(); }
    void Text(const char* n, std::string& f) { f = j.at(n).get<std::string>(); }
    // The document has just the placeholder, and storing that would overwrite the real password
    // with the mask; the member is left as it was.
    void Hidden(const char*, std::string&) {}
    void Enum(const char* n, int32_t& f, const EnumTable& t) {
      EnumFromName(t, j.at(n).get<std::string>(), f);
    }
  } get{j};
  VisitStreamSettings(st, get);
}

void BM_NlohmannRoundTrip(benchmark::State& state) {
  const PluginSettings s = Sample();
  for (auto _ : state) {
    nlohmann::ordered_json doc;
    // Indexing a null value turns it into an object, so this creates both levels. The reference
    // stays good because later inserts go below it, not beside it.
    auto& streams = doc["settings"]["stream"];
    for (int i = 0; i < kStreamCount; ++i) streams[std::to_string(i)] = StreamToJson(s.stream[i]);
    const std::string text = doc.dump();
    const auto in = nlohmann::ordered_json::parse(text);
    PluginSettings back;
    for (int i = 0; i < kStreamCount; ++i) {
      StreamFromJson(in["settings"]["stream"][std::to_string(i)], back.stream[i]);
    }
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_NlohmannRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return benchratio::RunWithRatios(argc, argv, [](const benchratio::RatioReporter& r) {
    // The two results are found by these strings, so renaming either benchmark function means
    // changing them here too.
    r.PrintRatio("binders' round trip against nlohmann-json", "BM_BindersRoundTrip",
                 "BM_NlohmannRoundTrip");
  });
}

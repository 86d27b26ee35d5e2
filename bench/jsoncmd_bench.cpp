// Per-command cost of castplug's JSON command road on the whole six-stream document: a
// "get", a "change" that finds one changed member, and a "set" of one member, each as
// µs per command (p50 and p99 over the run), beside a plain RapidJSON parse, change of one
// member and serialisation of the same document. A page polls "change" every 250 ms per
// client.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "castplug/jsoncmd/json_command.h"

namespace {

using castplug::CVarnoProcessing;
using castplug::JsonClient;

void Fill(CVarnoProcessing& p) {
  for (int i = 0; i < castplug::kStreamCount; ++i) {
    auto& s = p.documents.settings.stream[i];
    s.on = true;
    s.host = "stream" + std::to_string(i) + ".example.net";
    s.mount = "/live" + std::to_string(i);
    s.password = "secret";
    s.name = "Station " + std::to_string(i);
    auto& st = p.documents.live_status.stream[i];
    st.avail_encoders = {0, 1, 4, 5, 6};
    st.avail_samplerate = {0, 8, 9};
    st.information = "running";
  }
}

// Times each command and reports p50 and p99 in µs.
template <typename Command>
void Timed(benchmark::State& state, Command&& command) {
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    command();
    const auto end = std::chrono::steady_clock::now();
    if (us.size() < us.capacity()) {
      us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}

std::string Ask(CVarnoProcessing& p, JsonClient& client, const std::string& request) {
  uint8_t out = 0;
  return castplug::ProcessJson(p, request, client, client.reset, out);
}

void BM_Get(benchmark::State& state) {
  CVarnoProcessing p{castplug::OptionMap{}};
  Fill(p);
  JsonClient client(&p);
  Timed(state, [&] { benchmark::DoNotOptimize(Ask(p, client, R"({"get":null})")); });
}
BENCHMARK(BM_Get);

void BM_ChangeOneMember(benchmark::State& state) {
  CVarnoProcessing p{castplug::OptionMap{}};
  Fill(p);
  JsonClient client(&p);
  Ask(p, client, R"({"change":null})");
  int32_t bitrate = 128;
  Timed(state, [&] {
    p.documents.settings.stream[3].bitrate = (bitrate = bitrate == 128 ? 192 : 128);
    benchmark::DoNotOptimize(Ask(p, client, R"({"change":null})"));
  });
}
BENCHMARK(BM_ChangeOneMember);

void BM_ChangeNothing(benchmark::State& state) {
  CVarnoProcessing p{castplug::OptionMap{}};
  Fill(p);
  JsonClient client(&p);
  Ask(p, client, R"({"change":null})");
  Timed(state, [&] { benchmark::DoNotOptimize(Ask(p, client, R"({"change":null})")); });
}
BENCHMARK(BM_ChangeNothing);

void BM_SetOneMember(benchmark::State& state) {
  CVarnoProcessing p{castplug::OptionMap{}};
  Fill(p);
  JsonClient client(&p);
  const std::string requests[2] = {R"({"set":{"settings":{"stream":{"2":{"bitrate":192}}}}})",
                                   R"({"set":{"settings":{"stream":{"2":{"bitrate":128}}}}})"};
  int n = 0;
  Timed(state, [&] { benchmark::DoNotOptimize(Ask(p, client, requests[n++ & 1])); });
}
BENCHMARK(BM_SetOneMember);

// The same document as plain JSON: parse, change one member, serialise.
void BM_RapidJsonParseModifySerialise(benchmark::State& state) {
  CVarnoProcessing p{castplug::OptionMap{}};
  Fill(p);
  JsonClient client(&p);
  const std::string whole = Ask(p, client, R"({"get":null})");
  int32_t bitrate = 128;
  Timed(state, [&] {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(whole.data(), whole.size());
    doc["get"]["settings"]["stream"]["3"]["bitrate"].SetInt(bitrate = bitrate == 128 ? 192 : 128);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.SetMaxDecimalPlaces(13);
    doc.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  });
}
BENCHMARK(BM_RapidJsonParseModifySerialise);

}  // namespace

int main(int argc, char** argv) {
  return benchratio::RunWithRatios(argc, argv, [](const benchratio::RatioReporter& r) {
    r.PrintRatio("get of the whole document against RapidJSON parse-modify-write (p50)", "BM_Get",
                 "BM_RapidJsonParseModifySerialise", "p50_us");
  });
}

// Throughput of metadata text decoding and of the ASCII transliteration, in MB/s
// of input. Inputs are now-playing texts of a few hundred bytes, the size that
// arrives from files, URLs and TCP clients.
#include <benchmark/benchmark.h>

#include <string>

#include "castplug/metadata/textdecode.h"
#include "castplug/metadata/translit.h"

namespace md = castplug::metadata;

namespace {

std::string Repeat(const std::string& piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

std::string ToUtf16Le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Reported twice: bytes_per_second (binary prefixes) and "MB" as a rate, which
// reads as decimal megabytes per second.
void Report(benchmark::State& state, std::size_t bytes) {
  const auto total = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["MB"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
}

void RunDecode(benchmark::State& state, const std::string& input) {
  for (auto _ : state) benchmark::DoNotOptimize(md::DecodeText(input));
  Report(state, input.size());
}

void RunToAscii(benchmark::State& state, const std::string& input) {
  for (auto _ : state) benchmark::DoNotOptimize(md::ToAsciiTransliterate(input));
  Report(state, input.size());
}

const std::size_t kSize = 512;

const std::string kUtf8 = Repeat("Crème brûlée – Москва “Live” € ", kSize);
const std::string kAscii = Repeat("StreamTitle='Artist - Title';", kSize);
const std::string kCp1252 = Repeat("Beyonc\xE9 \x96 Halo \x80 ", kSize);
const std::string kUtf16 = ToUtf16Le(Repeat("Artist - Title / Album ", kSize / 2));
const std::string kXml1251 = "<?xml version='1.0' encoding='windows-1251'?><t>" +
                             Repeat("\xCA\xE8\xED\xEE \xC3\xF0\xF3\xEF\xEF\xE0 ", kSize) + "</t>";
const std::string kLatin = Repeat("Crème brûlée, Straße, Œuvre, Dvořák ", kSize);
const std::string kCyrillic = Repeat("Борис Гребенщиков — Город золотой ", kSize);
const std::string kMixed = Repeat("“Hi” — 5 € ① ﬁ Ａ ㎏ Αθήνα 😀 ", kSize);

}  // namespace

BENCHMARK_CAPTURE(RunDecode, ascii, kAscii);
BENCHMARK_CAPTURE(RunDecode, utf8, kUtf8);
BENCHMARK_CAPTURE(RunDecode, cp1252, kCp1252);
BENCHMARK_CAPTURE(RunDecode, utf16le_bom, kUtf16);
BENCHMARK_CAPTURE(RunDecode, xml_windows1251, kXml1251);
BENCHMARK_CAPTURE(RunToAscii, ascii, kAscii);
BENCHMARK_CAPTURE(RunToAscii, latin, kLatin);
BENCHMARK_CAPTURE(RunToAscii, cyrillic, kCyrillic);
BENCHMARK_CAPTURE(RunToAscii, mixed, kMixed);

BENCHMARK_MAIN();

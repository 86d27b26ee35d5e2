// Decoding from several threads at once: converters are leased from a shared pool, and
// the results are the same as on one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "castplug/metadata/textdecode.h"
#include "castplug/metadata/translit.h"

namespace castplug::metadata {
namespace {

// Decodes five differently encoded texts on eight threads at once and counts the results that
// differ from the expected UTF-8. The index (t + r) % 5 starts the threads at different inputs, so
// that calls running together tend to use different encodings.
TEST(TextDecodeThreadsTest, ConcurrentDecodingAgrees) {
  struct Input {
    std::string bytes;
    std::string text;
  };
  // The last entry passes its length because it contains zero bytes, at which a plain literal
  // would end: FF FE, then two bytes each for A and B.
  const std::vector<Input> inputs = {
      {"<?xml encoding='windows-1251'?>\xCF\xF0\xE8\xE2\xE5\xF2",
       "<?xml encoding='windows-1251'?>Привет"},
      {"<?xml encoding='sjis'?>\x93\xFA\x96\x7B\x8C\xEA", "<?xml encoding='sjis'?>日本語"},
      {"<?xml encoding='gbk'?>\xC4\xE3\xBA\xC3", "<?xml encoding='gbk'?>你好"},
      {"Beyonc\xE9 \x96 Halo", "Beyoncé – Halo"},
      {std::string("\xFF\xFE"
                   "A\0B\0",
                   6),
       "AB"},
  };
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const auto& in = inputs[(t + r) % inputs.size()];
        // Workers only count.
        if (DecodeText(in.bytes) != in.text) ++mismatches;
        if (ToAsciiTransliterate(in.text).empty()) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace castplug::metadata

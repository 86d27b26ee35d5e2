// A source feeds the parser on an I/O thread while the settings and status side reads its
// status and errors and swaps the script text: the reads never tear and every run is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "castplug/metadata/script/metadata_parser.h"

namespace castplug::metadata {
namespace {

TEST(ScriptParserThreads, FeedingWhileStatusIsReadAndScriptsChange) {
  MetadataParser parser;
  std::atomic<int> documents{0};
  parser.SetSinks([&](MetadataParser&, const std::string&) { ++documents; }, {}, nullptr, nullptr,
                  nullptr);
  const std::string good =
      "UseLineParser() function OnLineReceived(l) if l == 'bad' then error('bad') end "
      "meta:Set('title', l) SendMetaNow() end";
  parser.SetScriptText(good);
  std::atomic<bool> done{false};
  std::thread io([&] {
    for (int run = 0; run < 200; ++run) {
      if (parser.StartRun("peer")) {
        parser.Feed("one\nbad\n", false);
        parser.Feed("two\n", false);
        parser.FinishRun();
      }
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    const ScriptStatus status = parser.status();
    EXPECT_TRUE(status == ScriptStatus::Ready || status == ScriptStatus::ScriptError);
    const std::string last = parser.last_error();
    EXPECT_TRUE(last.empty() || last == "1: bad") << last;
    parser.error_text();
    parser.KnownScriptNames();
    if (++reads % 50 == 0) parser.SetScriptText(good);
  }
  io.join();
  EXPECT_EQ(documents.load(), 400);
  EXPECT_EQ(parser.status(), ScriptStatus::Ready);
}

}  // namespace
}  // namespace castplug::metadata

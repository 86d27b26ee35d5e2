#include "tools/base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ReplaceAll, TableOfCases) {
  struct Case {
    const char *text, *from, *to, *want;
  };
  const Case cases[] = {
      {"a\nb\nc", "\n", "<br>", "a<br>b<br>c"},
      {"KELMOR Tarvel.ZQ", "KELMOR ", "", "Tarvel.ZQ"},
      {"aaa", "a", "aa", "aaaaaa"},  // a replacement is not searched again
      {"aaaa", "aa", "a", "aa"},
      {"abc", "", "x", "abc"},  // empty pattern: unchanged, no endless loop
      {"", "a", "b", ""},
      {"one - two - three", " - ", "<br>", "one<br>two<br>three"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.want) << c.text << " / " << c.from;
  }
}

}  // namespace
}  // namespace base

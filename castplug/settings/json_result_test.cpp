/*
 * Builds results from the failing member upwards, with Merge and then AddPath at each level, and
 * compares the rendered text, the path and the collected list.
 */
#include "castplug/settings/json_result.h"

#include <gtest/gtest.h>

#include <limits>

namespace castplug {
namespace {

// Fail returns a reference to the temporary; returning by value copies the result before the
// temporary dies.
CJsonResult Failure(const char* message) {
  return CJsonResult().Fail(message);
}

TEST(CJsonResult, PathBuiltFromTheBottomUp) {
  CJsonResult member = Failure("JSON value 2000: out of range[1,1536]");
  member.AddPath("bitrate");
  CJsonResult element = CJsonResult::Ok();
  element.Merge(member).AddPathIndex(2);
  CJsonResult list = CJsonResult::Ok();
  list.Merge(element).AddPath("stream");
  CJsonResult top = CJsonResult::Ok();
  top.Merge(list).AddPath("settings");
  EXPECT_FALSE(top.ok());
  EXPECT_EQ(top.ToString(), "JSON value 2000: out of range[1,1536] in settings.stream[2].bitrate");
}

// An empty message still gets its path, hence the leading blank. The name 0 takes no brackets,
// since only AddPathIndex adds them.
TEST(CJsonResult, RenderingEdgeCases) {
  EXPECT_EQ(CJsonResult::Ok().ToString(), "");
  CJsonResult empty_message = CJsonResult::Failed();
  empty_message.AddPath("adaptive").AddPath("0");
  EXPECT_EQ(empty_message.ToString(), " in 0.adaptive");
  CJsonResult index_outer = Failure("m");
  index_outer.AddPath("x").AddPathIndex(3);
  EXPECT_EQ(index_outer.ToString(), "m in [3].x");
  CJsonResult big = Failure("m");
  big.AddPathIndex(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(big.ToString(), "m in [18446744073709551615]");
}

TEST(CJsonResult, MergeKeepsTheLowerPathAndJoinsMessages) {
  CJsonResult a = Failure("first");
  a.AddPath("a");
  CJsonResult b = Failure("second");
  b.AddPath("b");
  a.Merge(b);
  EXPECT_EQ(a.message(), "firstsecond");
  EXPECT_EQ(a.path(), std::vector<std::string>{"b"});

  // Merging an ok result brings over only its collected entries, so the failure in c keeps its own
  // path and message.
  CJsonResult c = Failure("kept");
  c.AddPath("c");
  CJsonResult ok_with_entry = CJsonResult::Ok();
  CJsonResult entry = Failure("e");
  entry.Collect();
  ok_with_entry.Merge(entry);
  c.Merge(ok_with_entry);
  EXPECT_EQ(c.ToString(), "kept in c");
  EXPECT_EQ(c.collected().size(), 1u);
}

TEST(CJsonResult, CollectedEntriesGetTheirFullPath) {
  CJsonResult r = CJsonResult::Ok();
  CJsonResult first = Failure("one");
  first.AddPath("bitrate");
  r.Merge(first);
  // Collect makes r ok again with an empty message; without it the second merge would join the
  // texts as onetwo.
  r.Collect();
  CJsonResult second = Failure("two");
  second.AddPath("port");
  r.Merge(second);
  r.Collect();
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.message().empty());
  r.AddPathIndex(0).AddPath("stream");  // an ok result: only the entries grow
  EXPECT_TRUE(r.path().empty());
  ASSERT_EQ(r.collected().size(), 2u);
  EXPECT_EQ(r.collected()[0].ToString(), "one in stream[0].bitrate");
  EXPECT_EQ(r.collected()[1].ToString(), "two in stream[0].port");
  CJsonResult ok = CJsonResult::Ok();
  ok.Collect();
  EXPECT_TRUE(ok.collected().empty());
}

// A vector's move constructor leaves the source empty, but a moved-from string is unspecified, so
// the result's constructor clears the message itself.
TEST(CJsonResult, MovedFromIsOkAndEmpty) {
  CJsonResult a = Failure("x");
  a.AddPath("p");
  CJsonResult b = std::move(a);
  EXPECT_FALSE(b.ok());
  EXPECT_TRUE(a.ok());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_TRUE(a.path().empty());
  EXPECT_TRUE(a.message().empty());
}

// %g keeps six significant digits, so 100000 stays plain while 1e6 gets an exponent; -3 takes the
// integer overload.
TEST(CJsonResult, NumbersInMessages) {
  EXPECT_EQ(CJsonResult().Fail(1.5, " ", 100000.0, " ", 1e6, " ", 1e-5, " ", -3).message(),
            "1.5 100000 1e+06 1e-05 -3");
}

}  // namespace
}  // namespace castplug

/*
 * Checks that an error is recognised by identity and not by its text, when wrapped once, wrapped
 * twice or carried inside a Result.
 */
#include "tools/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The tests share this one node; calling New again with the same text would make a different
// error.
const Error kBase = Error::New("missing function in dynamic library");

Result<int> NeedsOptional(bool present) {
  if (!present) return Fail(Error::WrapContext(kBase, "GetVersion"));
  return 7;
}

TEST(Error, RecognisedThroughAnyWrapping) {
  const Error once = Error::WrapContext(kBase, "load");
  const Error twice = Error::Wrap(once, "start failed");
  EXPECT_TRUE(IsError(kBase, kBase));
  EXPECT_TRUE(IsError(once, kBase));
  EXPECT_TRUE(IsError(twice, kBase));
  EXPECT_TRUE(IsError(twice, once));
  // The walk goes from wrapper to cause, so an inner error does not recognise what wraps it.
  EXPECT_FALSE(IsError(once, twice));
  EXPECT_EQ(once.Message(), "load: missing function in dynamic library");
  EXPECT_EQ(twice.Message(), "start failed");
  EXPECT_EQ(twice.Cause(), once);
}

TEST(Error, SameMessageIsNotTheSameError) {
  const Error lookalike = Error::New("missing function in dynamic library");
  EXPECT_FALSE(IsError(lookalike, kBase));
  EXPECT_FALSE(IsError(Error::WrapContext(lookalike, "x"), kBase));
}

TEST(Error, CarriedByExpected) {
  auto bad = NeedsOptional(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(IsError(bad.error(), kBase));
  EXPECT_EQ(NeedsOptional(true).value(), 7);
  EXPECT_FALSE(kBase.HasCause());
}

}  // namespace
}  // namespace base

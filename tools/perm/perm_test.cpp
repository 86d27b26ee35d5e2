/*
 * Tests the letter form of Access and the completion of implied rights, mostly by comparing what
 * String writes. Values set member by member stay uncompleted until Sanitize or CheckConsistency
 * runs; UnmarshalText completes at once.
 */
#include "tools/perm/perm.h"

#include <gtest/gtest.h>

namespace perm {
namespace {

TEST(Access, LettersAreReadCompletedAndWrittenInMemberOrder) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"wx", "xvw"},
      {"A", "Axvwsp"},
      {"S", "SAxvwsp"},
      {"S-", "-"},
      {"-Axvwsp", "-"},
      {"x", "x"},
      {"v", "v"},
      {"p", "p"},
      {"s", "xvws"},
      {"w", "xvw"},
      {"xxxx", "x"},
      {"a X V W", ""},  // case matters, other characters are
                        // ignored
      {"p?s!", "xvwsp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Access a;
    ASSERT_TRUE(a.UnmarshalText(c.in).has_value());
    EXPECT_EQ(a.String(), c.out);
    EXPECT_EQ(a.MarshalText().value(), c.out);
  }
}

TEST(Access, ReadingClearsRightsWhoseLetterIsAbsent) {
  Access a;
  ASSERT_TRUE(a.UnmarshalText("SAxvwsp"));
  // Starts from a value with seven rights set, so a reader that only added rights would leave them
  // standing.
  ASSERT_TRUE(a.UnmarshalText("v"));
  Access only_view;
  only_view.ViewPreset = true;
  EXPECT_EQ(a, only_view);
}

TEST(Access, WritingEachMemberGivesItsLetter) {
  for (const AccessLetter& l : kAccessLetters) {
    Access a;
    // Set without UnmarshalText, so nothing is implied: Setup alone writes "S", not "SAxvwsp".
    a.*l.member = true;
    EXPECT_EQ(a.String(), std::string(1, l.letter));
  }
  Access all;
  // UnmarshalText cannot produce this set, as it would reduce it to "-"; String writes it as it
  // stands.
  for (const AccessLetter& l : kAccessLetters) all.*l.member = true;
  EXPECT_EQ(all.String(), "SAxvwsp-");
}

TEST(Access, SanitizeCheckConsistencyAndChangeAccess) {
  Access a;
  a.WritePreset = true;
  const Access done = a.Sanitize();
  EXPECT_TRUE(done.LoadPreset && done.ViewPreset && done.WritePreset);
  EXPECT_FALSE(done.SavePreset || done.Admin || done.Setup || done.SelfPassword);
  EXPECT_EQ(a.String(), "w");  // Sanitize leaves the value itself alone

  Access b;
  b.ChangeAccess(a);
  EXPECT_EQ(b.String(), "w");  // taken without completing
  b.CheckConsistency();
  EXPECT_EQ(b.String(), "xvw");

  Access inactive;
  inactive.Inactive = true;
  // Setup would bring Admin and the rest, but Inactive is tested first and drops it.
  inactive.Setup = true;
  EXPECT_EQ(inactive.Sanitize().String(), "-");
}

}  // namespace
}  // namespace perm

/*
 * Runs argument lists through a fresh CommandLine and checks the result, the values stored through
 * the registered pointers, the usage text and the error output. The Parse helper registers the
 * five standard options and then a text option, as a program adding its own option would, and
 * returns everything the parse left behind. The last two tests build their own CommandLine, since
 * they need the captured error output or the kept arguments.
 */
#include "qor/mainloop/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor {
namespace {

struct Parsed {
  ParseResult result;
  CommandLineFlags flags;
  std::string device;
  std::string usage;
};

// The options point into `p`, which is safe to return because `line` writes to it during the parse
// alone.
Parsed Parse(std::vector<const char*> args) {
  Parsed p;
  CommandLine line;
  line.InitCommandLine(p.flags);
  line.CommandLineFlagLong(&p.device, "device", 'e', "Device to use");
  // A full path, so that the usage test also shows the directory being cut off.
  args.insert(args.begin(), "/opt/kelmor/audiohost");
  // Keeps the message and usage of rejected lines out of the test's output; the text is dropped.
  testing::internal::CaptureStderr();
  p.result = line.ParseCommandLine(static_cast<int>(args.size()), args.data());
  testing::internal::GetCapturedStderr();
  p.usage = line.Usage();
  return p;
}

TEST(CommandLine, TableOfCases) {
  struct Case {
    std::vector<const char*> args;
    ParseResult result;
    bool m, t, a;
    int v;
    std::string device;
  };
  // Worth noting: short flags can be joined ("-vv"), a long option takes its value after a space
  // or "=", and help still leaves the other values stored. The last three fail for an unknown
  // option, a missing value and a stray argument.
  const std::vector<Case> cases = {
      {{}, ParseResult::kOk, false, false, false, 0, ""},
      {{"-m", "-t", "-a"}, ParseResult::kOk, true, true, true, 0, ""},
      {{"--minimize", "--disabletray", "--admin"}, ParseResult::kOk, true, true, true, 0, ""},
      {{"-v", "-v", "-v"}, ParseResult::kOk, false, false, false, 3, ""},
      {{"-vv", "--verbose"}, ParseResult::kOk, false, false, false, 3, ""},
      {{"-e", "JACK"}, ParseResult::kOk, false, false, false, 0, "JACK"},
      {{"--device", "Software Test Driver", "-t"},
       ParseResult::kOk,
       false,
       true,
       false,
       0,
       "Software Test Driver"},
      {{"--device=JACK"}, ParseResult::kOk, false, false, false, 0, "JACK"},
      {{"-h"}, ParseResult::kHelp, false, false, false, 0, ""},
      {{"-e", "no such device", "-h", "-v"},
       ParseResult::kHelp,
       false,
       false,
       false,
       1,
       "no such device"},
      {{"--bogus"}, ParseResult::kError, false, false, false, 0, ""},
      {{"-e"}, ParseResult::kError, false, false, false, 0, ""},
      {{"stray"}, ParseResult::kError, false, false, false, 0, ""},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const char* a : c.args) name += std::string(a) + " ";
    // Names the failing case by its arguments, for example "-e JACK ".
    SCOPED_TRACE(name);
    Parsed p = Parse(c.args);
    EXPECT_EQ(p.result, c.result);
    // After a rejected line the values are not part of the contract, so they are not compared.
    if (c.result == ParseResult::kError) continue;
    EXPECT_EQ(p.flags.Minimize, c.m);
    EXPECT_EQ(p.flags.DisableTray, c.t);
    EXPECT_EQ(p.flags.Admin, c.a);
    EXPECT_EQ(p.flags.Verbose, c.v);
    EXPECT_EQ(p.device, c.device);
  }
}

TEST(CommandLine, UsageNamesEveryOptionInOrder) {
  Parsed p = Parse({});
  // rfind with position 0 can match only at the start, so this is a prefix test. "-e" comes last
  // because Parse registers it last.
  EXPECT_EQ(p.usage.rfind("Usage: audiohost [-m] [-t] [-a] [-h] [-v] [-e TEXT]\n", 0), 0u)
      << p.usage;
  const std::vector<std::string> lines = {"-m, --minimize",    "Start application minimize",
                                          "-t, --disabletray", "Disable tray icon",
                                          "-a, --admin",       "Start as admin",
                                          "-h, --help",        "Show help",
                                          "-v, --verbose",     "Be more verbose",
                                          "-e, --device TEXT", "Device to use"};
  size_t at = 0;
  for (const std::string& l : lines) {
    // Each search starts where the previous match ended, so a text that is present but out of
    // order fails too.
    const size_t found = p.usage.find(l, at);
    ASSERT_NE(found, std::string::npos) << l << "\n" << p.usage;
    at = found + l.size();
  }
}

TEST(CommandLine, RejectedLineWritesMessageAndUsage) {
  CommandLineFlags flags;
  CommandLine line;
  line.InitCommandLine(flags);
  // Has no terminating null pointer: the parse goes by argc alone.
  const char* argv[] = {"audiohost", "--bogus"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(line.ParseCommandLine(2, argv), ParseResult::kError);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("--bogus"), std::string::npos) << err;
  EXPECT_NE(err.find("Usage: audiohost"), std::string::npos) << err;
}

TEST(CommandLine, KeepsTheArguments) {
  CommandLineFlags flags;
  CommandLine line;
  line.InitCommandLine(flags);
  const char* argv[] = {"audiohost", "-m", "-v"};
  EXPECT_EQ(line.ParseCommandLine(3, argv), ParseResult::kOk);
  // The program name is left out and the given order kept, although the parser itself works on a
  // reversed copy.
  EXPECT_EQ(line.Arguments(), (std::vector<std::string>{"-m", "-v"}));
}

}  // namespace
}  // namespace qor

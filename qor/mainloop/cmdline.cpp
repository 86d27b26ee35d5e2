/*
 * Keeps the registered options as rows that point at the caller's variables, builds a CLI11 parser
 * from the rows on each parse, and writes the usage from the same rows, so both follow the order
 * of registration. Options must be registered before the parse, and their variables must outlive
 * it, since the parse writes through the pointers.
 */
#include "qor/mainloop/cmdline.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <variant>

namespace qor {

namespace {

// One registered option: where its value goes and how it is shown in the usage.
struct OptionRow {
  std::string long_name;
  char letter = 0;
  std::string help;
  // The pointer's type selects the kind of option: a string takes a value, a bool is a flag, an
  // int counts occurrences. Not owned.
  std::variant<std::string*, bool*, int*> value;
};

}  // namespace

struct CommandLine::Impl {
  std::vector<OptionRow> rows;
  // Null until InitCommandLine runs; the parse then has no help flag to look at.
  bool* help = nullptr;
};

CommandLine::CommandLine() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
CommandLine::~CommandLine() = default;

void CommandLine::CommandLineFlagLong(std::string* value, std::string_view long_name, char letter,
                                      std::string_view help) {
  impl_->rows.push_back({std::string(long_name), letter, std::string(help), value});
}
void CommandLine::CommandLineFlagLong(bool* value, std::string_view long_name, char letter,
                                      std::string_view help) {
  impl_->rows.push_back({std::string(long_name), letter, std::string(help), value});
}
void CommandLine::CommandLineFlagLong(int* value, std::string_view long_name, char letter,
                                      std::string_view help) {
  impl_->rows.push_back({std::string(long_name), letter, std::string(help), value});
}

void CommandLine::InitCommandLine(CommandLineFlags& flags) {
  CommandLineFlagLong(&flags.Minimize, "minimize", 'm', "Start application minimize");
  CommandLineFlagLong(&flags.DisableTray, "disabletray", 't', "Disable tray icon");
  CommandLineFlagLong(&flags.Admin, "admin", 'a', "Start as admin");
  CommandLineFlagLong(&flags.Help, "help", 'h', "Show help");
  impl_->help = &flags.Help;
  CommandLineFlagLong(&flags.Verbose, "verbose", 'v', "Be more verbose");
}

ParseResult CommandLine::ParseCommandLine(int argc, const char* const* argv) {
  // A missing or empty argv[0] keeps the default name; "/opt/x/audiohost" becomes "audiohost".
  if (argc > 0 && argv[0] && argv[0][0] != '\0') {
    program_ = std::filesystem::path(argv[0]).filename().string();
  }
  // With argc 0 both ends are argv, which gives an empty list.
  arguments_.assign(argv + (argc > 0 ? 1 : 0), argv + argc);

  CLI::App app("", program_);
  app.set_help_flag();  // -h is one of our own options
  app.allow_extras(false);
  for (const OptionRow& row : impl_->rows) {
    const std::string names = std::string("-") + row.letter + ",--" + row.long_name;
    if (auto* text = std::get_if<std::string*>(&row.value)) {
      app.add_option(names, **text, row.help);
    } else if (auto* flag = std::get_if<bool*>(&row.value)) {
      // TakeLast lets a flag be repeated: "-t -t" is no error.
      app.add_flag(names, **flag, row.help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    } else {
      int* count = std::get<int*>(row.value);
      // The callback gets the total, so it assigns: "-vv --verbose" stores 3. The pointer is
      // captured by value because `count` is gone by the time the parse runs.
      app.add_flag_function(
          names, [count](int64_t n) { *count = static_cast<int>(n); }, row.help);
    }
  }
  // CLI11 wants the arguments in reverse order.
  std::vector<std::string> args(arguments_.rbegin(), arguments_.rend());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // -h before the point of failure still asks only for the usage.
    if (impl_->help && *impl_->help) return ParseResult::kHelp;
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), e.what());
    UsageCommandLine();
    return ParseResult::kError;
  }
  // The other options are already stored by now: "-h -v" returns kHelp with Verbose at 1.
  if (impl_->help && *impl_->help) return ParseResult::kHelp;
  return ParseResult::kOk;
}

std::string CommandLine::Usage() const {
  std::string text = "Usage: " + program_;
  for (const OptionRow& row : impl_->rows) {
    text += std::string(" [-") + row.letter;
    if (std::holds_alternative<std::string*>(row.value)) text += " TEXT";
    text += "]";
  }
  text += "\n\nOptions:\n";
  for (const OptionRow& row : impl_->rows) {
    std::string left = std::string("  -") + row.letter + ", --" + row.long_name;
    if (std::holds_alternative<std::string*>(row.value)) left += " TEXT";
    if (std::holds_alternative<int*>(row.value)) left += " (repeatable)";
    // Help texts start at column 32: "  -m, --minimize" has 16 characters and gets 16 spaces. A
    // left part of 32 or more gets one space, so that it does not run into the help.
    if (left.size() < 32)
      left.resize(32, ' ');
    else
      left += ' ';
    text += left + row.help + "\n";
  }
  if (!notes_.empty()) text += "\n" + notes_;
  return text;
}

void CommandLine::UsageCommandLine() const {
  const std::string text = Usage();
  // Written as plain bytes, so a percent sign in a help text or in the notes is not taken as a
  // format.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

CommandLine& ProgramCommandLine() {
  static CommandLine line;
  return line;
}

// Lives until the program ends, so options registered with pointers into it stay valid.
CommandLineFlags& Flags() {
  static CommandLineFlags flags;
  return flags;
}

}  // namespace qor

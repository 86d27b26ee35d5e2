// The command line of audiohost: the options that the application module and `main`
// register, the parse, the usage text, and the program-wide flags that the tray, the
// product's device hook and the restarts read later.
// Threads: registration and the parse run on the main thread before any other task
// starts; from then on the flags and the arguments are only read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// What the application module registers (InitCommandLine).
struct CommandLineFlags {
  bool Minimize = false;     // -m: with the tray in use, the window starts hidden
  bool DisableTray = false;  // -t: no tray; closing the window ends the program
  bool Admin = false;        // -a: accepted; the elevated restart passes it
  bool Help = false;         // -h
  int Verbose = 0;           // -v, once per occurrence
};

enum class ParseResult {
  kOk,
  kHelp,   // -h was given: print the usage, end with exit code 0
  kError,  // the parser's message and the usage were written; exit code 1
};

// An option parser with the options in the order they were registered.
class CommandLine {
 public:
  CommandLine();
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // A text option "-<letter> <value>" / "--<name> <value>".
  void CommandLineFlagLong(std::string* value, std::string_view long_name, char letter,
                           std::string_view help);
  // A flag.
  void CommandLineFlagLong(bool* value, std::string_view long_name, char letter,
                           std::string_view help);
  // A flag that may be given several times; `value` counts the occurrences.
  void CommandLineFlagLong(int* value, std::string_view long_name, char letter,
                           std::string_view help);

  // Registers -m, -t, -a, then -h, then -v into `flags`.
  void InitCommandLine(CommandLineFlags& flags);

  // Parses argv[1..]. On a rejected command line writes the parser's message and the
  // usage to the standard error stream. `-h` wins over every other valid option.
  ParseResult ParseCommandLine(int argc, const char* const* argv);
  // The usage text: "Usage: <program> [-e TEXT] [-m] ...", then one line per option.
  std::string Usage() const;
  // Text that the usage ends with, after the options (the devices, the environment, the
  // signals); empty by default.
  void SetUsageNotes(std::string notes) { notes_ = std::move(notes); }
  // Writes Usage() to the standard error stream.
  void UsageCommandLine() const;

  // The arguments after the program name, as given.
  const std::vector<std::string>& Arguments() const { return arguments_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> arguments_;
  std::string program_ = "audiohost";
  std::string notes_;
};

// The program's command line and flags.
CommandLine& ProgramCommandLine();
CommandLineFlags& Flags();

}  // namespace qor

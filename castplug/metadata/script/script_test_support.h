// A parser with recording sinks, for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "castplug/metadata/script/metadata_parser.h"

namespace castplug::metadata::testing {

// The defaulted == compares both fields, so a test can match whole lines, or a whole vector of
// them in order.
struct LogLine {
  int32_t severity;
  std::string text;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

class RecordingLog final : public ScriptLog {
 public:
  // The limit is inclusive: with max_severity 4, severity 4 is enabled and 5 is not. Write does
  // not apply it, so a line written without asking Enabled first is recorded whatever its
  // severity.
  bool Enabled(int32_t severity) const override { return severity <= max_severity; }
  void Write(int32_t severity, std::string_view text) override {
    lines.push_back({severity, std::string(text)});
  }
  // Texts of the lines at the given severity.
  std::vector<std::string> At(int32_t severity) const {
    std::vector<std::string> out;
    for (const LogLine& l : lines) {
      if (l.severity == severity) out.push_back(l.text);
    }
    return out;
  }
  bool Contains(int32_t severity, std::string_view text) const {
    for (const LogLine& l : lines) {
      if (l.severity == severity && l.text == text) return true;
    }
    return false;
  }
  int32_t max_severity = 10;
  std::vector<LogLine> lines;
};

// The sinks set in the constructor capture this, and PrintTo gets it as user1. A harness must
// therefore stay at its address while its parser is in use: the callbacks of a copied or moved one
// would still fill the vectors of the first.
class ParserHarness {
 public:
  ParserHarness() : log(std::make_shared<RecordingLog>()) {
    parser.SetLog(log);
    parser.SetSinks([this](MetadataParser&, const std::string& doc) { documents.push_back(doc); },
                    [this](MetadataParser&, const std::filesystem::path& p) {
                      album_art.push_back(p.string());
                    },
                    &ParserHarness::PrintTo, this, nullptr);
  }
  static void PrintTo(const char* text, void* user1, void*) {
    static_cast<ParserHarness*>(user1)->printed.push_back(text);
  }
  // Sets the script and starts a run with the name.
  bool Start(std::string script, std::string_view run = "peer") {
    parser.SetScriptText(std::move(script));
    return parser.StartRun(run);
  }
  // The metadata element of a sent document, without the declaration.
  static std::string Body(const std::string& document) {
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // rfind with position 0 can match at the very start alone, which makes it a prefix test. A
    // document with any other declaration comes back whole.
    if (document.rfind(declaration, 0) == 0) return document.substr(declaration.size());
    return document;
  }

  std::shared_ptr<RecordingLog> log;
  MetadataParser parser;
  std::vector<std::string> documents;
  std::vector<std::string> album_art;
  std::vector<std::string> printed;
};

}  // namespace castplug::metadata::testing

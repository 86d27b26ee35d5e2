// Line formatters: a record to one UTF-16 line ending in "\n". Stateless; any thread.
// Times are the record's wall-clock time in the process's local time zone.
//   TxtFormatter       "2025-03-04 05:06:07.089 WARN  message\n"
//   TxtFormatterMicro  "2025-03-04 05:06:07.089_012 WARN  message\n"
//   CsvLineFormatter   "2025/03/04;05:06:07.089;WARN;1234;0;Run@12;\"message\"\n"
#pragma once

#include <string>

#include "tools/plog/plog_src/record.h"

namespace plog {

class TxtFormatter {
 public:
  static std::u16string Header() { return {}; }
  static std::u16string Format(const Record& record);
};

class TxtFormatterMicro {
 public:
  static std::u16string Header() { return {}; }
  static std::u16string Format(const Record& record);
};

class CsvLineFormatter {
 public:
  // Messages longer than this many UTF-16 units are cut and marked with "...".
  static constexpr size_t kMaxMessageUnits = 32000;
  static std::u16string Header() { return u"Date;Time;Severity;TID;This;Function;Message\n"; }
  static std::u16string Format(const Record& record);
};

}  // namespace plog

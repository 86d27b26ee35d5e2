/*
 * Turns a record into one line of UTF-16 text, either plain or semicolon-separated. The fixed
 * fields are printed as narrow text into a stack buffer, widened, and followed by the message,
 * which is UTF-16 already. Fields are read through the record's virtual operations, so live and
 * replayed records format alike.
 */
#include "tools/plog/plog_src/formatters.h"

#include <cstdio>

namespace plog {
namespace {

// Widens each char without decoding, so the text must be ASCII; the function name, which may be
// UTF-8, goes through Utf8ToUtf16 instead.
void AppendAscii(std::u16string& out, const char* s) {
  for (; *s; ++s) out.push_back(static_cast<char16_t>(*s));
}

std::u16string TxtLine(const Record& record, bool micro) {
  const util::Time t = record.Time();
  const std::tm tm = util::LocalTime(t.time);
  char head[96];
  if (micro) {
    // Microseconds 89012 print as .089_012: the quotient by 1000 is 89, the remainder 12, each
    // padded to three digits.
    std::snprintf(head, sizeof head, "%d-%02d-%02d %02d:%02d:%02d.%03u_%03u %-5s ",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  t.microsec / 1000, t.microsec % 1000, severityToString(record.Severity()));
  } else {
    std::snprintf(head, sizeof head, "%d-%02d-%02d %02d:%02d:%02d.%03u %-5s ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.microsec / 1000,
                  severityToString(record.Severity()));
  }
  std::u16string line;
  AppendAscii(line, head);
  line += record.Message();
  line.push_back(u'\n');
  return line;
}

}  // namespace

std::u16string TxtFormatter::Format(const Record& record) {
  return TxtLine(record, false);
}

std::u16string TxtFormatterMicro::Format(const Record& record) {
  return TxtLine(record, true);
}

std::u16string CsvLineFormatter::Format(const Record& record) {
  const util::Time t = record.Time();
  const std::tm tm = util::LocalTime(t.time);
  char head[160];
  std::snprintf(head, sizeof head, "%d/%02d/%02d;%02d:%02d:%02d.%03u;%s;%u;", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.microsec / 1000,
                severityToString(record.Severity()), record.ThreadId());
  std::u16string line;
  AppendAscii(line, head);

  // The object pointer as the text stream prints it: 0 for null, else 0x and hex.
  if (const void* object = record.Object()) {
    std::snprintf(head, sizeof head, "0x%jx",
                  static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(object)));
  } else {
    std::snprintf(head, sizeof head, "0");
  }
  AppendAscii(line, head);
  line.push_back(u';');

  for (char16_t c : base::Utf8ToUtf16(record.Function())) line.push_back(c);
  std::snprintf(head, sizeof head, "@%ju;", static_cast<uintmax_t>(record.Line()));
  AppendAscii(line, head);

  std::u16string_view message = record.Message();
  std::u16string cut;
  // Cutting before the quotes are doubled makes the limit count the message's own units. cut is
  // declared outside the branch because message points into it until the loop below ends.
  if (message.size() > kMaxMessageUnits) {
    cut.assign(message.substr(0, kMaxMessageUnits));
    cut += u"...";
    message = cut;
  }
  line.push_back(u'"');
  for (char16_t c : message) {
    // A quote inside the quoted field is doubled, so a "b" is written as "a ""b""".
    if (c == u'"') line.push_back(u'"');
    line.push_back(c);
  }
  line += u"\"\n";
  return line;
}

}  // namespace plog

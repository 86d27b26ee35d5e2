/*
 * Gathers a log statement's arguments as UTF-16 in stream_ and hands out the message and function
 * name as zero-terminated strings. Numbers and pointers are first printed into a stack buffer,
 * then widened by AppendAscii. Message and Function fill mutable buffers from const calls, so two
 * threads must not read one such record at once.
 */
#include "tools/plog/plog_src/record.h"

namespace plog {

Record::Record(plog::Severity severity, const char* func, uint64_t line, const char* file,
               const void* object)
    : time_(util::NowTime()),
      severity_(severity),
      tid_(util::ThreadId()),
      object_(object),
      line_(line),
      func_(func ? func : ""),
      file_(file) {}

// Leaves time_ unset and tid_ at 0, so a derived class has to override Time and ThreadId, as
// ReplayRecord does.
Record::Record(plog::Severity severity, const char* func, uint64_t line, const char* file,
               const void* object, NoClock)
    : severity_(severity),
      tid_(0),
      object_(object),
      line_(line),
      func_(func ? func : ""),
      file_(file) {}

const char16_t* Record::Message() const {
  // Copied afresh on each call, since more text may have been appended after the last one.
  message_.Assign(stream_.view());
  return message_.c_str();
}

const char* Record::Function() const {
  const std::string_view name = CutFunctionName(func_);
  // The name is a part of func_, so equal length means nothing was cut and func_ itself, already
  // terminated, serves without a copy.
  if (name.size() == std::char_traits<char>::length(func_)) return func_;  // the whole text
  funcName_.Assign(name);
  return funcName_.c_str();
}

std::string_view CutFunctionName(std::string_view signature) {
  const size_t paren = signature.find('(');
  if (paren == std::string_view::npos) return signature;
  size_t start = 0;
  // In "void CDriver::Start(int)" paren is 19 and the blank is at 4, so start becomes 5 and 14
  // characters are returned. Without a blank start stays 0.
  for (size_t i = paren; i > 0; --i) {
    if (signature[i - 1] == ' ') {
      start = i;
      break;
    }
  }
  return signature.substr(start, paren - start);
}

void Record::AppendAscii(const char* s, size_t n) {
  char16_t* d = stream_.Extend(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<char16_t>(s[i]);
}

Record& Record::operator<<(const char* text) {
  if (!text) return *this << std::string_view("(null)");
  return *this << std::string_view(text);
}

Record& Record::operator<<(std::string_view text) {
  util::AppendUtf8(stream_, text);
  return *this;
}

Record& Record::operator<<(const char16_t* text) {
  if (!text) return *this << std::string_view("(null)");
  return *this << std::u16string_view(text);
}

Record& Record::operator<<(std::u16string_view text) {
  stream_.Append(text.data(), text.size());
  return *this;
}

Record& Record::operator<<(char16_t c) {
  stream_.push_back(c);
  return *this;
}

Record& Record::operator<<(bool b) {
  stream_.push_back(b ? u'1' : u'0');
  return *this;
}

Record& Record::operator<<(double v) {
  // The default form of a text stream: %g with 6 significant digits.
  char buf[40];
  // 1234567.0 gives 1.23457e+06; six digits with sign, point and exponent stay far below 40
  // characters.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  AppendAscii(buf, static_cast<size_t>(r.ptr - buf));
  return *this;
}

Record& Record::operator<<(const void* p) {
  // As the text stream prints pointers: 0 for null, else 0x and lower-case hex.
  if (!p) {
    stream_.push_back(u'0');
    return *this;
  }
  char buf[20] = {'0', 'x'};
  // to_chars writes no prefix, so the digits start after the 0x already in buf; a 64-bit address
  // needs at most 18 characters in all.
  const auto r = std::to_chars(buf + 2, buf + sizeof buf, reinterpret_cast<uintptr_t>(p), 16);
  AppendAscii(buf, static_cast<size_t>(r.ptr - buf));
  return *this;
}

}  // namespace plog

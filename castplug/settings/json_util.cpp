/*
 * Finds members by plain or indexed name, turns JSON values into text with secrets hidden, and
 * parses text under a nesting limit. For a description, a value is written compactly, MaskJsonText
 * replaces the secret members in that text, and CutUtf8 shortens it. Parsing feeds the reader's
 * events through DepthLimitedHandler into the document, and JsonParse and ParseJsonRequest turn
 * the outcome into a bool and an error text.
 */
#include "castplug/settings/json_util.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/istreamwrapper.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/base/utf.h"

namespace castplug {

namespace {

// The scan of "<name>[%zd": the member name must begin with name and "[", then
// optional blanks, sign and digits; nothing after the number matters.
bool ScanIndexed(const char* member, size_t member_len, const char* name, size_t name_len,
                 int64_t* index) {
  if (member_len < name_len + 1 || std::memcmp(member, name, name_len) != 0 ||
      member[name_len] != '[') {
    return false;
  }
  // The copy ends in a NUL, which strtoll needs to stop at.
  std::string rest(member + name_len + 1, member_len - name_len - 1);
  const char* p = rest.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  const char* start = p;
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  // For the name stream, "stream[ 2]x" yields 2 and "stream[-1]" yields -1, while "stream[]" has
  // failed above. A number out of range is clamped to the nearest limit and still matches.
  const long long v = std::strtoll(start, &end, 10);
  *index = static_cast<int64_t>(v);
  return end != start;
}

template <typename Obj, typename It>
std::pair<It, int64_t> FindIndexed(Obj& object, const char* name) {
  const size_t name_len = std::strlen(name);
  for (It it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    if (it->name.GetStringLength() == name_len &&
        std::memcmp(it->name.GetString(), name, name_len) == 0) {
      return {it, -1};
    }
  }
  // A second pass, so that an exact name wins even when an indexed one stands before it. The index
  // can be -1 here too, so a miss must be told by the end iterator.
  for (It it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    int64_t index;
    if (ScanIndexed(it->name.GetString(), it->name.GetStringLength(), name, name_len, &index)) {
      return {it, index};
    }
  }
  return {object.MemberEnd(), -1};
}

const char* TypeName(const JsonValue& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return "Null";
    case rapidjson::kFalseType:
      return "False";
    case rapidjson::kTrueType:
      return "True";
    case rapidjson::kObjectType:
      return "Object";
    case rapidjson::kArrayType:
      return "Array";
    case rapidjson::kStringType:
      return "String";
    case rapidjson::kNumberType:
      return "Number";
  }
  return "Null";
}

}  // namespace

std::pair<JsonValue::MemberIterator, int64_t> JsonFindMemberIndexed(JsonValue& object,
                                                                    const char* name) {
  return FindIndexed<JsonValue, JsonValue::MemberIterator>(object, name);
}

std::pair<JsonValue::ConstMemberIterator, int64_t> JsonFindMemberIndexed(const JsonValue& object,
                                                                         const char* name) {
  return FindIndexed<const JsonValue, JsonValue::ConstMemberIterator>(object, name);
}

bool IsPasswordMember(std::string_view name) {
  return name == "password" || name == "sshprivkey";
}

namespace {

bool IsJsonBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The index after the string that opens at `at` (the text's end when it is unterminated).
size_t StringEnd(std::string_view text, size_t at) {
  size_t i = at + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  // A backslash takes the next byte with it, so an escaped quote does not end the string. As the
  // last byte it pushes i past the end, hence the min.
  return std::min(i + 1, text.size());
}

// The index after the value that starts at `at`: a string, a bracketed run (strings inside
// skipped), or a bare token (number, literal, or whatever stands there).
size_t ValueEnd(std::string_view text, size_t at) {
  const char c = text[at];
  if (c == '"') return StringEnd(text, at);
  if (c == '{' || c == '[') {
    // Both bracket kinds share one count and are not matched against each other. The first byte is
    // an opener, so depth is at least 1 when a closer comes and cannot wrap.
    size_t depth = 0;
    for (size_t i = at; i < text.size();) {
      const char d = text[i];
      if (d == '"') {
        i = StringEnd(text, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return text.size();
  }
  size_t i = at;
  while (i < text.size() && !IsJsonBlank(text[i]) && std::strchr(",:]}", text[i]) == nullptr) ++i;
  return i;
}

// The body of a JSON string with its escapes decoded, as a member name is compared; an
// escape that does not decode is kept as written.
std::string UnescapeJson(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      default:
        break;
    }
    if (e == 'u' && i + 4 < body.size()) {
      char32_t cp = 0;
      size_t n = 0;
      for (; n < 4; ++n) {
        const char h = body[i + 1 + n];
        const int v = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
        if (v < 0) break;
        cp = cp * 16 + static_cast<char32_t>(v);
      }
      if (n == 4) {
        i += 4;
        base::AppendUtf8(out, cp);
        continue;
      }
    }
    out += '\\';
    out += e;
  }
  return out;
}

}  // namespace

// Works on the raw text without parsing it, so cut or malformed text is handled too. A string may
// set secret_name, a colon turns that into secret_value_next, and blanks in between change
// neither.
std::string MaskJsonText(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 8);
  bool secret_name = false;        // the last string read names a password-type member
  bool secret_value_next = false;  // ... and a ':' followed it
  size_t i = 0;
  // Runs until the output is longer than limit, so that CutUtf8 can tell shortened text from text
  // that just fits.
  while (i < text.size() && out.size() <= limit) {
    const char c = text[i];
    // Delimiters are kept out because ValueEnd would return i for them and the loop would not
    // advance.
    if (secret_value_next && !IsJsonBlank(c) && std::strchr(",:]}", c) == nullptr) {
      secret_value_next = false;
      const size_t end = ValueEnd(text, i);
      // An empty string stays visible as empty; another value of whatever type, null or a whole
      // object included, becomes the same quoted marker.
      if (text.substr(i, end - i) == "\"\"") {
        out += "\"\"";
      } else {
        out.append("\"").append(kPasswordHidden).append("\"");
      }
      i = end;
      continue;
    }
    if (c == '"') {
      const size_t end = StringEnd(text, i);
      // Only a closed string has a second quote to strip: "port" spans 6 bytes and leaves a name
      // of 4, and the same text without its closing quote spans 5 and also leaves 4.
      const bool closed = end - i >= 2 && text[end - 1] == '"';
      out.append(text.substr(i, end - i));
      secret_name = IsPasswordMember(UnescapeJson(text.substr(i + 1, end - i - 1 - closed)));
      secret_value_next = false;
      i = end;
      continue;
    }
    if (c == ':') {
      secret_value_next = secret_name;
      secret_name = false;
    } else if (!IsJsonBlank(c)) {
      secret_name = false;
      secret_value_next = false;
    }
    out.push_back(c);
    ++i;
  }
  return CutUtf8(std::move(out), limit);
}

std::string JsonToMaskedString(const JsonValue& value) {
  return MaskJsonText(JsonToString(value), std::string::npos);
}

std::string CutUtf8(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // Steps back over continuation bytes so that no character is split: for the bytes 61 C3 A9 and
  // limit 2, text[2] is A9, so end becomes 1 and only the first letter stays. The dots come on top
  // of the limit.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
  return text;
}

// Masking goes by member names, so a bare value is shown as it stands, such as Number (7). A value
// that is itself secret needs JsonDescribeSecret.
std::string JsonDescribe(const JsonValue& value) {
  std::string out = TypeName(value);
  out += " (";
  out += CutUtf8(JsonToMaskedString(value), kJsonDescribeLimit);
  out += ")";
  return out;
}

std::string JsonDescribeSecret(const JsonValue& value) {
  return std::string(TypeName(value)) + " (" + kPasswordHidden + ")";
}

namespace {
template <typename Value>
std::string Compact(const Value& value) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  // Further decimals are cut off, not rounded. JsonStream sets the same limit, and the two texts
  // match only while both agree.
  w.SetMaxDecimalPlaces(kJsonMaxDecimalPlaces);
  value.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}
}  // namespace

std::string JsonToString(const JsonValue& value) {
  return Compact(value);
}
std::string JsonToString(const HeldJsonValue& value) {
  return Compact(value);
}

std::string JsonToStringPretty(const JsonValue& value) {
  rapidjson::StringBuffer buf;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
  w.SetMaxDecimalPlaces(kJsonMaxDecimalPlaces);
  w.SetIndent(' ', 2);
  value.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

namespace {

// Hands the parser's events to the document and stops the parse at the first array or
// object past the nesting limit, before its value is made.
class DepthLimitedHandler {
 public:
  explicit DepthLimitedHandler(JsonDocument& doc) : doc_(doc) {}
  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned i) { return doc_.Uint(i); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t i) { return doc_.Uint64(i); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
    return doc_.RawNumber(s, n, copy);
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
  bool StartObject() { return Enter() && doc_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    --depth_;
    return doc_.EndObject(n);
  }
  bool StartArray() { return Enter() && doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return doc_.EndArray(n);
  }
  bool too_deep() const { return too_deep_; }

 private:
  // Runs before the document sees the bracket, and false ends the parse. With a limit of 2, [[1]]
  // would pass and [[[1]]] stop at the third bracket. The end events lower the count, so siblings
  // do not add up.
  bool Enter() {
    if (depth_ == kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  JsonDocument& doc_;
  int depth_ = 0;
  bool too_deep_ = false;
};

template <typename Stream>
JsonParseOutcome ParseBounded(Stream& stream, JsonDocument& doc) {
  JsonParseOutcome outcome;
  auto generate = [&](JsonDocument& target) {
    DepthLimitedHandler handler(target);
    rapidjson::Reader reader;
    outcome.result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
    outcome.too_deep = handler.too_deep();
    return !outcome.result.IsError();
  };
  // Populate takes over the parsed value only when generate returns true, so after a failure doc
  // keeps the value it had.
  doc.Populate(generate);
  return outcome;
}

}  // namespace

std::string JsonParseOutcome::Text() const {
  // Checked first, because the reader knows only that its handler ended the parse and would give a
  // general text for that.
  if (too_deep) return "nested deeper than " + std::to_string(kMaxJsonDepth);
  return rapidjson::GetParseError_En(result.Code());
}

JsonParseOutcome JsonParseBounded(std::string_view text, JsonDocument& doc) {
  rapidjson::MemoryStream memory(text.data(), text.size());
  // The memory stream is bounded by its size, so text needs no terminator, and this wrapper skips
  // a leading UTF-8 byte order mark.
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
  return ParseBounded(stream, doc);
}

JsonParseOutcome JsonParseBounded(std::istream& in, JsonDocument& doc) {
  rapidjson::IStreamWrapper stream(in);
  return ParseBounded(stream, doc);
}

// On success error is left untouched; on failure it gets the reason without the offset that
// JsonParse adds.
bool ParseJsonRequest(std::string_view text, JsonDocument& doc, std::string& error) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const JsonParseOutcome outcome = JsonParseBounded(text, doc);
  if (outcome.ok()) return true;
  error = outcome.Text();
  return false;
}

bool JsonParse(std::string_view text, JsonDocument& doc, std::string* error) {
  const JsonParseOutcome outcome = JsonParseBounded(text, doc);
  if (!outcome.ok()) {
    if (error) *error = outcome.Text() + " at offset " + std::to_string(outcome.result.Offset());
    return false;
  }
  return true;
}

}  // namespace castplug

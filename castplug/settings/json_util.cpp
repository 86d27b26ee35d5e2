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
  std::string rest(member + name_len + 1, member_len - name_len - 1);
  const char* p = rest.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  const char* start = p;
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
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

// Writes compact JSON, replacing the values of password-type members.
template <typename Writer>
void WriteMasked(const JsonValue& v, Writer& w) {
  if (v.IsObject()) {
    w.StartObject();
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      w.Key(it->name.GetString(), it->name.GetStringLength());
      const std::string_view name(it->name.GetString(), it->name.GetStringLength());
      if (IsPasswordMember(name) && !(it->value.IsString() && it->value.GetStringLength() == 0)) {
        w.String(kPasswordHidden);
      } else {
        WriteMasked(it->value, w);
      }
    }
    w.EndObject();
  } else if (v.IsArray()) {
    w.StartArray();
    for (const auto& e : v.GetArray()) WriteMasked(e, w);
    w.EndArray();
  } else {
    v.Accept(w);
  }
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

std::string JsonToMaskedString(const JsonValue& value) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.SetMaxDecimalPlaces(kJsonMaxDecimalPlaces);
  WriteMasked(value, w);
  return std::string(buf.GetString(), buf.GetSize());
}

std::string CutUtf8(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
  return text;
}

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
  doc.Populate(generate);
  return outcome;
}

}  // namespace

std::string JsonParseOutcome::Text() const {
  if (too_deep) return "nested deeper than " + std::to_string(kMaxJsonDepth);
  return rapidjson::GetParseError_En(result.Code());
}

JsonParseOutcome JsonParseBounded(std::string_view text, JsonDocument& doc) {
  rapidjson::MemoryStream memory(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
  return ParseBounded(stream, doc);
}

JsonParseOutcome JsonParseBounded(std::istream& in, JsonDocument& doc) {
  rapidjson::IStreamWrapper stream(in);
  return ParseBounded(stream, doc);
}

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

/*
 * Turns JSON text into rapidjson documents and back, and words the errors for values that do not
 * fit a type. The header's templates build on it: a decode runs Parse, finds record fields with
 * Member and reports misfits through DecodeError, while an encode sends its text through
 * WriteString. No state is kept between calls.
 */
#include "platform/window/json.h"

#include <rapidjson/error/en.h>

#include "tools/base/format.h"
#include "tools/base/utf.h"
#include "tools/json/member.h"

namespace webview::json {

base::Status Parse(std::string_view text, rapidjson::Document& doc) {
  // The iterative parser does not recurse per nesting level, so deeply nested input cannot exhaust
  // the call stack here.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    return base::Fail(base::Error::New(
        base::Format("json: %s at offset %d", rapidjson::GetParseError_En(doc.GetParseError()),
                     doc.GetErrorOffset())));
  }
  return {};
}

std::string Serialize(const Value& v) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  v.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

std::string_view KindName(const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return "bool";
    case rapidjson::kNumberType:
      return "number";
    case rapidjson::kStringType:
      return "string";
    case rapidjson::kArrayType:
      return "array";
    case rapidjson::kObjectType:
      return "object";
  }
  return "value";
}

base::Error DecodeError(const Value& v, std::string_view type) {
  // A number can be of the right kind yet out of range, so its text is shown: 300 read into an
  // int8_t gives "json: cannot decode number 300 into int".
  if (v.IsNumber()) {
    return base::Error::New(
        base::Format("json: cannot decode number %s into %s", Serialize(v), type));
  }
  return base::Error::New(base::Format("json: cannot decode %s into %s", KindName(v), type));
}

const Value* Member(const Value& object, std::string_view name) {
  return jsonutil::Member(object, name);
}

bool WriteString(Writer& w, std::string_view s) {
  if (base::IsValidUtf8(s)) return w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  const std::string clean = base::SanitizeUtf8(s);
  return w.String(clean.data(), static_cast<rapidjson::SizeType>(clean.size()));
}

std::string QuoteString(std::string_view text) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  WriteString(w, text);
  std::string out(buf.GetString(), buf.GetSize());
  // U+2028 and U+2029 end a line in older script engines; escape them as well.
  std::string safe;
  safe.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 2 < out.size() && static_cast<unsigned char>(out[i]) == 0xE2 &&
        static_cast<unsigned char>(out[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(out[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
      safe += static_cast<unsigned char>(out[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    safe += out[i];
  }
  return safe;
}

}  // namespace webview::json

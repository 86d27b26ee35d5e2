/*
 * Converts numbers to registry text and back, builds the errors that failed reads report, and
 * deletes subkey trees. The save and load templates in the header drive it: floats go out through
 * FormatFloat and return through ParseFloat, while list elements and map keys also use ParseInt
 * and ParseUint. A list or map save ends with recurseDeleteKey on each subkey it did not rewrite.
 * Only the fixed errors outlive a call.
 */
#include "platform/winregistry/winregistry.h"

#include <charconv>
#include <cmath>

namespace winregistry {

// Each fixed error is a function-local static: built once on first use, even with several threads,
// and usable from other static initialisers.
const base::Error& ErrNeedPointer() {
  static const base::Error e = base::Error::New("need a pointer");
  return e;
}
const base::Error& ErrNotStruct() {
  static const base::Error e = base::Error::New("interface is not a struct");
  return e;
}
const base::Error& ErrInvalidStringValue() {
  static const base::Error e = base::Error::New("invalid string value");
  return e;
}
const base::Error& ErrUnmarshalType() {
  static const base::Error e = base::Error::New("reg: cannot unmarshal");
  return e;
}
const base::Error& ErrUnhandledType() {
  static const base::Error e = base::Error::New("unhandled type");
  return e;
}
const base::Error& ErrCountTooLarge() {
  static const base::Error e = base::Error::New("reg: list count too large");
  return e;
}
const base::Error& ErrInvalidUUIDLength() {
  static const base::Error e = base::Error::New("invalid UUID length");
  return e;
}

std::string UnmarshalTypeError::Error() const {
  std::string out = "reg: cannot unmarshal " + Value;
  // stringunmarshal leaves both names empty, so "300" read as uint8_t gives "reg: cannot unmarshal
  // 300 into value of type uint8_t".
  if (!Struct.empty() || !Field.empty()) {
    out += " into field " + Struct + "." + Field + " of type " + Type;
  } else {
    out += " into value of type " + Type;
  }
  return out;
}

base::Error UnmarshalTypeError::AsError() const {
  return base::Error::Wrap(ErrUnmarshalType(), Error());
}

base::Status recurseDeleteKey(const Key& key, std::string_view name) {
  auto sub = key.Open(name, registry::KEY_READ | registry::KEY_WRITE);
  if (!sub) {
    if (detail::NotFound(sub.error())) return {};
    return base::Fail(sub.error());
  }
  auto names = sub->ReadSubKeyNames();
  if (!names) return base::Fail(names.error());
  // Children go first because Windows refuses to delete a key that still has subkeys; a failure
  // here leaves this key in place.
  for (const std::string& child : *names) {
    if (auto ok = recurseDeleteKey(*sub, child); !ok) return ok;
  }
  sub->Close();
  auto deleted = key.DeleteKey(name);
  // A key that vanished since it was opened counts as deleted.
  if (!deleted && detail::NotFound(deleted.error())) return {};
  return deleted;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation without precision: the shortest digits that read back as `v`.
  char buf[400];
  // The longest fixed forms need under 330 characters, so the buffer suffices and r.ec is not
  // checked. A float arrives widened: 0.1f is stored as "0.10000000149011612".
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

base::Error SyntaxError(std::string_view fn, std::string_view text) {
  return base::Error::New(base::Format("%s: parsing %q: invalid syntax", fn, text));
}

}  // namespace

bool FloatOutOfRange(double v) {
  // The limit is the largest float itself, which still passes; infinities and NaN pass too, since
  // a float can hold them.
  return std::isfinite(v) && std::fabs(v) > 3.4028234663852886e38;
}

base::Result<double> ParseFloat(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    // from_chars takes no leading '+', so the sign is cut here and applied at the end: "-1.5" is
    // parsed as 1.5, then negated.
    body.remove_prefix(1);
  }
  if (base::EqualFoldAscii(body, "inf") || base::EqualFoldAscii(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (base::EqualFoldAscii(body, "nan")) return std::nan("");
  // A second sign, or none of the digits, is no number.
  if (body.empty() || body[0] == '+' || body[0] == '-')
    return base::Fail(SyntaxError("ParseFloat", text));
  double v = 0;
  const auto r =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Trailing characters and values outside double's range both fail as invalid syntax.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return base::Fail(SyntaxError("ParseFloat", text));
  }
  return negative ? -v : v;
}

base::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view body = text;
  // Only '+' is cut; from_chars reads '-' itself, so the lowest int64_t parses without
  // overflowing.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body[0] == '+') return base::Fail(SyntaxError("ParseInt", text));
  int64_t v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return base::Fail(SyntaxError("ParseInt", text));
  }
  return v;
}

base::Result<uint64_t> ParseUint(std::string_view text) {
  // Unlike ParseInt, a leading '+' is refused: "+5" fails here.
  if (text.empty() || text[0] == '-' || text[0] == '+') {
    return base::Fail(SyntaxError("ParseUint", text));
  }
  uint64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return base::Fail(SyntaxError("ParseUint", text));
  }
  return v;
}

}  // namespace winregistry

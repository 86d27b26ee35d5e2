/*
 * Turns a format string and a list of typed arguments into text. FormatV scans the string with two
 * cursors, one over the characters and one over the arguments, and collects flags, width and
 * precision in a Spec. FormatOne then picks a formatter by the argument's kind, and the formatters
 * hand their finished text to Pad, which applies the width. Problems such as a missing verb or
 * argument are written into the output instead of being thrown or returned. Quote stands beside
 * this path and also serves the %q verb for texts.
 */
#include "tools/base/format.h"

#include <charconv>
#include <cstdio>

#include "tools/base/utf.h"

namespace base {

FormatArg::FormatArg(const char* v) : kind_(Kind::kText), p_(nullptr) {
  // A string_view must not be built from a null pointer, so null is replaced by a visible text
  // first.
  text_ = v ? std::string_view(v) : std::string_view("(null)");
}

FormatArg::FormatArg(const std::u16string& v) : kind_(Kind::kText), p_(nullptr) {
  // The conversion must be stored before text_ is set, because text_ is a view into owned_ and not
  // a copy.
  owned_ = Utf16ToUtf8(v);
  text_ = owned_;
}

namespace {

// The parsed form of one directive. A width or precision of -1 means it was not given, which
// differs from 0: "%.0s" writes no text, while "%s" writes all of it.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
};

size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each sequence counts
    // once: the five bytes C3 A9 74 C3 A9 give 3.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Pads `body` to the width; `sign_len` leading characters stay before zero padding.
void Pad(std::string& out, const Spec& spec, std::string_view body, bool numeric,
         size_t sign_len = 0) {
  const size_t len = CountChars(body);
  // A width is a minimum, so a longer body is written whole. The test for a negative width must
  // come first, since the cast would turn -1 into a huge number.
  if (spec.width < 0 || len >= static_cast<size_t>(spec.width)) {
    out += body;
    return;
  }
  const size_t fill = spec.width - len;
  // Left alignment wins over zero padding, since zeros at the back would change the number.
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go between the sign and the digits: "-42" with width 5 and sign_len 1 has fill 2 and
    // becomes "-0042".
    out += body.substr(0, sign_len);
    out.append(fill, '0');
    out += body.substr(sign_len);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Builds the number from sign and magnitude separately, so that the whole int64_t and uint64_t
// ranges share one path. A verb that names no other base gives decimal.
void FormatInteger(std::string& out, const Spec& spec, char verb, bool negative,
                   uint64_t magnitude) {
  int base = 10;
  bool upper = false;
  if (verb == 'x') base = 16;
  if (verb == 'X') base = 16, upper = true;
  if (verb == 'o') base = 8;
  if (verb == 'b') base = 2;
  // The longest result is 64 binary digits, so to_chars cannot run out of room here.
  char digits[72];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude, base);
  std::string num(digits, end);
  if (upper) {
    for (char& c : num) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision is a minimum count of digits and leaves the sign out: -42 with precision 5 becomes
  // "-00042".
  if (spec.precision >= 0 && num.size() < static_cast<size_t>(spec.precision)) {
    num.insert(0, spec.precision - num.size(), '0');
  }
  std::string prefix;
  if (negative) {
    prefix = "-";
  } else if (spec.plus) {
    prefix = "+";
  } else if (spec.space) {
    prefix = " ";
  }
  if (spec.sharp && base == 16) prefix += upper ? "0X" : "0x";
  // The octal mark is just a leading zero, so it is left out when the digits already start with
  // one, as for the value 0.
  if (spec.sharp && base == 8 && num[0] != '0') prefix += "0";
  Spec s = spec;
  // As in printf, a given precision switches zero padding off for integers; the width is then
  // filled with spaces.
  if (spec.precision >= 0) s.zero = false;
  // The base mark counts as part of the sign here, so "%#06x" of 255 pads after "0x" and gives
  // "0x00ff".
  Pad(out, s, prefix + num, true, prefix.size());
}

// Rebuilds a C format for snprintf from the flags and precision. Width, '-' and '0' are left out
// because Pad applies them afterwards.
void FormatFloat(std::string& out, const Spec& spec, char verb, double v) {
  std::string fmt = "%";
  if (spec.plus) fmt += '+';
  if (spec.space) fmt += ' ';
  if (spec.sharp) fmt += '#';
  if (spec.precision >= 0) fmt += "." + std::to_string(spec.precision);
  fmt += verb == 'v' ? 'g' : verb;
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, fmt.c_str(), v);
  // snprintf returns the length the full text would have, which can exceed the buffer. The view is
  // therefore limited to the 511 characters that fit before the terminator, and is empty on an
  // error.
  std::string_view body(buf, n > 0 ? std::min<size_t>(n, sizeof buf - 1) : 0);
  const size_t sign_len = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' '));
  Pad(out, spec, body, true, sign_len);
}

void FormatText(std::string& out, const Spec& spec, char verb, std::string_view text) {
  if (verb == 'q') {
    Pad(out, spec, Quote(text), false);
    return;
  }
  if (verb == 'x' || verb == 'X') {
    static const char* lower = "0123456789abcdef";
    static const char* upper = "0123456789ABCDEF";
    const char* d = verb == 'x' ? lower : upper;
    std::string hex;
    // Hex works on bytes, not characters, with the high half first: "AB" gives "4142". Precision
    // has no effect on this verb or on 'q'.
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      hex += d[b >> 4];
      hex += d[b & 15];
    }
    Pad(out, spec, hex, false);
    return;
  }
  if (spec.precision >= 0) {
    // precision limits the number of characters
    size_t chars = 0, i = 0;
    while (i < text.size() && chars < static_cast<size_t>(spec.precision)) {
      // Steps over a lead byte and then its continuation bytes, so the cut never splits a
      // character. For C3 A9 74 C3 A9 and precision 2, i goes to 2 and then 3.
      ++i;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
      ++chars;
    }
    text = text.substr(0, i);
  }
  Pad(out, spec, text, false);
}

// Writes one argument by its kind first and the verb second, so a verb that does not suit the kind
// often falls back to the kind's usual form.
void FormatOne(std::string& out, const Spec& spec, char verb, const FormatArg& a) {
  using K = FormatArg::Kind;
  switch (a.kind()) {
    case K::kInt:
    case K::kUint: {
      const bool neg = a.kind() == K::kInt && a.AsInt() < 0;
      // The negation is done in unsigned arithmetic because the smallest int64_t has no positive
      // counterpart: 0 - 2^63 wraps to 2^63, the right magnitude.
      const uint64_t mag = a.kind() == K::kUint ? a.AsUint()
                           : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.AsInt())
                                 : static_cast<uint64_t>(a.AsInt());
      if (verb == 'c') {
        std::string ch;
        AppendUtf8(ch, static_cast<char32_t>(mag));
        Pad(out, spec, ch, false);
      } else if (verb == 'q') {
        std::string ch;
        AppendUtf8(ch, static_cast<char32_t>(mag));
        Pad(out, spec, "'" + ch + "'", false);
      } else if (verb == 'f' || verb == 'e' || verb == 'g' || verb == 'F' || verb == 'E' ||
                 verb == 'G') {
        FormatFloat(
            out, spec, verb,
            a.kind() == K::kInt ? static_cast<double>(a.AsInt()) : static_cast<double>(a.AsUint()));
      } else {
        FormatInteger(out, spec, (verb == 'v' || verb == 's') ? 'd' : verb, neg, mag);
      }
      return;
    }
    case K::kDouble:
      // These verbs give a double the general form, so 1.5 prints as "1.5" under %d too, without
      // truncation to an integer.
      if (verb == 'd' || verb == 's' || verb == 'v') {
        Spec s = spec;
        FormatFloat(out, s, 'g', a.AsDouble());
      } else {
        FormatFloat(out, spec, verb, a.AsDouble());
      }
      return;
    case K::kBool:
      // The verb is not looked at: a bool prints as a word under each of them.
      Pad(out, spec, a.AsBool() ? "true" : "false", false);
      return;
    case K::kText:
    case K::kError:
      FormatText(out, spec, verb, a.AsText());
      return;
    case K::kPointer: {
      char buf[32];
      if (a.AsPointer() == nullptr) {
        Pad(out, spec, "<nil>", false);
      } else {
        const int n = std::snprintf(
            buf, sizeof buf, "0x%llx",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.AsPointer())));
        Pad(out, spec, std::string_view(buf, n), false);
      }
      return;
    }
  }
}

// Labels for the list of surplus arguments that FormatV appends.
const char* KindName(FormatArg::Kind k) {
  switch (k) {
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kDouble:
      return "float64";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kText:
      return "string";
    case FormatArg::Kind::kError:
      return "error";
    case FormatArg::Kind::kPointer:
      return "pointer";
  }
  return "?";
}

}  // namespace

std::string FormatV(std::string_view f, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  // Index of the next unused argument. A '*' moves it as well as a verb, and it can pass
  // args.size(), so later checks compare with < or >= and not with equality.
  size_t next = 0;
  size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (f[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec spec;
    // Flags may come in any order and may repeat. A '0' here is a flag, so the digits of the width
    // start at the first nonzero one.
    for (; i < f.size(); ++i) {
      const char fl = f[i];
      if (fl == '-')
        spec.minus = true;
      else if (fl == '+')
        spec.plus = true;
      else if (fl == ' ')
        spec.space = true;
      else if (fl == '0')
        spec.zero = true;
      else if (fl == '#')
        spec.sharp = true;
      else
        break;
    }
    // Reads a width or precision, either from digits or, for '*', from the next argument. dst
    // keeps its earlier value when neither supplies a number.
    auto read_num = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (next < args.size() && args[next].kind() == FormatArg::Kind::kInt) {
          dst = static_cast<int>(args[next].AsInt());
        } else if (next < args.size() && args[next].kind() == FormatArg::Kind::kUint) {
          dst = static_cast<int>(args[next].AsUint());
        }
        // The argument is used up even when it is not an integer, so the verb still takes the one
        // after it.
        ++next;
        if (dst < 0) {
          // A negative width from an argument means left alignment, as in printf: -4 becomes the
          // '-' flag with width 4.
          spec.minus = true;
          dst = -dst;
        }
        return;
      }
      int v = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (f[i] - '0');
        // The cap keeps the next step within int: 100000 * 10 + 9 is far below its limit. It also
        // bounds the padding that digits in a format can request.
        if (v > 100000) v = 100000;
        ++i;
      }
      if (v >= 0) dst = v;
    };
    read_num(spec.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A '.' without digits means precision 0, so this is set before read_num, which leaves it
      // alone if no digit follows.
      spec.precision = 0;
      read_num(spec.precision);
    }
    // length modifiers of C printf are accepted and ignored
    while (i < f.size() && (f[i] == 'l' || f[i] == 'h' || f[i] == 'z' || f[i] == 'j')) ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    if (verb == 'i' || verb == 'u') verb = 'd';
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      // Scanning goes on, so the text after the directive still appears and later directives
      // report their own missing arguments.
      continue;
    }
    FormatOne(out, spec, verb, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += KindName(args[k].kind());
      out += '=';
      // Surplus values use a fresh Spec, so no width or flag of an earlier directive carries over.
      // Format("%d", 1, "x") ends in "%!(EXTRA string=x)".
      FormatOne(out, Spec{}, 'v', args[k]);
    }
    out += ')';
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t cp = DecodeUtf8(text, pos);
    // The decoder returns the replacement character both for bad bytes and for a real U+FFFD in
    // the text. Comparing the consumed bytes with its encoding tells them apart, so the real one
    // is kept.
    const bool invalid =
        cp == kReplacementChar && text.substr(start, pos - start) != "\xEF\xBF\xBD";
    char buf[16];
    if (invalid) {
      // A failed decode may consume several bytes, and each gets its own escape: E2 82 before a
      // 'z' gives \xe2\x82, and the 'z' is read next.
      for (size_t k = start; k < pos; ++k) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[k]));
        out += buf;
      }
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029)) {
          // These are valid but invisible or line-breaking: the C1 controls, the byte order mark,
          // and the line and paragraph separators.
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace base

/*
 * Decides, as bytes of a text arrive, whether every XML or JSON root seen so far is closed. Scan
 * first has the unit width and byte order settled, then assembles code units and hands each to
 * Step, whose first non-space character picks the XML or the JSON state machine for good. Both
 * machines share the state, the nesting depth and the count of closed roots, which Complete reads
 * once the available units are used up. Everything is kept between calls, so each call must pass
 * the same text, grown at its end, until Reset.
 */
#include "castplug/metadata/source/document_framer.h"

namespace castplug::metadata {
namespace {

// Zero counts as space, so zero units ahead of the first root do not settle the kind as Other.
bool IsSpace(uint32_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0;
}

// Plain char may be signed, and then a byte such as 0xEF would compare as negative; the cast
// prevents that.
uint8_t Byte(std::string_view text, std::size_t i) {
  return static_cast<uint8_t>(text[i]);
}

}  // namespace

// A byte-order mark sets the width and is skipped; otherwise zero bytes around the first
// character tell UTF-16 or UTF-32 and their byte order. Waits for four bytes.
bool DocumentFramer::DetectUnits(std::string_view all) {
  // width_ stays 0 here, so the next Scan tries again from the first byte. Even a finished text of
  // three bytes, such as "<a>", gets no verdict.
  if (all.size() < 4) return false;
  const uint8_t b0 = Byte(all, 0), b1 = Byte(all, 1), b2 = Byte(all, 2), b3 = Byte(all, 3);
  width_ = 1;
  if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) {
    scanned_ = 3;
  } else if (b0 == 0xFF && b1 == 0xFE && b2 == 0 && b3 == 0) {
    // Tested before the two-byte mark FF FE, which is also how this four-byte mark begins.
    width_ = 4;
    scanned_ = 4;
  } else if (b0 == 0 && b1 == 0 && b2 == 0xFE && b3 == 0xFF) {
    width_ = 4;
    big_endian_ = true;
    scanned_ = 4;
  } else if (b0 == 0xFF && b1 == 0xFE) {
    width_ = 2;
    scanned_ = 2;
  } else if (b0 == 0xFE && b1 == 0xFF) {
    width_ = 2;
    big_endian_ = true;
    scanned_ = 2;
  } else if (b0 != 0 && b1 == 0 && b2 == 0 && b3 == 0) {
    // For '<', the bytes 3C 00 00 00 mean four-byte units and 3C 00 61 00 two-byte ones. The
    // two-byte test further down would match both, so this one has to come first.
    width_ = 4;
  } else if (b0 == 0 && b1 == 0 && b2 == 0 && b3 != 0) {
    width_ = 4;
    big_endian_ = true;
  } else if (b0 != 0 && b1 == 0) {
    width_ = 2;
  } else if (b0 == 0 && b1 != 0) {
    width_ = 2;
    big_endian_ = true;
  }
  return true;
}

bool DocumentFramer::Scan(std::string_view all) {
  if (width_ == 0 && !DetectUnits(all)) return false;
  if (kind_ == Kind::Other) {
    scanned_ = all.size();
    return false;
  }
  // A unit whose last bytes have not arrived stays unscanned and is read whole by a later call.
  while (scanned_ + width_ <= all.size()) {
    uint32_t c = 0;
    for (uint8_t i = 0; i < width_; ++i) {
      // Builds the unit from its most significant byte down. Little-endian 3C 3E is read as 3E,
      // then 3C, giving 0x3E3C: one character, not '<' and '>'.
      const uint8_t b = Byte(all, scanned_ + (big_endian_ ? i : width_ - 1 - i));
      c = (c << 8) | b;
    }
    scanned_ += width_;
    if (c > 0x7F) c = 'a';  // no markup character
    Step(c);
    if (kind_ == Kind::Other) {
      scanned_ = all.size();
      return false;
    }
  }
  return Complete();
}

// The count of roots keeps a text of comments or instructions alone from passing, and the depth
// rejects "<a/><b>", where one root is closed and another still open.
bool DocumentFramer::Complete() const {
  return (kind_ == Kind::Xml || kind_ == Kind::Json) && state_ == State::Text && depth_ == 0 &&
         roots_ > 0;
}

void DocumentFramer::Step(uint32_t c) {
  if (kind_ == Kind::Unknown) {
    if (IsSpace(c)) return;
    // The character that settles the kind is also stepped below, since it is itself the first '<'
    // or bracket to be tracked.
    kind_ = c == '<' ? Kind::Xml : (c == '{' || c == '[') ? Kind::Json : Kind::Other;
  }
  if (kind_ == Kind::Xml) {
    StepXml(c);
  } else {
    StepJson(c);
  }
}

void DocumentFramer::StepXml(uint32_t c) {
  const uint32_t p1 = prev_;
  const uint32_t p2 = prev2_;
  prev2_ = prev_;
  prev_ = c;
  // Entering a section that ends with "?>", "-->" or "]]>": its opening units do not count.
  auto enter = [this](State state) {
    state_ = state;
    // Without this, the dashes that open "<!-->" would serve as its closing ones too, and the
    // comment would end at that '>'.
    prev_ = prev2_ = 0;
  };
  auto close_root_level = [this] {
    if (depth_ == 0) ++roots_;
  };
  switch (state_) {
    case State::Text:
      if (c == '<') state_ = State::TagOpen;
      return;
    case State::TagOpen:
      if (c == '/') {
        state_ = State::EndTag;
      } else if (c == '?') {
        enter(State::Pi);
      } else if (c == '!') {
        state_ = State::BangPrefix;
        bang_matched_ = 0;
      } else {
        state_ = State::StartTag;
        self_closing_ = false;
      }
      return;
    case State::StartTag:
      if (c == '"' || c == '\'') {
        quote_ = c;
        state_ = State::AttrValue;
        self_closing_ = false;
      } else if (c == '>') {
        if (self_closing_) {
          close_root_level();
        } else {
          ++depth_;
        }
        state_ = State::Text;
      } else if (c == '/') {
        self_closing_ = true;
      } else if (!IsSpace(c)) {
        // Any other character after a '/' cancels it, while a space does not: "<a/ >" closes
        // itself, "<a b=/c>" opens an element.
        self_closing_ = false;
      }
      return;
    case State::AttrValue:
      if (c == quote_) state_ = State::StartTag;
      return;
    case State::EndTag:
      if (c == '>') {
        // The guard keeps the unsigned depth from wrapping on an end tag that has nothing to
        // close.
        if (depth_ > 0) --depth_;
        close_root_level();
        state_ = State::Text;
      }
      return;
    case State::Pi:
      if (c == '>' && p1 == '?') state_ = State::Text;
      return;
    case State::BangPrefix: {
      if (bang_matched_ == 0) bang_cdata_ = c == '[';
      constexpr std::string_view kComment = "--";
      constexpr std::string_view kCData = "[CDATA[";
      const std::string_view want = bang_cdata_ ? kCData : kComment;
      if (c == static_cast<unsigned char>(want[bang_matched_])) {
        if (++bang_matched_ == want.size()) enter(bang_cdata_ ? State::CData : State::Comment);
        return;
      }
      // A declaration: the unit read is its first.
      state_ = State::Declaration;
      decl_depth_ = 0;
      // Leaves the switch instead of returning, so that this same unit goes through the
      // declaration rules below; "<!>" thus ends at its '>'.
      break;
    }
    case State::Comment:
      if (c == '>' && p1 == '-' && p2 == '-') state_ = State::Text;
      return;
    case State::CData:
      if (c == '>' && p1 == ']' && p2 == ']') state_ = State::Text;
      return;
    case State::Declaration:
      break;
    case State::DeclQuote:
      if (c == quote_) state_ = State::Declaration;
      return;
    default:
      return;
  }
  // State::Declaration
  if (c == '"' || c == '\'') {
    quote_ = c;
    state_ = State::DeclQuote;
  } else if (c == '[') {
    ++decl_depth_;
  } else if (c == ']') {
    if (decl_depth_ > 0) --decl_depth_;
  } else if (c == '>' && decl_depth_ == 0) {
    // In <!DOCTYPE a [<!ENTITY e "]>">]> the quoted "]>" is skipped and the '>' after it is
    // ignored at depth 1. The last ']' brings the depth to 0, and the final '>' ends the
    // declaration.
    state_ = State::Text;
  }
}

void DocumentFramer::StepJson(uint32_t c) {
  switch (state_) {
    case State::JsonString:
      if (c == '\\') {
        state_ = State::JsonEscape;
      } else if (c == '"') {
        state_ = State::Text;
      }
      return;
    case State::JsonEscape:
      state_ = State::JsonString;
      return;
    default:
      break;
  }
  if (c == '"') {
    state_ = State::JsonString;
  } else if (c == '{' || c == '[') {
    ++depth_;
  } else if ((c == '}' || c == ']') && depth_ > 0) {
    // Curly and square brackets share one depth and are not checked against each other. A root is
    // counted when the depth returns to 0: {"a":[1,2]} goes 1, 2, 1, 0 and adds one.
    if (--depth_ == 0) ++roots_;
  }
}

}  // namespace castplug::metadata

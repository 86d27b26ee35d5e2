// Where a document ends in the bytes an input has delivered so far: an incremental scan of
// an XML or JSON text that tracks the nesting of elements (or brackets) and the markup that
// hides them (attribute values, comments, CDATA, processing instructions, declarations,
// JSON strings), so that the source tries a parse only once every root of the text has been
// closed. Each byte is scanned once, however the text is cut into pieces.
//
// The scan reads code units of 1, 2 or 4 bytes, the width and byte order taken from the
// first bytes (a byte-order mark or the zero bytes around the first character); a unit
// above 0x7F is an ordinary character. It is a trigger, not a parser: the parse decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace castplug::metadata {

class DocumentFramer {
 public:
  // Forgets everything scanned: the next Scan starts a new text.
  void Reset() { *this = DocumentFramer(); }

  // Scans the bytes of `all` that follow those scanned before (`all` is the whole text so
  // far, the earlier bytes unchanged). True when the text holds at least one root, every
  // root it holds is closed and the scan is outside all markup.
  bool Scan(std::string_view all);

  std::size_t scanned() const { return scanned_; }

 private:
  enum class Kind : uint8_t { Unknown, Xml, Json, Other };
  enum class State : uint8_t {
    Text,         // XML content or top level; JSON outside a string
    TagOpen,      // after '<'
    StartTag,     // inside a start tag
    AttrValue,    // inside a quoted attribute value
    EndTag,       // inside an end tag
    Pi,           // inside <? ... ?>
    BangPrefix,   // after "<!": comment, CDATA or declaration
    Comment,      // inside <!-- ... -->
    CData,        // inside <![CDATA[ ... ]]>
    Declaration,  // inside <!DOCTYPE ...> and the like, with its internal subset
    DeclQuote,    // inside a quoted text of a declaration
    JsonString,   // inside a JSON string
    JsonEscape,   // after a backslash in a JSON string
  };

  bool DetectUnits(std::string_view all);
  void Step(uint32_t c);
  void StepXml(uint32_t c);
  void StepJson(uint32_t c);
  bool Complete() const;

  std::size_t scanned_ = 0;
  uint8_t width_ = 0;  // 0 until known
  bool big_endian_ = false;
  Kind kind_ = Kind::Unknown;
  State state_ = State::Text;
  uint32_t depth_ = 0;       // open elements or brackets
  uint32_t decl_depth_ = 0;  // open '[' of a declaration's internal subset
  uint32_t roots_ = 0;       // roots closed
  uint32_t quote_ = 0;       // the quote that ends the value being read
  uint32_t prev_ = 0;        // the two units before, for "?>", "-->" and "]]>"
  uint32_t prev2_ = 0;
  uint8_t bang_matched_ = 0;  // units of "--" or "[CDATA[" matched after "<!"
  bool bang_cdata_ = false;
  bool self_closing_ = false;  // the last unit of a start tag was '/'
};

}  // namespace castplug::metadata

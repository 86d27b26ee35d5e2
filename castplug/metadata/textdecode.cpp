/*
 * Turns bytes of unknown encoding into UTF-8. DetectTextEncoding makes a guess from the length,
 * byte-order marks and zero bytes, and DecodeTextReport tries the code pages that fit the guess
 * through DecodeCodePage. That decoding is strict: one bad sequence fails the page and leaves the
 * output empty, so the next page can be tried. Eight-bit text goes first by its XML declaration,
 * then through the candidate pages, and stays unchanged if none fits. EnsureUtf8 goes further and
 * guarantees valid UTF-8. The pool of iconv converters is the state that threads share, and it
 * does its own locking.
 */
#include "castplug/metadata/textdecode.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/base/strings.h"
#include "tools/base/utf.h"

namespace castplug::metadata {

namespace {

using Byte = unsigned char;

const Byte* Bytes(std::string_view s) {
  return reinterpret_cast<const Byte*>(s.data());
}

// Encodes `count` UTF-16 units, read through unit(i), as UTF-8.
template <typename UnitAt>
bool EncodeUtf16(UnitAt unit, std::size_t count, std::string& out) {
  out.clear();
  // A starting guess of one and a half bytes per unit; the string still grows if the text needs
  // more.
  out.reserve(count + count / 2);
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) {
      base::AppendUtf8(out, u);
      continue;
    }
    if (u <= 0xDBFF && i + 1 < count) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half of a pair carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        base::AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner, including a high one at the very end, fails the whole text.
    // No partial output is left for a caller to mistake for a result.
    out.clear();
    return false;
  }
  return true;
}

bool DecodeUtf16Bytes(std::string_view bytes, bool big_endian, std::string& out) {
  out.clear();
  // Half a unit at the end means the bytes are not UTF-16, so nothing is decoded.
  if (bytes.size() % 2 != 0) return false;
  const Byte* p = Bytes(bytes);
  if (big_endian) {
    return EncodeUtf16([p](std::size_t i) { return char32_t(p[2 * i] << 8 | p[2 * i + 1]); },
                       bytes.size() / 2, out);
  }
  return EncodeUtf16([p](std::size_t i) { return char32_t(p[2 * i + 1] << 8 | p[2 * i]); },
                     bytes.size() / 2, out);
}

bool DecodeUtf32Bytes(std::string_view bytes, bool big_endian, std::string& out) {
  out.clear();
  if (bytes.size() % 4 != 0) return false;
  const Byte* p = Bytes(bytes);
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // The bytes are widened before the shift, because a byte promoted to int and shifted by 24
    // could run into the sign bit.
    const char32_t v =
        big_endian
            ? char32_t(p[i]) << 24 | char32_t(p[i + 1]) << 16 | char32_t(p[i + 2]) << 8 | p[i + 3]
            : char32_t(p[i + 3]) << 24 | char32_t(p[i + 2]) << 16 | char32_t(p[i + 1]) << 8 | p[i];
    // This range check also exposes a wrong byte order: 41 00 00 00 is U+0041 in little-endian but
    // 0x41000000 in big-endian, far above the limit.
    if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
      out.clear();
      return false;
    }
    base::AppendUtf8(out, v);
  }
  return true;
}

// The code pages that go through iconv, with the converter names glibc knows.
struct IconvPage {
  CodePage code_page;
  const char* iconv_name;
};
// A row's position is the index that IconvIndex returns and that IconvPool uses for its arrays.
// Pages 0 and 1252 share a converter name but have separate rows, and so separate descriptors.
constexpr IconvPage kIconvPages[] = {
    {0, "CP1252"},  // the system's default 8-bit code page
    {1252, "CP1252"},      {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"},
    {28595, "ISO-8859-5"}, {1251, "CP1251"},      {932, "CP932"},
    {936, "CP936"},        {51949, "EUC-KR"},     {950, "CP950"},
};
constexpr std::size_t kIconvPageCount = std::size(kIconvPages);

// Pages without a row, such as the Unicode ones, give no index; DecodeCodePage handles those
// before it looks here.
std::optional<std::size_t> IconvIndex(CodePage code_page) {
  for (std::size_t i = 0; i < kIconvPageCount; ++i) {
    if (kIconvPages[i].code_page == code_page) return i;
  }
  return std::nullopt;
}

// Converters from each page to UTF-8, shared by all threads. An iconv descriptor
// keeps conversion state, so a decoding leases one for itself and hands it back;
// opening one per call would cost more than most metadata texts take to decode.
// Descriptors are opened under the lock (glibc loads its converter modules then)
// and are never closed: there are at most as many per page as threads that
// decoded that page at the same time, and closing them could unload a module that
// another thread is about to use.
class IconvPool {
 public:
  // Owns one descriptor for the length of a decoding and returns it in the destructor, so early
  // returns give it back too. It cannot be copied: two copies would return the same descriptor
  // twice, and two threads could then use it at once.
  class Lease {
   public:
    Lease(IconvPool& pool, std::size_t index, iconv_t cd) : pool_(pool), index_(index), cd_(cd) {}
    ~Lease() {
      if (cd_ != kInvalid) pool_.Release(index_, cd_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    bool valid() const { return cd_ != kInvalid; }
    iconv_t get() const { return cd_; }

   private:
    IconvPool& pool_;
    std::size_t index_;
    iconv_t cd_;
  };

  // Never destroyed: a thread may still decode while the process exits.
  static IconvPool& Instance() {
    static IconvPool* const pool = new IconvPool;
    return *pool;
  }

  // A converter reset to its initial state; not valid when this system's iconv
  // lacks the page.
  Lease Acquire(std::size_t index) {
    iconv_t cd = kInvalid;
    {
      std::lock_guard lock(mutex_);
      auto& idle = idle_[index];
      if (!idle.empty()) {
        cd = idle.back();
        idle.pop_back();
      } else if (!unavailable_[index]) {
        cd = iconv_open("UTF-8", kIconvPages[index].iconv_name);
        // The failure is remembered, so later calls for this page do not try to open it again.
        if (cd == kInvalid) unavailable_[index] = true;
      }
    }
    // A call with null buffers puts the converter back in its initial state, which an earlier
    // decoding that failed midway may have left. It needs no lock, as the descriptor has already
    // left the idle list.
    if (cd != kInvalid) iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return Lease(*this, index, cd);
  }

 private:
  void Release(std::size_t index, iconv_t cd) {
    std::lock_guard lock(mutex_);
    idle_[index].push_back(cd);
  }

  // iconv_open reports failure with -1 converted to iconv_t, not with a null pointer.
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);
  std::mutex mutex_;
  std::array<std::vector<iconv_t>, kIconvPageCount> idle_;
  std::array<bool, kIconvPageCount> unavailable_{};
};

bool DecodeWithIconv(std::size_t index, std::string_view in, std::string& out) {
  out.clear();
  const IconvPool::Lease cd = IconvPool::Instance().Acquire(index);
  if (!cd.valid()) return false;
  // No page here takes more than three UTF-8 bytes per input byte.
  out.resize(in.size() * 3 + 8);
  // iconv takes a non-const pointer for historical reasons but does not write to the input.
  char* in_ptr = const_cast<char*>(in.data());
  std::size_t in_left = in.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  while (in_left > 0) {
    const std::size_t r = iconv(cd.get(), &in_ptr, &in_left, &out_ptr, &out_left);
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        // Growing the string may move it, so the output pointer is rebuilt from the number of
        // bytes already written. The input pointer stays where iconv stopped, and the next round
        // goes on from there.
        const std::size_t used = static_cast<std::size_t>(out_ptr - out.data());
        out.resize(out.size() * 2);
        out_ptr = out.data() + used;
        out_left = out.size() - used;
        continue;
      }
      // EILSEQ: a sequence the page does not define; EINVAL: one cut off at the end.
      out.clear();
      return false;
    }
    if (r != 0) {  // a lossy (irreversible) conversion is not a strict decoding
      out.clear();
      return false;
    }
  }
  // Cuts the generous buffer down to the bytes actually written.
  out.resize(static_cast<std::size_t>(out_ptr - out.data()));
  return true;
}

bool IsZeroCrLf(Byte b) {
  return b == 0 || b == '\r' || b == '\n';
}

// Where the zero bytes of a buffer without byte-order mark and without a pair of
// zero bytes point to UTF-16: the offset of the first zero byte. Trailing NUL, CR
// and LF bytes do not count (TCP senders end their texts with a NUL), and at least
// one code unit in four must hold a zero byte, so that a lone NUL inside 8-bit
// text is not taken for UTF-16.
std::optional<std::size_t> Utf16ZeroEvidence(std::string_view bytes) {
  const Byte* p = Bytes(bytes);
  // For 41 00 42 00 the last zero is dropped, leaving three bytes. The first zero is then at
  // offset 1, and an odd offset means little-endian. The big-endian form 00 41 00 42 gives offset
  // 0.
  std::size_t counted = bytes.size();
  while (counted > 0 && IsZeroCrLf(p[counted - 1])) --counted;
  std::optional<std::size_t> first;
  std::size_t units_with_zero = 0;
  for (std::size_t i = 0; i < counted; i += 2) {
    // "Low" is the byte at the lower offset of the unit, not the less significant one.
    const bool low_zero = p[i] == 0;
    const bool high_zero = i + 1 < counted && p[i + 1] == 0;
    if (!low_zero && !high_zero) continue;
    if (!first) first = low_zero ? i : i + 1;
    ++units_with_zero;
  }
  // Rounded up, because dropping the trailing bytes may have cut the last unit in half.
  const std::size_t units = (counted + 1) / 2;
  // A single NUL in 40 bytes of text makes one unit of 20, and 1 * 4 is below 20, so it is no
  // evidence.
  if (!first || units_with_zero * 4 < units) return std::nullopt;
  return first;
}

bool StartsWith(std::string_view bytes, std::string_view mark) {
  return bytes.size() >= mark.size() && bytes.substr(0, mark.size()) == mark;
}

constexpr std::string_view kMarkUtf8{"\xEF\xBB\xBF", 3};
constexpr std::string_view kMarkUtf16Le{"\xFF\xFE", 2};
constexpr std::string_view kMarkUtf16Be{"\xFE\xFF", 2};
// The length is spelled out because the mark contains zero bytes, at which a length taken from the
// literal would stop. This mark also begins with the UTF-16 one, so it has to be tested first.
constexpr std::string_view kMarkUtf32Le{"\xFF\xFE\x00\x00", 4};
constexpr std::string_view kMarkUtf32Be{"\x00\x00\xFE\xFF", 4};

// The code page an XML declaration names, when DecodeByXmlDeclaration should use it.
std::optional<CodePage> XmlDeclaredPage(std::string_view bytes, std::size_t offset) {
  // The declaration is looked for in the first 256 bytes only, though not necessarily at their
  // very start.
  const std::string_view window = bytes.substr(0, std::min<std::size_t>(bytes.size(), 256));
  if (window.size() < 5) return std::nullopt;
  const std::size_t open = window.find("<?xml");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = window.find("?>", open);
  const std::size_t encoding = window.find("encoding", open);
  if (encoding == std::string_view::npos) return std::nullopt;
  // An "encoding" found after the closing "?>" belongs to the document's content. If the window
  // holds no "?>" at all, the match is accepted.
  if (close != std::string_view::npos && encoding > close) return std::nullopt;
  const std::size_t quote = window.find_first_of("'\"", encoding);
  if (quote == std::string_view::npos) return std::nullopt;
  // The value ends at the same kind of quote that opened it.
  const std::size_t end = window.find(window[quote], quote + 1);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string value = base::FoldAscii(window.substr(quote + 1, end - quote - 1));
  if (value.empty() || value == "utf-8" || value == "utf8") return std::nullopt;
  // Valid UTF-8 overrules the declaration: a document converted to UTF-8 may still carry the name
  // of its former encoding, and decoding it by that name would garble it.
  if (IsValidUtf8(bytes.substr(std::min(offset, bytes.size())))) return std::nullopt;
  for (const auto& entry : EncodingNames) {
    if (entry.name == value) return entry.code_page;
  }
  return std::nullopt;
}

// The first page that decodes without error wins, so the order of the array matters. A page such
// as ISO-8859-1 accepts every byte, and pages placed after it would not be reached.
template <std::size_t N>
bool TryPages(std::string_view bytes, const std::array<CodePage, N>& pages, DecodeReport& report) {
  for (const CodePage page : pages) {
    if (DecodeCodePage(bytes, 0, page, report.text)) {
      report.route = DecodeRoute::Candidate;
      report.code_page = page;
      return true;
    }
  }
  return false;
}

// A declared page that fails to decode does not end the search; the candidates are tried next.
// DecodeTextReport passes false for an odd number of bytes, which cannot be whole UTF-16 or UTF-32
// units.
bool TryEightBit(std::string_view bytes, bool with_unicode, DecodeReport& report) {
  if (const auto page = XmlDeclaredPage(bytes, 0)) {
    if (DecodeCodePage(bytes, 0, *page, report.text)) {
      report.route = DecodeRoute::XmlDeclaration;
      report.code_page = *page;
      return true;
    }
  }
  return with_unicode ? TryPages(bytes, CandidatePagesWithUnicode, report)
                      : TryPages(bytes, CandidatePages, report);
}

}  // namespace

// Accepts well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF. Empty
// input is valid.
bool IsValidUtf8(std::string_view bytes) {
  const Byte* p = Bytes(bytes);
  const Byte* const end = p + bytes.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      // Skips eight ASCII bytes at a time: the mask picks the top bit of each byte, so byte order
      // plays no role. memcpy makes the read legal at any alignment.
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const Byte lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::ptrdiff_t length;
    Byte low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong below U+10000
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;  // continuation byte, overlong C0/C1, or F5 and up
    }
    // Must come before the reads of p[1] and beyond, which would otherwise pass the end when a
    // sequence is cut off.
    if (end - p < length) return false;
    // The second byte is where the narrowed range applies. ED A0 80 would be U+D800; after ED the
    // upper limit is 9F, so A0 is refused.
    if (p[1] < low || p[1] > high) return false;
    for (std::ptrdiff_t k = 2; k < length; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

// Takes units already in the machine's byte order and fails on an unpaired surrogate, leaving
// `out` empty.
bool Utf16ToUtf8(const char16_t* units, std::size_t count, std::string& out) {
  return EncodeUtf16([units](std::size_t i) { return char32_t(units[i]); }, count, out);
}

// Decodes everything after `offset` as one given page, or returns false with `out` empty. An empty
// remainder succeeds for whatever page is asked, even an unknown one, because that is settled
// before the table lookup.
bool DecodeCodePage(std::string_view bytes, std::size_t offset, CodePage code_page,
                    std::string& out) {
  out.clear();
  // substr throws when the start lies past the end; clamping turns that case into an empty
  // remainder.
  const std::string_view rest = bytes.substr(std::min(offset, bytes.size()));
  switch (code_page) {
    case kCodePageUtf16Le:
    case kCodePageUtf16Be:
      return DecodeUtf16Bytes(rest, code_page == kCodePageUtf16Be, out);
    case kCodePageUtf32Le:
    case kCodePageUtf32Be:
      return DecodeUtf32Bytes(rest, code_page == kCodePageUtf32Be, out);
    default:
      break;
  }
  if (rest.empty()) return true;
  if (code_page == kCodePageUtf8) {
    if (!IsValidUtf8(rest)) return false;
    out.assign(rest);
    return true;
  }
  if (code_page == 20127) {
    for (const Byte b : rest) {
      if (b >= 0x80) return false;
    }
    out.assign(rest);
    return true;
  }
  const auto index = IconvIndex(code_page);
  if (!index) return false;
  // Input that is not empty but decodes to nothing counts as a failure.
  return DecodeWithIconv(*index, rest, out) && !out.empty();
}

// The length is examined first because it rules encodings out: an odd size excludes UTF-16 and
// UTF-32, and a size that leaves 2 when divided by 4 excludes UTF-32. The second field of the
// result is the length of the mark to skip.
TextEncodingDetection DetectTextEncoding(std::string_view bytes) {
  using G = TextEncodingGuess;
  const std::size_t n = bytes.size();
  if (n % 2 == 1) {
    if (StartsWith(bytes, kMarkUtf8)) return {G::Utf8Bom, 3};
    return {G::OddLength, 0};
  }
  if (n % 4 == 2) {
    // FF FE can be taken as UTF-16 at once here, since the size already excludes the longer UTF-32
    // mark.
    if (StartsWith(bytes, kMarkUtf16Be)) return {G::Utf16Be, 2};
    if (StartsWith(bytes, kMarkUtf16Le)) return {G::Utf16Le, 2};
    if (n > 2 && StartsWith(bytes, kMarkUtf8)) return {G::Utf8Bom, 3};
    const auto zero = Utf16ZeroEvidence(bytes);
    if (!zero) return {G::EightBit, 0};
    return {*zero % 2 == 0 ? G::Utf16Be : G::Utf16Le, 0};
  }
  // Zero is a multiple of 4 and would reach the tests below; DecodeTextReport returns before
  // asking about empty input.
  if (n == 0) return {G::OddLength, 0};
  if (StartsWith(bytes, kMarkUtf32Be)) return {G::Utf32Be, 4};
  if (StartsWith(bytes, kMarkUtf32Le)) return {G::Utf32Le, 4};
  if (StartsWith(bytes, kMarkUtf16Be)) return {G::Utf16Be, 2};
  if (StartsWith(bytes, kMarkUtf16Le)) return {G::Utf16Le, 2};
  if (StartsWith(bytes, kMarkUtf8)) return {G::Utf8Bom, 3};
  // Two zero bytes in a row suggest UTF-32, where a character below U+10000 has at least two of
  // them.
  const std::size_t pair = bytes.find(std::string_view("\0\0", 2));
  if (pair != std::string_view::npos) {
    const std::size_t triple = bytes.find(std::string_view("\0\0\0", 3));
    // Three zeros in a row are preferred, as a character below U+0100 has in UTF-32. In 00 00 00
    // 41 they start at offset 0, a multiple of 4, hence big-endian; in 41 00 00 00 they start at
    // 1, hence little-endian.
    const std::size_t at = triple != std::string_view::npos ? triple : pair;
    return {at % 4 == 0 ? G::Utf32Be : G::Utf32Le, 0};
  }
  const auto zero = Utf16ZeroEvidence(bytes);
  if (!zero) return {G::EightBit, 0};
  // The offset of the zero byte settles the byte order but not the unit size, so both sizes stay
  // in the guess and the decoder tries them in turn.
  return {*zero % 2 == 0 ? G::Utf16BeOrUtf32Be : G::Utf16LeOrUtf32Le, 0};
}

// The declaration is searched from the first byte, while decoding begins at `offset`. False means
// either that no usable page was declared or that decoding by it failed.
bool DecodeByXmlDeclaration(std::string_view bytes, std::size_t offset, std::string& out) {
  out.clear();
  const auto page = XmlDeclaredPage(bytes, offset);
  return page && DecodeCodePage(bytes, offset, *page, out);
}

// Returns the text together with how it was obtained: the guess, the route and the code page.
// Route and page are set only after a page has decoded, so a failed try leaves no trace in the
// report.
DecodeReport DecodeTextReport(std::string_view bytes) {
  using G = TextEncodingGuess;
  DecodeReport report;
  if (bytes.empty()) return report;
  report.detection = DetectTextEncoding(bytes);
  const std::size_t mark = report.detection.mark_length;
  const DecodeRoute layout_route = mark > 0 ? DecodeRoute::ByteOrderMark : DecodeRoute::ZeroLayout;
  auto decode_as = [&](CodePage page) {
    if (!DecodeCodePage(bytes, mark, page, report.text)) return false;
    report.route = layout_route;
    report.code_page = page;
    return true;
  };
  bool done = false;
  switch (report.detection.guess) {
    case G::EightBit:
      done = TryEightBit(bytes, true, report);
      break;
    case G::OddLength:
      done = TryEightBit(bytes, false, report);
      break;
    case G::Utf16LeOrUtf32Le:
      // UTF-32 is tried only when the bytes fail as UTF-16.
      done = decode_as(kCodePageUtf16Le) || decode_as(kCodePageUtf32Le);
      break;
    case G::Utf16BeOrUtf32Be:
      done = decode_as(kCodePageUtf16Be) || decode_as(kCodePageUtf32Be);
      break;
    case G::Utf8Bom:
      // The mark settles it: the rest is taken as it is, valid or not.
      report.text.assign(bytes.substr(mark));
      report.route = DecodeRoute::ByteOrderMark;
      report.code_page = kCodePageUtf8;
      done = true;
      break;
    case G::Utf16Le:
      done = decode_as(kCodePageUtf16Le);
      break;
    case G::Utf16Be:
      done = decode_as(kCodePageUtf16Be);
      break;
    case G::Utf32Le:
      done = decode_as(kCodePageUtf32Le);
      break;
    case G::Utf32Be:
      done = decode_as(kCodePageUtf32Be);
      break;
  }
  // No page fitted. The bytes after any mark are returned unchanged, so the text need not be valid
  // UTF-8 on this route.
  if (!done) {
    report.route = DecodeRoute::Fallback;
    report.text.assign(bytes.substr(mark));
  }
  return report;
}

// Gives no promise of valid UTF-8, since the report may carry raw bytes; EnsureUtf8 is the call
// for that.
std::string DecodeText(std::string_view bytes) {
  return DecodeTextReport(bytes).text;
}

// Tries three steps in order: keep valid text as it is, decode it, or replace what cannot be read.
std::string EnsureUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string decoded = DecodeText(text);
  if (IsValidUtf8(decoded)) return decoded;
  // Starts again from the original text, not from the failed decoding. Each byte from 0x80 up
  // becomes one '?', so the length stays the same and only ASCII remains, which is valid UTF-8.
  std::string out(text);
  for (char& c : out) {
    if (static_cast<Byte>(c) >= 0x80) c = '?';
  }
  return out;
}

// The switch has no default, so a compiler can warn when a new enumerator is left out. A value
// outside the enumeration gives an empty name.
std::string_view TextEncodingGuessName(TextEncodingGuess guess) {
  switch (guess) {
    case TextEncodingGuess::EightBit:
      return "EightBit";
    case TextEncodingGuess::OddLength:
      return "OddLength";
    case TextEncodingGuess::Utf16LeOrUtf32Le:
      return "Utf16LeOrUtf32Le";
    case TextEncodingGuess::Utf16BeOrUtf32Be:
      return "Utf16BeOrUtf32Be";
    case TextEncodingGuess::Utf8Bom:
      return "Utf8Bom";
    case TextEncodingGuess::Utf16Le:
      return "Utf16Le";
    case TextEncodingGuess::Utf16Be:
      return "Utf16Be";
    case TextEncodingGuess::Utf32Le:
      return "Utf32Le";
    case TextEncodingGuess::Utf32Be:
      return "Utf32Be";
  }
  return "";
}

std::string_view DecodeRouteName(DecodeRoute route) {
  switch (route) {
    case DecodeRoute::Empty:
      return "empty";
    case DecodeRoute::ByteOrderMark:
      return "byte-order mark";
    case DecodeRoute::ZeroLayout:
      return "zero-byte layout";
    case DecodeRoute::XmlDeclaration:
      return "XML declaration";
    case DecodeRoute::Candidate:
      return "candidate code page";
    case DecodeRoute::Fallback:
      return "fallback (bytes unchanged)";
  }
  return "";
}

// These names are for display and differ from the converter names in kIconvPages: 932 is
// "Shift_JIS" here and "CP932" there. An unknown page gives an empty name.
std::string_view CodePageName(CodePage code_page) {
  switch (code_page) {
    case 65001:
      return "UTF-8";
    case 0:
      return "system default (windows-1252)";
    case 1252:
      return "windows-1252";
    case 28591:
      return "ISO-8859-1";
    case 28592:
      return "ISO-8859-2";
    case 28595:
      return "ISO-8859-5";
    case 1251:
      return "windows-1251";
    case 932:
      return "Shift_JIS";
    case 936:
      return "GBK";
    case 51949:
      return "EUC-KR";
    case 950:
      return "Big5";
    case 20127:
      return "US-ASCII";
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 12000:
      return "UTF-32LE";
    case 12001:
      return "UTF-32BE";
    default:
      return "";
  }
}

}  // namespace castplug::metadata

// Metadata bytes of unknown encoding: detection, decoding (byte-order marks, zero layouts,
// XML declarations, candidate code pages) and the ASCII transliteration of scripts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "castplug/metadata/textdecode.h"
#include "castplug/metadata/translit.h"

using namespace castplug::metadata;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const DecodeReport report = DecodeTextReport(bytes);
  if (report.text != DecodeText(bytes)) __builtin_trap();
  // Whatever was decoded from another code page is UTF-8 (a UTF-8 mark and the fallback pass
  // the bytes on as they are).
  if (report.route != DecodeRoute::Fallback && report.code_page != kCodePageUtf8 &&
      !IsValidUtf8(report.text)) {
    __builtin_trap();
  }
  if (!IsValidUtf8(EnsureUtf8(bytes))) __builtin_trap();

  for (const CodePage page : CandidatePagesWithUnicode) {
    std::string out;
    if (DecodeCodePage(bytes, size % 7, page, out) && !IsValidUtf8(out)) __builtin_trap();
  }
  std::string declared;
  DecodeByXmlDeclaration(bytes, 0, declared);

  if (size >= 2) {
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
      units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    std::string utf8;
    if (Utf16ToUtf8(units.data(), units.size(), utf8) && !IsValidUtf8(utf8)) __builtin_trap();
    for (const char c : TransliterateUtf16(units)) {
      if (static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
    }
  }
  for (const char c : ToAsciiTransliterate(bytes)) {
    if (static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
  }
  return 0;
}

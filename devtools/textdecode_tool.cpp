// textdecode_tool: decodes a file (or standard input) the way the metadata engine
// decodes what it receives, and prints how it guessed, which encoding it used and
// the UTF-8 result; with --ascii also the ASCII transliteration.
//
//   textdecode_tool [--ascii] [FILE]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "castplug/metadata/textdecode.h"
#include "castplug/metadata/translit.h"

namespace md = castplug::metadata;

// Exit codes: 0 for success, 1 for a file that can not be opened, 2 for a second file name.
int main(int argc, char** argv) {
  bool ascii = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--ascii") {
      ascii = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << "usage: textdecode_tool [--ascii] [FILE]\n"
                   "Reads FILE (standard input without one or with \"-\"), decodes it to UTF-8\n"
                   "and prints the guess, the encoding used and the text.\n";
      return 0;
    } else if (path.empty()) {
      path = arg;
    } else {
      std::cerr << "textdecode_tool: more than one file given\n";
      return 2;
    }
  }
  std::string bytes;
  if (path.empty() || path == "-") {
    // The stream buffer iterators copy every byte, blanks and line ends included, which the >>
    // operator would skip.
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "textdecode_tool: can not open " << path << "\n";
      return 1;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Decodes once; all the lines below describe this one result.
  const md::DecodeReport report = md::DecodeTextReport(bytes);
  std::cout << "bytes:    " << bytes.size() << "\n";
  std::cout << "guess:    " << md::TextEncodingGuessName(report.detection.guess);
  // A length of zero means that no mark was found, and then the guess stands alone.
  if (report.detection.mark_length > 0) {
    std::cout << " (byte-order mark of " << report.detection.mark_length << " bytes)";
  }
  std::cout << "\n";
  std::cout << "route:    " << md::DecodeRouteName(report.route) << "\n";
  // These two routes settle on no code page, so there is none to name.
  if (report.route != md::DecodeRoute::Empty && report.route != md::DecodeRoute::Fallback) {
    std::cout << "encoding: " << md::CodePageName(report.code_page) << " (code page "
              << report.code_page << ")\n";
  } else {
    std::cout << "encoding: none\n";
  }
  // Tested on the decoded text, not on the input bytes.
  std::cout << "valid:    " << (md::IsValidUtf8(report.text) ? "UTF-8" : "not UTF-8") << "\n";
  std::cout << "text:\n" << report.text;
  // Adds a line end only where the text lacks one; the test for empty must come first, as back()
  // needs a character.
  if (!report.text.empty() && report.text.back() != '\n') std::cout << "\n";
  if (ascii) {
    // Works on the UTF-8 result, so it depends on the encoding chosen above.
    const std::string plain = md::ToAsciiTransliterate(report.text);
    std::cout << "ascii:\n" << plain;
    if (!plain.empty() && plain.back() != '\n') std::cout << "\n";
  }
  return 0;
}

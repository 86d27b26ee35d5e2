/*
 * Turns lists of driver channel names into named groups, writes those groups as JSON text and
 * reads them back, and cleans names for use in paths. BuildGroups sets names and driver positions
 * together, while groups that come from DecodeNamingFile carry no positions until
 * ResolveDriverIndex matches their List entries against the driver's names. Encoding and decoding
 * work on text alone; ReadFile and WriteFileAtomic do the disk access. Failures come back as
 * base::Error values whose message says which member or file was at fault.
 */
#include "qor/devices/naming.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/base/escape.h"
#include "tools/base/file.h"
#include "tools/base/format.h"
#include "tools/base/strings.h"
#include "tools/base/sys.h"
#include "tools/json/member.h"

namespace devices {

namespace {

// substr clamps to the length of s, so an s shorter than the prefix compares unequal and is not
// read past its end.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Keeps empty words, so joining the words with blanks gives the exact text back.
// channel_names_join relies on this when it rebuilds a prefix and then cuts it off by length.
std::vector<std::string> SplitWords(const std::string& s) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (true) {
    const size_t next = s.find(' ', pos);
    words.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return words;
}

using jsonutil::Member;

base::Error Invalid(std::string_view what) {
  return base::Error::New(base::Format("json: cannot unmarshal %s", what));
}

// An absent or null member means no groups, matching the null that WriteGroups emits for an empty
// list. A null group or List entry becomes an empty one, so the entries after it keep their
// positions. On an error `out` may hold the groups read so far; DecodeNamingFile then drops the
// whole record.
base::Status ReadGroups(const rapidjson::Value* v, std::vector<ioNaming>& out) {
  out.clear();
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsArray()) return base::Fail(Invalid("groups: not an array"));
  for (const auto& g : v->GetArray()) {
    ioNaming group;
    if (g.IsNull()) {
      out.push_back(std::move(group));
      continue;
    }
    if (!g.IsObject()) return base::Fail(Invalid("group: not an object"));
    if (const auto* name = Member(g, "Name"); name != nullptr && !name->IsNull()) {
      if (!name->IsString()) return base::Fail(Invalid("Name: not a string"));
      group.Name.assign(name->GetString(), name->GetStringLength());
    }
    if (const auto* list = Member(g, "List"); list != nullptr && !list->IsNull()) {
      if (!list->IsArray()) return base::Fail(Invalid("List: not an array"));
      for (const auto& e : list->GetArray()) {
        if (e.IsNull()) {
          group.List.emplace_back();
          continue;
        }
        if (!e.IsString()) return base::Fail(Invalid("List: not a string"));
        group.List.emplace_back(e.GetString(), e.GetStringLength());
      }
    }
    out.push_back(std::move(group));
  }
  return {};
}

// The indentation is fixed for an array that is a direct member of the root object, which is where
// EncodeNamingFile places it.
void WriteGroups(std::string& out, const std::vector<ioNaming>& groups) {
  if (groups.empty()) {
    out += "null";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    out += "    {\n      \"Name\": " + base::JsonQuote(g.Name, base::kJsonHtmlSafeQuote) +
           ",\n      \"List\": ";
    if (g.List.empty()) {
      out += "null";
    } else {
      out += "[\n";
      for (size_t k = 0; k < g.List.size(); ++k) {
        out += "        " + base::JsonQuote(g.List[k], base::kJsonHtmlSafeQuote);
        out += k + 1 < g.List.size() ? ",\n" : "\n";
      }
      out += "      ]";
    }
    out += "\n    }";
    out += i + 1 < groups.size() ? ",\n" : "\n";
  }
  out += "  ]";
}

bool IsReserved(std::string_view name) {
  static const char* const kFixed[] = {"con", "prn", "aux", "nul"};
  for (const char* r : kFixed) {
    if (base::EqualFoldAscii(name, r)) return true;
  }
  // The size test comes first so that name[3] exists. The cast is needed because isdigit is
  // undefined for the negative values that non-ASCII bytes have where char is signed.
  if (name.size() == 4 && std::isdigit(static_cast<unsigned char>(name[3])) &&
      (base::EqualFoldAscii(name.substr(0, 3), "com") ||
       base::EqualFoldAscii(name.substr(0, 3), "lpt")))
    return true;
  return false;
}

}  // namespace

std::string channel_names_join(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return names[0];
  const auto words = SplitWords(names[0]);
  std::string prefix;
  if (words.size() >= 2) {
    // Tries the longest prefix first. For "Analog In 1" and "Analog In 2", k = 3 gives "Analog In
    // 1 ", which fails, and k = 2 gives "Analog In ", which fits; the second name then adds only
    // "2".
    for (size_t k = words.size(); k >= 1 && prefix.empty(); --k) {
      std::string candidate;
      // Each word brings its blank, so only whole words are shared: "In 1" and "Input 2" have no
      // common prefix.
      for (size_t w = 0; w < k; ++w) candidate += words[w] + " ";
      bool all = true;
      for (size_t n = 1; n < names.size() && all; ++n) all = StartsWith(names[n], candidate);
      if (all) prefix = candidate;
    }
  }
  std::string out = names[0];
  for (size_t n = 1; n < names.size(); ++n) {
    out += "/";
    out += prefix.empty() ? names[n] : names[n].substr(prefix.size());
  }
  return out;
}

std::vector<ioNaming> BuildGroups(const std::vector<std::string>& names, int channel_count,
                                  int per_group) {
  std::vector<ioNaming> groups;
  // Also guards the division below against zero.
  if (per_group <= 0 || channel_count <= 0) return groups;
  const int count = channel_count / per_group;
  for (int i = 0; i < count; ++i) {
    ioNaming g;
    for (int j = 0; j < per_group; ++j) {
      const size_t pos = static_cast<size_t>(i * per_group + j);
      // The group is still added after this break, so with one name, four channels and pairs, the
      // second group has an empty List and an empty Name.
      if (pos >= names.size()) break;
      g.List.push_back(names[pos]);
      g.driverIndex.push_back(static_cast<int>(pos));
    }
    g.Name = channel_names_join(g.List);
    groups.push_back(std::move(g));
  }
  return groups;
}

void ResolveDriverIndex(std::vector<ioNaming>& groups, const std::vector<std::string>& names) {
  for (auto& g : groups) {
    g.driverIndex.clear();
    for (const auto& entry : g.List) {
      // With duplicate channel names each entry gets the first position, whereas BuildGroups
      // records the actual one.
      const auto it = std::find(names.begin(), names.end(), entry);
      g.driverIndex.push_back(it == names.end() ? -1 : static_cast<int>(it - names.begin()));
    }
  }
}

std::string EncodeNamingFile(const driverIONaming& naming) {
  std::string out =
      "{\n  \"Warning\": " + base::JsonQuote(kNamingWarning, base::kJsonHtmlSafeQuote) +
      ",\n  \"Inputs\": ";
  WriteGroups(out, naming.Inputs);
  out += ",\n  \"Outputs\": ";
  WriteGroups(out, naming.Outputs);
  out += "\n}";
  return out;
}

base::Result<driverIONaming> DecodeNamingFile(std::string_view text) {
  rapidjson::Document doc;
  // The iterative parser keeps deeply nested input from using up the call stack. The size is
  // passed because a string_view need not end in a zero byte.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    return base::Fail(base::Error::New(
        base::Format("invalid JSON at offset %d: %s", static_cast<int64_t>(doc.GetErrorOffset()),
                     rapidjson::GetParseError_En(doc.GetParseError()))));
  }
  driverIONaming naming;
  // A file holding just null counts as no groups, but empty text is already a parse error above.
  if (doc.IsNull()) return naming;
  if (!doc.IsObject()) return base::Fail(Invalid("naming file: not an object"));
  if (auto st = ReadGroups(Member(doc, "Inputs"), naming.Inputs); !st)
    return base::Fail(st.error());
  if (auto st = ReadGroups(Member(doc, "Outputs"), naming.Outputs); !st)
    return base::Fail(st.error());
  return naming;
}

// The steps build on each other: "..hidden" becomes "_hidden" and then loses that underscore to
// give "hidden". An empty name stays empty.
std::string SafeFileName(std::string_view name) {
  // Forbidden characters and controls (C0, and C1 as UTF-8 C2 80..C2 9F).
  std::string s;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || std::strchr("<>:\"/\\|?*", c) != nullptr) {
      s.push_back('_');
    } else if (c == 0xC2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      s.push_back('_');
      // Skips the second byte, so the two-byte control gives one underscore.
      ++i;
    } else {
      s.push_back(static_cast<char>(c));
    }
  }
  // A leading run of dots becomes one underscore.
  if (!s.empty() && s[0] == '.') {
    const size_t end = s.find_first_not_of('.');
    s = "_" + (end == std::string::npos ? std::string() : s.substr(end));
  }
  // Runs of underscores become one.
  std::string collapsed;
  for (char c : s) {
    if (c == '_' && !collapsed.empty() && collapsed.back() == '_') continue;
    collapsed.push_back(c);
  }
  s = std::move(collapsed);
  // A lone "_" is kept, as trimming it would leave nothing. Longer names cannot be all underscores
  // after the collapse, so at least one character remains.
  if (s.size() >= 2) {
    if (s.front() == '_') s.erase(0, 1);
    if (!s.empty() && s.back() == '_') s.pop_back();
  }
  // Must follow the trimming, which would take the added underscore off again: "_con_" is cut to
  // "con" and then becomes "con_".
  if (IsReserved(s)) s += "_";
  // At most 100 characters, never cutting a UTF-8 sequence.
  size_t chars = 0, pos = 0;
  // Each pass takes one lead byte and its continuation bytes (10xxxxxx), so the limit counts code
  // points; 100 three-byte characters keep 300 bytes.
  while (pos < s.size() && chars < 100) {
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    ++chars;
  }
  s.resize(pos);
  return s;
}

// Different names can end up equal: "a/b" and "a\b" both give "a_b".
std::string SafeComponent(std::string_view name) {
  std::string s;
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    s.push_back(c < 0x20 || c == 0x7F || c == '/' || c == '\\' ? '_' : ch);
  }
  // The search also finds nothing in an empty string, so that case is covered here.
  if (s.find_first_not_of('.') == std::string::npos) s = "_";
  return s;
}

base::Result<std::string> UserConfigDir() {
  std::string folder = base::UserConfigHome();
  if (folder.empty()) return base::Fail(base::Error::New("the user has no configuration folder"));
  return folder;
}

// The base:: prefix on the call matters: without it the function would call itself.
base::Status WriteFileAtomic(const std::string& path, std::string_view text) {
  auto written = base::WriteFileAtomic(path, text);
  if (written) return {};
  using Step = base::WriteFileError::Step;
  const base::WriteFileError& e = written.error();
  const char* what = e.step == Step::kCreate ? "open" : e.step == Step::kWrite ? "write" : "rename";
  return base::Fail(
      base::Error::New(base::Format("%s %s: %s", what, e.file, std::strerror(e.err))));
}

base::Result<std::string> ReadFile(const std::string& path) {
  auto read = base::ReadWholeFile(path);
  if (read) return std::move(*read);
  if (read.error().step == base::ReadFileError::Step::kOpen) {
    return base::Fail(
        base::Error::New(base::Format("open %s: %s", path, std::strerror(read.error().err))));
  }
  // Only a failed open reports the system's error text; later failures name just the path.
  return base::Fail(base::Error::New(base::Format("read %s", path)));
}

}  // namespace devices

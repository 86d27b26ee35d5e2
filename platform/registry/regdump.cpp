/*
 * Turns a key tree into readable text by visiting a key, its values and then each subkey in turn.
 * An error becomes a line in the output and adds to the returned count, so one unreadable key does
 * not end the dump of its siblings.
 */
#include "platform/registry/regdump.h"

#include "tools/base/format.h"

namespace registry {

namespace {

std::string Hex(const std::vector<uint8_t>& data) {
  std::string out = "hex:";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ',';
    out += base::Format("%02x", data[i]);
  }
  return out;
}

std::string ValueText(const Value& v) {
  const std::string text(v.data.begin(), v.data.end());
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return base::Quote(text);
    case REG_DWORD:
    case REG_QWORD: {
      uint64_t n = 0;
      // Stored little-endian, so the bytes are taken from last to first: 03 01 00 00 gives 259.
      for (size_t i = v.data.size(); i-- > 0;) n = n << 8 | v.data[i];
      return base::Format("%d", n);
    }
    case REG_MULTI_SZ: {
      std::string out = "[";
      size_t start = 0;
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\0') continue;
        // start is 0 for the first text alone, since each NUL moves it past itself; an empty first
        // text is therefore still followed by a comma.
        if (start) out += ',';
        out += base::Quote(text.substr(start, i - start));
        start = i + 1;
      }
      return out + "]";
    }
    default:
      return Hex(v.data);
  }
}

}  // namespace

int DumpTree(const Key& key, std::string& out) {
  int failures = 0;
  out += base::Format("[%s]\n", key.Path().empty() ? std::string("HKEY_CURRENT_USER")
                                                   : "HKEY_CURRENT_USER\\" + key.Path());
  if (auto values = key.ReadValues(); values) {
    for (const Value& v : *values) {
      out += base::Format("%s=%s:%s\n", base::Quote(v.name), TypeName(v.type), ValueText(v));
    }
  } else {
    out += base::Format("! %s\n", values.error());
    ++failures;
  }
  auto names = key.ReadSubKeyNames();
  if (!names) {
    out += base::Format("! %s\n", names.error());
    // Without the names there is nothing to descend into.
    return failures + 1;
  }
  for (const std::string& name : *names) {
    auto sub = key.Open(name, KEY_READ);
    if (!sub) {
      out += base::Format("! %s\n", sub.error());
      ++failures;
      continue;
    }
    failures += DumpTree(*sub, out);
  }
  return failures;
}

}  // namespace registry

// The key store's key file (".values"): every reader of a key's values over whatever bytes
// the file holds, and a parsed file written back value by value reads back the same.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/registry/registry.h"

namespace {

std::filesystem::path store;

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("XDG_CONFIG_HOME", fuzzing::PrivateFolder().c_str(), 1);
  store = registry::StoreFolder();
  std::filesystem::create_directories(store);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input in(data, size);
  const uint8_t mode = in.Byte();
  std::string file;
  if ((mode & 1) != 0) {
    // The magic and a matching checksum, so that the body's layout is what gets explored.
    file = "KLMRKEY1";
    file.append(in.rest());
    PutU32(file, static_cast<uint32_t>(
                     crc32(0L, reinterpret_cast<const Bytef*>(file.data()), file.size())));
  } else {
    file.assign(in.rest());
  }
  std::error_code ec;
  std::filesystem::remove_all(store, ec);
  std::filesystem::create_directories(store);
  fuzzing::WriteFile(store / ".values", file);

  const registry::Key root = registry::Key::CurrentUser();
  auto names = root.ReadValueNames();
  auto values = root.ReadValues();
  if (names.has_value() != values.has_value()) __builtin_trap();
  if (!values) return 0;
  if (names->size() != values->size()) __builtin_trap();
  for (const registry::Value& v : *values) {
    auto got = root.GetValue(v.name);
    if (!got || got->data != v.data || got->type != v.type) __builtin_trap();
    (void)root.GetStringValue(v.name);
    (void)root.GetIntegerValue(v.name);
    (void)root.GetStringsValue(v.name);
    (void)root.GetBinaryValue(v.name);
  }
  (void)root.ReadSubKeyNames();

  // Written back value by value, in order, the file reads back the same.
  std::filesystem::remove(store / ".values", ec);
  for (const registry::Value& v : *values) {
    if (!root.SetValue(v.name, v.type, v.data)) return 0;
  }
  auto again = root.ReadValues();
  if (!again || again->size() != values->size()) __builtin_trap();
  for (size_t i = 0; i < again->size(); ++i) {
    const registry::Value& a = (*again)[i];
    const registry::Value& b = (*values)[i];
    if (a.name != b.name || a.type != b.type || a.data != b.data) __builtin_trap();
  }
  return 0;
}

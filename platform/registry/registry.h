// The current user's registry: a key store of our own with the semantics the program relies
// on (keys opened or created with an access mask, typed values, names matched without regard
// to case but stored as written, enumeration, deletion of values, keys and trees, "not found"
// told apart from every other failure). Every call is one locked transaction on the store, so
// any thread of any process may call at any time; a call blocks while another process holds
// the store lock (for the length of one key file read or write).
//
// Stored format (version 1). The store is the folder $XDG_CONFIG_HOME/KELMOR/registry/
// ($XDG_CONFIG_HOME defaults to ~/.config), mode 0700:
// - Each key is a folder below its parent key's folder; the store folder is the root key.
//   A folder's name is the key name as written, with '%', '/', bytes below 0x20, 0x7F and a
//   leading '.' written as %XX (two upper-case hex digits). Names compare with ASCII letters
//   folded to one case. Entries whose names start with '.' are never keys.
// - A key's values live in the one file ".values" in its folder (mode 0600); a key that never
//   held a value has no such file. The file, all integers little-endian:
//     8 bytes  magic "KLMRKEY1"
//     u32      number of values N
//     N times: u32 name length, the name's bytes (UTF-8, as written),
//              u32 value type (REG_* number), u32 data length, the data bytes
//     u32      CRC-32 (IEEE, as zlib) of every byte before it
//   Data by type: REG_SZ, REG_EXPAND_SZ and REG_LINK hold UTF-8 text without terminator;
//   REG_DWORD 4 bytes, REG_QWORD 8 bytes; REG_MULTI_SZ each text followed by one NUL (an empty
//   list is no bytes); every other type its bytes unchanged. Values keep the order in which
//   they were first written.
// - Every write goes to ".values.tmp" in the same folder, is flushed, and is renamed over
//   ".values". The file ".lock" in the store folder serialises all callers with flock():
//   shared for reading (opened read-only), exclusive for writing; a store in a read-only
//   folder reads (without a lock where the lock file can not be made) and fails to write.
// - A file that does not parse (bad magic, lengths, type sizes or CRC, or over 64 MiB) is a
//   damaged key: calls on that key's values fail with ErrDamaged(); its subkeys still work.
//   KeepDamagedAside moves such a file to ".values.bad" (numbered when taken).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/base/error.h"

namespace registry {

// Value types, numbered as the Windows registry numbers them.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr uint32_t REG_LINK = 6;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_RESOURCE_LIST = 8;
inline constexpr uint32_t REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr uint32_t REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr uint32_t REG_QWORD = 11;

// Access rights of a key handle, with the Windows numbers.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Base errors, recognised with IsError through any wrapping.
const base::Error& ErrNotExist();        // the key or value does not exist
const base::Error& ErrNotOpen();         // a call on a handle that is no key (closed)
const base::Error& ErrUnexpectedType();  // the value exists with a type the getter does not read
const base::Error& ErrAccessDenied();    // the handle lacks the right for the call
const base::Error& ErrKeyDeleted();      // the handle's key was deleted after it was opened
const base::Error& ErrHasSubKeys();      // DeleteKey of a key that still has subkeys
const base::Error& ErrInvalidName();     // empty or over-long name, or a bad path
const base::Error& ErrInvalidValue();    // data that does not fit its type
const base::Error& ErrDamaged();         // a key file that does not parse
const base::Error& ErrTooLarge();        // a key's values would exceed the store's limit

// Limits of the store.
inline constexpr size_t kMaxKeyFileBytes = 64u << 20;
inline constexpr size_t kMaxValueNameBytes = 16383;

// The store folder: $XDG_CONFIG_HOME/KELMOR/registry (an absolute XDG_CONFIG_HOME only),
// else $HOME/.config/KELMOR/registry.
std::string StoreFolder();

struct Value {
  std::string name;  // as stored
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;  // in the stored form described above
};

struct StringValue {
  std::string text;
  uint32_t type = REG_SZ;  // REG_SZ or REG_EXPAND_SZ
};

struct IntegerValue {
  uint64_t value = 0;
  uint32_t type = REG_DWORD;  // REG_DWORD or REG_QWORD
};

struct CreatedKey;

// An open key: a small value naming a key of the store with the rights it was opened with.
// Holds no system resource; Close() only makes it "no key". Copies name the same key.
class Key {
 public:
  Key() = default;

  // The root of the current user's store, with every right. Reads XDG_CONFIG_HOME now.
  static Key CurrentUser();

  bool IsOpen() const { return !dir_.empty(); }
  void Close();
  // The key's path from the root, names as stored, joined by '\'; empty for the root.
  const std::string& Path() const { return path_; }
  uint32_t Access() const { return access_; }

  // Opens the subkey `path` (names joined by '\'; empty: this key again). ErrNotExist when a
  // name on the path does not exist.
  base::Result<Key> Open(std::string_view path, uint32_t access) const;
  // Opens the subkey `path`, creating each missing key on the way (needs KEY_CREATE_SUB_KEY
  // when one is created).
  base::Result<CreatedKey> Create(std::string_view path, uint32_t access) const;
  // Deletes the subkey `path`, which must have no subkeys (else ErrHasSubKeys).
  base::Status DeleteKey(std::string_view path) const;
  // Deletes the subkey `path` with everything below it; an empty path deletes every subkey
  // and value of this key but keeps the key.
  base::Status DeleteTree(std::string_view path) const;

  // Subkey names as stored, ordered by their folded names.
  base::Result<std::vector<std::string>> ReadSubKeyNames() const;
  // Value names as stored, in the order of first writing.
  base::Result<std::vector<std::string>> ReadValueNames() const;
  // Every value of the key, in the order of first writing.
  base::Result<std::vector<Value>> ReadValues() const;

  base::Result<Value> GetValue(std::string_view name) const;
  // REG_SZ or REG_EXPAND_SZ, unexpanded.
  base::Result<StringValue> GetStringValue(std::string_view name) const;
  // REG_DWORD or REG_QWORD.
  base::Result<IntegerValue> GetIntegerValue(std::string_view name) const;
  base::Result<std::vector<std::string>> GetStringsValue(std::string_view name) const;
  base::Result<std::vector<uint8_t>> GetBinaryValue(std::string_view name) const;

  // Writing a value whose name exists in another case replaces it and keeps the stored name.
  base::Status SetValue(std::string_view name, uint32_t type, std::span<const uint8_t> data) const;
  base::Status SetStringValue(std::string_view name, std::string_view text) const;
  base::Status SetExpandStringValue(std::string_view name, std::string_view text) const;
  base::Status SetDWordValue(std::string_view name, uint32_t value) const;
  base::Status SetQWordValue(std::string_view name, uint64_t value) const;
  // Texts may be empty but may not hold a NUL (ErrInvalidValue).
  base::Status SetStringsValue(std::string_view name, std::span<const std::string> texts) const;
  base::Status SetBinaryValue(std::string_view name, std::span<const uint8_t> data) const;
  base::Status DeleteValue(std::string_view name) const;

  // When the key's values file is damaged, moves it aside (".values.bad", then
  // ".values.bad.1", ...: an earlier copy is never replaced) so that the key reads as one
  // without values and can be written again. Returns the copy's path; ErrNotExist when
  // the file is not damaged (or absent). Needs KEY_SET_VALUE.
  base::Result<std::string> KeepDamagedAside() const;

 private:
  std::string root_;  // store folder
  std::string dir_;   // this key's folder
  std::string path_;
  uint32_t access_ = 0;

  friend struct KeyAccess;
};

struct CreatedKey {
  Key key;
  bool existed = false;  // the key was there already
};

// Names of the value types for display ("REG_SZ", ...; "REG_0x%X" for unknown numbers).
std::string TypeName(uint32_t type);

// The folder-name form of a key name, and back (false for a name that no key folder has).
std::string EscapeName(std::string_view name);
bool UnescapeName(std::string_view file_name, std::string& name);

}  // namespace registry

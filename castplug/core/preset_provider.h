// Storage providers of an instance: where its named JSON texts (the state document) live.
// CPreset_Provider is the interface; CPreset_Provider_Custom reaches the host's preset
// manager through the eight callbacks that SetPresetManager receives, with a root
// directory, a read-only flag and the host's user data, and keeps them readable so that
// the sub-plug-in installation can hand them on to each sub-plug-in.
// Names are relative paths. Providers take no lock: one thread at a time per provider.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "castplug/settings/json_util.h"
#include "castplug/subplug/hosted_plugin.h"

namespace castplug {

// True for a name that stays inside a storage root: not empty, no root, no "..".
bool IsSafeStorageName(const std::filesystem::path& name);
// True for a safe name without a directory part.
bool IsBareStorageName(const std::filesystem::path& name);

// Whether the process runs in a container: KUBERNETES_SERVICE_HOST set, or "/.dockerenv"
// or "/run/.containerenv" present. Fixed when the library is loaded.
bool DetectInContainer();
bool InContainer();

// A stored JSON document longer than this is not read. The state document of an instance
// is some 10 KiB; the limit leaves room for hundreds of times that.
inline constexpr size_t kMaxStoredJsonBytes = size_t{4} << 20;

// Last error of a write that the host's preset manager refused; the text carries its code.
inline constexpr int32_t kHostRefusedWrite = -14;

// Extra open flag of OpenWrite: make a new entry; fails when one of that name exists.
inline constexpr int kOpenNew = 1;

class CPreset_Provider {
 public:
  virtual ~CPreset_Provider() = default;
  virtual bool IsReadOnly() const { return read_only_; }
  virtual bool IsAvailable() = 0;
  virtual bool Exists(const std::filesystem::path& name) = 0;
  virtual bool Remove(const std::filesystem::path& name) = 0;
  virtual bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // No stream when the entry can not be read.
  virtual std::unique_ptr<std::istream> OpenRead(const std::filesystem::path& name,
                                                 int flags = 0) = 0;
  // The write is complete when the stream is destroyed.
  virtual std::unique_ptr<std::ostream> OpenWrite(const std::filesystem::path& name,
                                                  int flags = 0) = 0;
  virtual std::vector<std::filesystem::path> List() = 0;
  virtual void SetReadOnly(bool read_only) { read_only_ = read_only; }
  virtual int32_t LastError() const { return last_error_; }
  // -10, -12, -13: the last parse message ("JSON Parsing error" when empty); -11 "File is
  // empty"; -14 (a refused host write) the text kept with it; other values the C run
  // time's message for that error number.
  virtual std::string ErrorText() const;
  // The folder to watch for outside changes of the stored texts; empty when there is none.
  virtual std::filesystem::path WatchDirectory() const = 0;

  // Where the entry lives, as log lines and answers name it.
  virtual std::filesystem::path Where(const std::filesystem::path& name) const { return name; }
  // The entry a save writes before renaming it over `name`: "<name>.tmp"; a storage that
  // other writers share gives each save a name of its own.
  virtual std::filesystem::path TemporaryName(const std::filesystem::path& name) const {
    std::filesystem::path temporary = name;
    temporary += ".tmp";
    return temporary;
  }
  // Whether a save removes the temporary entry it could not complete.
  virtual bool RemovesFailedTemporary() const { return false; }
  // Held while a save re-reads and writes `name`: other savers into the same storage wait
  // for it. None where the storage has no such lock.
  virtual std::shared_ptr<void> LockForUpdate(const std::filesystem::path& name) {
    (void)name;
    return nullptr;
  }
  // Removes the temporary entries of `name` that a save of a process no longer running left
  // behind (killed while it wrote); the number removed.
  virtual int RemoveStaleTemporaries(const std::filesystem::path& name) {
    (void)name;
    return 0;
  }

  // A directory of that name in the storage (only a folder storage has any).
  virtual bool IsDirectoryEntry(const std::filesystem::path& name) {
    (void)name;
    return false;
  }

  // One attempt to read and parse the entry; `document` is unchanged on failure.
  bool ReadJsonDocument(JsonDocument& document, const std::filesystem::path& name);
  // ReadJsonDocument with retries for texts that are still being written (at most 75 ms).
  bool LoadJsonDocument(JsonDocument& document, const std::filesystem::path& name) {
    return LoadJsonDocument(document, name, InContainer());
  }
  bool LoadJsonDocument(JsonDocument& document, const std::filesystem::path& name,
                        bool in_container);
  // Writes TemporaryName(name) with four-blank indentation, then renames it over the entry.
  bool SaveJsonDocument(const JsonValue& value, const std::filesystem::path& name);

  void SetLastError(int32_t error, std::string text = {}) {
    last_error_ = error;
    last_error_text_ = std::move(text);
  }

 protected:
  // After a failed save: removes the temporary entry where the storage says so, and keeps
  // `error` as the last error.
  void DiscardTemporary(const std::filesystem::path& temporary, int32_t error);

  bool read_only_ = false;
  int32_t last_error_ = 0;
  std::string last_error_text_;
};

// An in-memory output text stream that hands all its text to `commit` exactly once, when
// it is destroyed.
class WriteOnCloseStream : public std::ostringstream {
 public:
  explicit WriteOnCloseStream(std::function<void(std::string)> commit)
      : commit_(std::move(commit)) {}
  ~WriteOnCloseStream() override;

 private:
  std::function<void(std::string)> commit_;
};

class CPreset_Provider_Custom : public CPreset_Provider,
                                public std::enable_shared_from_this<CPreset_Provider_Custom> {
 public:
  CPreset_Provider_Custom(const PresetManagerCallbacks& callbacks, int32_t host_read_only,
                          void* user, const char* root);
  ~CPreset_Provider_Custom() override;

  bool IsReadOnly() const override { return host_read_only_ || read_only_; }
  bool IsAvailable() override { return true; }
  bool Exists(const std::filesystem::path& name) override;
  bool Remove(const std::filesystem::path& name) override;
  bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::unique_ptr<std::istream> OpenRead(const std::filesystem::path& name, int flags) override;
  std::unique_ptr<std::ostream> OpenWrite(const std::filesystem::path& name, int flags) override;
  std::vector<std::filesystem::path> List() override;
  std::filesystem::path WatchDirectory() const override { return {}; }
  std::filesystem::path Where(const std::filesystem::path& name) const override {
    return FullPath(name);
  }

  // The place handed to the host for `name`: the root joined with the name; for a name
  // with a directory part, that directory with the root appended, then the last component.
  std::filesystem::path FullPath(const std::filesystem::path& name) const;

  const PresetManagerCallbacks& callbacks() const { return callbacks_; }
  bool host_read_only() const { return host_read_only_; }
  void* user() const { return user_; }
  const std::string& root() const { return root_; }

 private:
  PresetManagerCallbacks callbacks_;
  bool host_read_only_;
  void* user_;
  std::string root_;
};

}  // namespace castplug

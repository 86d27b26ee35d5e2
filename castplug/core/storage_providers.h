// The two providers an instance uses when its host gives no preset manager: a folder of the
// local file system (the host's storage path) and texts kept in memory for the instance's
// life. Names are relative paths. No lock: one thread at a time per provider.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "castplug/core/preset_provider.h"

namespace castplug {

class CPreset_Provider_File : public CPreset_Provider {
 public:
  explicit CPreset_Provider_File(std::filesystem::path root);

  // Read-only while the folder is missing.
  bool IsReadOnly() const override { return directory_missing_ || read_only_; }
  bool IsAvailable() override;
  bool Exists(const std::filesystem::path& name) override;
  bool Remove(const std::filesystem::path& name) override;
  bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::unique_ptr<std::istream> OpenRead(const std::filesystem::path& name, int flags) override;
  // Creates or empties the file (with kOpenNew: creates it, failing when it exists); a
  // flush of the stream also syncs it to the disk.
  std::unique_ptr<std::ostream> OpenWrite(const std::filesystem::path& name, int flags) override;
  std::vector<std::filesystem::path> List() override;
  std::filesystem::path WatchDirectory() const override;
  // "<name>.tmp.<process>.<random>": other instances and programs may save into the folder.
  std::filesystem::path TemporaryName(const std::filesystem::path& name) const override;
  bool RemovesFailedTemporary() const override { return true; }
  // An advisory lock (flock) on the folder, for other instances and processes that save
  // into it.
  std::shared_ptr<void> LockForUpdate(const std::filesystem::path& name) override;
  // "<name>.tmp.<process>.<random>" whose process is gone.
  int RemoveStaleTemporaries(const std::filesystem::path& name) override;
  bool IsDirectoryEntry(const std::filesystem::path& name) override;
  std::filesystem::path Where(const std::filesystem::path& name) const override {
    return root_ / name;
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  // Null for a name that would leave the root.
  std::optional<std::filesystem::path> Place(const std::filesystem::path& name) const;

  std::filesystem::path root_;
  bool available_ = false;
  bool directory_missing_ = true;
};

class CPreset_Provider_Memory : public CPreset_Provider {
 public:
  bool IsAvailable() override { return true; }
  // A write stream commits its text by name when it is destroyed.
  bool Exists(const std::filesystem::path& name) override;
  bool Remove(const std::filesystem::path& name) override;
  bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::unique_ptr<std::istream> OpenRead(const std::filesystem::path& name, int flags) override;
  std::unique_ptr<std::ostream> OpenWrite(const std::filesystem::path& name, int flags) override;
  std::vector<std::filesystem::path> List() override;
  std::filesystem::path WatchDirectory() const override { return {}; }

 private:
  static std::optional<std::string> Key(const std::filesystem::path& name);

  std::shared_ptr<std::map<std::string, std::string>> entries_ =
      std::make_shared<std::map<std::string, std::string>>();
};

}  // namespace castplug

#include "castplug/core/storage_providers.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>

namespace castplug {

namespace fs = std::filesystem;

CPreset_Provider_File::CPreset_Provider_File(fs::path root) : root_(std::move(root)) {
  IsAvailable();
}

bool CPreset_Provider_File::IsAvailable() {
  std::error_code ec;
  available_ = fs::is_directory(root_, ec);
  directory_missing_ = !available_;
  return available_;
}

std::optional<fs::path> CPreset_Provider_File::Place(const fs::path& name) const {
  const fs::path normal = name.lexically_normal();
  if (normal.empty() || normal.is_absolute()) return std::nullopt;
  if (*normal.begin() == "..") return std::nullopt;
  return root_ / normal;
}

bool CPreset_Provider_File::Exists(const fs::path& name) {
  const auto place = Place(name);
  if (!place) return false;
  std::error_code ec;
  const fs::file_status status = fs::status(*place, ec);
  return fs::status_known(status) && status.type() != fs::file_type::not_found;
}

bool CPreset_Provider_File::Remove(const fs::path& name) {
  const auto place = Place(name);
  if (!place) {
    SetLastError(EINVAL);
    return false;
  }
  std::error_code ec;
  fs::remove(*place, ec);
  if (ec) SetLastError(ec.value());
  return !ec;
}

bool CPreset_Provider_File::Rename(const fs::path& from, const fs::path& to) {
  const auto a = Place(from);
  const auto b = Place(to);
  if (!a || !b) {
    SetLastError(EINVAL);
    return false;
  }
  std::error_code ec;
  fs::rename(*a, *b, ec);
  if (ec) SetLastError(ec.value());
  return !ec;
}

std::unique_ptr<std::istream> CPreset_Provider_File::OpenRead(const fs::path& name, int) {
  const auto place = Place(name);
  if (!place) {
    SetLastError(EINVAL);
    return nullptr;
  }
  auto in = std::make_unique<std::ifstream>(*place);
  if (!*in) {
    SetLastError(ENOENT);
    return nullptr;
  }
  return in;
}

std::unique_ptr<std::ostream> CPreset_Provider_File::OpenWrite(const fs::path& name, int) {
  const auto place = Place(name);
  if (!place || IsReadOnly()) {
    SetLastError(place ? EROFS : EINVAL);
    return nullptr;
  }
  const fs::path target = *place;
  return std::make_unique<WriteOnCloseStream>([target](std::string text) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    fs::path temporary = target;
    temporary += ".tmp" + std::to_string(::getpid());
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << text;
      if (!out) return;
    }
    fs::rename(temporary, target, ec);
    if (ec) fs::remove(temporary, ec);
  });
}

std::vector<fs::path> CPreset_Provider_File::List() {
  std::vector<fs::path> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) names.push_back(it->path().lexically_relative(root_));
  }
  return names;
}

fs::path CPreset_Provider_File::WatchDirectory() const {
  return available_ ? root_ : fs::path();
}

bool CPreset_Provider_Memory::Exists(const fs::path& name) {
  return entries_->contains(name.generic_string());
}

bool CPreset_Provider_Memory::Remove(const fs::path& name) {
  return entries_->erase(name.generic_string()) != 0;
}

bool CPreset_Provider_Memory::Rename(const fs::path& from, const fs::path& to) {
  auto it = entries_->find(from.generic_string());
  if (it == entries_->end()) {
    SetLastError(ENOENT);
    return false;
  }
  std::string text = std::move(it->second);
  entries_->erase(it);
  (*entries_)[to.generic_string()] = std::move(text);
  return true;
}

std::unique_ptr<std::istream> CPreset_Provider_Memory::OpenRead(const fs::path& name, int) {
  auto it = entries_->find(name.generic_string());
  if (it == entries_->end()) {
    SetLastError(ENOENT);
    return nullptr;
  }
  return std::make_unique<std::istringstream>(it->second);
}

std::unique_ptr<std::ostream> CPreset_Provider_Memory::OpenWrite(const fs::path& name, int) {
  const std::string key = name.generic_string();
  (*entries_)[key];
  std::weak_ptr<std::map<std::string, std::string>> entries = entries_;
  return std::make_unique<WriteOnCloseStream>([entries, key](std::string text) {
    if (auto held = entries.lock()) (*held)[key] = std::move(text);
  });
}

std::vector<fs::path> CPreset_Provider_Memory::List() {
  std::vector<fs::path> names;
  for (const auto& [name, text] : *entries_) names.emplace_back(name);
  return names;
}

}  // namespace castplug

/*
 * Carries an instance's storage requests to the host's preset manager callbacks. Operations on a
 * name first refuse unsafe ones, then let FullPath place the name under the root and Wide turn it
 * into UTF-16; a status of zero from the host means success. Writes are deferred: OpenWrite hands
 * out an in-memory stream, and the host gets the text only when that stream is destroyed, so a
 * refusal shows in the last error afterwards, not in the stream.
 */
#include "castplug/core/preset_provider.h"

#include <cstring>

#include "castplug/host/log_bridge.h"
#include "tools/base/utf.h"

namespace castplug {
namespace {

std::u16string Wide(const std::filesystem::path& path) {
  return base::Utf8ToUtf16(path.string());
}

}  // namespace

bool IsSafeStorageName(const std::filesystem::path& name) {
  if (name.empty() || name.has_root_path()) return false;
  // Whole components are compared, so "a/../b" is refused while "a..b" passes.
  for (const auto& part : name) {
    if (part == "..") return false;
  }
  return true;
}

bool IsBareStorageName(const std::filesystem::path& name) {
  // "." passes the safe test and has no parent path, but it names the directory itself.
  return IsSafeStorageName(name) && !name.has_parent_path() && name != ".";
}

std::string CPreset_Provider::ErrorText() const {
  switch (last_error_) {
    case -10:
    case -12:
    case -13:
      return last_error_text_.empty() ? "JSON Parsing error" : last_error_text_;
    case -11:
      return "File is empty";
    case kHostRefusedWrite:
      return last_error_text_;
    default:
      return std::strerror(last_error_);
  }
}

WriteOnCloseStream::~WriteOnCloseStream() {
  if (!commit_) return;
  // An exception that left a destructor would end the process, so a failed commit is only logged.
  // str() still works here because the base stream is destroyed after this body.
  try {
    commit_(str());
  } catch (...) {
    CP_LOG(2, "WriteOnCloseStream: unexpected exception while committing");
  }
  commit_ = nullptr;
}

CPreset_Provider_Custom::CPreset_Provider_Custom(const PresetManagerCallbacks& callbacks,
                                                 int32_t host_read_only, void* user,
                                                 const char* root)
    : callbacks_(callbacks),
      host_read_only_(host_read_only != 0),
      user_(user),
      root_(root != nullptr ? root : "") {}

CPreset_Provider_Custom::~CPreset_Provider_Custom() {
  CP_LOG(3, "deleting CPreset_Provider_Custom");
}

std::filesystem::path CPreset_Provider_Custom::FullPath(const std::filesystem::path& name) const {
  const std::filesystem::path root(root_);
  // A bare name goes straight under the root: "presets" and "state.json" give
  // "presets/state.json". With a directory part the root moves inside it: "sub/state.json" gives
  // "sub/presets/state.json".
  if (!name.has_parent_path()) return root / name;
  // operator/ lets an absolute root replace what it is appended to.
  return (name.parent_path() / root) / name.filename();
}

bool CPreset_Provider_Custom::Exists(const std::filesystem::path& name) {
  if (callbacks_.exists == nullptr || !IsSafeStorageName(name)) return false;
  return callbacks_.exists(Wide(FullPath(name)).c_str(), user_) == 0;
}

bool CPreset_Provider_Custom::Remove(const std::filesystem::path& name) {
  if (callbacks_.remove == nullptr || !IsSafeStorageName(name)) return false;
  return callbacks_.remove(Wide(FullPath(name)).c_str(), user_) == 0;
}

bool CPreset_Provider_Custom::Rename(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  if (callbacks_.rename == nullptr || !IsSafeStorageName(from) || !IsSafeStorageName(to)) {
    return false;
  }
  return callbacks_.rename(Wide(FullPath(from)).c_str(), Wide(FullPath(to)).c_str(), user_) == 0;
}

std::unique_ptr<std::istream> CPreset_Provider_Custom::OpenRead(const std::filesystem::path& name,
                                                                int) {
  if (callbacks_.read == nullptr || !IsSafeStorageName(name)) return nullptr;
  const char* text = callbacks_.read(Wide(FullPath(name)).c_str(), user_);
  if (text == nullptr) return nullptr;
  // The text is copied into the stream before the host's buffer is given back below.
  auto stream = std::make_unique<std::istringstream>(std::string(text));
  if (callbacks_.free != nullptr) callbacks_.free(text, user_);
  return stream;
}

std::unique_ptr<std::ostream> CPreset_Provider_Custom::OpenWrite(const std::filesystem::path& name,
                                                                 int) {
  if (!IsSafeStorageName(name)) return nullptr;
  // The stream shares ownership, so the provider and its callbacks outlive a pending write. An
  // object that no shared_ptr holds makes this call throw.
  std::shared_ptr<CPreset_Provider_Custom> self = shared_from_this();
  const std::filesystem::path full = FullPath(name);
  return std::make_unique<WriteOnCloseStream>([self, full](std::string text) {
    const int32_t code = self->callbacks_.write != nullptr
                             ? self->callbacks_.write(Wide(full).c_str(), text.c_str(), self->user_)
                             : 0;
    // A success leaves an earlier error in place.
    if (code != 0) {
      // The text may reach a remote peer: it names the entry, not where the host keeps it.
      self->SetLastError(kHostRefusedWrite, "The host's preset manager refused to write " +
                                                full.filename().string() + " (code " +
                                                std::to_string(code) + ")");
    }
  });
}

std::vector<std::filesystem::path> CPreset_Provider_Custom::List() {
  std::vector<std::filesystem::path> names;
  if (callbacks_.getall == nullptr) return names;
  const char16_t** all = callbacks_.getall(user_);
  if (all == nullptr) return names;
  // The host's array ends with a null pointer. Names are converted into owned paths before freeall
  // takes the array back.
  for (size_t i = 0; all[i] != nullptr; ++i) {
    names.push_back(FullPath(std::filesystem::path(base::Utf16ToUtf8(all[i]))));
  }
  if (callbacks_.freeall != nullptr) callbacks_.freeall(all, user_);
  return names;
}

}  // namespace castplug

// The scripts folder of a metadata source: chosen once at start, watched, and listed as the
// known scripts.
#include <dlfcn.h>

#include <algorithm>
#include <system_error>

#include "castplug/metadata/source/metadata_source.h"
#include "castplug/metadata/source/source_internal.h"
#include "castplug/metadata/textdecode.h"

namespace castplug::metadata {

using detail::Log;
namespace fs = std::filesystem;

// Passes its own address to dladdr, so the answer is the binary that contains this code, which
// need not be the host's executable. Returns an empty path when the lookup fails.
fs::path MetadataSource::GetModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&MetadataSource::GetModulePath), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  std::error_code ec;
  fs::path path = fs::absolute(info.dli_fname, ec);
  return ec ? fs::path() : path;
}

// Lists the scripts directly inside `folder` and hands their names to the engine. True means the
// list changed; false covers an unchanged list as well as an empty, missing or unreadable folder.
// A failed listing alone fills `*error`, so callers test that text to tell it apart.
bool MetadataSource::RescanScripts(MetadataParser& engine, const fs::path& folder,
                                   std::string* error) {
  if (folder.empty()) return false;
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(folder, ec));
  if (!exists) {
    // The names go back as they were: a missing folder is recorded without dropping the scripts
    // already known.
    engine.SetKnownScripts(folder, engine.KnownScriptNames());
    Log(kLogError,
        "Metadata parser: " + folder.string() + " does not exists, no scripts available !");
    return false;
  }
  std::vector<std::string> names;
  auto fail = [&](const std::error_code& code) {
    const std::string text = "can not list " + folder.string() + ": " + code.message();
    Log(kLogError, "Metadata parser: " + text);
    if (error != nullptr) *error = text;
    return false;
  };
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate error code, so that trouble with one entry skips that entry and does not look
    // like a failed listing.
    std::error_code entry_ec;
    const fs::path& path = it->path();
    if (fs::is_directory(path, entry_ec)) continue;
    // The directory test above follows links, this one does not: a link to a directory is skipped,
    // while a link whose target is gone still counts.
    const fs::file_status own = fs::symlink_status(path, entry_ec);
    if (!fs::is_regular_file(own) && !fs::is_symlink(own)) continue;
    // The match is case-sensitive. "intro.lua" is listed as "intro" and "a.b.lua" as "a.b", but
    // "intro.LUA" is skipped.
    if (path.extension().string() != ".lua") continue;
    names.push_back(path.stem().string());
  }
  // A failed increment ends the loop just as the last entry does. Without this test a partial list
  // would reach the engine as if it were whole.
  if (ec) return fail(ec);
  // Directory order is unspecified; unsorted, the same files could compare as a change.
  std::sort(names.begin(), names.end());
  const bool changed = names != engine.KnownScriptNames();
  if (changed) {
    for (const std::string& name : names) {
      Log(kLogVerb5, "Metadata parser: found lua script " + name);
    }
  }
  engine.SetKnownScripts(folder, std::move(names));
  return changed;
}

// Picks the folder by precedence: Metadata_provided_path replaces the folder found beside the
// module, and Metadata_no_auto_path skips that search. Metadata_no_ui ends the setup before either
// is tried.
void MetadataSource::SetUpScriptsFolder() {
  const OptionMap& options = owner_->Options();
  const OptionBool no_ui = GetOptionBool(options, "Metadata_no_ui");
  bool no_ui_set;
  std::shared_ptr<CHostIo> io;
  {
    std::lock_guard lock(mutex_);
    if (no_ui.present) no_ui_ = no_ui.value != 0;
    no_ui_set = no_ui_;
    io = io_;
  }
  if (no_ui_set) return;
  fs::path folder;
  const OptionBool no_auto = GetOptionBool(options, "Metadata_no_auto_path");
  if (!(no_auto.present && no_auto.value)) {
    const fs::path module = GetModulePath();
    if (!module.empty()) {
      const fs::path candidate = module.parent_path() / kScriptsFolderName;
      std::error_code ec;
      if (fs::exists(fs::symlink_status(candidate, ec))) {
        const fs::path canonical = fs::canonical(candidate, ec);
        folder = ec ? candidate : canonical;
        Log(kLogVerb, "Found directory for scripts in " + folder.string());
      }
    }
  }
  if (const auto provided = GetOption(options, "Metadata_provided_path")) {
    if (!IsValidUtf8(*provided)) {
      Log(kLogError, "Metadata: Metadata_provided_path is not valid UTF-8, no scripts folder");
      ReportScriptsFolderError("the path is not valid UTF-8");
      return;
    }
    folder = fs::path(*provided);
  }
  if (folder.empty()) return;
  std::shared_ptr<HostPathWatch> watch;
  if (io) {
    // The watch starts before the first scan. Events that arrive while scripts_watch_ is still
    // null are dropped by OnScriptsFolderEvent, and the scan below then finds the files they
    // announced.
    watch = io->WatchPath(folder, 0, [this](int32_t kind, const fs::path& path) {
      OnScriptsFolderEvent(kind, path);
    });
  }
  {
    std::lock_guard lock(mutex_);
    scripts_folder_ = folder;
    scripts_watch_.swap(watch);
  }
  watch.reset();  // an earlier watch, released outside the mutex its callbacks take
  std::string error;
  const bool changed = RescanScripts(*engine_, folder, &error);
  if (!error.empty()) {
    ReportScriptsFolderError(error);
    return;
  }
  std::lock_guard lock(mutex_);
  // With an unchanged or missing folder the status keeps its earlier list, and the flag below
  // follows that list.
  if (changed) status_.known_scripts = engine_->KnownScriptNames();
  status_.has_known_scripts = !status_.known_scripts.empty();
}

// An unreadable folder shows in the status like an input's failure, until the next event.
void MetadataSource::ReportScriptsFolderError(const std::string& error) {
  // Takes the mutex itself; the callers here have released theirs by then.
  std::lock_guard lock(mutex_);
  status_.has_known_scripts = false;
  status_.status = kMetadataError;
  status_.error = true;
  status_.source_error = "Scripts folder: " + error;
}

void MetadataSource::OnScriptsFolderEvent(int32_t kind, const fs::path& path) {
  fs::path folder;
  {
    std::lock_guard lock(mutex_);
    if (!scripts_watch_) return;  // stopped: a late event
    folder = scripts_folder_;
  }
  // Kind 4 concerns the folder itself, so it is handled before the extension filter could discard
  // its path. The flag is cleared but the list of names stays.
  if (kind == 4) {
    {
      std::lock_guard lock(mutex_);
      status_.has_known_scripts = false;
    }
    Log(kLogWarn, "Can not parse metadata script directory " + folder.string());
    return;
  }
  if (path.extension().string() != ".lua") return;
  const std::string name = path.stem().string();
  switch (kind) {
    case 1:
      Log(kLogVerb3, "New metadata script " + name);
      PublishKnownScripts();
      break;
    // New contents change no name, so there is nothing to rescan.
    case 2:
      Log(kLogVerb3, "Modified metadata script " + name);
      break;
    case 3:
      Log(kLogVerb3, "Deleted metadata script " + name);
      PublishKnownScripts();
      break;
    default:
      break;
  }
}

// Lists the whole folder again instead of applying the single event, so a repeated or missed event
// cannot make the list drift.
void MetadataSource::PublishKnownScripts() {
  fs::path folder;
  {
    std::lock_guard lock(mutex_);
    folder = scripts_folder_;
  }
  std::string error;
  // The result is ignored on purpose: the status is refreshed even when the names are the same,
  // which restores a flag cleared by a kind 4 event.
  RescanScripts(*engine_, folder, &error);
  if (!error.empty()) {
    ReportScriptsFolderError(error);
    return;
  }
  std::vector<std::string> names = engine_->KnownScriptNames();
  std::lock_guard lock(mutex_);
  status_.has_known_scripts = !names.empty();
  status_.known_scripts = std::move(names);
}

}  // namespace castplug::metadata

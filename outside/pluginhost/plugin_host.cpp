/*
 * Puts together the host that plug-ins call into, along with its logger and a preset store in a
 * folder. Constructing the host creates the service thread's state and the HTTP engine on top of
 * it, then fills the record whose entries the plug-in calls. The logger is global to the process
 * and passes messages to one replaceable sink under a mutex. The preset callbacks are static
 * functions that find their folder through the user pointer, resolve each given name inside it and
 * return malloc'ed memory, which has to come back through the matching free callback.
 */
#include "outside/pluginhost/plugin_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "outside/pluginhost/service.h"
#include "tools/base/file.h"
#include "tools/base/utf.h"

namespace pluginhost {

namespace fs = std::filesystem;

PluginHost::PluginHost() : PluginHost(Options{}) {}

// The HTTP engine is built on the service, so the service has to exist first. The record is filled
// last and stays at one address for the host's life, since the class can not be copied.
PluginHost::PluginHost(const Options& options)
    : context_(std::make_unique<detail::Context>(options.destroy_waits_for_any_callback)) {
  context_->service = detail::MakeService();
  context_->http = detail::MakeHttpEngine(*context_->service);
  record_.host_version = options.host_version;
  record_.host_family = options.host_family;
  record_.vars_compatibility = options.vars_compatibility;
  detail::FillServiceEntries(record_);
  detail::FillHttpEntries(record_);
}

PluginHost::~PluginHost() {
  // The transfer thread hands completions to the service thread: it stops first.
  context_->http.reset();
  context_->service.reset();
}

HostServicesContext PluginHost::context() const {
  return context_.get();
}

bool PluginHost::OnServiceThread() const {
  return detail::OnServiceThread(*context_->service);
}

// Logger

namespace {

std::mutex g_sink_mutex;
// A function-local static is constructed on first use, so logging works even from the
// initialisation of other static objects. Access it only with g_sink_mutex held.
std::function<void(int32_t, std::string_view)>& Sink() {
  static std::function<void(int32_t, std::string_view)> sink;
  return sink;
}

}  // namespace

// The sink runs with the mutex held, which keeps messages from several threads apart. It must
// therefore not call HostLog or SetLogSink itself, as that would lock the same mutex again. A null
// text counts as empty.
void HostLog(int32_t severity, const char* text) {
  const std::string_view message = text != nullptr ? text : "";
  std::lock_guard lock(g_sink_mutex);
  if (Sink()) {
    Sink()(severity, message);
  } else {
    std::fprintf(stderr, "[%d] %.*s\n", severity, static_cast<int>(message.size()), message.data());
  }
}

// An empty function brings back the output to standard error.
void SetLogSink(std::function<void(int32_t, std::string_view)> sink) {
  std::lock_guard lock(g_sink_mutex);
  Sink() = std::move(sink);
}

// Preset folder

namespace {

PresetFolder& FolderOf(void* user) {
  return *static_cast<PresetFolder*>(user);
}

// The file of a name inside the folder; none for a name that would leave it.
std::optional<fs::path> Resolve(const PresetFolder& folder, const char16_t* name) {
  if (name == nullptr) return std::nullopt;
  // Normalising first leaves any ".." that climbs out at the front: "a/../b" becomes "b" and is
  // accepted, while "a/../../x" becomes "../x" and is refused below. The check is on the text of
  // the name and does not follow links.
  const fs::path relative = fs::path(base::Utf16ToUtf8(name)).lexically_normal();
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  for (const fs::path& part : relative) {
    if (part == "..") return std::nullopt;
  }
  return fs::path(folder.root()) / relative;
}

}  // namespace

PresetFolder::PresetFolder(std::string root) : root_(std::move(root)) {}

// Null stands for a refused name, an unreadable file and a failed allocation alike. The copy gets
// a terminator because the callback returns no length, so a caller sees a file with a zero byte
// inside only up to that byte.
const char* PresetFolder::Read(const char16_t* name, void* user) {
  const auto path = Resolve(FolderOf(user), name);
  if (!path) return nullptr;
  const auto read = base::ReadWholeFile(path->string());
  if (!read) return nullptr;
  const std::string& text = *read;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void PresetFolder::Free(const char* text, void*) {
  std::free(const_cast<char*>(text));
}

int32_t PresetFolder::Write(const char16_t* name, const char* text, void* user) {
  const auto path = Resolve(FolderOf(user), name);
  if (!path || text == nullptr) return -1;
  std::error_code ec;
  // The error is not looked at here: if the folder could not be made, the write below fails and
  // reports it.
  fs::create_directories(path->parent_path(), ec);
  return base::WriteFileAtomic(path->string(), text) ? 0 : -1;
}

int32_t PresetFolder::Exists(const char16_t* name, void* user) {
  const auto path = Resolve(FolderOf(user), name);
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec) ? 0 : -1;
}

// Lists regular files at any depth, as paths relative to the root. A missing folder gives an empty
// list, not null; null means the list itself could not be allocated.
const char16_t** PresetFolder::GetAll(void* user) {
  std::vector<std::u16string> names;
  std::error_code ec;
  const fs::path root(FolderOf(user).root());
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      names.push_back(base::Utf8ToUtf16(fs::relative(it->path(), root, ec).string()));
    }
  }
  std::sort(names.begin(), names.end());
  // One element more than there are names, all zeroed: the list is terminated at every moment,
  // even when a copy fails below and the loop stops early, so FreeAll can walk it.
  auto** list = static_cast<const char16_t**>(std::calloc(names.size() + 1, sizeof(char16_t*)));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    auto* copy = static_cast<char16_t*>(std::malloc((names[i].size() + 1) * sizeof(char16_t)));
    if (copy == nullptr) break;
    std::memcpy(copy, names[i].c_str(), (names[i].size() + 1) * sizeof(char16_t));
    list[i] = copy;
  }
  return list;
}

void PresetFolder::FreeAll(const char16_t** names, void*) {
  if (names == nullptr) return;
  for (const char16_t** n = names; *n != nullptr; ++n) std::free(const_cast<char16_t*>(*n));
  std::free(names);
}

int32_t PresetFolder::Remove(const char16_t* name, void* user) {
  const auto path = Resolve(FolderOf(user), name);
  std::error_code ec;
  // fs::remove returns false for a path that does not exist, so removing a name twice gives 0 and
  // then -1.
  return path && fs::remove(*path, ec) ? 0 : -1;
}

int32_t PresetFolder::Rename(const char16_t* from, const char16_t* to, void* user) {
  const auto source = Resolve(FolderOf(user), from);
  const auto target = Resolve(FolderOf(user), to);
  if (!source || !target) return -1;
  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  // Overwrites `ec`, so the result depends on the rename alone and not on whether the folders
  // existed already.
  fs::rename(*source, *target, ec);
  return ec ? -1 : 0;
}

// The plug-in gets `this` as the user pointer, so the folder object must neither move nor be
// destroyed while the plug-in can still call back. The read_only value is passed on as 1 or 0; the
// callbacks do not look at it themselves.
void PresetFolder::Install(const PluginDescriptor& plugin, PluginParameters* parameters,
                           bool read_only) {
  if (plugin.SetPresetManager == nullptr) return;
  plugin.SetPresetManager(parameters, root_.c_str(), Read, Free, Write, Exists, GetAll, FreeAll,
                          Remove, Rename, read_only ? 1 : 0, this);
}

}  // namespace pluginhost

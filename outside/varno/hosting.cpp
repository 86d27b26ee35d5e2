/*
 * Loads the plug-ins named in the environment from the folder of this library and runs audio and
 * JSON requests through them. PluginLibraries loads a file once and keeps it; HostedPlugin::Start
 * turns it into a running instance, and PluginChain holds those instances in order. The audio path
 * takes no lock: it counts itself in and checks a gate that Stop closes before it destroys
 * anything. Control calls to a plug-in are serialised by its own mutex, while the library table
 * and its user counts share a global one.
 */
#include "outside/varno/hosting.h"

#include <dlfcn.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "outside/varno/log.h"
#include "tools/base/escape.h"
#include "tools/base/utf.h"

namespace varno {
namespace {

constexpr const char* kDefaultPlugins = "castplug.so";

// Given to plug-ins as their logger, so their lines join the library's log with the severity
// unchanged.
void PluginLog(int32_t severity, const char* text) {
  Log(severity, text != nullptr ? text : "");
}

// Keeps a name to a plain file in the library's folder: "../x.so" fails on the slash and ".." on
// the leading dot. The test for an empty name must come first, since front() needs at least one
// character.
bool AcceptableName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.front() != '.';
}

// Splits VARNO_PLUGINS at colons and keeps the order, which becomes the order of the audio chain.
// Empty parts are skipped, so "a.so::b.so" gives two names. A variable that is set but empty
// yields none, not the default.
std::vector<std::string> NamedPlugins() {
  const char* setting = std::getenv("VARNO_PLUGINS");
  const std::string list = setting != nullptr ? setting : kDefaultPlugins;
  std::vector<std::string> names;
  size_t start = 0;
  // For "a.so:b.so", 9 characters long, start runs 0, 5 and then 10, which ends the loop after the
  // last part.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    if (!name.empty()) {
      if (AcceptableName(name)) {
        names.push_back(std::move(name));
      } else {
        Logf(kError, "varno: plug-in name %s refused", name);
      }
    }
    start = end + 1;
  }
  return names;
}

std::mutex g_libraries_mutex;
// The map is created once and not destroyed, so pointers to its libraries stay valid while the
// process shuts down. Hold g_libraries_mutex while using it.
std::map<std::string, std::unique_ptr<PluginLibrary>>& Libraries() {
  static auto* libraries = new std::map<std::string, std::unique_ptr<PluginLibrary>>();
  return *libraries;
}

// Null when the file is absent or is no plug-in; the library stays loaded for the process.
std::unique_ptr<PluginLibrary> LoadLibrary(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(LibraryFolder()) / name;
  std::error_code ec;
  // The overload with an error code doesn't throw. An absent file is logged as detail only, since
  // the default name is tried even where no such plug-in is installed.
  if (!std::filesystem::is_regular_file(path, ec)) {
    Logf(kVerb, "varno: no plug-in %s beside the library", name);
    return nullptr;
  }
  // RTLD_NOW resolves symbols here, so an incomplete plug-in fails at load and not in the middle
  // of a call. RTLD_LOCAL keeps its names out of the lookup of libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    Logf(kError, "varno: can not load plug-in %s: %s", path.string(), error ? error : "");
    return nullptr;
  }
  auto init = reinterpret_cast<PluginInitFn>(dlsym(handle, "KELMOR_Plugin_Init"));
  const PluginDescriptor* descriptor = init != nullptr ? init() : nullptr;
  // A descriptor smaller than this struct would have its last fields read beyond its end. A larger
  // one is accepted, as the extra fields are simply not used.
  if (descriptor == nullptr || descriptor->size < sizeof(PluginDescriptor)) {
    Logf(kError, "varno: %s offers no plug-in descriptor", path.string());
    dlclose(handle);
    return nullptr;
  }
  auto library = std::make_unique<PluginLibrary>();
  // The address is the file name without its ending, so castplug.so is reached as "castplug" in
  // JSON requests and in the storage path.
  library->address = name.ends_with(".so") ? name.substr(0, name.size() - 3) : name;
  library->path = path.string();
  library->descriptor = descriptor;
  Logf(kInfo, "varno: plug-in %s %s from %s", descriptor->name ? descriptor->name : "",
       descriptor->version ? descriptor->version : "", library->path);
  return library;
}

// Without a list, only the plug-in's default size matches. A list ends with a zero, and a null
// list offers nothing.
bool OffersFrames(const PluginDescriptor& d, uint32_t frames) {
  if (d.GetPossibleChunkSizeInFrames == nullptr) return d.default_chunk_frames == frames;
  for (const uint32_t* f = d.GetPossibleChunkSizeInFrames(); f != nullptr && *f != 0; ++f) {
    if (*f == frames) return true;
  }
  return false;
}

// The entries a host needs; a plug-in lacking one is not hosted.
bool HasEntries(const PluginDescriptor& d) {
  // GetPossibleChunkSizeInFrames is not required here, because OffersFrames copes without it.
  return d.StaticInit && d.StaticExit && d.CheckCompatibility && d.NewParameters &&
         d.FreeParameters && d.SetParameter && d.CreateInstance3 && d.DeleteInstance &&
         d.StartUpdate && d.StopUpdate && d.ProcessAudio && d.NewClient && d.DeleteClient &&
         d.ProcessJson && d.FreeJsonAnswer && d.LoadState && d.SaveState && d.SetMetadata;
}

}  // namespace

// Asks the dynamic loader which file holds this very function, which gives the folder of the
// library and not that of the host program. The result is empty when the loader can't tell.
std::string LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&LibraryFolder), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  return std::filesystem::path(info.dli_fname).parent_path().string();
}

std::vector<const PluginLibrary*> PluginLibraries() {
  std::vector<const PluginLibrary*> out;
  std::lock_guard lock(g_libraries_mutex);
  for (const std::string& name : NamedPlugins()) {
    // A failed load leaves the slot null, so the next call tries again, while a loaded library is
    // reused. The returned pointers stay valid because the map owns each library through a
    // unique_ptr.
    auto& slot = Libraries()[name];
    if (!slot) slot = LoadLibrary(name);
    if (slot) out.push_back(slot.get());
  }
  return out;
}

AlignedChunk::AlignedChunk(size_t values) {
  // aligned_alloc wants a size that is a multiple of the alignment, so bytes are rounded up to 64:
  // 20 values are 80 bytes and become 128. The minimum of 64 covers a count of zero.
  const size_t bytes = std::max<size_t>(64, (values * sizeof(float) + 63) / 64 * 64);
  data_ = static_cast<float*>(std::aligned_alloc(64, bytes));
  if (data_ == nullptr) throw std::bad_alloc();
  std::memset(data_, 0, bytes);
}

AlignedChunk::~AlignedChunk() {
  std::free(data_);
}

// ---- HostedPlugin ----

std::unique_ptr<HostedPlugin> HostedPlugin::Start(const PluginLibrary& library,
                                                  const Options& options) {
  // The checks up to OffersFrames only read the descriptor, so a refusal there needs no cleanup.
  // Once the HostedPlugin exists, returning null destroys it, and its destructor undoes as much as
  // the members record as started.
  const PluginDescriptor& d = *library.descriptor;
  const char* name = library.address.c_str();
  if (!HasEntries(d)) {
    Logf(kError, "varno: plug-in %s lacks entries a host needs", name);
    return nullptr;
  }
  if (d.insert_position != PLUGIN_INSERTPOS_OUTPUT) {
    Logf(kError, "varno: plug-in %s asks for insert position %d; only OUTPUT (%d) is offered", name,
         d.insert_position, PLUGIN_INSERTPOS_OUTPUT);
    return nullptr;
  }
  if (d.channel_count != 2 || (d.sample_rate != 0 && d.sample_rate != 48000)) {
    Logf(kError, "varno: plug-in %s wants %d channels at %d Hz", name, d.channel_count,
         d.sample_rate);
    return nullptr;
  }
  if (!OffersFrames(d, options.frames)) {
    Logf(kError, "varno: plug-in %s does not take %d frames per chunk", name, options.frames);
    return nullptr;
  }
  std::unique_ptr<HostedPlugin> plugin(new HostedPlugin(library));
  plugin->host_ = std::make_unique<pluginhost::PluginHost>();
  {
    // Counted before the first return that destroys the plug-in, because the destructor takes one
    // user off again.
    std::lock_guard lock(g_libraries_mutex);
    ++library.users;
  }
  d.SetLoggerCallback(&PluginLog);
  d.SetLogSeverity(LogSeverity());
  if (d.StaticInit() == 0) {
    Logf(kError, "varno: plug-in %s: StaticInit failed", name);
    // Called by hand since static_started_ is still false, which keeps the destructor from calling
    // it a second time.
    d.StaticExit();
    return nullptr;
  }
  plugin->static_started_ = true;
  if (d.CheckCompatibility(plugin->host_->record()) == 0) {
    Logf(kError, "varno: plug-in %s refuses this host", name);
    return nullptr;
  }
  PluginParameters* parameters = d.NewParameters();
  if (parameters == nullptr) {
    Logf(kError, "varno: plug-in %s: NewParameters failed", name);
    return nullptr;
  }
  const std::string header = "[" + options.instance_name + "] ";
  d.SetParameter(parameters, "LOG_HEADER", header.c_str());
  std::u16string storage;
  if (!options.storage_folder.empty()) {
    const std::string folder =
        (std::filesystem::path(options.storage_folder) / library.address).string();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Only logged: the plug-in is still created with this path and may run without being able to
    // store.
    if (ec) Logf(kError, "varno: plug-in storage %s: %s", folder, ec.message());
    storage = base::Utf8ToUtf16(folder);
  }
  plugin->instance_ =
      d.CreateInstance3(plugin->host_->record(), "Varno", options.instance_name.c_str(), "", "",
                        storage.empty() ? nullptr : storage.c_str(), parameters, options.frames);
  // Freed whether or not the instance was created, so the plug-in must have taken what it needs by
  // now.
  d.FreeParameters(parameters);
  if (plugin->instance_ == nullptr) {
    Logf(kError, "varno: plug-in %s: CreateInstance3 failed", name);
    return nullptr;
  }
  d.StartUpdate(plugin->instance_, plugin->host_->context());
  plugin->update_started_ = true;
  if (d.LoadState(plugin->instance_) == 0) {
    // The plug-in's first start, or a state it could not take (it logs why).
    Logf(kInfo, "varno: plug-in %s: LoadState found no stored state", name);
  }
  Logf(kInfo, "varno: plug-in %s hosted at OUTPUT, %d frames per chunk", name, options.frames);
  return plugin;
}

// Undoes Start in reverse: clients first, then the update, a last SaveState, the instance, and
// StaticExit. The flags and the null test let it also clean up after a Start that failed halfway.
HostedPlugin::~HostedPlugin() {
  const PluginDescriptor& d = *library_.descriptor;
  {
    std::lock_guard lock(control_mutex_);
    for (auto& [key, client] : clients_) d.DeleteClient(client);
    clients_.clear();
  }
  if (instance_ != nullptr) {
    if (update_started_) d.StopUpdate(instance_);
    if (d.SaveState(instance_) == 0) {
      Logf(kWarn, "varno: plug-in %s: SaveState failed", library_.address);
    }
    d.DeleteInstance(instance_);
    instance_ = nullptr;
  }
  if (static_started_) d.StaticExit();
  // The host's services end after the last plug-in object that used them.
  host_.reset();
  std::lock_guard lock(g_libraries_mutex);
  // The logger belongs to the loaded library and not to one instance, so it is removed only with
  // the last user.
  if (--library_.users == 0) d.SetLoggerCallback(nullptr);
}

// Keeps one plug-in client for each client of the library, created on its first request. The
// answer is empty when no client can be made or the plug-in returns null.
std::optional<std::string> HostedPlugin::Json(const void* client, const std::string& request,
                                              bool& save) {
  const PluginDescriptor& d = *library_.descriptor;
  std::lock_guard lock(control_mutex_);
  PluginClient*& pc = clients_[client];
  if (pc == nullptr) {
    pc = d.NewClient(instance_);
    if (pc == nullptr) {
      // Removes the null entry that the lookup above inserted, so the destructor doesn't pass null
      // to DeleteClient and the next request tries again.
      clients_.erase(client);
      Logf(kError, "varno: plug-in %s: NewClient failed", library_.address);
      return std::nullopt;
    }
  }
  int32_t flag = 0;
  char* answer = d.ProcessJson(pc, request.c_str(), &flag);
  // Save is raised but not cleared here, so a change noted earlier by the caller survives.
  if (flag == 1) save = true;
  if (answer == nullptr) return std::nullopt;
  // Copied before the plug-in takes its answer back, in its own way of freeing.
  std::string text(answer);
  d.FreeJsonAnswer(answer);
  return text;
}

void HostedPlugin::DropClient(const void* client) {
  std::lock_guard lock(control_mutex_);
  auto it = clients_.find(client);
  // Normal for a client that has sent this plug-in no request.
  if (it == clients_.end()) return;
  library_.descriptor->DeleteClient(it->second);
  clients_.erase(it);
}

void HostedPlugin::SetMetadata(const std::string& key, const std::string& value) {
  std::lock_guard lock(control_mutex_);
  library_.descriptor->SetMetadata(instance_, key.c_str(), value.c_str());
}

bool HostedPlugin::SaveState() {
  std::lock_guard lock(control_mutex_);
  return library_.descriptor->SaveState(instance_) != 0;
}

// ---- PluginChain ----

void PluginChain::Start(const HostedPlugin::Options& options) {
  // Clears an earlier chain, so Start may be called again and the gate is closed while the list is
  // rebuilt.
  Stop();
  for (const PluginLibrary* library : PluginLibraries()) {
    auto plugin = HostedPlugin::Start(*library, options);
    if (plugin) plugins_.push_back(std::move(plugin));
  }
  if (plugins_.empty()) return;
  frames_ = options.frames;
  chunk_ = std::make_unique<AlignedChunk>(2 * static_cast<size_t>(frames_));
  // Opened last, once the plug-ins, the frame count and the chunk are in place, because the audio
  // thread uses them as soon as it sees the gate open. With no plug-ins it stays closed and audio
  // passes unchanged.
  open_.store(true);
}

// Closes the gate, waits for audio to leave, then destroys the plug-ins. Audio counts itself in
// before it reads the gate, and here the gate closes before the count is read, so at least one
// side notices the other. Swapping either order would allow a chunk to run on freed plug-ins.
void PluginChain::Stop() {
  open_.store(false);
  // A chunk that entered before the gate closed finishes first.
  while (in_audio_.load() != 0) std::this_thread::yield();
  plugins_.clear();
  chunk_.reset();
}

// Interleaves the channels into the aligned chunk, runs the plug-ins over it in place and splits
// it again: channel 1, frame 3 sits at index 7. A null channel counts as silence and is not
// written back. A frame count other than the chain's leaves the audio as it was.
void PluginChain::ProcessPlanar(float* const* channels, uint32_t frames) {
  in_audio_.fetch_add(1);
  if (open_.load() && frames == frames_ && channels != nullptr) {
    float* chunk = chunk_->data();
    for (uint32_t c = 0; c < 2; ++c) {
      const float* in = channels[c];
      for (uint32_t f = 0; f < frames; ++f) chunk[2 * f + c] = in != nullptr ? in[f] : 0.0f;
    }
    for (auto& plugin : plugins_) plugin->Process(chunk);
    for (uint32_t c = 0; c < 2; ++c) {
      float* out = channels[c];
      if (out == nullptr) continue;
      for (uint32_t f = 0; f < frames; ++f) out[f] = chunk[2 * f + c];
    }
  }
  in_audio_.fetch_sub(1);
}

void PluginChain::ProcessInterleaved(float* interleaved, uint32_t frames) {
  in_audio_.fetch_add(1);
  if (open_.load() && frames == frames_ && interleaved != nullptr) {
    float* chunk = chunk_->data();
    // The plug-ins work on the aligned chunk, as the caller's buffer need not be aligned. 256
    // frames are 2048 bytes.
    std::memcpy(chunk, interleaved, sizeof(float) * 2 * frames);
    for (auto& plugin : plugins_) plugin->Process(chunk);
    std::memcpy(interleaved, chunk, sizeof(float) * 2 * frames);
  }
  in_audio_.fetch_sub(1);
}

HostedPlugin* PluginChain::Find(std::string_view address) {
  for (auto& plugin : plugins_) {
    if (plugin->Address() == address) return plugin.get();
  }
  return nullptr;
}

// Takes a request with exactly one member whose name is a plug-in's address, and puts the member's
// value into inner. Null means it is not for a plug-in, and inner is then left untouched.
HostedPlugin* PluginChain::Addressed(std::string_view request, std::string& inner) {
  if (plugins_.empty()) return nullptr;
  // The parser is iterative, but writing the value back out with Accept recurses per level, so the
  // depth is limited first.
  if (base::JsonNestingDepth(request, kMaxRequestDepth) > kMaxRequestDepth) return nullptr;
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(request.data(), request.size());
  if (doc.HasParseError() || !doc.IsObject() || doc.MemberCount() != 1) return nullptr;
  const auto& member = *doc.MemberBegin();
  HostedPlugin* plugin =
      Find(std::string_view(member.name.GetString(), member.name.GetStringLength()));
  if (plugin == nullptr) return nullptr;
  // The inner request may come as a string or as plain JSON: {"castplug":"{\"a\":1}"} and
  // {"castplug":{"a":1}} both give {"a":1}.
  if (member.value.IsString()) {
    inner.assign(member.value.GetString(), member.value.GetStringLength());
  } else {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    member.value.Accept(writer);
    inner.assign(buffer.GetString(), buffer.GetSize());
  }
  return plugin;
}

}  // namespace varno

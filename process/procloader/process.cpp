/*
 * Turns a library name into a loaded shared object with its exports bound to typed function
 * pointers, then wraps the handles those functions return in C++ objects. Load drives the
 * sequence: build the file name, try the candidate places, resolve the export tables, and move the
 * filled binding into process_impl. The factories of process_impl copy that binding into the
 * parameters, bus, converter, instance or web server they make, so each object calls the library
 * directly. Required exports are checked once during loading, while optional ones are tested at
 * the point of use. Failures come back as wrapped base errors rather than exceptions.
 */
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>
#include <functional>
#include <set>

#include "process/procloader/binding.h"

namespace procloader {

namespace {
base::Error MakeBase(const char* text) {
  return base::Error::New(text);
}
}  // namespace

// Each of these error functions builds its object on the first call and returns the same reference
// afterwards. The local static makes the first call thread-safe and lets other static initialisers
// use the errors without depending on the order of initialisation.
const base::Error& ErrMissingFunction() {
  static const base::Error e = MakeBase("missing function in dynamic library");
  return e;
}
const base::Error& ErrCanNotBeLoaded() {
  static const base::Error e = MakeBase("dynamic library can not be loaded");
  return e;
}
const base::Error& ErrNotFound() {
  static const base::Error e = MakeBase("dynamic library not found");
  return e;
}
const base::Error& ErrFailed() {
  static const base::Error e = MakeBase("failed");
  return e;
}
const base::Error& ErrTimeout() {
  static const base::Error e = MakeBase("timeout");
  return e;
}
const base::Error& ErrUnsupportedFrames() {
  static const base::Error e = MakeBase("unsupported frames per chunk");
  return e;
}
const base::Error& ErrNoConverter() {
  static const base::Error e =
      MakeBase("procloader: audio converter not available for these parameters");
  return e;
}

// Works on the numeric code because a value cast from an outside integer may match no enumerator.
bool IsValid(SampleFormat format) {
  const auto code = static_cast<int32_t>(format);
  return code >= 1 && code <= 8;
}

int Bytes(SampleFormat format) {
  // Indexed directly by the format code, with an unused zero in front because codes start at 1.
  // Int24LSB is code 3 and reads 3, Int32LSB is code 5 and reads 4. The IsValid test must come
  // first, as it keeps the index within the nine elements.
  static constexpr int kBytes[] = {0, 2, 2, 3, 3, 4, 4, 4, 4};
  return IsValid(format) ? kBytes[static_cast<int32_t>(format)] : 0;
}

namespace {

// A path that ends in a slash has an empty file name, which becomes "." here. So "libs/core" gives
// "core", while "libs/" gives ".".
std::string BaseName(const std::string& library) {
  std::string base = std::filesystem::path(library).filename().string();
  return base.empty() ? std::string(".") : base;
}

std::string NameOnlyJson(const std::string& name) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("Name");
  // The explicit length keeps a NUL inside the name from cutting it short. The writer escapes
  // control characters, so the finished text holds no raw NUL and can be returned through
  // GetString as a C string.
  w.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
  w.EndObject();
  return buf.GetString();
}

}  // namespace

std::string Config::GetLibraryName() const {
  return BaseName(Library) + ".so";
}
std::string Config::MarshalJSON() const {
  return NameOnlyJson(Name);
}
std::string PluginConfig::GetLibraryName() const {
  return BaseName(Library) + ".so";
}
std::string PluginConfig::MarshalJSON() const {
  return NameOnlyJson(Name);
}

namespace internal {

// Puts the directory of the configured path back in front of the file name, which GetLibraryName
// has reduced to its last part. "/opt/a/core" with "core.so" gives "/opt/a/core.so"; a plain
// "core" has no directory and gives just "core.so".
std::string LibraryFile(const std::string& library, const std::string& library_name) {
  const std::filesystem::path dir = std::filesystem::path(library).parent_path();
  if (dir.empty()) return library_name;
  return (dir / library_name).string();
}

// Tries the directory of this program's own library, then the working directory, then the name as
// given, and returns the first that loads. The order matters when copies exist in several places.
// If none loads, the result tells a file that was not found from one that exists but was refused.
base::Result<dynlib::Library> SearchAndLoad(const std::string& file) {
  std::vector<std::string> candidates;
  const std::string self = dynlib::GetThisLibraryPath();
  if (!self.empty()) {
    // Joining with an absolute path discards the left side, so an absolute file yields the same
    // candidate here and below. The set of canonical paths then keeps its failure from being
    // reported more than once.
    candidates.push_back((std::filesystem::path(self).parent_path() / file).string());
  }
  std::error_code ec;
  // The error_code overload does not throw for a failed lookup; a working directory that can't be
  // read just drops this candidate.
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) candidates.push_back((cwd / file).string());
  candidates.push_back(file);

  std::set<std::string> tried;
  std::vector<std::string> messages;
  // Load errors may start with this general text. It is cut from each message so that the joined
  // report states the cause once in front and then only the details, as in "dynamic library can
  // not be loaded: a; b".
  const std::string prefix = dynlib::ErrCanNotLoad().Message() + ": ";
  for (const std::string& candidate : candidates) {
    dynlib::Library lib;
    auto st = lib.Load(candidate);
    if (st) return lib;
    // Only failures of distinct existing files are worth reporting.
    const std::filesystem::path canonical = std::filesystem::canonical(candidate, ec);
    // The canonical call resets ec on success, so an earlier failure of current_path has no effect
    // here. A path that can't be resolved is skipped without a message, which is what leads to
    // ErrNotFound below when it happens for all candidates.
    if (ec || !tried.insert(canonical.string()).second) continue;
    std::string msg = st.error().Message();
    if (msg.rfind(prefix, 0) == 0) msg.erase(0, prefix.size());
    messages.push_back(std::move(msg));
  }
  // No message means that no failed candidate resolved to an existing file, so the report names
  // the file that was sought instead of listing load errors.
  if (messages.empty()) {
    return base::Fail(base::Error::Wrap(ErrNotFound(), ErrNotFound().Message() + ": " + file));
  }
  std::string msg = ErrCanNotBeLoaded().Message() + ": ";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) msg += "; ";
    msg += messages[i];
  }
  return base::Fail(base::Error::Wrap(ErrCanNotBeLoaded(), std::move(msg)));
}

namespace {

// One entry of a table: its export name (without prefix), its group (0: required;
// entries of one optional group share a number), and where its address goes.
struct Entry {
  const char* name;
  int group;
  std::function<void(void*)> set;
};

// T is deduced from the field, so the raw address is cast to exactly that function pointer type.
// The closure keeps a reference to the field: the process being filled must stay in place for as
// long as the entry can be used.
template <typename T>
Entry E(const char* name, int group, T& field) {
  return Entry{name, group, [&field](void* address) { field = reinterpret_cast<T>(address); }};
}

// Resolves one table: the required entries in order, then each optional group in
// turn, a group ending at its first absent entry. Returns the first missing required
// entry's lookup error.
base::Status ResolveTable(const process& p, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    if (e.group != 0) continue;
    auto address = p.lib.GetSymbol(p.funcheader + e.name);
    // A missing required export ends the work at once. Fields set before it keep their addresses,
    // so the caller has to discard the whole binding on failure.
    if (!address) return base::Fail(address.error());
    e.set(*address);
  }
  // Collects the distinct group numbers in order of first appearance; the instance table gives 1,
  // 2, 3, 4, 5. Required entries, group 0, are left out as they are already resolved.
  std::vector<int> groups;
  for (const Entry& e : entries) {
    if (e.group != 0 && std::find(groups.begin(), groups.end(), e.group) == groups.end()) {
      groups.push_back(e.group);
    }
  }
  for (int g : groups) {
    for (const Entry& e : entries) {
      if (e.group != g) continue;
      auto address = p.lib.GetSymbol(p.funcheader + e.name);
      // Only this group ends; the next one is still tried. If SetMetadata is found but
      // GetMetadataInfos is not, FreeMetadataInfos is not looked up and SetMetadata stays bound. A
      // group can therefore be bound in part, and code using it must test the pointers it needs.
      if (!address) break;
      e.set(*address);
    }
  }
  return {};
}

// Needs p.lib loaded and p.funcheader set beforehand, since each lookup joins the prefix and the
// entry name: prefix "P_" looks up "P_GetVersion". The entries write straight into p through
// references.
base::Status ResolveAll(process& p) {
  auto& b = p.basic_func;
  auto& pa = p.parameters_func;
  auto& in = p.instance_func;
  auto& cl = p.client_func;
  auto& ws = p.webserver_func;
  auto& cv = p.convert_func;
  auto& co = p.converter_func;
  // Order inside an optional group is significant, because resolving stops at its first gap: the
  // last entry being bound shows that those before it were found. Group numbers count within one
  // table only, so group 1 here is unrelated to group 1 in the next table.
  const std::vector<std::vector<Entry>> tables = {
      {E("GetVersion", 0, b.GetVersion), E("GetChunkSizeInFrames", 0, b.GetChunkSizeInFrames),
       E("GetPossibleChunkSizeInFrames", 1, b.GetPossibleChunkSizeInFrames),
       E("GetChannelCount", 0, b.GetChannelCount), E("GetAudioInputCount", 0, b.GetAudioInputCount),
       E("GetAudioOutputCount", 0, b.GetAudioOutputCount), E("GetSampleRate", 0, b.GetSampleRate),
       E("SetLogSeverity", 0, b.SetLogSeverity), E("SetLoggerCallback", 0, b.SetLoggerCallback)},
      {E("NewParameters", 0, pa.NewParameters), E("FreeParameters", 0, pa.FreeParameters),
       E("SetParameter", 0, pa.SetParameter), E("GetParameter", 0, pa.GetParameter),
       E("FreeParameterValue", 0, pa.FreeParameterValue), E("NewBus", 1, pa.NewBus),
       E("FreeBus", 1, pa.FreeBus), E("SetInstanceBus", 1, pa.SetInstanceBus),
       E("SetPresetManager", 2, pa.SetPresetManager)},
      {E("InitProcess2", 0, in.InitProcess2), E("ExitProcess", 0, in.ExitProcess),
       E("StartUpdateThread", 0, in.StartUpdateThread),
       E("WaitUpdateThreadReady", 0, in.WaitUpdateThreadReady),
       E("StopUpdateThread", 0, in.StopUpdateThread), E("ProcessAudio", 0, in.ProcessAudio),
       E("ProcessAudio_Planar", 0, in.ProcessAudio_Planar), E("GetBufferIn", 0, in.GetBufferIn),
       E("GetBufferOut", 0, in.GetBufferOut), E("GetEstimatedDelay", 0, in.GetEstimatedDelay),
       E("SaveState", 1, in.SaveState), E("SetMetadata", 2, in.SetMetadata),
       E("GetMetadataInfos", 2, in.GetMetadataInfos),
       E("FreeMetadataInfos", 2, in.FreeMetadataInfos),
       E("PresetManager_InformChange", 3, in.PresetManager_InformChange),
       E("TerminateProcess", 4, in.TerminateProcess), E("InitProcess3", 5, in.InitProcess3),
       E("GetProcessChunkFrames", 5, in.GetProcessChunkFrames)},
      {E("NewClient", 0, cl.NewClient), E("DeleteClient", 0, cl.DeleteClient),
       E("ProcessJson", 0, cl.ProcessJson), E("FreeJsonAnswer", 0, cl.FreeJsonAnswer)},
      {E("Webserver", 1, ws.Webserver), E("Webserver_Stop", 1, ws.Webserver_Stop),
       E("Webserver_Status", 1, ws.Webserver_Status), E("Webserver_tcp2", 1, ws.Webserver_tcp2)},
      {E("AudioConvertFrom", 0, cv.AudioConvertFrom), E("AudioConvertTo", 0, cv.AudioConvertTo),
       E("StereoToMono", 0, cv.StereoToMono), E("MonoToStereo", 0, cv.MonoToStereo),
       E("StereoToMono_Planar", 0, cv.StereoToMono_Planar),
       E("MonoToStereo_Planar", 0, cv.MonoToStereo_Planar),
       E("AudioMonoFromLiveStereo", 0, cv.AudioMonoFromLiveStereo),
       E("AudioMonoToLiveStereo", 0, cv.AudioMonoToLiveStereo)},
      {E("GetAudioConverter", 1, co.GetAudioConverter),
       E("FreeAudioConverter", 1, co.FreeAudioConverter),
       E("AudioConverter_From", 1, co.AudioConverter_From),
       E("AudioConverter_To", 1, co.AudioConverter_To)},
  };
  // Tables are resolved in the order listed, so the first missing required export in that order is
  // the one reported. The web server and converter tables have optional entries only and can't
  // fail.
  for (const auto& table : tables) {
    auto st = ResolveTable(p, table);
    if (!st) return st;
  }
  return {};
}

// Owns one native parameters handle and the preset-manager registrations made for it. Its
// destructor calls Close, so an explicit Close merely brings the release forward.
class parameters final : public Parameters {
 public:
  parameters(const process& p, void* handle) : p_(p), params_(handle) {}
  ~parameters() override { Close(); }

  void AddInitialMetadata(std::string_view key, std::string_view value) override {
    // The map is created by the first pair. Until then the optional stays empty, which lets a
    // reader of GetInitialMetadata tell "nothing added" from a map.
    if (!initial_metadata_) initial_metadata_.emplace();
    (*initial_metadata_)[std::string(key)] = std::string(value);
  }
  void Close() override {
    if (params_) {
      // The native object goes first and the preset-manager handles after it, so the handles are
      // still registered while the library frees the parameters that refer to them.
      p_.parameters_func.FreeParameters(params_);
      params_ = nullptr;
    }
    // Every binding this object handed out is released, not only the last one.
    for (uintptr_t handle : pstmanager_) ReleasePresetManager(handle);
    pstmanager_.clear();
  }
  std::string Get(std::string_view name) override {
    // A string_view need not end in NUL, so it is copied before its pointer is passed as a C
    // string.
    const std::string n(name);
    char* value = p_.parameters_func.GetParameter(params_, n.c_str());
    // The text must be copied before FreeParameterValue, because the buffer belongs to the library
    // and goes back to it on the next line.
    std::string text = CopyText(value);
    p_.parameters_func.FreeParameterValue(value);
    return text;
  }
  const std::optional<std::map<std::string, std::string>>& GetInitialMetadata() const override {
    return initial_metadata_;
  }
  void* Native() const override { return params_; }
  void Set(std::string_view name, std::string_view value) override {
    const std::string n(name), v(value);
    p_.parameters_func.SetParameter(params_, n.c_str(), v.c_str());
  }
  void SetBus(const Bus& bus) override {
    if (p_.parameters_func.SetInstanceBus) {
      p_.parameters_func.SetInstanceBus(params_, bus.Native());
    }
  }
  // The export is tested before registering, so a library without it leaves no registration
  // behind. Each call adds a new handle, and earlier ones stay registered until Close.
  base::Status SetPresetManager(std::shared_ptr<PresetManager> manager, bool flag) override {
    if (!p_.parameters_func.SetPresetManager) return base::Fail(ErrMissingFunction());
    const uintptr_t handle = RegisterPresetManager(std::move(manager));
    // Recorded before the library sees the handle, so Close will release it whatever the library
    // does with the call.
    pstmanager_.push_back(handle);
    CallSetPresetManager(p_.parameters_func.SetPresetManager, params_, flag, handle);
    return {};
  }

 private:
  // A copy of the resolved addresses, so this object needs no pointer back to the process_impl
  // that made it.
  process p_;
  void* params_;
  std::vector<uintptr_t> pstmanager_;  // the current binding is the last
  std::optional<std::map<std::string, std::string>> initial_metadata_;
};

// Owns one native bus handle. FreeBus is optional, so Close tests it as well; without it the
// handle is kept and Native goes on returning it.
class bus final : public Bus {
 public:
  bus(const process& p, void* handle) : p_(p), bus_(handle) {}
  ~bus() override { Close(); }
  void Close() override {
    if (bus_ && p_.parameters_func.FreeBus) {
      p_.parameters_func.FreeBus(bus_);
      bus_ = nullptr;
    }
  }
  void* Native() const override { return bus_; }

 private:
  process p_;
  void* bus_;
};

// Owns one native converter handle. NewAudioConverter makes it only after finding all four
// converter functions, so they are called here without another test.
class audio_converter final : public AudioConverter {
 public:
  audio_converter(const process& p, void* handle) : p_(p), ptr_(handle) {}
  ~audio_converter() override { Free(); }
  void From(std::span<const std::byte> src, std::span<float> dst) override {
    if (!ptr_ || src.empty() || dst.empty()) return;
    // Only the pointers are passed on, not the lengths. The caller must size both buffers for the
    // conversion the handle was created for, as neither this method nor the call can check it.
    p_.converter_func.AudioConverter_From(ptr_, src.data(), dst.data());
  }
  void To(std::span<const float> src, std::span<std::byte> dst) override {
    if (!ptr_ || src.empty() || dst.empty()) return;
    p_.converter_func.AudioConverter_To(ptr_, src.data(), dst.data());
  }
  void Free() override {
    if (ptr_) {
      p_.converter_func.FreeAudioConverter(ptr_);
      ptr_ = nullptr;
    }
  }

 private:
  process p_;
  void* ptr_;
};

// All 64 bits set marks a server that did not start. An id of 0 is not treated as a failure.
constexpr uint64_t kServerFailure = ~uint64_t{0};

class process_impl final : public Process {
 public:
  explicit process_impl(process p) : p_(std::move(p)) {}

  void Close() override { p_.lib.Close(); }

  base::Result<std::unique_ptr<Instance>> CreateInstance(Parameters& params,
                                                         std::string_view storage_dir,
                                                         uint32_t update_argument) override {
    // Asks for the library's own chunk size, which passes the size test in CreateInstance2 even
    // when InitProcess3 is absent.
    return CreateInstance2(params, storage_dir, update_argument, GetChunkSizeInFrames());
  }

  base::Result<std::unique_ptr<Instance>> CreateInstance2(Parameters& params,
                                                          std::string_view storage_dir,
                                                          uint32_t update_argument,
                                                          uint32_t frames_per_chunk) override {
    auto inst = std::make_unique<instance>(p_, params);
    const std::string dir(storage_dir);
    void* handle = nullptr;
    // InitProcess3 takes the chunk size as an argument, so the choice is left to the library.
    // InitProcess2 has no such argument, so only the default size can be honoured: with a default
    // of 512, a request for 256 returns ErrUnsupportedFrames before any instance is initialised.
    if (p_.instance_func.InitProcess3) {
      handle = p_.instance_func.InitProcess3(dir.c_str(), params.Native(), frames_per_chunk);
    } else {
      if (frames_per_chunk != GetChunkSizeInFrames()) {
        return base::Fail(ErrUnsupportedFrames());
      }
      handle = p_.instance_func.InitProcess2(dir.c_str(), params.Native());
    }
    if (!handle) return base::Fail(ErrFailed());
    // The handle must be in place before Start. If Start fails, the early return destroys inst,
    // which by then holds the handle.
    inst->SetHandle(handle);
    auto st = inst->Start(update_argument);
    if (!st) return base::Fail(st.error());
    return std::unique_ptr<Instance>(std::move(inst));
  }

  audioConvertFrom_t GetAudioConvertFrom_Native() const override {
    return p_.convert_func.AudioConvertFrom;
  }
  audioConvertTo_t GetAudioConvertTo_Native() const override {
    return p_.convert_func.AudioConvertTo;
  }
  uint32_t GetAudioInputCount() const override { return p_.basic_func.GetAudioInputCount(); }
  audioMonoFromLiveStereo_t GetAudioMonoFromLiveStereo_Native() const override {
    return p_.convert_func.AudioMonoFromLiveStereo;
  }
  audioMonoToLiveStereo_t GetAudioMonoToLiveStereo_Native() const override {
    return p_.convert_func.AudioMonoToLiveStereo;
  }
  uint32_t GetAudioOutputCount() const override { return p_.basic_func.GetAudioOutputCount(); }
  uint32_t GetChannelCount() const override { return p_.basic_func.GetChannelCount(); }
  uint32_t GetChunkSizeInFrames() const override { return p_.basic_func.GetChunkSizeInFrames(); }
  std::string GetLibraryPath() const override { return p_.lib.GetPath(); }
  monoToStereo_t GetMonoToStereo_Native() const override { return p_.convert_func.MonoToStereo; }
  monoToStereo_Planar_t GetMonoToStereo_Planar_Native() const override {
    return p_.convert_func.MonoToStereo_Planar;
  }
  std::string GetName() const override { return p_.name; }
  std::vector<uint32_t> GetPossibleChunkSizeInFrames() const override {
    // Without the optional export the default chunk size is the one choice offered.
    if (!p_.basic_func.GetPossibleChunkSizeInFrames) return {GetChunkSizeInFrames()};
    std::vector<uint32_t> frames;
    // The library's array ends with a zero, so 128, 256, 0 gives two sizes. A null array gives an
    // empty list.
    for (const uint32_t* v = p_.basic_func.GetPossibleChunkSizeInFrames(); v && *v != 0; ++v) {
      frames.push_back(*v);
    }
    return frames;
  }
  processAudio_t GetProcessAudio_Native() const override { return p_.instance_func.ProcessAudio; }
  processAudio_Planar_t GetProcessAudio_Planar_Native() const override {
    return p_.instance_func.ProcessAudio_Planar;
  }
  uint32_t GetSampleRate() const override { return p_.basic_func.GetSampleRate(); }
  stereoToMono_t GetStereoToMono_Native() const override { return p_.convert_func.StereoToMono; }
  stereoToMono_Planar_t GetStereoToMono_Planar_Native() const override {
    return p_.convert_func.StereoToMono_Planar;
  }
  std::string GetVersion() const override { return CopyText(p_.basic_func.GetVersion()); }
  // Webserver is the first entry of its group, so when it is absent the other three were not
  // looked up either. Starting a server further down tests Webserver_tcp2 itself.
  bool HasWebServer() const override { return p_.webserver_func.Webserver != nullptr; }

  base::Result<std::unique_ptr<AudioConverter>> NewAudioConverter(
      SampleFormat format, int64_t a, int64_t b, int64_t c, ConverterTargetMode mode) override {
    const auto& f = p_.converter_func;
    // The group may be bound in part, so all four are required before a handle is made; otherwise
    // a converter could exist that can't be used or freed.
    if (!f.GetAudioConverter || !f.FreeAudioConverter || !f.AudioConverter_From ||
        !f.AudioConverter_To) {
      return base::Fail(ErrMissingFunction());
    }
    void* handle = f.GetAudioConverter(static_cast<uint32_t>(format), a, b, c, mode);
    // A null handle is how the library declines a combination of format and parameters; the format
    // is not checked here beforehand.
    if (!handle) return base::Fail(ErrNoConverter());
    return std::unique_ptr<AudioConverter>(std::make_unique<audio_converter>(p_, handle));
  }

  base::Result<std::unique_ptr<Bus>> NewBus() override {
    if (!p_.parameters_func.NewBus) return base::Fail(ErrMissingFunction());
    void* handle = p_.parameters_func.NewBus();
    if (!handle) return base::Fail(ErrFailed());
    return std::unique_ptr<Bus>(std::make_unique<bus>(p_, handle));
  }

  base::Result<std::unique_ptr<Parameters>> NewParameters() override {
    void* handle = p_.parameters_func.NewParameters();
    if (!handle) return base::Fail(ErrFailed());
    return std::unique_ptr<Parameters>(std::make_unique<parameters>(p_, handle));
  }

  void RegisterLogger(std::shared_ptr<Logger> logger) override {
    // The logger is stored before the callback is handed over, so a message sent during
    // SetLoggerCallback already meets the new logger.
    StoreLogger(std::move(logger));
    p_.basic_func.SetLoggerCallback(&go_log);
  }

  void SetLogSeverity(LogSeverity severity) override {
    p_.basic_func.SetLogSeverity(static_cast<uint32_t>(severity));
  }

  base::Result<std::shared_ptr<WebServer>> Webserver(uint32_t port, uint32_t option,
                                                     std::string_view text, uint32_t value,
                                                     Parameters& params) override {
    // Webserver_tcp2 is the last entry of its group, so finding it means the other web server
    // functions were found too.
    if (!p_.webserver_func.Webserver_tcp2) return base::Fail(ErrMissingFunction());
    const std::string t(text);
    const uint64_t id =
        p_.webserver_func.Webserver_tcp2(port, option, t.c_str(), value, params.Native());
    if (id == kServerFailure) return base::Fail(ErrFailed());
    // The null last argument stands for the owning instance, since this server belongs to the
    // library as a whole.
    return std::shared_ptr<WebServer>(std::make_shared<webserver>(p_, id, nullptr));
  }

 private:
  process p_;
};

}  // namespace
}  // namespace internal

// Returns a Process only when every required export is bound; a failed search or load passes its
// error on unchanged.
base::Result<std::unique_ptr<Process>> Load(const Config& config) {
  const std::string file = internal::LibraryFile(config.Library, config.GetLibraryName());
  auto lib = internal::SearchAndLoad(file);
  if (!lib) return base::Fail(lib.error());
  internal::process p;
  p.name = config.Name;
  // The module, like the prefix on the next line, must be set before ResolveAll, which reads both
  // for each lookup.
  p.lib = *lib;
  p.funcheader = config.Prefix;
  auto st = internal::ResolveAll(p);
  if (!st) {
    p.incomplete = true;
    p.missing = st.error();
    p.lib.Close();
    // Wrapping keeps the error recognisable as ErrMissingFunction, while the message adds the
    // lookup error for the export that failed.
    return base::Fail(base::Error::Wrap(
        ErrMissingFunction(), ErrMissingFunction().Message() + ": " + st.error().Message()));
  }
  // Moving p is possible now because the entries that referred to its fields were local to
  // ResolveAll and are gone.
  return std::unique_ptr<Process>(std::make_unique<internal::process_impl>(std::move(p)));
}

}  // namespace procloader

// Binding of a processing library of the maker: `Load` finds the library file, loads
// it and resolves every entry as the export prefix followed by the entry name; the
// returned `Process` reads the library's facts, hands over the logger callback and the
// log severity, and makes parameters, buses, instances, JSON clients, audio converters
// and web servers. `LoadPlugin` binds a plug-in library's descriptive getters.
//
// Threads: a bound `Process` and `Plugin` never change after loading, so their getters
// may run on any thread at once. The objects made from them are not locked: each has
// one owner that serialises its calls. The `_Native` addresses are for the audio
// engine, which calls them on its real-time threads without passing through here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "process/procloader/functions.h"
#include "tools/base/error.h"

namespace procloader {

// Base errors, tested through any wrapping with base::IsError.
const base::Error& ErrMissingFunction();    // "missing function in dynamic library"
const base::Error& ErrCanNotBeLoaded();     // "dynamic library can not be loaded"
const base::Error& ErrNotFound();           // "dynamic library not found"
const base::Error& ErrFailed();             // "failed"
const base::Error& ErrTimeout();            // "timeout"
const base::Error& ErrUnsupportedFrames();  // "unsupported frames per chunk"
const base::Error& ErrNoConverter();        // "procloader: audio converter not available ..."

// Severity handed to the library: 0 NONE ... 4 INFO ... 10 DEBUG.
using LogSeverity = int32_t;
using ConverterTargetMode = uint32_t;
using PresetChange_Kind = int32_t;
using PluginFlags = uint32_t;
using PluginInsertPosition = uint32_t;

// Driver-side sample formats.
enum class SampleFormat : int32_t {
  Int16LSB = 1,
  Int16MSB = 2,
  Int24LSB = 3,
  Int24MSB = 4,
  Int32LSB = 5,
  Int32MSB = 6,
  Float32LSB = 7,
  Float32MSB = 8,
};
bool IsValid(SampleFormat format);
// Bytes per sample; 0 for a code outside 1 to 8.
int Bytes(SampleFormat format);

// One processing library. `Library` is the file path or base name without extension.
struct Config {
  std::string Name;
  std::string Library;
  std::string Prefix;
  std::string Shortname;

  // The base name of Library followed by ".so"; an extension already present stays.
  std::string GetLibraryName() const;
  // The stored form: only Name, as {"Name":...}.
  std::string MarshalJSON() const;
};

struct PluginConfig {
  std::string Name;
  std::string Library;
  std::string Shortname;

  std::string GetLibraryName() const;
  std::string MarshalJSON() const;
};

// Receives the library's log messages (see RegisterLogger).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(LogSeverity severity, std::string_view text) = 0;
};

// A Logger that writes each message into the program's own log at its severity.
std::shared_ptr<Logger> NewLevelLogger();

// Storage of the library's presets, on the program's side; names and texts are UTF-8.
// Must be safe for concurrent calls: the library calls it from any of its threads.
class PresetManager {
 public:
  virtual ~PresetManager() = default;
  virtual bool Exists(std::string_view name) = 0;
  virtual std::vector<std::string> GetAll() = 0;
  virtual base::Result<std::string> Read(std::string_view name) = 0;
  virtual base::Status Remove(std::string_view name) = 0;
  virtual base::Status Rename(std::string_view old_name, std::string_view new_name) = 0;
  virtual base::Status Write(std::string_view name, std::string_view text) = 0;
};

// Byte streams for Instance::ProcessAudio.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to buf.size() bytes and returns how many; sets `failed` once no more
  // input will come (end of input or an error).
  virtual size_t Read(std::span<std::byte> buf, bool& failed) = 0;
};
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `data`; false on an error.
  virtual bool Write(std::span<const std::byte> data) = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // FreeBus when a handle is held and the library has FreeBus. Repeatable.
  virtual void Close() = 0;
  virtual void* Native() const = 0;
};

class Parameters {
 public:
  virtual ~Parameters() = default;
  // Kept and handed to every instance made from these parameters; a later pair with
  // the same key replaces the earlier.
  virtual void AddInitialMetadata(std::string_view key, std::string_view value) = 0;
  // FreeParameters, and releases the preset-manager binding. Repeatable.
  virtual void Close() = 0;
  // The library's value; an unknown name reads as the empty text.
  virtual std::string Get(std::string_view name) = 0;
  virtual const std::optional<std::map<std::string, std::string>>& GetInitialMetadata() const = 0;
  virtual void* Native() const = 0;
  virtual void Set(std::string_view name, std::string_view value) = 0;
  // SetInstanceBus when the library has it; otherwise nothing.
  virtual void SetBus(const Bus& bus) = 0;
  // Hands the library the preset callbacks, bound to `manager`.
  virtual base::Status SetPresetManager(std::shared_ptr<PresetManager> manager, bool flag) = 0;
};

// The library's answer to one JSON request, and whether it asks for its state to be saved.
struct JsonAnswer {
  std::string text;
  bool save = false;
};

// A JSON client of one instance. Lives within the life of its instance.
class Client {
 public:
  virtual ~Client() = default;
  // DeleteClient when a handle is held. Repeatable.
  virtual void Close() = 0;
  // Blocks for as long as the library takes to answer.
  virtual JsonAnswer ProcessJSONString(std::string_view request) = 0;
};

class AudioConverter {
 public:
  virtual ~AudioConverter() = default;
  // Driver sample bytes to floats; nothing happens when either buffer is empty.
  virtual void From(std::span<const std::byte> src, std::span<float> dst) = 0;
  virtual void To(std::span<const float> src, std::span<std::byte> dst) = 0;
  virtual void Free() = 0;
};

struct WebServerStatus {
  bool running = false;  // bit 0
  bool flag1 = false;    // bit 1
};

class WebServer {
 public:
  virtual ~WebServer() = default;
  // Webserver_Stop with the time-out in whole milliseconds; on success the server
  // leaves its instance's list. Blocks up to the time-out.
  virtual base::Status Stop(std::chrono::nanoseconds timeout) = 0;
  virtual WebServerStatus Status() = 0;
  virtual uint64_t Id() const = 0;
};

// One running processing instance with its update thread.
class Instance {
 public:
  virtual ~Instance() = default;
  // One interleaved chunk: GetChunkFrames() times the library's channel count.
  virtual std::span<float> BufferInFloats() = 0;
  virtual std::span<float> BufferOutFloats() = 0;
  // Stops the instance's web servers (2 s each), stops the update thread and waits
  // for it, then releases the instance. Repeatable; never from the update thread.
  virtual void Close() = 0;
  virtual float* GetBufferIn() = 0;
  virtual float* GetBufferOut() = 0;
  virtual uint32_t GetChunkFrames() = 0;
  virtual uint32_t GetEstimatedDelay() = 0;
  // The library's instance handle, null once closed; the audio engine calls
  // ProcessAudio_Planar with it.
  virtual void* Native() const = 0;
  virtual base::Result<std::unique_ptr<Client>> NewClient() = 0;
  virtual base::Status PresetManager_InformChange(std::string_view name,
                                                  PresetChange_Kind kind) = 0;
  // Streams audio through the instance, one chunk at a time, until the source ends or
  // the sink fails. Fails without processing when one chunk would exceed 256 MiB.
  virtual base::Status ProcessAudio(ByteSource& src, ByteSink& sink) = 0;
  // One chunk from the input buffer into the output buffer.
  virtual void ProcessAudioInPlace() = 0;
  virtual base::Status SaveState() = 0;
  // True when closed, when the library has no TerminateProcess, or when it returns 0.
  virtual bool Terminate() = 0;
  virtual base::Result<std::shared_ptr<WebServer>> Webserver(uint32_t port, uint32_t option) = 0;
  virtual base::Status SetMetadata(std::string_view key, std::string_view value) = 0;
  // The library's metadata pairs; empty when it has no metadata entries.
  virtual std::map<std::string, std::string> GetMetadataInfos() = 0;
};

class Process {
 public:
  virtual ~Process() = default;
  // Forgets the module handle; nothing is unloaded. No operation may follow.
  virtual void Close() = 0;
  // Blocks up to 3 s (20 s when the parameter "FILE_MODE" is set) while the
  // library's update loop starts.
  virtual base::Result<std::unique_ptr<Instance>> CreateInstance(Parameters& params,
                                                                 std::string_view storage_dir,
                                                                 uint32_t update_argument) = 0;
  virtual base::Result<std::unique_ptr<Instance>> CreateInstance2(Parameters& params,
                                                                  std::string_view storage_dir,
                                                                  uint32_t update_argument,
                                                                  uint32_t frames_per_chunk) = 0;
  virtual audioConvertFrom_t GetAudioConvertFrom_Native() const = 0;
  virtual audioConvertTo_t GetAudioConvertTo_Native() const = 0;
  virtual uint32_t GetAudioInputCount() const = 0;
  virtual audioMonoFromLiveStereo_t GetAudioMonoFromLiveStereo_Native() const = 0;
  virtual audioMonoToLiveStereo_t GetAudioMonoToLiveStereo_Native() const = 0;
  virtual uint32_t GetAudioOutputCount() const = 0;
  virtual uint32_t GetChannelCount() const = 0;
  virtual uint32_t GetChunkSizeInFrames() const = 0;
  virtual std::string GetLibraryPath() const = 0;
  virtual monoToStereo_t GetMonoToStereo_Native() const = 0;
  virtual monoToStereo_Planar_t GetMonoToStereo_Planar_Native() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::vector<uint32_t> GetPossibleChunkSizeInFrames() const = 0;
  virtual processAudio_t GetProcessAudio_Native() const = 0;
  virtual processAudio_Planar_t GetProcessAudio_Planar_Native() const = 0;
  virtual uint32_t GetSampleRate() const = 0;
  virtual stereoToMono_t GetStereoToMono_Native() const = 0;
  virtual stereoToMono_Planar_t GetStereoToMono_Planar_Native() const = 0;
  virtual std::string GetVersion() const = 0;
  virtual bool HasWebServer() const = 0;
  virtual base::Result<std::unique_ptr<AudioConverter>> NewAudioConverter(
      SampleFormat format, int64_t a, int64_t b, int64_t c, ConverterTargetMode mode) = 0;
  virtual base::Result<std::unique_ptr<Bus>> NewBus() = 0;
  virtual base::Result<std::unique_ptr<Parameters>> NewParameters() = 0;
  // Replaces the one program-wide logger (for every bound library), then hands
  // go_log to the library.
  virtual void RegisterLogger(std::shared_ptr<Logger> logger) = 0;
  virtual void SetLogSeverity(LogSeverity severity) = 0;
  // A web server of the library itself, not of an instance.
  virtual base::Result<std::shared_ptr<WebServer>> Webserver(uint32_t port, uint32_t option,
                                                             std::string_view text, uint32_t value,
                                                             Parameters& params) = 0;
};

base::Result<std::unique_ptr<Process>> Load(const Config& config);

// A plug-in library, read through its KELMOR_Plugin_* getters. Every value is asked
// of the library at each call; an absent getter gives 0 and ErrMissingFunction.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual void Close() = 0;
  virtual base::Result<uint32_t> GetAudioInputCount() const = 0;
  virtual base::Result<uint32_t> GetAudioOutputCount() const = 0;
  virtual base::Result<uint32_t> GetChannelCount() const = 0;
  virtual base::Result<PluginFlags> GetFlags() const = 0;
  virtual base::Result<PluginInsertPosition> GetInsertPosition() const = 0;
  virtual std::string GetName() const = 0;
  virtual base::Result<uint32_t> GetSampleRate() const = 0;
  virtual std::string GetVersion() const = 0;
};

base::Result<std::unique_ptr<Plugin>> LoadPlugin(const PluginConfig& config);

}  // namespace procloader

// The program's callbacks for processing libraries, exported from the program.
extern "C" {
void go_log(int32_t severity, const char* text);
char* go_pmgr_read(uintptr_t handle, const char* name);
int go_pmgr_write(uintptr_t handle, const char* name, const char* text);
int go_pmgr_exists(uintptr_t handle, const char* name);
int go_pmgr_remove(uintptr_t handle, const char* name);
int go_pmgr_rename(uintptr_t handle, const char* old_name, const char* new_name);
char16_t** go_pmgr_getall(uintptr_t handle);
}

// A stand-in sub-plug-in of castplug, built several times from this one source with
// compile-time settings (see CMakeLists.txt): "kantar" adds a quiet marker tone to the
// audio, "ipsos" applies a gain; test variants change the interface version, the flags,
// the rate, the description or the library start.
// Every entry logs itself at VERB5 through the logger callback, so that a host can follow
// the calls. Threads: ProcessAudio on the host's audio thread, the rest on control threads;
// an instance's state is guarded by its mutex except the audio-thread fields.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "abi/kelmor_plugin.h"
#include "abi/kelmor_plugin_exports.h"
#include "outside/subplugins/subplugin_vars.h"

#ifndef SUBPLUG_SHORT
#define SUBPLUG_SHORT "kantar"
#endif
#ifndef SUBPLUG_KIND_IPSOS
#define SUBPLUG_KIND_IPSOS 0
#endif
#ifndef SUBPLUG_ABI
#define SUBPLUG_ABI 9
#endif
#ifndef SUBPLUG_FLAGS
#define SUBPLUG_FLAGS (PLUGIN_FLAG_LIVE | PLUGIN_FLAG_FILE)
#endif
#ifndef SUBPLUG_RATE
#define SUBPLUG_RATE 48000
#endif
#ifndef SUBPLUG_CHANNELS
#define SUBPLUG_CHANNELS 2
#endif
#ifndef SUBPLUG_CHUNKS
#define SUBPLUG_CHUNKS 32, 48, 64, 128, 240, 256
#endif
#ifndef SUBPLUG_POSITION
#define SUBPLUG_POSITION PLUGIN_INSERTPOS_OUTPUT
#endif

namespace {

std::atomic<HostLogCallback> g_log{nullptr};
std::atomic<uint32_t> g_severity{4};
std::atomic<int> g_started{0};

void Log(int32_t severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(int32_t severity, const char* format, ...) {
  HostLogCallback log = g_log.load();
  if (log == nullptr || static_cast<uint32_t>(severity) > g_severity.load()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string line = std::string(SUBPLUG_SHORT ": ") + text;
  log(severity, line.c_str());
}

const char* Vars() {
#if defined(SUBPLUG_BAD_VARS)
  return subplugin::kBadVars;
#elif defined(SUBPLUG_EMPTY_VARS)
  return "";
#elif SUBPLUG_KIND_IPSOS
  return subplugin::kIpsosVars;
#else
  return subplugin::kKantarVars;
#endif
}

constexpr uint32_t kChunks[] = {SUBPLUG_CHUNKS, 0};
constexpr float kPi = 3.14159265358979f;

}  // namespace

struct PluginParameters {
  std::map<std::string, std::string> options;
  std::string preset_root;
  PresetWriteFn preset_write = nullptr;
  void* preset_user = nullptr;
};

struct PluginInstance {
  const PluginHostRecord* host = nullptr;
  std::map<std::string, std::string> options;
  std::string config;  // the configuration name, from the "{name} " end of LOG_HEADER
  uint32_t frames = 0;
  std::mutex mutex;
  std::map<std::string, std::string> metadata;
  // Settings; the audio thread reads the atomics.
  std::atomic<bool> on{true};
  std::atomic<float> level_db{SUBPLUG_KIND_IPSOS ? -6.0f : -40.0f};
  std::string station = "none";
  std::string password = "secret";
  // Audio state.
  double phase = 0;
  std::vector<float> aux;  // the processed copy offered as auxiliary output
  std::string aux_id;
  std::string aux_text;
  bool aux_active = false;
  PluginAuxOutputInfo aux_info{};
  // Update.
  HostServicesContext context = nullptr;
  HostHandle timer = nullptr;
  // Echo variant: the text that answers the next request, whatever it asks.
  std::optional<std::string> next_answer;
};

struct PluginClient {
  PluginInstance* instance;
};

namespace {

std::string ConfigName(const std::string& header) {
  const size_t open = header.rfind('{');
  const size_t close = header.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return header.substr(open + 1, close - open - 1);
}

int32_t StaticInit() {
  Log(9, "StaticInit");
#ifdef SUBPLUG_INIT_FAILS
  return 0;
#else
  ++g_started;
  return 1;
#endif
}

void StaticExit() {
  Log(9, "StaticExit");
  --g_started;
}

int32_t CheckCompatibility(const PluginHostRecord* host) {
  Log(9, "CheckCompatibility");
#ifdef SUBPLUG_REFUSE
  (void)host;
  return 0;
#else
  return host != nullptr ? 1 : 0;
#endif
}

void SetLoggerCallback(HostLogCallback callback) {
  g_log = callback;
}

void SetLogSeverity(uint32_t severity) {
  g_severity = severity;
  Log(9, "SetLogSeverity %u", severity);
}

PluginParameters* NewParameters() {
  Log(9, "NewParameters");
  return new PluginParameters;
}

void FreeParameters(PluginParameters* p) {
  Log(9, "FreeParameters");
  delete p;
}

void SetParameter(PluginParameters* p, const char* name, const char* value) {
  if (p == nullptr || name == nullptr) return;
  Log(9, "SetParameter %s=%s", name, value != nullptr ? value : "");
  p->options[name] = value != nullptr ? value : "";
}

char* GetParameter(PluginParameters* p, const char* name) {
  if (p == nullptr || name == nullptr) return nullptr;
  auto it = p->options.find(name);
  return it != p->options.end() ? strdup(it->second.c_str()) : nullptr;
}

void FreeParameterValue(char* value) {
  std::free(value);
}

PluginInstance* Create(const PluginHostRecord* host, const char16_t* storage, PluginParameters* p,
                       uint32_t frames, const char* entry) {
  auto* instance = new PluginInstance;
  instance->host = host;
  if (p != nullptr) instance->options = p->options;
  instance->config = ConfigName(instance->options["LOG_HEADER"]);
  instance->frames = frames;
  std::string path;
  for (const char16_t* c = storage; c != nullptr && *c != 0; ++c) path += static_cast<char>(*c);
  Log(9, "%s frames=%u storage='%s' preset_root='%s'", entry, frames, path.c_str(),
      p != nullptr ? p->preset_root.c_str() : "");
  instance->aux.assign(static_cast<size_t>(frames) * SUBPLUG_CHANNELS, 0.0f);
  instance->aux_id =
      (instance->config.empty() ? std::string(SUBPLUG_SHORT) : instance->config) + ".processed";
  instance->aux_text = "Processed copy of " SUBPLUG_SHORT;
  // A stand-in with a preset manager keeps a note of its creation in its host's storage.
  if (p != nullptr && p->preset_write != nullptr) {
    std::u16string name(p->preset_root.begin(), p->preset_root.end());
    name += u"/created.json";
    p->preset_write(name.c_str(), "{\"created\":true}", p->preset_user);
  }
  return instance;
}

PluginInstance* CreateInstance(const PluginHostRecord* host, const char*, const char*, const char*,
                               const char*, const char16_t* storage, PluginParameters* p) {
  return Create(host, storage, p, 64, "CreateInstance");
}

PluginInstance* CreateInstance3(const PluginHostRecord* host, const char*, const char*, const char*,
                                const char*, const char16_t* storage, PluginParameters* p,
                                uint32_t frames) {
  return Create(host, storage, p, frames, "CreateInstance3");
}

void StopTimer(PluginInstance* instance) {
  if (instance->timer != nullptr) {
    instance->host->destroy_timer(instance->timer);
    instance->timer = nullptr;
  }
}

int32_t TerminateInstance(PluginInstance* instance) {
  if (instance == nullptr) return -1;
  Log(9, "TerminateInstance");
  return 0;
}

void DeleteInstance(PluginInstance* instance) {
  if (instance == nullptr) return;
  Log(9, "DeleteInstance");
  StopTimer(instance);
  delete instance;
}

void SetMetadata(PluginInstance* instance, const char* key, const char* value) {
  if (instance == nullptr || key == nullptr) return;
  Log(9, "SetMetadata %s=%s", key, value != nullptr ? value : "(null)");
  std::lock_guard lock(instance->mutex);
  if (value == nullptr) {
    instance->metadata.erase(key);
  } else {
    instance->metadata[key] = value;
  }
}

void SetMetadataMulti(PluginInstance* instance, const PluginMetadataPair* pairs) {
  if (instance == nullptr || pairs == nullptr) return;
  size_t n = 0;
  while (pairs[n].key != nullptr) ++n;
  Log(9, "SetMetadataMulti %zu", n);
  for (size_t i = 0; i < n; ++i) {
    Log(9, "  %s=%s", pairs[i].key, pairs[i].value != nullptr ? pairs[i].value : "(null)");
    std::lock_guard lock(instance->mutex);
    instance->metadata[pairs[i].key] = pairs[i].value != nullptr ? pairs[i].value : "";
  }
}

const char** GetMetadataInfos(PluginInstance* instance) {
  if (instance == nullptr) return nullptr;
  static const char* kInfos[] = {"station", "The station name for the marker", "program",
                                 "The programme now on air", nullptr};
  auto* copy = new const char*[std::size(kInfos)];
  std::copy(std::begin(kInfos), std::end(kInfos), copy);
  return copy;
}

void FreeMetadataInfos(PluginInstance*, const char** infos) {
  Log(9, "FreeMetadataInfos");
  delete[] infos;
}

void StartUpdate(PluginInstance* instance, HostServicesContext context) {
  if (instance == nullptr) return;
  Log(9, "StartUpdate");
  StopTimer(instance);
  instance->context = context;
  // The context is the host's: its service entries take it back.
  if (instance->host != nullptr && instance->host->create_timer != nullptr) {
    instance->timer = instance->host->create_timer(
        context, 0, [](void*) { Log(9, "update timer fired"); }, instance);
    if (instance->timer != nullptr) instance->host->start_timer(instance->timer, 1);
  }
}

void StopUpdate(PluginInstance* instance) {
  if (instance == nullptr) return;
  Log(9, "StopUpdate");
  StopTimer(instance);
}

int32_t GetStaticCapability(uint8_t argument) {
  return argument;
}

// Interleaved stereo (or SUBPLUG_CHANNELS) chunks of `frames`: kantar adds a marker tone,
// ipsos scales by its gain. Output and the aux copy get the processed signal.
void ProcessAudio(PluginInstance* instance, const float* input, float* output, uint8_t) {
  if (instance == nullptr || input == nullptr || output == nullptr) return;
  const size_t channels = SUBPLUG_CHANNELS;
  const float level = std::pow(10.0f, instance->level_db.load() / 20.0f);
  const bool on = instance->on.load();
  const double step = SUBPLUG_RATE > 0 ? 2.0 * kPi * 1000.0 / SUBPLUG_RATE : 0.0;
  for (size_t f = 0; f < instance->frames; ++f) {
    float add = 0.0f;
    if (!SUBPLUG_KIND_IPSOS && on) {
      add = level * static_cast<float>(std::sin(instance->phase));
      instance->phase = std::fmod(instance->phase + step, 2.0 * kPi);
    }
    for (size_t c = 0; c < channels; ++c) {
      const float in = input[f * channels + c];
      float out = in;
      if (on) out = SUBPLUG_KIND_IPSOS ? in * level : in + add;
      output[f * channels + c] = out;
      instance->aux[f * channels + c] = out;
    }
  }
}

uint32_t GetEstimatedDelay(PluginInstance* instance) {
  return instance != nullptr ? 256 : 0;
}

PluginClient* NewClient(PluginInstance* instance) {
  if (instance == nullptr) return nullptr;
  Log(9, "NewClient");
  return new PluginClient{instance};
}

void DeleteClient(PluginClient* client) {
  if (client == nullptr) return;
  Log(9, "DeleteClient");
  delete client;
}

std::string Write(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

char* Answer(const std::string& text) {
  return strdup(text.c_str());
}

void SettingsObject(PluginInstance& in, rapidjson::Value& out,
                    rapidjson::Document::AllocatorType& a) {
  out.SetObject();
  out.AddMember("on", in.on.load(), a);
  out.AddMember(rapidjson::StringRef(SUBPLUG_KIND_IPSOS ? "gain" : "level"),
                static_cast<double>(in.level_db.load()), a);
  out.AddMember("station", rapidjson::Value(in.station.c_str(), a), a);
  out.AddMember("password", rapidjson::Value(in.password.c_str(), a), a);
}

char* ProcessJson(PluginClient* client, const char* request, int32_t* save_state) {
  if (client == nullptr || request == nullptr) return nullptr;
  PluginInstance& in = *client->instance;
  Log(9, "ProcessJson %s", request);
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(request);
  if (doc.HasParseError() || !doc.IsObject() || doc.MemberCount() != 1) {
    return Answer(R"({"ERROR":"request is not an object with one member"})");
  }
  const std::string command = doc.MemberBegin()->name.GetString();
  const rapidjson::Value& value = doc.MemberBegin()->value;
  auto& a = doc.GetAllocator();
  std::lock_guard lock(in.mutex);
#ifdef SUBPLUG_ECHO
  // Test variant: {"get":{"raw":"<text>"}} answers the text as it is; {"get":{"null":1}} no
  // answer; {"get":{"next":"<text>"}} answers {"OK":true} and the text to the next request of
  // any command.
  if (in.next_answer) {
    const std::string text = std::move(*in.next_answer);
    in.next_answer.reset();
    return Answer(text);
  }
  if (command == "get" && value.IsObject()) {
    if (value.HasMember("raw") && value["raw"].IsString()) return Answer(value["raw"].GetString());
    if (value.HasMember("null")) return nullptr;
    if (value.HasMember("next") && value["next"].IsString()) {
      in.next_answer = value["next"].GetString();
      return Answer(R"({"OK":true})");
    }
  }
#endif
  rapidjson::Document answer(rapidjson::kObjectType);
  auto& b = answer.GetAllocator();
  if (command == "get" || command == "change") {
    rapidjson::Value settings;
    SettingsObject(in, settings, b);
    answer.AddMember(rapidjson::Value(command.c_str(), b), settings, b);
  } else if (command == "set") {
    if (!value.IsObject()) return Answer(R"({"ERROR":{"message":"set needs an object"}})");
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
      const std::string name = it->name.GetString();
      if (name == "on" && it->value.IsBool()) {
        in.on = it->value.GetBool();
      } else if ((name == "level" || name == "gain") && it->value.IsNumber()) {
        in.level_db = static_cast<float>(it->value.GetDouble());
      } else if (name == "station" && it->value.IsString()) {
        in.station = it->value.GetString();
      } else if (name == "password" && it->value.IsString()) {
        in.password = it->value.GetString();
      } else {
        rapidjson::Value error(rapidjson::kObjectType);
        error.AddMember("message", rapidjson::Value(("bad member " + name).c_str(), b), b);
        answer.AddMember("ERROR", error, b);
        return Answer(Write(answer));
      }
    }
    if (save_state != nullptr) *save_state = 1;
    answer.AddMember("OK", true, b);
  } else if (command == "_info") {
    rapidjson::Value info(rapidjson::kObjectType);
    info.AddMember("name", rapidjson::Value(SUBPLUG_SHORT, b), b);
    info.AddMember("config", rapidjson::Value(in.config.c_str(), b), b);
    info.AddMember("abi", SUBPLUG_ABI, b);
    info.AddMember("frames", in.frames, b);
    info.AddMember("samplerate", SUBPLUG_RATE, b);
    rapidjson::Value metadata(rapidjson::kObjectType);
    for (const auto& [k, v] : in.metadata) {
      metadata.AddMember(rapidjson::Value(k.c_str(), b), rapidjson::Value(v.c_str(), b), b);
    }
    info.AddMember("metadata", metadata, b);
    answer.AddMember("_info", info, b);
  } else {
    answer.AddMember("ERROR", rapidjson::Value(("unknown command " + command).c_str(), b), b);
  }
  (void)a;
  return Answer(Write(answer));
}

void FreeJsonAnswer(char* answer) {
  Log(9, "FreeJsonAnswer");
  std::free(answer);
}

#if defined(SUBPLUG_STATE_FAILS)
constexpr bool kStateFails = true;
#else
constexpr bool kStateFails = false;
#endif

int32_t LoadState(PluginInstance* instance) {
  Log(9, "LoadState");
  return instance != nullptr && !kStateFails ? 1 : 0;
}

int32_t SaveState(PluginInstance* instance) {
  Log(9, "SaveState");
  return instance != nullptr && !kStateFails ? 1 : 0;
}

const char* GetVarsXML() {
  Log(9, "GetVarsXML");
  return Vars();
}

const uint32_t* GetPossibleChunkSizeInFrames() {
  return kChunks;
}

uint32_t GetProcessChunkFrames(PluginInstance* instance) {
  return instance != nullptr ? instance->frames : 0;
}

void SetPresetManager(PluginParameters* p, const char* root, PresetReadFn, PresetFreeFn,
                      PresetWriteFn write, PresetExistsFn, PresetGetAllFn, PresetFreeAllFn,
                      PresetRemoveFn, PresetRenameFn, int32_t read_only, void* user) {
  if (p == nullptr) return;
  Log(9, "SetPresetManager root=%s read_only=%d", root != nullptr ? root : "", read_only);
  p->preset_root = root != nullptr ? root : "";
  p->preset_write = read_only != 0 ? nullptr : write;
  p->preset_user = user;
}

int32_t IsOperating(PluginInstance* instance) {
  return instance != nullptr && instance->on.load() ? 1 : 0;
}

void TerminateUpdate(PluginInstance* instance) {
  if (instance != nullptr) Log(9, "TerminateUpdate");
}

void SetTracingProvider(PluginInstance* instance, void* provider) {
  if (instance != nullptr) Log(9, "SetTracingProvider %p", provider);
}

void SetTracingActivityProcess(PluginInstance* instance, const uint8_t* id) {
  if (instance != nullptr && id != nullptr) Log(9, "SetTracingActivityProcess %02x", id[0]);
}

void SetTracingActivitySecond(PluginInstance* instance, const uint8_t* id) {
  if (instance != nullptr && id != nullptr) Log(9, "SetTracingActivitySecond %02x", id[0]);
}

PluginAuxOutputInfo** GetAuxOutputInfos(PluginInstance* instance) {
  if (instance == nullptr) return nullptr;
  Log(9, "GetAuxOutputInfos");
  auto** list = new PluginAuxOutputInfo* [3] {};
  instance->aux_info = {instance->aux_id.c_str(), instance->aux_text.c_str(), SUBPLUG_RATE,
                        SUBPLUG_CHANNELS, instance->aux.data()};
  list[0] = &instance->aux_info;
#ifdef SUBPLUG_NULL_AUX
  // Test variant: a second record without a name, then the valid one again.
  static PluginAuxOutputInfo nameless{nullptr, "nameless", SUBPLUG_RATE, SUBPLUG_CHANNELS, nullptr};
  list[0] = &nameless;
  list[1] = &instance->aux_info;
#endif
  return list;
}

void FreeAuxOutputInfos(PluginInstance*, PluginAuxOutputInfo** infos) {
  Log(9, "FreeAuxOutputInfos");
  delete[] infos;
}

int32_t ActivateAuxiliaryAudioID(PluginInstance* instance, const char* id, int32_t on) {
  if (instance == nullptr || id == nullptr || instance->aux_id != id) return 1;
  instance->aux_active = on != 0;
  Log(9, "ActivateAuxiliaryAudioID %s %d", id, on);
  return 0;
}

int32_t IsActivatedAuxiliaryAudioID(PluginInstance* instance, const char* id) {
  if (instance == nullptr || id == nullptr || instance->aux_id != id) return 0;
  return instance->aux_active ? 1 : 0;
}

uint32_t GetEstimatedDelayAuxiliaryAudioID(PluginInstance* instance, const char*) {
  return instance != nullptr ? 128 : 0;
}

const char* GetInstanceVarsXML(PluginInstance* instance) {
  Log(9, "GetInstanceVarsXML");
  return instance != nullptr ? Vars() : nullptr;
}

int32_t QueryInstanceValue(PluginInstance* instance, void* a, void*, void*) {
  return instance != nullptr ? static_cast<int32_t>(reinterpret_cast<intptr_t>(a)) + 1 : 0;
}

constexpr PluginDescriptor MakeDescriptor() {
  PluginDescriptor d{};
  d.size = sizeof(PluginDescriptor);
  d.abi_version = SUBPLUG_ABI;
  d.insert_position = SUBPLUG_POSITION;
  d.flags = SUBPLUG_FLAGS;
  d.name = "KELMOR " SUBPLUG_SHORT " stand-in";
  d.version_code = 0x01000000;
  d.version = "1.0.0";
  d.default_chunk_frames = 64;
  d.channel_count = SUBPLUG_CHANNELS;
  d.audio_input_count = 1;
  d.audio_output_count = 1;
  d.sample_rate = SUBPLUG_RATE;
  d.StaticInit = &StaticInit;
  d.StaticExit = &StaticExit;
  d.CheckCompatibility = &CheckCompatibility;
  d.SetLoggerCallback = &SetLoggerCallback;
  d.SetLogSeverity = &SetLogSeverity;
  d.NewParameters = &NewParameters;
  d.FreeParameters = &FreeParameters;
  d.SetParameter = &SetParameter;
  d.GetParameter = &GetParameter;
  d.FreeParameterValue = &FreeParameterValue;
  d.CreateInstance = &CreateInstance;
  d.TerminateInstance = &TerminateInstance;
  d.DeleteInstance = &DeleteInstance;
  d.SetMetadata = &SetMetadata;
  d.GetMetadataInfos = &GetMetadataInfos;
  d.FreeMetadataInfos = &FreeMetadataInfos;
  d.StartUpdate = &StartUpdate;
  d.StopUpdate = &StopUpdate;
  d.GetStaticCapability = &GetStaticCapability;
  d.ProcessAudio = &ProcessAudio;
  d.GetEstimatedDelay = &GetEstimatedDelay;
  d.NewClient = &NewClient;
  d.DeleteClient = &DeleteClient;
  d.ProcessJson = &ProcessJson;
  d.FreeJsonAnswer = &FreeJsonAnswer;
  d.LoadState = &LoadState;
  d.SaveState = &SaveState;
  d.GetVarsXML = &GetVarsXML;
  d.GetProcessChunkFrames = &GetProcessChunkFrames;
  d.GetAuxOutputInfos = &GetAuxOutputInfos;
  d.FreeAuxOutputInfos = &FreeAuxOutputInfos;
  d.ActivateAuxiliaryAudioID = &ActivateAuxiliaryAudioID;
  d.IsActivatedAuxiliaryAudioID = &IsActivatedAuxiliaryAudioID;
  d.GetEstimatedDelayAuxiliaryAudioID = &GetEstimatedDelayAuxiliaryAudioID;
  // Entries of later interface versions stay null below them, so a host that calls one
  // too early fails at once.
  if (SUBPLUG_ABI >= 2) {
    d.CreateInstance3 = &CreateInstance3;
    d.GetPossibleChunkSizeInFrames = &GetPossibleChunkSizeInFrames;
    d.SetPresetManager = &SetPresetManager;
  }
  if (SUBPLUG_ABI >= 3) d.SetMetadataMulti = &SetMetadataMulti;
  if (SUBPLUG_ABI >= 4) d.IsOperating = &IsOperating;
  if (SUBPLUG_ABI >= 5) d.TerminateUpdate = &TerminateUpdate;
  if (SUBPLUG_ABI >= 6) {
    d.SetTracingProvider = &SetTracingProvider;
    d.SetTracingActivityProcess = &SetTracingActivityProcess;
    d.SetTracingActivitySecond = &SetTracingActivitySecond;
  }
  if (SUBPLUG_ABI >= 8) {
    d.GetInstanceVarsXML = &GetInstanceVarsXML;
    d.QueryInstanceValue = &QueryInstanceValue;
  }
  return d;
}

const PluginDescriptor kDescriptor = MakeDescriptor();

}  // namespace

#ifndef SUBPLUG_NO_INIT
KELMOR_PLUGIN_INIT_EXPORT(kDescriptor)
#endif
KELMOR_PLUGIN_GETTER_EXPORTS(kDescriptor)

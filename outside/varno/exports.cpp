// The exported entries: each is a thin call into the library's objects, with every
// exception caught here and logged with the entry's name. Build variants leave
// groups out: VARNO_NO_INIT3, VARNO_NO_BUS, VARNO_NO_WEB, VARNO_NO_SAMPLERATE, and
// VARNO_NEVER_READY keeps the update loop from ever reporting ready.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "abi/varno_api.h"
#include "outside/varno/convert.h"
#include "outside/varno/instance.h"
#include "outside/varno/log.h"
#include "outside/varno/webserver.h"
#include "tools/base/escape.h"
#include "tools/base/format.h"
#include "tools/base/utf.h"

namespace {

using namespace varno;

#ifdef VARNO_NEVER_READY
// StartUpdateThread hands this to RunUpdateLoop. When it is true the loop still runs and can be
// stopped, but WaitUpdateThreadReady times out with -1.
constexpr bool kNeverReady = true;
#else
constexpr bool kNeverReady = false;
#endif

// Returned by both server starters in place of an id. It has all 64 bits set, so zero is not the
// failure value and a caller must compare with this one.
constexpr uint64_t kServerFailure = ~uint64_t{0};

// Runs f and returns its result, or the fallback when f throws. The fallback's type fixes R, which
// is why callers cast nullptr to the pointer type they return. Being noexcept, the function would
// end the process if an exception left it, so the logging in each handler has a try of its own:
// formatting the message can throw as well.
template <typename R, typename F>
R Guard(const char* entry, R fallback, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    try {
      Logf(kError, "%s: unexpected exception: %s", entry, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      Logf(kError, "%s: unexpected unknown exception", entry);
    } catch (...) {
    }
  }
  return fallback;
}

// Reuses Guard for entries without a result by giving it a dummy 0, so the catching and logging
// stay in one place.
template <typename F>
void GuardVoid(const char* entry, F&& f) noexcept {
  Guard(entry, 0, [&] {
    f();
    return 0;
  });
}

// Turns a host's handle into an Instance, or null when the handle is null or its tag differs. The
// tag is read through the pointer, so the handle must still point at readable memory. Callers
// treat null as an invalid handle and do nothing or return their failure value.
Instance* AsInstance(void* handle) {
  auto* inst = static_cast<Instance*>(handle);
  return inst != nullptr && inst->magic == Instance::kMagic ? inst : nullptr;
}

// Same check as AsInstance, but the expected tag is taken from a default-built Parameters, so the
// value is written down just once, in the type itself.
Parameters* AsParameters(void* handle) {
  auto* p = static_cast<Parameters*>(handle);
  return p != nullptr && p->magic == Parameters{}.magic ? p : nullptr;
}

// May be unused because its callers, FreeBus and SetInstanceBus, are compiled out under
// VARNO_NO_BUS.
[[maybe_unused]] Bus* AsBus(void* handle) {
  auto* b = static_cast<Bus*>(handle);
  return b != nullptr && b->magic == Bus{}.magic ? b : nullptr;
}

Client* AsClient(void* handle) {
  auto* c = static_cast<Client*>(handle);
  return c != nullptr && c->magic == Client{}.magic ? c : nullptr;
}

// Copies text into malloc memory, since the entries that take it back release it with std::free;
// memory from new must not be returned here. The extra byte holds the terminator, so "abc" takes 4
// bytes. A failed allocation throws, and the Guard around the calling entry turns that into its
// fallback.
char* CopyText(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) throw std::bad_alloc();
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Shared by InitProcess2 and InitProcess3, which differ in the frame count alone. The count goes
// on unchecked, because Instance::Create decides whether it is accepted.
void* CreateInstance(const char* storage_dir, void* parameters, uint32_t frames) {
  Parameters* params = AsParameters(parameters);
  if (params == nullptr) {
    Log(kError, "varno: InitProcess without parameters");
    return nullptr;
  }
  return Instance::Create(storage_dir, params, frames);
}

// Mixes interleaved stereo floats down to mono.
void MixDown(const float* stereo, float* mono, size_t frames) {
  // Halving the sum keeps the result within the range of the inputs: 1.0 and 1.0 give 1.0, while
  // 0.5 and 0.25 give 0.375. Output index i is never ahead of the inputs 2i and 2i + 1, so mono
  // may start at the same address as stereo.
  for (size_t i = 0; i < frames; ++i) mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
}

}  // namespace

extern "C" {

// ---- library facts and logging ----

const char* varnor7_GetVersion() {
  return kVersion;
}
uint32_t varnor7_GetChunkSizeInFrames() {
  return kDefaultFrames;
}
const uint32_t* varnor7_GetPossibleChunkSizeInFrames() {
  return kPossibleFrames;
}
uint32_t varnor7_GetChannelCount() {
  return kChannels;
}
uint32_t varnor7_GetAudioInputCount() {
  return kInputs;
}
uint32_t varnor7_GetAudioOutputCount() {
  return kOutputs;
}
#ifndef VARNO_NO_SAMPLERATE
uint32_t varnor7_GetSampleRate() {
  return kSampleRate;
}
#endif

void varnor7_SetLogSeverity(uint32_t severity) {
  // The level changes before the message is logged, so the message is already judged by the new
  // level.
  SetLogSeverity(severity);
  GuardVoid("SetLogSeverity", [&] { Logf(kVerb, "varno: log severity %d", severity); });
}

void varnor7_SetLoggerCallback(varno_logger_t callback) {
  // Set before the greeting, so that the greeting goes to the new callback.
  SetLoggerCallback(callback);
  GuardVoid("SetLoggerCallback",
            [] { Logf(kInfo, "varno: %s %s logging to its host", kProduct, kVersion); });
}

// ---- parameters and bus ----

void* varnor7_NewParameters() {
  return Guard("NewParameters", static_cast<void*>(nullptr),
               [] { return static_cast<void*>(new Parameters()); });
}

void varnor7_FreeParameters(void* parameters) {
  GuardVoid("FreeParameters", [&] {
    Parameters* p = AsParameters(parameters);
    if (p == nullptr) return;
    // The host's preset callbacks end with the parameters.
    if (p->presets) p->presets->Detach();
    p->magic = 0;
    delete p;
  });
}

// Stores or replaces one value under the lock. A null value is kept as an empty string, which
// GetParameter later reports as present; a null name is ignored.
void varnor7_SetParameter(void* parameters, const char* name, const char* value) {
  GuardVoid("SetParameter", [&] {
    Parameters* p = AsParameters(parameters);
    if (p == nullptr || name == nullptr) return;
    std::lock_guard lock(p->mutex);
    p->values[name] = value != nullptr ? value : "";
  });
}

// Null means the name is unknown, or the handle or name was invalid, while an empty string means a
// stored empty value. The text is copied under the lock, so a later SetParameter can't change what
// the caller holds. The caller returns it through FreeParameterValue.
char* varnor7_GetParameter(void* parameters, const char* name) {
  return Guard("GetParameter", static_cast<char*>(nullptr), [&]() -> char* {
    Parameters* p = AsParameters(parameters);
    if (p == nullptr || name == nullptr) return nullptr;
    std::lock_guard lock(p->mutex);
    auto it = p->values.find(name);
    return it == p->values.end() ? nullptr : CopyText(it->second);
  });
}

void varnor7_FreeParameterValue(char* value) {
  std::free(value);
}

#ifndef VARNO_NO_BUS
void* varnor7_NewBus() {
  return Guard("NewBus", static_cast<void*>(nullptr), [] { return static_cast<void*>(new Bus()); });
}

void varnor7_FreeBus(void* bus) {
  GuardVoid("FreeBus", [&] {
    Bus* b = AsBus(bus);
    if (b == nullptr) return;
    {
      // The lock sits in its own block because the mutex is a member of the bus: it must be
      // released before the delete below destroys it. A bus that still has members is left alive,
      // so the host can call FreeBus again once the instances have gone.
      std::lock_guard lock(b->mutex);
      if (!b->members.empty()) {
        Logf(kError, "varno: FreeBus with %d instances still on it; kept", b->members.size());
        return;
      }
    }
    b->magic = 0;
    delete b;
  });
}

void varnor7_SetInstanceBus(void* parameters, void* bus) {
  GuardVoid("SetInstanceBus", [&] {
    Parameters* p = AsParameters(parameters);
    if (p == nullptr) return;
    std::lock_guard lock(p->mutex);
    // A null or unrecognised bus handle stores null, which takes the parameters off a bus set
    // earlier.
    p->bus = AsBus(bus);
  });
}
#endif

void varnor7_SetPresetManager(void* parameters, varno_pm_read_t read, varno_pm_free_t free,
                              varno_pm_write_t write, varno_pm_exists_t exists,
                              varno_pm_getall_t getall, varno_pm_freeall_t freeall,
                              varno_pm_remove_t remove, varno_pm_rename_t rename, int32_t flag,
                              void* user) {
  GuardVoid("SetPresetManager", [&] {
    Parameters* p = AsParameters(parameters);
    if (p == nullptr) return;
    // Filled by position, so the order here must follow the fields of PresetCallbacks.
    PresetCallbacks callbacks{read,    free,   write,  exists, getall,
                              freeall, remove, rename, flag,   user};
    std::lock_guard lock(p->mutex);
    // The old manager is detached before the slot is overwritten, because another shared_ptr can
    // keep it alive after this one lets go.
    if (p->presets) p->presets->Detach();
    p->presets = std::make_shared<PresetManager>(callbacks);
    Log(kVerb, "varno: preset manager set");
  });
}

// ---- instances ----

void* varnor7_InitProcess2(const char* storage_dir, void* parameters) {
  return Guard("InitProcess2", static_cast<void*>(nullptr),
               [&] { return CreateInstance(storage_dir, parameters, kDefaultFrames); });
}

#ifndef VARNO_NO_INIT3
void* varnor7_InitProcess3(const char* storage_dir, void* parameters, uint32_t frames_per_chunk) {
  return Guard("InitProcess3", static_cast<void*>(nullptr),
               [&] { return CreateInstance(storage_dir, parameters, frames_per_chunk); });
}

// Zero marks an invalid handle; otherwise this is the count chosen when the instance was created,
// 256 from InitProcess2 in the tests.
uint32_t varnor7_GetProcessChunkFrames(void* instance) {
  Instance* inst = AsInstance(instance);
  return inst != nullptr ? inst->Frames() : 0;
}
#endif

// Ends the work of the instance but leaves the object allocated, so the handle stays valid until
// ExitProcess deletes it.
int32_t varnor7_TerminateProcess(void* instance) {
  return Guard("TerminateProcess", -1, [&] {
    Instance* inst = AsInstance(instance);
    if (inst == nullptr) return -1;
    inst->Terminate();
    return 0;
  });
}

void varnor7_ExitProcess(void* instance) {
  // AsInstance gives null for a bad handle, and deleting null does nothing.
  GuardVoid("ExitProcess", [&] { delete AsInstance(instance); });
}

// Runs the update loop on the calling thread and blocks until StopUpdateThread asks it to end, so
// the host must call it from a thread of its own. That thread has to be joined before ExitProcess,
// since the loop works on the instance.
void varnor7_StartUpdateThread(void* instance, uint32_t /*argument*/) {
  GuardVoid("StartUpdateThread", [&] {
    if (Instance* inst = AsInstance(instance)) inst->RunUpdateLoop(kNeverReady);
  });
}

// Returns 0 once the loop has reported ready within the given time, and -1 on a timeout or a bad
// handle. A wait of 0 milliseconds is a plain poll.
int32_t varnor7_WaitUpdateThreadReady(void* instance, uint32_t milliseconds) {
  return Guard("WaitUpdateThreadReady", -1, [&] {
    Instance* inst = AsInstance(instance);
    return inst != nullptr && inst->WaitReady(milliseconds) ? 0 : -1;
  });
}

void varnor7_StopUpdateThread(void* instance) {
  GuardVoid("StopUpdateThread", [&] {
    if (Instance* inst = AsInstance(instance)) inst->RequestStop();
  });
}

// Handles one interleaved chunk. Null input and output select the instance's own buffers, the ones
// GetBufferIn and GetBufferOut return. With a bad handle the output is not written at all, so it
// keeps its old contents.
void varnor7_ProcessAudio(void* instance, const float* input, float* output) {
  if (Instance* inst = AsInstance(instance)) inst->ProcessInterleaved(input, output);
}

void varnor7_ProcessAudio_Planar(void* instance, const float* const* inputs,
                                 float* const* outputs) {
  if (Instance* inst = AsInstance(instance)) inst->ProcessPlanar(inputs, outputs);
}

float* varnor7_GetBufferIn(void* instance) {
  Instance* inst = AsInstance(instance);
  return inst != nullptr ? inst->BufferIn() : nullptr;
}

float* varnor7_GetBufferOut(void* instance) {
  Instance* inst = AsInstance(instance);
  return inst != nullptr ? inst->BufferOut() : nullptr;
}

// The limiter has no look-ahead.
uint32_t varnor7_GetEstimatedDelay(void* /*instance*/) {
  return 0;
}

// Returns 0 on success; a failed save and an invalid handle both give -1.
int32_t varnor7_SaveState(void* instance) {
  return Guard("SaveState", -1, [&] {
    Instance* inst = AsInstance(instance);
    return inst != nullptr && inst->Save() ? 0 : -1;
  });
}

void varnor7_SetMetadata(void* instance, const char* key, const char* value) {
  GuardVoid("SetMetadata", [&] {
    Instance* inst = AsInstance(instance);
    if (inst == nullptr || key == nullptr) return;
    // A null value is passed on as an empty string, because std::string can't be built from null.
    inst->SetMetadata(key, value != nullptr ? value : "");
  });
}

// Returns one flat array of key, value, key, value, ended by a null pointer. Two pairs need 2 * 2
// + 1 = 5 slots. No pairs give an array holding just the terminator, so null is kept for failure
// or a bad handle. The caller releases the array and its texts with FreeMetadataInfos.
char** varnor7_GetMetadataInfos(void* instance) {
  return Guard("GetMetadataInfos", static_cast<char**>(nullptr), [&]() -> char** {
    Instance* inst = AsInstance(instance);
    if (inst == nullptr) return nullptr;
    const auto pairs = inst->Metadata();
    // calloc zeroes the slots, so the array is null-terminated after each step of filling. The
    // cleanup below relies on that: it frees the texts copied so far and stops at the first empty
    // slot.
    auto** out = static_cast<char**>(std::calloc(2 * pairs.size() + 1, sizeof(char*)));
    if (out == nullptr) return nullptr;
    size_t i = 0;
    try {
      for (const auto& [k, v] : pairs) {
        out[i++] = CopyText(k);
        out[i++] = CopyText(v);
      }
    } catch (...) {
      varnor7_FreeMetadataInfos(out);
      throw;
    }
    return out;
  });
}

void varnor7_FreeMetadataInfos(char** infos) {
  if (infos == nullptr) return;
  for (char** p = infos; *p != nullptr; ++p) std::free(*p);
  std::free(infos);
}

void varnor7_PresetManager_InformChange(void* instance, const char16_t* name, int32_t kind) {
  GuardVoid("PresetManager_InformChange", [&] {
    Instance* inst = AsInstance(instance);
    if (inst == nullptr || name == nullptr) return;
    // The host passes UTF-16 names; the library works with UTF-8.
    inst->InformPresetChange(base::Utf16ToUtf8(name), kind);
  });
}

// ---- JSON clients ----

void* varnor7_NewClient(void* instance) {
  return Guard("NewClient", static_cast<void*>(nullptr), [&]() -> void* {
    Instance* inst = AsInstance(instance);
    if (inst == nullptr) return nullptr;
    auto* c = new Client();
    // The client keeps a plain pointer and does not own the instance, so the instance must outlive
    // its clients.
    c->instance = inst;
    inst->AddClient();
    return c;
  });
}

void varnor7_DeleteClient(void* client) {
  GuardVoid("DeleteClient", [&] {
    Client* c = AsClient(client);
    if (c == nullptr) return;
    // The instance is told while the client still exists, because it receives the pointer itself.
    if (Instance* inst = AsInstance(c->instance)) inst->RemoveClient(c);
    c->magic = 0;
    delete c;
  });
}

// Offers the request to the hosted plug-ins first, then to the metadata command, and gives what
// neither took to the instance's own Command. Invalid clients and too deeply nested requests get a
// JSON error text, not null, so null is left for exceptions. The caller frees the answer with
// FreeJsonAnswer.
char* varnor7_ProcessJson(void* client, const char* request, int32_t* save_flag) {
  return Guard("ProcessJson", static_cast<char*>(nullptr), [&]() -> char* {
    Client* c = AsClient(client);
    Instance* inst = c != nullptr ? AsInstance(c->instance) : nullptr;
    if (inst == nullptr) {
      return CopyText(R"({"ERROR":{"command":"","message":"invalid client"}})");
    }
    bool changed = false;
    // A null request becomes an empty text and takes the normal path, so the parser decides the
    // answer.
    const std::string text = request != nullptr ? request : "";
    // Checked before the text reaches a command handler, so that nesting is bounded before
    // parsing. A request exactly kMaxRequestDepth deep still passes.
    if (base::JsonNestingDepth(text, varno::kMaxRequestDepth) > varno::kMaxRequestDepth) {
      return CopyText(base::Format(
          R"({"ERROR":{"command":"","message":"request nested deeper than %d levels"}})",
          varno::kMaxRequestDepth));
    }
    auto routed = inst->PluginCommand(c, text, changed);
    if (!routed) routed = inst->MetadataCommand(text);
    std::string answer = routed ? std::move(*routed) : inst->Command(text, changed, &c->snapshot);
    // Written only when something changed. The caller must clear the flag beforehand, or it will
    // read an old value as a change.
    if (changed && save_flag != nullptr) *save_flag = 1;
    return CopyText(answer);
  });
}

void varnor7_FreeJsonAnswer(char* answer) {
  std::free(answer);
}

// ---- web servers ----

#ifndef VARNO_NO_WEB
uint64_t varnor7_Webserver(uint32_t port, uint32_t /*option*/, void* instance) {
  return Guard("Webserver", kServerFailure, [&] {
    Instance* inst = AsInstance(instance);
    if (inst == nullptr) return kServerFailure;
    std::string error;
    // The handler captures the raw instance pointer and uses it on each status request, so the
    // server must end before the instance does. AddServer below gives the instance its share of
    // the server for that reason.
    auto server = HttpServer::Start(
        port,
        [inst](const std::string& path) -> HttpResponse {
          if (path == "/" || path == "/index.html")
            return {200, "text/html; charset=utf-8", inst->StatusHtml()};
          if (path == "/status.json") return {200, "application/json", inst->StatusJson()};
          return {404, "text/plain", "not found\n"};
        },
        error);
    if (!server) {
      Logf(kError, "varno: web server: %s", error);
      return kServerFailure;
    }
    // The registry entry serves the calls that know just the id; its second field names the owner
    // so Webserver_Stop can find it again.
    const uint64_t id = RegisterServer({server, inst});
    inst->AddServer(id, server);
    Logf(kVerb, "varno: web server %d on 127.0.0.1:%d", id, port);
    return id;
  });
}

int32_t varnor7_Webserver_Stop(uint64_t id, uint32_t milliseconds) {
  return Guard("Webserver_Stop", -1, [&] {
    // Taking the entry out first means a second stop with the same id finds nothing and returns
    // -1.
    ServerEntry entry = UnregisterServer(id);
    if (!entry.server) return -1;
    const bool ended = entry.server->Stop(milliseconds);
    // A server whose thread has not ended yet stays with its instance, which joins
    // it when it is released; the library's own servers are joined here.
    if (ended && entry.owner != nullptr) {
      if (Instance* inst = AsInstance(entry.owner)) inst->ForgetServer(id);
    }
    Logf(kVerb, "varno: web server %d stopped", id);
    return 0;
  });
}

// Answers with a bit set: 1 for running, 2 for having served a request, so 3 means both. An
// unknown or already stopped id gives 0.
int32_t varnor7_Webserver_Status(uint64_t id) {
  return Guard("Webserver_Status", 0, [&] {
    auto server = FindServer(id);
    if (!server) return 0;
    return (server->Running() ? 1 : 0) | (server->Served() ? 2 : 0);
  });
}

uint64_t varnor7_Webserver_tcp2(uint32_t port, uint32_t /*option*/, const char* text,
                                uint32_t /*value*/, void* /*parameters*/) {
  return Guard("Webserver_tcp2", kServerFailure, [&] {
    // A null or empty text falls back to the product name. The string is copied into the handler,
    // because requests arrive after this call has returned and the caller's text may be gone by
    // then.
    const std::string title = text != nullptr && *text != '\0' ? text : kProduct;
    std::string error;
    auto server = HttpServer::Start(
        port,
        [title](const std::string& path) -> HttpResponse {
          if (path != "/") return {404, "text/plain", "not found\n"};
          return {200, "text/html; charset=utf-8",
                  base::Format("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                               "<title>%s</title></head><body><h1>%s</h1><p>%s %s, %d "
                               "instances</p></body></html>\n",
                               title, title, kProduct, kVersion, LiveInstanceCount())};
        },
        error);
    if (!server) {
      Logf(kError, "varno: web server: %s", error);
      return kServerFailure;
    }
    // A null owner marks a server that belongs to no instance, so Webserver_Stop skips the
    // ForgetServer step for it.
    return RegisterServer({server, nullptr});
  });
}
#endif

// ---- conversions ----

void varnor7_AudioConvertFrom(const void* source, float* destination, int32_t frames,
                              int32_t format) {
  // The test must come before the cast, since a negative count would turn into a huge size_t. The
  // count goes on unscaled, so one frame is one value here; the live stereo functions below pass 2
  // * n instead.
  if (frames > 0) ConvertFrom(source, destination, static_cast<size_t>(frames), format);
}

void varnor7_AudioConvertTo(const float* source, void* destination, int32_t frames,
                            int32_t format) {
  if (frames > 0) ConvertTo(source, destination, static_cast<size_t>(frames), format);
}

void varnor7_StereoToMono(const float* stereo, float* mono, int32_t frames) {
  if (stereo == nullptr || mono == nullptr || frames <= 0) return;
  MixDown(stereo, mono, static_cast<size_t>(frames));
}

void varnor7_MonoToStereo(const float* mono, float* stereo, int32_t frames) {
  if (stereo == nullptr || mono == nullptr || frames <= 0) return;
  // Backwards, so that mono may be the first half of stereo.
  for (int32_t i = frames - 1; i >= 0; --i) {
    const float v = mono[i];
    stereo[2 * i] = v;
    stereo[2 * i + 1] = v;
  }
}

void varnor7_StereoToMono_Planar(const float* left, const float* right, float* mono,
                                 int32_t frames) {
  if (left == nullptr || right == nullptr || mono == nullptr || frames <= 0) return;
  for (int32_t i = 0; i < frames; ++i) mono[i] = 0.5f * (left[i] + right[i]);
}

void varnor7_MonoToStereo_Planar(const float* mono, float* left, float* right, int32_t frames) {
  if (left == nullptr || right == nullptr || mono == nullptr || frames <= 0) return;
  for (int32_t i = 0; i < frames; ++i) left[i] = right[i] = mono[i];
}

void varnor7_AudioMonoFromLiveStereo(const void* source, float* mono, int32_t frames,
                                     int32_t format) {
  const int bytes = SampleBytes(format);
  if (source == nullptr || mono == nullptr || frames <= 0) return;
  // An unknown format has a sample size of 0. The output is filled with silence, so the caller
  // doesn't play whatever was in its buffer.
  if (bytes == 0) {
    std::memset(mono, 0, sizeof(float) * static_cast<size_t>(frames));
    return;
  }
  // In blocks on the stack: the audio path allocates nothing.
  constexpr size_t kBlock = 128;
  float stereo[2 * kBlock];
  const auto* p = static_cast<const uint8_t*>(source);
  for (size_t done = 0; done < static_cast<size_t>(frames);) {
    // The last block may be short: 300 frames run as 128, 128 and 44.
    const size_t n = std::min(kBlock, static_cast<size_t>(frames) - done);
    // The offset counts bytes: two channels times the frames done times the sample size. With
    // 2-byte samples the third block starts at 2 * 256 * 2 = 1024.
    ConvertFrom(p + 2 * done * static_cast<size_t>(bytes), stereo, 2 * n, format);
    MixDown(stereo, mono + done, n);
    done += n;
  }
}

void varnor7_AudioMonoToLiveStereo(const float* mono, void* destination, int32_t frames,
                                   int32_t format) {
  const int bytes = SampleBytes(format);
  // Unlike the opposite direction, an unknown format writes nothing: without a sample size the
  // length of the destination in bytes is not known.
  if (mono == nullptr || destination == nullptr || frames <= 0 || bytes == 0) return;
  constexpr size_t kBlock = 128;
  float stereo[2 * kBlock];
  auto* p = static_cast<uint8_t*>(destination);
  for (size_t done = 0; done < static_cast<size_t>(frames);) {
    const size_t n = std::min(kBlock, static_cast<size_t>(frames) - done);
    // Each mono value is doubled into a left and right pair before the block is converted in one
    // call.
    for (size_t i = 0; i < n; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[done + i];
    ConvertTo(stereo, p + 2 * done * static_cast<size_t>(bytes), 2 * n, format);
    done += n;
  }
}

// ---- block converters ----

namespace {
// Remembers a checked format and size, so that From and To need no further checks than the
// handle's tag.
struct Converter {
  uint32_t magic = 0x436f6e76;
  int32_t format;
  size_t samples;  // frames x channels per call
};
Converter* AsConverter(void* handle) {
  auto* c = static_cast<Converter*>(handle);
  return c != nullptr && c->magic == Converter{}.magic ? c : nullptr;
}
}  // namespace

void* varnor7_GetAudioConverter(uint32_t format, int64_t frames, int64_t channels, int64_t reserved,
                                uint32_t mode) {
  return Guard("GetAudioConverter", static_cast<void*>(nullptr), [&]() -> void* {
    // These limits keep the product small: at most 65536 * 64 = 4194304 samples, far from
    // overflow. A reserved or mode argument other than 0 is refused, so no caller can believe it
    // had an effect.
    if (SampleBytes(static_cast<int32_t>(format)) == 0 || frames <= 0 || frames > 65536 ||
        channels <= 0 || channels > 64 || reserved != 0 || mode != 0) {
      return nullptr;
    }
    auto* c = new Converter();
    c->format = static_cast<int32_t>(format);
    c->samples = static_cast<size_t>(frames * channels);
    return c;
  });
}

void varnor7_FreeAudioConverter(void* converter) {
  if (Converter* c = AsConverter(converter)) {
    c->magic = 0;
    delete c;
  }
}

// The buffers must hold frames times channels values as given at creation, because no length is
// passed here. A bad handle leaves the destination unwritten.
void varnor7_AudioConverter_From(void* converter, const void* source, float* destination) {
  if (Converter* c = AsConverter(converter))
    ConvertFrom(source, destination, c->samples, c->format);
}

void varnor7_AudioConverter_To(void* converter, const float* source, void* destination) {
  if (Converter* c = AsConverter(converter)) ConvertTo(source, destination, c->samples, c->format);
}

}  // extern "C"

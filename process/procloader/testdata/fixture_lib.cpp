// A processing library for the binding's tests, export prefix "fx_". Its behaviour is
// steered and observed through the fx_test_* exports, so that tests can show exactly
// which entries the binding called and with what. Variants (compile definitions) drop
// entries: FX_NO_FREEBUS, FX_NO_CONVERT_TO, FX_CONVERTER_NO_TO, FX_MINIMAL.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/base/utf.h"

// C linkage keeps the names unmangled so that dlsym finds them, and default visibility exports
// them even where the build hides symbols.
#define FX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards both maps. The update thread counts and sets values while the test thread reads them, so
// the helpers below take the lock for each access and return copies.
std::mutex g_mu;
std::map<std::string, int64_t> g_num;
std::map<std::string, std::string> g_text;

// The fallback lets a caller tell a value that was never set from one set to 0, as fx_ProcessJson
// does with -1.
int64_t Num(const std::string& key, int64_t fallback = 0) {
  std::lock_guard lock(g_mu);
  auto it = g_num.find(key);
  return it == g_num.end() ? fallback : it->second;
}
// A switch is on when its value is set and not 0.
bool Has(const std::string& key) {
  std::lock_guard lock(g_mu);
  auto it = g_num.find(key);
  return it != g_num.end() && it->second != 0;
}
void SetNum(const std::string& key, int64_t v) {
  std::lock_guard lock(g_mu);
  g_num[key] = v;
}
// A key that is not there yet starts at 0, so the first call gives 1. Counters and switches share
// one map and must not share names.
void Count(const std::string& key) {
  std::lock_guard lock(g_mu);
  ++g_num[key];
}
void SetText(const std::string& key, std::string v) {
  std::lock_guard lock(g_mu);
  g_text[key] = std::move(v);
}
// Joins entries with commas, so two stops read "101/0,100/2000". The FX_MINIMAL build has no
// caller for it, hence the attribute.
[[maybe_unused]] void AppendText(const std::string& key, const std::string& v) {
  std::lock_guard lock(g_mu);
  auto& t = g_text[key];
  if (!t.empty()) t += ",";
  t += v;
}
std::string Text(const std::string& key) {
  std::lock_guard lock(g_mu);
  auto it = g_text.find(key);
  return it == g_text.end() ? std::string() : it->second;
}

// The copy comes from malloc, so it has to be released with std::free, which the matching free
// exports do.
char* Dup(const std::string& s) {
  return strdup(s.c_str());
}

using logCallback = void (*)(int32_t, const char*);
// Atomic because the callback can be replaced while another thread logs. A reset leaves it in
// place.
std::atomic<logCallback> g_log{nullptr};

struct Params {
  std::map<std::string, std::string> values;
};

// The mutex and the condition variable serve the two flags, ready and stop, through which the
// update thread and its controllers talk. Both buffers hold frames times kChannels floats.
struct Instance {
  uint32_t frames = 64;
  std::vector<float> in, out;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool stop = false;
  std::map<std::string, std::string> metadata;
};

constexpr uint32_t kChannels = 2;
// The 0 ends the list, since the export returns a bare pointer without a length.
const uint32_t kPossible[] = {64, 128, 256, 0};

// Preset-manager callbacks handed over by the program.
struct PresetCallbacks {
  // fx_SetPresetManager fills this struct by position, so the order of the members must match its
  // initialiser.
  char* (*read)(const char16_t*, void*) = nullptr;
  void (*free)(void*) = nullptr;
  int (*write)(const char16_t*, const char*, void*) = nullptr;
  int (*exists)(const char16_t*, void*) = nullptr;
  char16_t** (*getall)(void*) = nullptr;
  void (*freeall)(char16_t**) = nullptr;
  int (*remove)(const char16_t*, void*) = nullptr;
  int (*rename)(const char16_t*, const char16_t*, void*) = nullptr;
  void* user = nullptr;
} g_pm;

}  // namespace

// ---- steering and observation ----
FX_EXPORT void fx_test_reset() {
  // Clears switches, counters and texts in one step. The logger and preset callbacks are kept, as
  // they belong to the program that registered them.
  std::lock_guard lock(g_mu);
  g_num.clear();
  g_text.clear();
}
FX_EXPORT void fx_test_set(const char* key, int64_t value) {
  SetNum(key, value);
}
FX_EXPORT int64_t fx_test_get(const char* key) {
  return Num(key);
}
FX_EXPORT void fx_test_set_text(const char* key, const char* value) {
  SetText(key, value);
}
// Copies the recorded text into out (NUL-terminated, cut to size).
FX_EXPORT void fx_test_text(const char* key, char* out, size_t size) {
  const std::string t = Text(key);
  // At most size - 1 bytes are copied, and the result is terminated even when cut.
  std::snprintf(out, size, "%s", t.c_str());
}
FX_EXPORT void fx_test_log(int32_t severity, const char* text) {
  // Loads the pointer once, so the value that was tested is the value that gets called.
  if (auto cb = g_log.load()) cb(severity, text);
}
FX_EXPORT void* fx_test_log_callback() {
  return reinterpret_cast<void*>(g_log.load());
}
// Calls the program's preset callbacks the way the library would.
FX_EXPORT void fx_test_pm_call(const char* op, const char* a, const char* b) {
  // The strings live to the end of the function, so the pointers passed to the callbacks stay
  // valid during the calls. A null argument becomes an empty name.
  const std::u16string wa = base::Utf8ToUtf16(a ? a : ""), wb = base::Utf8ToUtf16(b ? b : "");
  const std::string o(op);
  if (o == "read") {
    char* text = g_pm.read(wa.c_str(), g_pm.user);
    // The text is copied before it is freed. Both outcomes are marked, so an empty preset
    // ("text:") differs from a missing one ("null").
    SetText("pm_result", text ? std::string("text:") + text : "null");
    // Runs for a null text too, so the program's free callback has to accept null.
    g_pm.free(text);
  } else if (o == "write") {
    // The name goes over as UTF-16, but the content is passed on as the UTF-8 bytes it came in.
    SetText("pm_result", std::to_string(g_pm.write(wa.c_str(), b, g_pm.user)));
  } else if (o == "exists") {
    SetText("pm_result", std::to_string(g_pm.exists(wa.c_str(), g_pm.user)));
  } else if (o == "remove") {
    SetText("pm_result", std::to_string(g_pm.remove(wa.c_str(), g_pm.user)));
  } else if (o == "rename") {
    SetText("pm_result", std::to_string(g_pm.rename(wa.c_str(), wb.c_str(), g_pm.user)));
  } else if (o == "getall") {
    char16_t** names = g_pm.getall(g_pm.user);
    std::string joined = "[";
    // The array ends with a null pointer. A null array skips the loop and gives "[]", the same as
    // an empty one.
    for (char16_t** n = names; n && *n; ++n) {
      if (n != names) joined += ",";
      joined += base::Utf16ToUtf8(*n);
    }
    SetText("pm_result", joined + "]");
    // The names are released by the program's own callback, after they have been joined.
    g_pm.freeall(names);
  }
}

// ---- basic ----
FX_EXPORT const char* fx_GetVersion() {
  return "fx 1.2.3";
}
FX_EXPORT uint32_t fx_GetChunkSizeInFrames() {
  return 64;
}
#ifndef FX_MINIMAL
FX_EXPORT const uint32_t* fx_GetPossibleChunkSizeInFrames() {
  // The switch makes the exported entry answer null, which is a different case from the build that
  // lacks it.
  return Has("possible_null") ? nullptr : kPossible;
}
#endif
FX_EXPORT uint32_t fx_GetChannelCount() {
  return kChannels;
}
FX_EXPORT uint32_t fx_GetAudioInputCount() {
  return 1;
}
FX_EXPORT uint32_t fx_GetAudioOutputCount() {
  return 3;
}
FX_EXPORT uint32_t fx_GetSampleRate() {
  return 48000;
}
FX_EXPORT void fx_SetLogSeverity(uint32_t severity) {
  SetNum("severity", severity);
}
FX_EXPORT void fx_SetLoggerCallback(logCallback cb) {
  g_log = cb;
  // Logs at once: the program must not hold its logger lock across this call.
  if (cb) cb(4, "fx logger set");
}

// ---- parameters ----
FX_EXPORT void* fx_NewParameters() {
  // Tested before counting, so new_params counts successful creations.
  if (Has("params_fail")) return nullptr;
  Count("new_params");
  return new Params;
}
FX_EXPORT void fx_FreeParameters(void* p) {
  Count("free_params");
  delete static_cast<Params*>(p);
}
FX_EXPORT void fx_SetParameter(void* p, const char* name, const char* value) {
  static_cast<Params*>(p)->values[name] = value;
}
FX_EXPORT char* fx_GetParameter(void* p, const char* name) {
  auto& v = static_cast<Params*>(p)->values;
  auto it = v.find(name);
  // An unset name gives null, not an empty string. A set value is a copy that the caller hands to
  // fx_FreeParameterValue.
  return it == v.end() ? nullptr : Dup(it->second);
}
FX_EXPORT void fx_FreeParameterValue(char* value) {
  // Counted for null as well, which lets a test see that the program calls it for each answer;
  // std::free ignores null.
  Count("free_param_value");
  std::free(value);
}
#ifndef FX_MINIMAL
struct Bus {
  int id = 0;
};
FX_EXPORT void* fx_NewBus() {
  if (Has("bus_fail")) return nullptr;
  Count("new_bus");
#ifdef FX_NO_FREEBUS
  static Bus never_freed;  // nothing could free a heap bus
  return &never_freed;
#else
  return new Bus;
#endif
}
#ifndef FX_NO_FREEBUS
FX_EXPORT void fx_FreeBus(void* bus) {
  Count("free_bus");
  delete static_cast<Bus*>(bus);
}
#endif
FX_EXPORT void fx_SetInstanceBus(void*, void*) {
  // Both handles are ignored; a test learns just that the entry was reached.
  Count("set_bus");
}
FX_EXPORT void fx_SetPresetManager(
    void*, char* (*read)(const char16_t*, void*), void (*free)(void*),
    int (*write)(const char16_t*, const char*, void*), int (*exists)(const char16_t*, void*),
    char16_t** (*getall)(void*), void (*freeall)(char16_t**), int (*remove)(const char16_t*, void*),
    int (*rename)(const char16_t*, const char16_t*, void*), int32_t flag, void* user) {
  g_pm = {read, free, write, exists, getall, freeall, remove, rename, user};
  SetNum("pm_flag", flag);
  // Keeps the pointer as a number, so that a test can compare it with the one it expects.
  SetNum("pm_user", reinterpret_cast<intptr_t>(user));
}
#endif

// ---- instances ----
namespace {
// Shared by both init entries. A forced failure returns before the directory is recorded, while
// the caller has already counted the attempt.
void* MakeInstance(const char* dir, uint32_t frames) {
  if (Has("init_fail")) return nullptr;
  SetText("init_dir", dir ? dir : "(null)");
  auto* inst = new Instance;
  inst->frames = frames;
  // Widening to size_t first keeps the product from wrapping in 32 bits. 64 frames give 128 zeroed
  // floats.
  inst->in.assign(size_t{frames} * kChannels, 0.0f);
  inst->out.assign(size_t{frames} * kChannels, 0.0f);
  return inst;
}
Instance* I(void* inst) {
  return static_cast<Instance*>(inst);
}
}  // namespace

FX_EXPORT void* fx_InitProcess2(const char* dir, void*) {
  Count("init2");
  // This entry has no frame argument, so it uses 64, the same number fx_GetChunkSizeInFrames
  // reports.
  return MakeInstance(dir, 64);
}
FX_EXPORT void fx_ExitProcess(void* inst) {
  Count("exit");
  // Destroys the mutex and condition variable too, so the update thread must have left
  // fx_StartUpdateThread before this call.
  delete I(inst);
}
// Occupies the calling thread until fx_StopUpdateThread is called, so the program has to run it on
// a thread of its own.
FX_EXPORT void fx_StartUpdateThread(void* inst, uint32_t argument) {
  Count("update_started");
  // Written before ready is set, so a program that has waited for readiness can rely on the value
  // being there.
  SetNum("update_argument", argument);
  auto* in = I(inst);
  std::unique_lock lock(in->mu);
  // Set under the lock, so a waiter cannot check the flag and then miss the notification. Has
  // takes g_mu while in->mu is held; code that holds g_mu must not take an instance's lock, or the
  // two could deadlock.
  if (!Has("never_ready")) in->ready = true;
  in->cv.notify_all();
  // Waiting releases the lock, which lets the ready and stop entries in. The condition also covers
  // a stop that came before the wait began and any spurious wake-up.
  in->cv.wait(lock, [&] { return in->stop; });
  Count("update_ended");
}
FX_EXPORT int32_t fx_WaitUpdateThreadReady(void* inst, uint32_t ms) {
  SetNum("wait_ms", ms);
  // A library that knows it will not get ready may answer at once.
  if (Has("never_ready")) return 1;
  auto* in = I(inst);
  std::unique_lock lock(in->mu);
  // Gives 0 when ready and 1 when the time runs out. If the thread was ready earlier, the
  // condition holds at once and nothing is waited for.
  return in->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return in->ready; }) ? 0 : 1;
}
// Just raises the flag and returns. The update thread may still be running afterwards, so the
// program has to join it before it releases the instance.
FX_EXPORT void fx_StopUpdateThread(void* inst) {
  Count("stop_update");
  auto* in = I(inst);
  std::lock_guard lock(in->mu);
  in->stop = true;
  in->cv.notify_all();
}
FX_EXPORT void fx_ProcessAudio(void* inst, const float* in, float* out) {
  Count("process_audio");
  auto* i = I(inst);
  // A null pointer selects the instance's own buffer, separately for input and output.
  if (!in) in = i->in.data();
  if (!out) out = i->out.data();
  // Halves frames times kChannels samples, so buffers passed in must hold that many: 128 floats
  // for 64 frames. A factor of 0.5 is exact in floating point, which lets tests compare for
  // equality.
  for (size_t k = 0; k < i->in.size(); ++k) out[k] = in[k] * 0.5f;
}
// Does nothing; it is there so that its address can be looked up.
FX_EXPORT void fx_ProcessAudio_Planar(void*, const float* const*, float* const*) {}
FX_EXPORT float* fx_GetBufferIn(void* inst) {
  // The vectors are not resized after creation, so the pointer stays valid until fx_ExitProcess.
  return I(inst)->in.data();
}
FX_EXPORT float* fx_GetBufferOut(void* inst) {
  return I(inst)->out.data();
}
FX_EXPORT uint32_t fx_GetEstimatedDelay(void*) {
  return 7;
}
#ifndef FX_MINIMAL
FX_EXPORT int32_t fx_SaveState(void*) {
  Count("save");
  // Without a set value this is 0, which means success.
  return static_cast<int32_t>(Num("save_result"));
}
FX_EXPORT void fx_SetMetadata(void* inst, const char* key, const char* value) {
  Count("set_metadata");
  I(inst)->metadata[key] = value;
}
// Returns keys and values in turn, closed by a null, in the key order of the map. The strings and
// the array are separate allocations, and fx_FreeMetadataInfos releases them together.
FX_EXPORT const char** fx_GetMetadataInfos(void* inst) {
  std::vector<const char*> texts;
  for (const auto& [k, v] : I(inst)->metadata) {
    texts.push_back(Dup(k));
    texts.push_back(Dup(v));
  }
  // Adds a key with a null value and a further pair behind it, to show whether a reader stops at
  // the gap.
  if (Has("meta_broken")) {
    texts.push_back(Dup("broken"));
    texts.push_back(nullptr);
    texts.push_back(Dup("after"));
    texts.push_back(Dup("x"));
  }
  texts.push_back(nullptr);
  auto** array = static_cast<const char**>(std::calloc(texts.size() + 1, sizeof(char*)));
  std::copy(texts.begin(), texts.end(), array);
  // The length is stored because a null may now stand in the middle and cannot mark the end for
  // freeing. One entry with the broken tail gives 2 + 4 + 1 = 7. The number belongs to the latest
  // array, so one array has to be freed before the next is fetched.
  SetNum("meta_len", static_cast<int64_t>(texts.size()));
  return array;
}
FX_EXPORT void fx_FreeMetadataInfos(const char** infos) {
  Count("free_metadata");
  const int64_t n = Num("meta_len");
  // Goes by the stored length and thus passes the null in the middle, which std::free ignores, to
  // reach the strings after it.
  for (int64_t i = 0; i < n; ++i) std::free(const_cast<char*>(infos[i]));
  std::free(infos);
}
FX_EXPORT void fx_PresetManager_InformChange(void*, const char16_t* name, int32_t kind) {
  SetText("inform_name", base::Utf16ToUtf8(name));
  SetNum("inform_kind", kind);
}
FX_EXPORT int32_t fx_TerminateProcess(void*) {
  Count("terminate");
  return static_cast<int32_t>(Num("terminate_result"));
}
FX_EXPORT void* fx_InitProcess3(const char* dir, void*, uint32_t frames) {
  Count("init3");
  SetNum("init3_frames", frames);
  return MakeInstance(dir, frames);
}
// Reports the size the instance was created with, which may differ from the library's default.
FX_EXPORT uint32_t fx_GetProcessChunkFrames(void* inst) {
  return I(inst)->frames;
}
#endif

// ---- clients ----
struct Client {
  void* inst;
};
FX_EXPORT void* fx_NewClient(void* inst) {
  if (Has("client_fail")) return nullptr;
  Count("new_client");
  return new Client{inst};
}
FX_EXPORT void fx_DeleteClient(void* c) {
  Count("delete_client");
  delete static_cast<Client*>(c);
}
FX_EXPORT char* fx_ProcessJson(void*, const char* request, int32_t* flag) {
  Count("process_json");
  SetText("last_request", request);
  // -1 (the default) leaves the flag as the program set it.
  if (const int64_t f = Num("json_flag", -1); f >= 0) *flag = static_cast<int32_t>(f);
  // Comes after the request and flag are recorded, so both can be seen for a null answer as well.
  if (Has("answer_null")) return nullptr;
  return Dup(Text("answer"));
}
FX_EXPORT void fx_FreeJsonAnswer(char* answer) {
  Count("free_answer");
  std::free(answer);
}

// ---- web servers ----
#ifndef FX_MINIMAL
FX_EXPORT uint64_t fx_Webserver(uint32_t port, uint32_t option, void*) {
  // An id with all bits set reports failure. It returns before counting, so a failed start uses up
  // no id.
  if (Has("web_fail")) return ~uint64_t{0};
  SetNum("web_port", port);
  SetNum("web_option", option);
  // Taken from the count before it is raised: the first server gets 100, the next 101.
  const uint64_t id = 100 + static_cast<uint64_t>(Num("web_started"));
  Count("web_started");
  return id;
}
FX_EXPORT int32_t fx_Webserver_Stop(uint64_t id, uint32_t ms) {
  // Recorded before the result is chosen, so failed stops appear in the text too.
  AppendText("web_stops", std::to_string(id) + "/" + std::to_string(ms));
  return Has("stop_fail") ? -1 : 0;
}
FX_EXPORT int32_t fx_Webserver_Status(uint64_t) {
  return static_cast<int32_t>(Num("web_status"));
}
FX_EXPORT uint64_t fx_Webserver_tcp2(uint32_t port, uint32_t option, const char* text,
                                     uint32_t value, void*) {
  // The arguments are recorded even if the start then fails. The text is appended to a std::string
  // and must not be null.
  SetText("tcp2", std::to_string(port) + "/" + std::to_string(option) + "/" + text + "/" +
                      std::to_string(value));
  // A fixed id outside the run that starts at 100 makes this server easy to tell from those of an
  // instance.
  return Has("web_fail") ? ~uint64_t{0} : 900;
}
#endif

// ---- conversions ----
FX_EXPORT void fx_AudioConvertFrom(const void* src, float* dst, int32_t frames, int32_t) {
  // Copies four bytes per frame without converting; the last argument is ignored.
  std::memcpy(dst, src, size_t(frames) * sizeof(float));
}
#ifndef FX_NO_CONVERT_TO
FX_EXPORT void fx_AudioConvertTo(const float* src, void* dst, int32_t frames, int32_t) {
  std::memcpy(dst, src, size_t(frames) * sizeof(float));
}
#endif
// These have empty bodies and no parameters, because the binding needs their names to resolve and
// the tests compare an address at most.
FX_EXPORT void fx_StereoToMono() {}
FX_EXPORT void fx_MonoToStereo() {}
FX_EXPORT void fx_StereoToMono_Planar() {}
FX_EXPORT void fx_MonoToStereo_Planar() {}
FX_EXPORT void fx_AudioMonoFromLiveStereo() {}
FX_EXPORT void fx_AudioMonoToLiveStereo() {}

#ifndef FX_MINIMAL
struct Converter {
  uint32_t format;
};
FX_EXPORT void* fx_GetAudioConverter(uint32_t format, int64_t a, int64_t b, int64_t c,
                                     uint32_t mode) {
  Count("get_converter");
  // The arguments are written down before a forced failure, so a refused request can be inspected
  // as well.
  SetText("converter_args", std::to_string(format) + "/" + std::to_string(a) + "/" +
                                std::to_string(b) + "/" + std::to_string(c) + "/" +
                                std::to_string(mode));
  return Has("converter_fail") ? nullptr : new Converter{format};
}
FX_EXPORT void fx_FreeAudioConverter(void* c) {
  Count("free_converter");
  delete static_cast<Converter*>(c);
}
// Converts a single 16-bit sample. Dividing by 32768 maps -32768 to -1.0, and the largest sample
// stays just below 1.0.
FX_EXPORT void fx_AudioConverter_From(void*, const void* src, float* dst) {
  Count("converter_from");
  *dst = static_cast<float>(*static_cast<const int16_t*>(src)) / 32768.0f;
}
#ifndef FX_CONVERTER_NO_TO
FX_EXPORT void fx_AudioConverter_To(void*, const float* src, void* dst) {
  // The cast cuts toward zero. The factor 32767 keeps an input of 1.0 within the 16-bit range,
  // where 32768 would overflow.
  Count("converter_to");
  *static_cast<int16_t*>(dst) = static_cast<int16_t>(*src * 32767.0f);
}
#endif
#endif

/*
 * Runs one audio processor instance around its saved state: it creates and ends it, answers
 * commands, saves, and renders status as JSON and HTML. Create loads the state, merges the host's
 * presets, starts the plug-ins and only then lists the instance as live; the destructor undoes
 * this with the servers first. PluginCommand and MetadataCommand return nullopt for a request that
 * is not theirs, while Command runs the library's own. The state, the metadata and the update
 * loop's flags share mutex_, which is released before a plug-in is called.
 */
#include "outside/varno/instance.h"

#include <chrono>
#include <filesystem>

#include "outside/varno/commands.h"
#include "outside/varno/log.h"
#include "outside/varno/webserver.h"
#include "tools/base/escape.h"
#include "tools/base/format.h"
#include "tools/base/utf.h"

namespace varno {
namespace {

// What the status page escapes in the texts it shows.
constexpr base::XmlEscapeOptions kPageText{.quote = true};

// Guards g_live. The set holds bare addresses, so a handle can be looked up without being
// dereferenced.
std::mutex g_live_mutex;
std::set<const void*> g_live;

// An absolute name wins over the storage folder; a relative one is joined to it, so "/data" and
// "chan 1.json" give "/data/chan 1.json". An empty name stands for state.json. A relative name
// without a folder gives an empty path, which the rest of the class takes as "keep the state in
// memory".
std::string StatePathFor(const char* storage_dir, const std::string& name) {
  const std::string file = name.empty() ? "state.json" : name;
  std::filesystem::path p(file);
  if (p.is_absolute()) return file;
  const std::string dir = storage_dir != nullptr ? storage_dir : "";
  if (dir.empty()) return {};
  return (std::filesystem::path(dir) / p).string();
}

// The channel levels are linear and are converted here, while the gain reduction is already in dB.
// AddMember moves the arrays into the object, so `in` and `out` are null values afterwards.
rapidjson::Value MetersJson(const Meters& m, JsonAlloc& alloc) {
  rapidjson::Value o(rapidjson::kObjectType);
  rapidjson::Value in(rapidjson::kArrayType);
  rapidjson::Value out(rapidjson::kArrayType);
  for (int c = 0; c < m.channels; ++c) {
    in.PushBack(GainToDb(m.input[c]), alloc);
    out.PushBack(GainToDb(m.output[c]), alloc);
  }
  o.AddMember("input", in, alloc);
  o.AddMember("output", out, alloc);
  o.AddMember("gain_reduction", static_cast<double>(m.gain_reduction_db), alloc);
  return o;
}

// Lets a CommandContext read the meters through a plain function and a void pointer. The pointer
// must be an Instance, as Command passes it.
rapidjson::Value InstanceMeters(const void* instance, JsonAlloc& alloc) {
  return MetersJson(static_cast<const Instance*>(instance)->ReadMeters(), alloc);
}

}  // namespace

// Compares the address only, so a null handle or one of a deleted instance gives false without
// being read.
bool IsLiveInstance(const void* handle) {
  std::lock_guard lock(g_live_mutex);
  return g_live.contains(handle);
}

size_t LiveInstanceCount() {
  std::lock_guard lock(g_live_mutex);
  return g_live.size();
}

// ---- PresetManager ----

void PresetManager::Detach() {
  // The other methods hold this lock across the host's callbacks, so once Detach returns none of
  // them is running, and later calls answer as if no callbacks were set.
  std::lock_guard lock(mutex_);
  attached_ = false;
}

// The text belongs to the host: it is copied first and then handed back through the free callback,
// if there is one. Detached, without a read callback or with a null answer the result is nullopt.
std::optional<std::string> PresetManager::Read(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!attached_ || callbacks_.read == nullptr) return std::nullopt;
  const std::u16string wide = base::Utf8ToUtf16(name);
  char* text = callbacks_.read(wide.c_str(), callbacks_.user);
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  if (callbacks_.free != nullptr) callbacks_.free(text);
  return out;
}

bool PresetManager::Write(const std::string& name, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!attached_ || callbacks_.write == nullptr) return false;
  const std::u16string wide = base::Utf8ToUtf16(name);
  // The host reports success as 0. Remove follows the same convention.
  return callbacks_.write(wide.c_str(), text.c_str(), callbacks_.user) == 0;
}

bool PresetManager::Remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!attached_ || callbacks_.remove == nullptr) return false;
  const std::u16string wide = base::Utf8ToUtf16(name);
  return callbacks_.remove(wide.c_str(), callbacks_.user) == 0;
}

std::vector<std::string> PresetManager::GetAll() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  if (!attached_ || callbacks_.getall == nullptr) return names;
  char16_t** all = callbacks_.getall(callbacks_.user);
  if (all == nullptr) return names;
  // The host's list ends with a null pointer. The names are copied before freeall releases it.
  for (char16_t** p = all; *p != nullptr; ++p) names.push_back(base::Utf16ToUtf8(*p));
  if (callbacks_.freeall != nullptr) callbacks_.freeall(all);
  return names;
}

// ---- Instance ----

Instance::Instance(uint32_t frames, std::string state_path, Parameters* params)
    : frames_(frames),
      state_path_(std::move(state_path)),
      in_(static_cast<size_t>(frames) * kChannels, 0.0f),
      out_(static_cast<size_t>(frames) * kChannels, 0.0f),
      processor_(kChannels, kSampleRate),
      bus_(params->bus),
      preset_manager_(params->presets) {}

// Returns null only for a chunk size that is not offered. A missing storage folder, an unreadable
// state file or a bad preset is logged, and the instance starts without it. The caller owns the
// result.
Instance* Instance::Create(const char* storage_dir, Parameters* params, uint32_t frames) {
  bool accepted = false;
  // The table ends with a 0, so the loop needs no length and 0 frames is refused as well.
  for (const uint32_t* f = kPossibleFrames; *f != 0; ++f) accepted |= *f == frames;
  if (!accepted) {
    Logf(kError, "varno: unsupported frames per chunk %d", frames);
    return nullptr;
  }
  std::string state_name;
  {
    std::lock_guard lock(params->mutex);
    if (auto it = params->values.find("STATE_FILENAME"); it != params->values.end()) {
      state_name = it->second;
    }
  }
  auto* inst = new Instance(frames, StatePathFor(storage_dir, state_name), params);
  {
    std::lock_guard lock(inst->mutex_);
    if (inst->state_path_.empty()) {
      Log(kWarn, "varno: no storage directory, the state is kept in memory only");
    } else {
      std::string error;
      // A state that can not be loaded does not stop the instance from starting, so audio runs
      // even with a damaged file.
      if (!LoadStateFile(inst->state_path_, inst->state_, error)) {
        Logf(kError, "varno: %s; starting with default state", error);
      } else {
        Logf(kVerb, "varno: state file %s", inst->state_path_);
      }
    }
    // User presets that the host's preset manager holds join those of the state.
    if (inst->preset_manager_) {
      for (const auto& name : inst->preset_manager_->GetAll()) {
        auto text = inst->preset_manager_->Read(name);
        if (!text) continue;
        rapidjson::Document doc;
        // Iterative parsing keeps deep nesting in the host's text off the call stack.
        doc.Parse<rapidjson::kParseIterativeFlag>(text->c_str());
        Preset p;
        // PresetFromJson reports success as an empty text, so both kinds of failure meet in one
        // check.
        std::string error = doc.HasParseError() ? "invalid JSON" : PresetFromJson(doc, p);
        if (!error.empty()) {
          Logf(kWarn, "varno: preset %s of the preset manager: %s", name, error);
          continue;
        }
        // A preset of the manager replaces one of the same name from the state file.
        inst->state_.presets[name] = std::move(p);
      }
    }
    // Applied while mutex_ is still held, as ApplySettings expects, and before the plug-ins start.
    inst->ApplySettings();
  }
  {
    HostedPlugin::Options options;
    options.frames = frames;
    // For "/data/chan 1.json" the plug-ins get the name "chan 1" and the folder "/data/chan
    // 1.json.plugins". Without a path they get the product name and no folder, so they keep their
    // state in memory too.
    options.instance_name = inst->state_path_.empty()
                                ? std::string(kProduct)
                                : std::filesystem::path(inst->state_path_).stem().string();
    if (!inst->state_path_.empty()) options.storage_folder = inst->state_path_ + ".plugins";
    inst->plugins_.Start(options);
  }
  if (inst->bus_ != nullptr) {
    std::lock_guard lock(inst->bus_->mutex);
    inst->bus_->members.insert(inst);
  }
  {
    // Listed last, so that IsLiveInstance says yes only to an instance that is completely set up.
    std::lock_guard lock(g_live_mutex);
    g_live.insert(inst);
  }
  Logf(kInfo, "varno: instance created, %d frames per chunk", frames);
  return inst;
}

// The order matters: first the handle stops being live, then the servers end, because their pages
// read the plug-ins, then the plug-ins, and then the update loop, which must have left the members
// before they are destroyed.
Instance::~Instance() {
  {
    std::lock_guard lock(g_live_mutex);
    g_live.erase(this);
  }
  std::vector<std::pair<uint64_t, std::shared_ptr<HttpServer>>> servers;
  {
    std::lock_guard lock(servers_mutex_);
    // The list is taken out under the lock and the servers are stopped without it, so ForgetServer
    // can get the lock while Stop waits.
    servers.swap(servers_);
  }
  for (auto& [id, server] : servers) {
    UnregisterServer(id);
    server->Stop(2000);
  }
  servers.clear();
  plugins_.Stop();
  // The request must come before the wait, which has no time limit of its own.
  RequestStop();
  WaitUpdateLoopEnded();
  if (bus_ != nullptr) {
    std::lock_guard lock(bus_->mutex);
    bus_->members.erase(this);
  }
  if (preset_manager_) preset_manager_.reset();
  magic = 0;
}

// Call with mutex_ held. A stage that is switched off gets 0 dB while state_ keeps its value: with
// agc_on false and an input gain of 6 the processor gets 0, and switching it on again brings back
// the 6. A terminated instance stays in bypass whatever the settings say.
void Instance::ApplySettings() {
  processor_.SetInputGainDb(state_.settings.agc_on ? state_.settings.input_gain_db : 0.0);
  processor_.SetThresholdDb(state_.settings.bandprocess_on ? state_.settings.limiter_threshold_db
                                                           : 0.0);
  processor_.SetReleaseMs(state_.settings.limiter_release_ms);
  processor_.SetBypass(state_.settings.bypass || terminated_);
}

// Occupies the calling thread until a stop is requested. With `never_ready` the loop runs but
// ready_ stays false, so WaitReady times out.
void Instance::RunUpdateLoop(bool never_ready) {
  std::unique_lock lock(mutex_);
  // A stop that was requested before the loop started still counts: the loop then never reports
  // running.
  if (stop_requested_) return;
  running_ = true;
  if (!never_ready) ready_ = true;
  update_cv_.notify_all();
  Log(kVerb, "varno: update loop running");
  while (!stop_requested_) {
    // The wait releases mutex_, so the other methods get their turn between ticks. A tick is due
    // after 100 ms, about ten a second, and a notification brings one early.
    update_cv_.wait_for(lock, std::chrono::milliseconds(100));
    ++ticks_;
  }
  running_ = false;
  ready_ = false;
  // Wakes WaitUpdateLoopEnded, which waits for running_ to become false.
  update_cv_.notify_all();
  Log(kVerb, "varno: update loop ended");
}

// The predicate is checked again on each wake, so a notification for something else does not end
// the wait. False means that the time ran out; 0 milliseconds just asks for the present state.
bool Instance::WaitReady(uint32_t milliseconds) {
  std::unique_lock lock(mutex_);
  return update_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return ready_; });
}

void Instance::RequestStop() {
  std::lock_guard lock(mutex_);
  // Set under the lock, so the change can not fall between the loop's check and its wait. Nothing
  // here clears the flag again, so a later RunUpdateLoop returns at once.
  stop_requested_ = true;
  update_cv_.notify_all();
}

void Instance::WaitUpdateLoopEnded() {
  std::unique_lock lock(mutex_);
  // Returns immediately when the loop never ran or has already ended.
  update_cv_.wait(lock, [this] { return !running_; });
}

uint64_t Instance::UpdateTicks() const {
  std::lock_guard lock(mutex_);
  return ticks_;
}

// Asks the loop to stop but does not wait for it. terminated_ is set before ApplySettings, which
// reads it to switch the processor to bypass.
void Instance::Terminate() {
  std::lock_guard lock(mutex_);
  terminated_ = true;
  stop_requested_ = true;
  ApplySettings();
  update_cv_.notify_all();
}

// True only when the library's state and the state of each plug-in were saved. The plug-ins are
// asked first, without mutex_, and a refusal by one does not keep the others from saving.
bool Instance::Save() {
  bool plugins_saved = true;
  for (const auto& plugin : plugins_.Plugins()) {
    if (!plugin->SaveState()) {
      Logf(kError, "varno: plug-in %s did not save its state", plugin->Address());
      plugins_saved = false;
    }
  }
  State copy;
  {
    std::lock_guard lock(mutex_);
    // A copy is written, so that commands are not held up by the disk.
    copy = state_;
  }
  // Comes after the plug-ins, which have been asked to save even when the library has no file of
  // its own; the call still reports failure.
  if (state_path_.empty()) {
    Log(kWarn, "varno: SaveState without a state file");
    return false;
  }
  std::string error;
  if (!SaveStateFile(state_path_, copy, error)) {
    Logf(kError, "varno: %s", error);
    return false;
  }
  Logf(kVerb, "varno: state saved to %s", state_path_);
  return plugins_saved;
}

// Holds mutex_ for the whole command, so a request sees and changes the state as one step. The
// preset callback below runs under that lock and must not take it again.
std::string Instance::Command(const std::string& request, bool& changed,
                              rapidjson::Document* snapshot) {
  std::lock_guard lock(mutex_);
  CommandContext context{
      state_, &InstanceMeters, this, [this](const std::string& name, const Preset* preset) {
        if (!preset_manager_) return;
        bool ok;
        // A null preset means that it was deleted, so it is removed from the host's manager; any
        // other is written there. A refusal is only logged and does not change the answer.
        if (preset != nullptr) {
          // The document only lends its allocator to the JSON of the preset.
          rapidjson::Document doc;
          ok = preset_manager_->Write(name, JsonToText(PresetToJson(*preset, doc.GetAllocator())));
        } else {
          ok = preset_manager_->Remove(name);
        }
        if (!ok) Logf(kWarn, "varno: preset manager refused preset %s", name);
      }};
  context.snapshot = snapshot;
  std::string answer = RunCommand(context, request, changed);
  // Requests that only read leave the processor untouched.
  if (changed) ApplySettings();
  // The request may hold a password in clear: only its answer is logged.
  Logf(kDebug, "varno: command answered: %s", answer);
  return answer;
}

// Takes the locks one after the other, never two together, so the parts may be a moment apart in
// time.
std::string Instance::StatusJson() {
  rapidjson::Document doc(rapidjson::kObjectType);
  auto& alloc = doc.GetAllocator();
  {
    std::lock_guard lock(mutex_);
    doc.AddMember("product", rapidjson::StringRef(kProduct), alloc);
    doc.AddMember("version", rapidjson::StringRef(kVersion), alloc);
    // Copied into the document, because the name can change once the lock is released. The product
    // and version are constants and are only referenced.
    doc.AddMember("processorname", rapidjson::Value(state_.processorname.c_str(), alloc), alloc);
    doc.AddMember("frames_per_chunk", frames_, alloc);
    doc.AddMember("sample_rate", kSampleRate, alloc);
    doc.AddMember("running", running_, alloc);
    doc.AddMember("clients", clients_, alloc);
    doc.AddMember("settings", SettingsToJson(state_.settings, alloc), alloc);
    // Null when no preset is on air.
    doc.AddMember(
        "onair",
        state_.onair ? rapidjson::Value(state_.onair->name.c_str(), alloc) : rapidjson::Value(),
        alloc);
  }
  if (bus_ != nullptr) {
    std::lock_guard lock(bus_->mutex);
    doc.AddMember("bus_instances", static_cast<uint64_t>(bus_->members.size()), alloc);
  }
  doc.AddMember("meters", MetersJson(ReadMeters(), alloc), alloc);
  if (!plugins_.Plugins().empty()) {
    rapidjson::Document streams;
    streams.Parse(PluginStreamsJson().c_str());
    // A deep copy into the allocator of `doc`, since `streams` ends with this block and the text
    // is written after it.
    doc.AddMember("plugins", rapidjson::Value(streams, alloc), alloc);
  }
  return JsonToText(doc);
}

// Copies the name and settings under the lock and builds the page without it. The page reloads
// itself every second.
std::string Instance::StatusHtml() {
  const Meters m = ReadMeters();
  std::string name;
  Settings s;
  {
    std::lock_guard lock(mutex_);
    name = state_.processorname;
    s = state_.settings;
  }
  std::string rows;
  for (int c = 0; c < m.channels; ++c) {
    rows += base::Format("<tr><td>%d</td><td>%.1f</td><td>%.1f</td></tr>\n", c + 1,
                         GainToDb(m.input[c]), GainToDb(m.output[c]));
  }
  std::string streams;
  if (!plugins_.Plugins().empty()) {
    rapidjson::Document doc;
    doc.Parse(PluginStreamsJson().c_str());
    // PluginStreamsJson gives an object with one array per plug-in, so GetArray holds for each
    // member.
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
      const std::string address = it->name.GetString();
      streams += base::Format(
          "<h2>%s streams</h2>\n<table class=\"streams\" id=\"streams-%s\">"
          "<tr><th>Stream</th><th>LED</th><th>State</th><th>Bit rate</th></tr>\n",
          base::XmlEscape(address, kPageText), base::XmlEscape(address, kPageText));
      for (const auto& s : it->value.GetArray()) {
        // Turns a member into text: 96 becomes "96", true becomes "on", and a null, as for a value
        // the plug-in did not report, becomes empty. The `s` here is the stream, which hides the
        // settings of the same name outside the loop.
        auto text = [&](const char* name) -> std::string {
          const auto& v = s[name];
          if (v.IsString()) return v.GetString();
          if (v.IsInt()) return std::to_string(v.GetInt());
          if (v.IsBool()) return v.GetBool() ? "on" : "off";
          return "";
        };
        const std::string led = text("led");
        streams += base::Format(
            "<tr id=\"stream-%d\"><td>%d</td><td class=\"led led-%s\" title=\"%s\">&#9679;</td>"
            "<td class=\"state\">%s</td><td class=\"bitrate\">%s kb/s</td></tr>\n",
            s["stream"].GetInt(), s["stream"].GetInt(), base::XmlEscape(led, kPageText),
            base::XmlEscape(led, kPageText), base::XmlEscape(text("status"), kPageText),
            base::XmlEscape(text("bitrate"), kPageText));
      }
      streams += "</table>\n";
    }
  }
  // The name is escaped here, while `rows` and `streams` go in as they are, because they are
  // finished markup whose texts were escaped above.
  return base::Format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title>"
      "<meta http-equiv=\"refresh\" content=\"1\"><style>.led-ok{color:#2a2}"
      ".led-warning{color:#d90}.led-error{color:#d22}.led-off{color:#888}</style>"
      "</head><body>\n"
      "<h1>%s</h1>\n<p>%s %s, %d frames per chunk, %d Hz</p>\n"
      "<p>Input gain %.1f dB, limiter threshold %.1f dB, release %.0f ms%s</p>\n"
      "<table><tr><th>Channel</th><th>Input dBFS</th><th>Output dBFS</th></tr>\n%s</table>\n"
      "<p>Gain reduction %.1f dB</p>\n%s<p><a href=\"/status.json\">status.json</a></p>\n"
      "</body></html>\n",
      base::XmlEscape(name, kPageText), base::XmlEscape(name, kPageText), kProduct, kVersion,
      frames_, kSampleRate, s.input_gain_db, s.limiter_threshold_db, s.limiter_release_ms,
      s.bypass ? " (bypass)" : "", rows, m.gain_reduction_db, streams);
}

// Stores the value, replacing an earlier one for the key, and releases mutex_ before it tells the
// plug-ins, so a slow plug-in does not hold up the other methods.
void Instance::SetMetadata(const std::string& key, const std::string& value) {
  {
    std::lock_guard lock(mutex_);
    metadata_[key] = value;
  }
  for (const auto& plugin : plugins_.Plugins()) plugin->SetMetadata(key, value);
}

// For {"kelmor.ipsos":{"get":null}} the plug-in of that name gets {"get":null}. Nullopt means that
// no hosted plug-in is addressed, so the caller can treat the request as the library's own.
std::optional<std::string> Instance::PluginCommand(const void* client, const std::string& request,
                                                   bool& changed) {
  std::string inner;
  HostedPlugin* plugin = plugins_.Addressed(request, inner);
  if (plugin == nullptr) return std::nullopt;
  bool save = false;
  auto answer = plugin->Json(client, inner, save);
  // Only ever raised here: a request that saves nothing leaves the caller's value as it was.
  if (save) changed = true;
  if (!answer) {
    return base::Format(R"({"ERROR":{"command":"%s","message":"no answer"}})", plugin->Address());
  }
  return answer;
}

// Takes only an object whose single member is "metadata"; with a second member beside it the
// request counts as another command and gives nullopt.
std::optional<std::string> Instance::MetadataCommand(const std::string& request) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(request.c_str());
  if (doc.HasParseError() || !doc.IsObject() || doc.MemberCount() != 1 ||
      !doc.HasMember("metadata")) {
    return std::nullopt;
  }
  const rapidjson::Value& pairs = doc["metadata"];
  // An empty object is refused like a wrong type.
  bool texts = pairs.IsObject() && pairs.MemberCount() > 0;
  // All values are checked before the first is set, so {"artist":"A","album":7} changes nothing.
  if (texts) {
    for (auto it = pairs.MemberBegin(); it != pairs.MemberEnd(); ++it)
      texts &= it->value.IsString();
  }
  if (!texts) {
    return std::string(
        R"({"ERROR":{"command":"metadata","message":"metadata needs an object of texts"}})");
  }
  for (auto it = pairs.MemberBegin(); it != pairs.MemberEnd(); ++it) {
    SetMetadata(it->name.GetString(), it->value.GetString());
  }
  return std::string(R"({"OK":{"command":"metadata"}})");
}

namespace {

// Follows member names from `root`: {"get","settings"} finds the inner value of
// {"get":{"settings":1}}. A missing member or a step into something that is no object gives null.
// The result points into `root` and is valid only as long as that is.
const rapidjson::Value* Path(const rapidjson::Value& root,
                             std::initializer_list<const char*> path) {
  const rapidjson::Value* v = &root;
  for (const char* name : path) {
    if (!v->IsObject()) return nullptr;
    auto it = v->FindMember(name);
    if (it == v->MemberEnd()) return nullptr;
    v = &it->value;
  }
  return v;
}

}  // namespace

std::string Instance::PluginStreamsJson() {
  // One request for both halves of the table: the live status under "vu" and the configured values
  // under "settings".
  static const std::string kQuery =
      R"({"get":{"vu":{"settings":{"stream":null}},"settings":{"stream":null}}})";
  rapidjson::Document doc(rapidjson::kObjectType);
  auto& alloc = doc.GetAllocator();
  for (const auto& plugin : plugins_.Plugins()) {
    bool save = false;
    // The page reads through its own client, as any other client would.
    auto answer = plugin->Json(&plugins_, kQuery, save);
    rapidjson::Document reply;
    if (answer) reply.Parse<rapidjson::kParseIterativeFlag>(answer->c_str());
    const rapidjson::Value* status = answer && !reply.HasParseError()
                                         ? Path(reply, {"get", "vu", "settings", "stream"})
                                         : nullptr;
    const rapidjson::Value* settings =
        answer && !reply.HasParseError() ? Path(reply, {"get", "settings", "stream"}) : nullptr;
    rapidjson::Value streams(rapidjson::kArrayType);
    // Without a usable status the plug-in still appears, with an empty array.
    if (status != nullptr && status->IsObject()) {
      // The plug-in's keys run from "0" to "5" and are shown as streams 1 to 6. A stream without
      // status is left out; one without settings keeps its row, with null for bitrate and on.
      for (int i = 0; i < 6; ++i) {
        const std::string key = std::to_string(i);
        const rapidjson::Value* s = Path(*status, {key.c_str()});
        const rapidjson::Value* c = settings != nullptr ? Path(*settings, {key.c_str()}) : nullptr;
        if (s == nullptr) continue;
        rapidjson::Value out(rapidjson::kObjectType);
        out.AddMember("stream", i + 1, alloc);
        auto copy = [&](const char* name, const rapidjson::Value* from, const char* member) {
          const rapidjson::Value* v = from != nullptr ? Path(*from, {member}) : nullptr;
          // The value is copied deeply because `reply` ends with this turn of the loop. The names
          // are literals and can be referenced.
          out.AddMember(rapidjson::StringRef(name),
                        v != nullptr ? rapidjson::Value(*v, alloc) : rapidjson::Value(), alloc);
        };
        copy("status", s, "status");
        copy("led", s, "led");
        copy("bitrate", c, "bitrate");
        copy("on", c, "on");
        copy("error_string", s, "error_string");
        streams.PushBack(out, alloc);
      }
    }
    doc.AddMember(rapidjson::Value(plugin->Address().c_str(), alloc), streams, alloc);
  }
  return JsonToText(doc);
}

std::vector<std::pair<std::string, std::string>> Instance::Metadata() {
  std::lock_guard lock(mutex_);
  return {metadata_.begin(), metadata_.end()};
}

// Kind 0 means that the preset is new or changed and is read again, kind 1 that it is gone; other
// kinds are logged and ignored.
void Instance::InformPresetChange(const std::string& name, int32_t kind) {
  std::lock_guard lock(mutex_);
  if (kind == 1) {
    state_.presets.erase(name);
    Logf(kVerb, "varno: preset %s removed by the host", name);
    return;
  }
  if (kind != 0) {
    Logf(kWarn, "varno: unknown preset change kind %d for %s", kind, name);
    return;
  }
  if (!preset_manager_) {
    Logf(kVerb, "varno: preset %s changed, no preset manager to read it", name);
    return;
  }
  // The host's read callback runs while mutex_ is held, so it must not call back into a method
  // that takes that lock.
  auto text = preset_manager_->Read(name);
  if (!text) {
    Logf(kWarn, "varno: preset %s can not be read", name);
    return;
  }
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(text->c_str());
  Preset p;
  const std::string error = doc.HasParseError() ? "invalid JSON" : PresetFromJson(doc, p);
  if (!error.empty()) {
    Logf(kWarn, "varno: preset %s: %s", name, error);
    return;
  }
  // Reached only when the text was read and understood; until then the preset known under this
  // name stays as it is.
  state_.presets[name] = std::move(p);
}

void Instance::AddClient() {
  std::lock_guard lock(mutex_);
  ++clients_;
}

void Instance::RemoveClient(const void* client) {
  // The plug-ins drop their client first, without mutex_. `client` must be the pointer that was
  // passed to PluginCommand, as it is the key they look up.
  for (const auto& plugin : plugins_.Plugins()) plugin->DropClient(client);
  std::lock_guard lock(mutex_);
  --clients_;
}

// Shared ownership keeps the server alive while the destructor stops it, even if its other owner
// lets go.
void Instance::AddServer(uint64_t id, std::shared_ptr<HttpServer> server) {
  std::lock_guard lock(servers_mutex_);
  servers_.emplace_back(id, std::move(server));
}

void Instance::ForgetServer(uint64_t id) {
  std::lock_guard lock(servers_mutex_);
  // An unknown id removes nothing, which is also the case once the destructor has taken the list.
  std::erase_if(servers_, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace varno

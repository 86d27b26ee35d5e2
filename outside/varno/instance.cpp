#include "outside/varno/instance.h"

#include <chrono>
#include <filesystem>

#include "outside/varno/commands.h"
#include "outside/varno/log.h"
#include "outside/varno/webserver.h"
#include "tools/base/format.h"
#include "tools/base/utf.h"

namespace varno {
namespace {

std::mutex g_live_mutex;
std::set<const void*> g_live;

std::string StatePathFor(const char* storage_dir, const std::string& name) {
  const std::string file = name.empty() ? "state.json" : name;
  std::filesystem::path p(file);
  if (p.is_absolute()) return file;
  const std::string dir = storage_dir != nullptr ? storage_dir : "";
  if (dir.empty()) return {};
  return (std::filesystem::path(dir) / p).string();
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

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

rapidjson::Value InstanceMeters(const void* instance, JsonAlloc& alloc) {
  return MetersJson(static_cast<const Instance*>(instance)->ReadMeters(), alloc);
}

}  // namespace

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
  std::lock_guard lock(mutex_);
  attached_ = false;
}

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

Instance* Instance::Create(const char* storage_dir, Parameters* params, uint32_t frames) {
  bool accepted = false;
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
        doc.Parse<rapidjson::kParseIterativeFlag>(text->c_str());
        Preset p;
        std::string error = doc.HasParseError() ? "invalid JSON" : PresetFromJson(doc, p);
        if (!error.empty()) {
          Logf(kWarn, "varno: preset %s of the preset manager: %s", name, error);
          continue;
        }
        inst->state_.presets[name] = std::move(p);
      }
    }
    inst->ApplySettings();
  }
  if (inst->bus_ != nullptr) {
    std::lock_guard lock(inst->bus_->mutex);
    inst->bus_->members.insert(inst);
  }
  {
    std::lock_guard lock(g_live_mutex);
    g_live.insert(inst);
  }
  Logf(kInfo, "varno: instance created, %d frames per chunk", frames);
  return inst;
}

Instance::~Instance() {
  {
    std::lock_guard lock(g_live_mutex);
    g_live.erase(this);
  }
  std::vector<std::pair<uint64_t, std::shared_ptr<HttpServer>>> servers;
  {
    std::lock_guard lock(servers_mutex_);
    servers.swap(servers_);
  }
  for (auto& [id, server] : servers) {
    UnregisterServer(id);
    server->Stop(2000);
  }
  servers.clear();
  RequestStop();
  WaitUpdateLoopEnded();
  if (bus_ != nullptr) {
    std::lock_guard lock(bus_->mutex);
    bus_->members.erase(this);
  }
  if (preset_manager_) preset_manager_.reset();
  magic = 0;
}

void Instance::ApplySettings() {
  processor_.SetInputGainDb(state_.settings.agc_on ? state_.settings.input_gain_db : 0.0);
  processor_.SetThresholdDb(state_.settings.bandprocess_on ? state_.settings.limiter_threshold_db
                                                           : 0.0);
  processor_.SetReleaseMs(state_.settings.limiter_release_ms);
  processor_.SetBypass(state_.settings.bypass || terminated_);
}

void Instance::RunUpdateLoop(bool never_ready) {
  std::unique_lock lock(mutex_);
  if (stop_requested_) return;
  running_ = true;
  if (!never_ready) ready_ = true;
  update_cv_.notify_all();
  Log(kVerb, "varno: update loop running");
  while (!stop_requested_) {
    update_cv_.wait_for(lock, std::chrono::milliseconds(100));
    ++ticks_;
  }
  running_ = false;
  ready_ = false;
  update_cv_.notify_all();
  Log(kVerb, "varno: update loop ended");
}

bool Instance::WaitReady(uint32_t milliseconds) {
  std::unique_lock lock(mutex_);
  return update_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return ready_; });
}

void Instance::RequestStop() {
  std::lock_guard lock(mutex_);
  stop_requested_ = true;
  update_cv_.notify_all();
}

void Instance::WaitUpdateLoopEnded() {
  std::unique_lock lock(mutex_);
  update_cv_.wait(lock, [this] { return !running_; });
}

uint64_t Instance::UpdateTicks() const {
  std::lock_guard lock(mutex_);
  return ticks_;
}

void Instance::Terminate() {
  std::lock_guard lock(mutex_);
  terminated_ = true;
  stop_requested_ = true;
  ApplySettings();
  update_cv_.notify_all();
}

bool Instance::Save() {
  State copy;
  {
    std::lock_guard lock(mutex_);
    copy = state_;
  }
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
  return true;
}

std::string Instance::Command(const std::string& request, bool& changed,
                              rapidjson::Document* snapshot) {
  std::lock_guard lock(mutex_);
  CommandContext context{
      state_, &InstanceMeters, this, [this](const std::string& name, const Preset* preset) {
        if (!preset_manager_) return;
        bool ok;
        if (preset != nullptr) {
          rapidjson::Document doc;
          ok = preset_manager_->Write(name, JsonToText(PresetToJson(*preset, doc.GetAllocator())));
        } else {
          ok = preset_manager_->Remove(name);
        }
        if (!ok) Logf(kWarn, "varno: preset manager refused preset %s", name);
      }};
  context.snapshot = snapshot;
  std::string answer = RunCommand(context, request, changed);
  if (changed) ApplySettings();
  // The request may hold a password in clear: only its answer is logged.
  Logf(kDebug, "varno: command answered: %s", answer);
  return answer;
}

std::string Instance::StatusJson() {
  rapidjson::Document doc(rapidjson::kObjectType);
  auto& alloc = doc.GetAllocator();
  {
    std::lock_guard lock(mutex_);
    doc.AddMember("product", rapidjson::StringRef(kProduct), alloc);
    doc.AddMember("version", rapidjson::StringRef(kVersion), alloc);
    doc.AddMember("processorname", rapidjson::Value(state_.processorname.c_str(), alloc), alloc);
    doc.AddMember("frames_per_chunk", frames_, alloc);
    doc.AddMember("sample_rate", kSampleRate, alloc);
    doc.AddMember("running", running_, alloc);
    doc.AddMember("clients", clients_, alloc);
    doc.AddMember("settings", SettingsToJson(state_.settings, alloc), alloc);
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
  return JsonToText(doc);
}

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
  return base::Format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title>"
      "<meta http-equiv=\"refresh\" content=\"1\"></head><body>\n"
      "<h1>%s</h1>\n<p>%s %s, %d frames per chunk, %d Hz</p>\n"
      "<p>Input gain %.1f dB, limiter threshold %.1f dB, release %.0f ms%s</p>\n"
      "<table><tr><th>Channel</th><th>Input dBFS</th><th>Output dBFS</th></tr>\n%s</table>\n"
      "<p>Gain reduction %.1f dB</p>\n<p><a href=\"/status.json\">status.json</a></p>\n"
      "</body></html>\n",
      HtmlEscape(name), HtmlEscape(name), kProduct, kVersion, frames_, kSampleRate, s.input_gain_db,
      s.limiter_threshold_db, s.limiter_release_ms, s.bypass ? " (bypass)" : "", rows,
      m.gain_reduction_db);
}

void Instance::SetMetadata(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  metadata_[key] = value;
}

std::vector<std::pair<std::string, std::string>> Instance::Metadata() {
  std::lock_guard lock(mutex_);
  return {metadata_.begin(), metadata_.end()};
}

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
  state_.presets[name] = std::move(p);
}

void Instance::AddClient() {
  std::lock_guard lock(mutex_);
  ++clients_;
}

void Instance::RemoveClient() {
  std::lock_guard lock(mutex_);
  --clients_;
}

void Instance::AddServer(uint64_t id, std::shared_ptr<HttpServer> server) {
  std::lock_guard lock(servers_mutex_);
  servers_.emplace_back(id, std::move(server));
}

void Instance::ForgetServer(uint64_t id) {
  std::lock_guard lock(servers_mutex_);
  std::erase_if(servers_, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace varno

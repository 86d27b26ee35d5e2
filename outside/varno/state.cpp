/*
 * Converts settings, presets and the whole state to and from JSON, and keeps the state in a file.
 * One table of settings drives both directions, so a setting's name, kind and range stand in one
 * place. The readers fill a local value and hand it over only once everything was accepted, so a
 * failure leaves the caller's object as it was. Loading runs from file text through a document to
 * a State; saving runs the other way and replaces the file by way of a temporary one.
 */
#include "outside/varno/state.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "tools/base/file.h"
#include "tools/base/format.h"

namespace varno {

// Each row sets exactly one of the two member pointers, and that choice tells the readers and
// writers whether the setting is a number or a flag. The range matters for numbers only. The table
// is built once and never changes, so pointers into it stay valid while the program runs.
const std::vector<SettingField>& SettingFields() {
  static const std::vector<SettingField> fields = {
      {"input_gain_db", &Settings::input_gain_db, nullptr, -24.0, 24.0},
      {"limiter_threshold_db", &Settings::limiter_threshold_db, nullptr, -30.0, 0.0},
      {"limiter_release_ms", &Settings::limiter_release_ms, nullptr, 1.0, 2000.0},
      {"bypass", nullptr, &Settings::bypass, 0.0, 0.0},
      {"agc_on", nullptr, &Settings::agc_on, 0.0, 0.0},
      {"bandprocess_on", nullptr, &Settings::bandprocess_on, 0.0, 0.0},
  };
  return fields;
}

// Names match exactly, including case; null means there is no such setting.
const SettingField* FindSettingField(std::string_view name) {
  for (const auto& f : SettingFields()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

const std::vector<FactoryPreset>& FactoryPresets() {
  static const std::vector<FactoryPreset> presets = {
      {"Default", "Default", {"neutral"}, Settings{}},
      {"Loud", "Loud and dense", {"loud", "dense"}, Settings{6.0, -1.0, 50.0, false}},
      {"Gentle", "Gentle", {"soft"}, Settings{0.0, -3.0, 400.0, false}},
  };
  return presets;
}

const FactoryPreset* FindFactoryPreset(std::string_view name) {
  for (const auto& p : FactoryPresets()) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

std::string NowRfc3339() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Unlike gmtime, gmtime_r fills the caller's struct, so threads do not share a result. UTC is
  // what makes the literal Z in the format true.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

namespace {

// Copies the characters into the document's allocator, so the value may outlive the string it was
// made from.
rapidjson::Value Text(std::string_view s, JsonAlloc& alloc) {
  return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
}

rapidjson::Value TextList(const std::vector<std::string>& list, JsonAlloc& alloc) {
  rapidjson::Value a(rapidjson::kArrayType);
  for (const auto& s : list) a.PushBack(Text(s, alloc), alloc);
  return a;
}

// A missing or null member gives an empty text and no error; another type gives an empty text and
// sets `error`. Success does not clear `error`, so callers can read several members and check
// once.
std::string ReadText(const rapidjson::Value& v, const char* name, std::string& error) {
  auto it = v.FindMember(name);
  if (it == v.MemberEnd() || it->value.IsNull()) return {};
  if (!it->value.IsString()) {
    error = base::Format("member %s is not a text", name);
    return {};
  }
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace

rapidjson::Value SettingsToJson(const Settings& s, JsonAlloc& alloc) {
  rapidjson::Value o(rapidjson::kObjectType);
  for (const auto& f : SettingFields()) {
    rapidjson::Value v;
    if (f.number != nullptr) {
      v.SetDouble(s.*f.number);
    } else {
      v.SetBool(s.*f.flag);
    }
    // StringRef stores the pointer without copying, which works because the names come from the
    // static table.
    o.AddMember(rapidjson::StringRef(f.name), v, alloc);
  }
  return o;
}

// Returns an empty text on success. Members that are absent keep the value they had in `s`, so a
// request may change a single setting. With `clamp`, an input gain of 30 becomes 24; without it,
// the same value is refused.
std::string SettingsFromJson(const rapidjson::Value& value, Settings& s, bool clamp) {
  if (!value.IsObject()) return "settings must be an object";
  // Work on a copy, so that a bad member after good ones does not leave half of the request
  // applied.
  Settings out = s;
  for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
    const std::string name(it->name.GetString(), it->name.GetStringLength());
    const SettingField* f = FindSettingField(name);
    if (f == nullptr) return base::Format("unknown setting %q", name);
    if (f->flag != nullptr) {
      if (!it->value.IsBool()) return base::Format("setting %s needs true or false", name);
      out.*f->flag = it->value.GetBool();
      continue;
    }
    // NaN has to be stopped here, because both range comparisons below are false for it and it
    // would pass.
    if (!it->value.IsNumber() || !std::isfinite(it->value.GetDouble())) {
      return base::Format("setting %s needs a number", name);
    }
    double v = it->value.GetDouble();
    if (v < f->min || v > f->max) {
      if (!clamp) {
        return base::Format("setting %s out of range [%v, %v]: %v", name, f->min, f->max, v);
      }
      v = std::clamp(v, f->min, f->max);
    }
    out.*f->number = v;
  }
  s = out;
  return {};
}

rapidjson::Value PresetToJson(const Preset& p, JsonAlloc& alloc) {
  rapidjson::Value o(rapidjson::kObjectType);
  o.AddMember("factory_name", Text(p.factory_name, alloc), alloc);
  o.AddMember("create", Text(p.create, alloc), alloc);
  o.AddMember("modify", Text(p.modify, alloc), alloc);
  o.AddMember("tags", TextList(p.tags, alloc), alloc);
  o.AddMember("settings", SettingsToJson(p.settings, alloc), alloc);
  return o;
}

std::string PresetFromJson(const rapidjson::Value& value, Preset& p) {
  if (!value.IsObject()) return "preset must be an object";
  // Starts from the defaults, not from `p`, so settings absent from the preset do not inherit what
  // the caller's object held.
  Preset out;
  std::string error;
  out.factory_name = ReadText(value, "factory_name", error);
  out.create = ReadText(value, "create", error);
  out.modify = ReadText(value, "modify", error);
  if (!error.empty()) return error;
  if (auto it = value.FindMember("tags"); it != value.MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsArray()) return "member tags is not a list";
    for (const auto& t : it->value.GetArray()) {
      if (!t.IsString()) return "member tags holds a value that is not a text";
      out.tags.emplace_back(t.GetString(), t.GetStringLength());
    }
  }
  // Settings are the one required member. Out-of-range values are refused here instead of clamped,
  // also for presets inside a state file.
  auto it = value.FindMember("settings");
  if (it == value.MemberEnd()) return "preset without settings";
  error = SettingsFromJson(it->value, out.settings, false);
  if (!error.empty()) return error;
  p = std::move(out);
  return {};
}

std::string JsonToText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// A file that does not exist is a normal first start: the result is true and `state` keeps what
// the caller put there. Every other failure returns false with `error` set and `state` untouched.
bool LoadStateFile(const std::string& path, State& state, std::string& error) {
  const auto read = base::ReadWholeFile(path);
  if (!read && read.error().step == base::ReadFileError::Step::kOpen) {
    if (read.error().err == ENOENT) return true;
    error = base::Format("can not open state file %s: %s", path, std::strerror(read.error().err));
    return false;
  }
  // A file that opens but does not read is an empty document.
  const std::string text = read.value_or(std::string());
  rapidjson::Document doc;
  // The iterative parser keeps its stack on the heap, so deeply nested input can not exhaust the
  // thread's call stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
  if (doc.HasParseError()) {
    error = base::Format("state file %s: %s at offset %d", path,
                         rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset());
    return false;
  }
  if (!doc.IsObject()) {
    error = base::Format("state file %s: not a JSON object", path);
    return false;
  }
  State out;
  std::string e;
  if (auto name = ReadText(doc, "processorname", e); !name.empty()) out.processorname = name;
  if (auto it = doc.FindMember("settings"); it != doc.MemberEnd()) {
    // Clamping lets a file with top-level settings beyond the present ranges still load.
    e = SettingsFromJson(it->value, out.settings, true);
  }
  if (auto it = doc.FindMember("presets"); e.empty() && it != doc.MemberEnd()) {
    if (!it->value.IsObject()) {
      e = "presets is not an object";
    } else {
      // Stops at the first bad preset, which makes the whole load fail. When a name occurs twice,
      // the later preset wins.
      for (auto p = it->value.MemberBegin(); e.empty() && p != it->value.MemberEnd(); ++p) {
        Preset preset;
        e = PresetFromJson(p->value, preset);
        out.presets[p->name.GetString()] = std::move(preset);
      }
    }
  }
  // SaveStateFile writes null when nothing is on air; that is not an object, so it is passed over
  // and `onair` stays empty.
  if (auto it = doc.FindMember("onair");
      e.empty() && it != doc.MemberEnd() && it->value.IsObject()) {
    OnAir onair;
    onair.name = ReadText(it->value, "name", e);
    if (auto p = it->value.FindMember("preset"); e.empty() && p != it->value.MemberEnd()) {
      e = PresetFromJson(p->value, onair.preset);
    }
    if (e.empty()) out.onair = std::move(onair);
  }
  if (auto it = doc.FindMember("auth");
      e.empty() && it != doc.MemberEnd() && it->value.IsObject()) {
    const auto& a = it->value;
    out.auth.user = ReadText(a, "user", e);
    out.auth.salt = ReadText(a, "salt", e);
    out.auth.hash = ReadText(a, "hash", e);
    out.auth.unlogged_access = ReadText(a, "unlogged_access", e);
    if (auto m = a.FindMember("is_admin"); m != a.MemberEnd() && m->value.IsBool()) {
      out.auth.is_admin = m->value.GetBool();
    }
    // The presence of the object marks the login as configured, even if its texts are empty;
    // saving writes the object back only under this mark.
    out.auth.configured = true;
  }
  if (!e.empty()) {
    error = base::Format("state file %s: %s", path, e);
    return false;
  }
  state = std::move(out);
  return true;
}

bool SaveStateFile(const std::string& path, const State& state, std::string& error) {
  rapidjson::Document doc(rapidjson::kObjectType);
  auto& alloc = doc.GetAllocator();
  doc.AddMember("version", 1, alloc);
  doc.AddMember("processorname", Text(state.processorname, alloc), alloc);
  doc.AddMember("settings", SettingsToJson(state.settings, alloc), alloc);
  rapidjson::Value presets(rapidjson::kObjectType);
  for (const auto& [name, p] : state.presets) {
    presets.AddMember(Text(name, alloc), PresetToJson(p, alloc), alloc);
  }
  doc.AddMember("presets", presets, alloc);
  if (state.onair) {
    rapidjson::Value o(rapidjson::kObjectType);
    o.AddMember("name", Text(state.onair->name, alloc), alloc);
    o.AddMember("preset", PresetToJson(state.onair->preset, alloc), alloc);
    doc.AddMember("onair", o, alloc);
  } else {
    doc.AddMember("onair", rapidjson::Value(), alloc);
  }
  if (state.auth.configured) {
    rapidjson::Value a(rapidjson::kObjectType);
    a.AddMember("user", Text(state.auth.user, alloc), alloc);
    a.AddMember("salt", Text(state.auth.salt, alloc), alloc);
    a.AddMember("hash", Text(state.auth.hash, alloc), alloc);
    a.AddMember("is_admin", state.auth.is_admin, alloc);
    a.AddMember("unlogged_access", Text(state.auth.unlogged_access, alloc), alloc);
    doc.AddMember("auth", a, alloc);
  }
  const std::string text = JsonToText(doc) + "\n";

  std::error_code ec;
  const std::filesystem::path target(path);
  // With `ec` given, a failure does not throw; a directory that could not be made shows up as a
  // failed write below.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  // The temporary file lies beside the target, so the rename stays within one directory, and the
  // process id keeps two processes from writing to the same one.
  const std::string temp = base::Format("%s.tmp%d", path, static_cast<int>(getpid()));
  base::WriteFileOptions options;
  options.temp = temp;
  auto written = base::WriteFileAtomic(path, text, options);
  if (!written) {
    const base::WriteFileError& e = written.error();
    // The failed step decides which path the message names, since a rename involves both files and
    // a write only the temporary one.
    error = e.step == base::WriteFileError::Step::kRename
                ? base::Format("can not rename %s to %s: %s", temp, path, std::strerror(e.err))
                : base::Format("can not write %s: %s", temp, std::strerror(e.err));
    return false;
  }
  return true;
}

}  // namespace varno

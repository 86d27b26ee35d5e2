/*
 * Runs one JSON request against the processor's state and returns the answer as JSON text.
 * RunCommand parses the request, copies the state and lets an Engine carry out the single command
 * on that copy. The Engine reports a refusal by throwing CommandError, which becomes an ERROR
 * answer while the copy is dropped. When the Engine has raised its changed flag, the copy replaces
 * the caller's state. The client's snapshot and the preset_stored hook lie outside this copy, so
 * they are touched only after a command's checks have passed.
 */
#include "outside/varno/commands.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <stdexcept>

#include "outside/varno/instance.h"
#include "tools/base/format.h"

namespace varno {
namespace {

using rapidjson::Value;

// A bad request: the command's name and the message of the ERROR answer.
struct CommandError {
  // Goes out as the message of the ERROR answer; RunCommand adds the command's name from the
  // request, so throwing code need not know it.
  std::string message;
};

// Copies the bytes into the pool, so the source may be a temporary. The length is passed
// explicitly because a string_view need not end in a zero byte.
Value Text(std::string_view s, JsonAlloc& alloc) {
  return Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
}

Value TextList(const std::vector<std::string>& list, JsonAlloc& alloc) {
  Value a(rapidjson::kArrayType);
  for (const auto& s : list) a.PushBack(Text(s, alloc), alloc);
  return a;
}

// Checks a preset name for load, save, delete, export and import; `what` only words the error. An
// empty name is refused like a number or null, so the save and import paths can't create a preset
// under an empty key.
std::string NameOf(const Value& v, const char* what) {
  if (!v.IsString() || v.GetStringLength() == 0) {
    throw CommandError{base::Format("%s needs a preset name", what)};
  }
  return std::string(v.GetString(), v.GetStringLength());
}

// Carries out one command on the state it is given. It holds references only, so the context, its
// state and the answer's pool must outlive it, and the values it returns live in that pool.
class Engine {
 public:
  Engine(CommandContext& c, JsonAlloc& alloc) : c_(c), s_(c.state), alloc_(alloc) {}

  // Raised by commands that altered the state. RunCommand keeps the working copy only when this is
  // true, so a new command that writes to s_ must set it or its work is lost.
  bool changed = false;

  // Only the member names count; their values are ignored, which is why a poll can send null for
  // each. An empty object gives an empty answer, and one unknown name fails the whole request.
  Value Get(const Value& what) {
    if (!what.IsObject()) throw CommandError{"get needs an object"};
    Value out(rapidjson::kObjectType);
    for (auto it = what.MemberBegin(); it != what.MemberEnd(); ++it) {
      const std::string name(it->name.GetString(), it->name.GetStringLength());
      out.AddMember(Text(name, alloc_), GetOne(name), alloc_);
    }
    return out;
  }

  // Validates everything first, then applies: a bad member changes nothing.
  Value Set(const Value& what, bool clamp) {
    if (!what.IsObject()) throw CommandError{"needs an object"};
    // Two working copies: `next` takes the name, `settings` collects every settings change
    // whichever member it came by. They are joined after the loop, so a throw in between leaves s_
    // as it was.
    State next = s_;
    Settings settings = s_.settings;
    for (auto it = what.MemberBegin(); it != what.MemberEnd(); ++it) {
      const std::string name(it->name.GetString(), it->name.GetStringLength());
      if (name == "processorname") {
        if (!it->value.IsString()) throw CommandError{"processorname needs a text"};
        std::string text(it->value.GetString(), it->value.GetStringLength());
        // The limit counts bytes, not characters: 64 bytes pass, 65 are refused when clamp is off.
        if (text.size() > 64) {
          if (!clamp) throw CommandError{"processorname is longer than 64 bytes"};
          text.resize(64);
        }
        next.processorname = text;
      } else if (name == "settings") {
        // A deep copy, because the request is const and the general member has to be taken out
        // before the rest is parsed.
        Value rest(it->value, alloc_);
        if (rest.IsObject()) {
          if (auto g = rest.FindMember("general"); g != rest.MemberEnd()) {
            auto op = g->value.IsObject() ? g->value.FindMember("operate") : g->value.MemberEnd();
            if (!g->value.IsObject() || op == g->value.MemberEnd() || !op->value.IsBool()) {
              throw CommandError{"settings.general.operate needs true or false"};
            }
            // The wire speaks of operate, the state of bypass, so the sense is turned round:
            // operate true stores bypass false. GetOne turns it back.
            settings.bypass = !op->value.GetBool();
            // Only what is left goes to SettingsFromJson, since operate is handled here. The
            // iterator g is invalid after this call.
            rest.RemoveMember(g);
          }
        }
        if (auto e = SettingsFromJson(rest, settings, clamp); !e.empty()) {
          throw CommandError{e};
        }
      } else if (name == "preset") {
        if (!it->value.IsObject()) throw CommandError{"preset needs an object"};
        for (auto p = it->value.MemberBegin(); p != it->value.MemberEnd(); ++p) {
          const std::string block(p->name.GetString(), p->name.GetStringLength());
          // Only these two blocks can be set through preset. Both flags live in the settings, so a
          // preset member and a settings member of one request write to the same copy, and the
          // later one wins.
          bool* flag = block == "agc"           ? &settings.agc_on
                       : block == "bandprocess" ? &settings.bandprocess_on
                                                : nullptr;
          if (flag == nullptr)
            throw CommandError{base::Format("unknown member %q", "preset." + block)};
          auto on = p->value.IsObject() ? p->value.FindMember("on") : p->value.MemberEnd();
          if (!p->value.IsObject() || on == p->value.MemberEnd() || !on->value.IsBool()) {
            throw CommandError{base::Format("preset.%s.on needs true or false", block)};
          }
          *flag = on->value.GetBool();
        }
      } else if (FindSettingField(name) != nullptr) {
        // Wraps the single field in an object of its own, so that a field named at the top level
        // passes through the same parser and checks as one inside settings.
        Value one(rapidjson::kObjectType);
        one.AddMember(Value(it->name, alloc_), Value(it->value, alloc_), alloc_);
        if (auto e = SettingsFromJson(one, settings, clamp); !e.empty()) throw CommandError{e};
      } else {
        // Members that can be read but not written, such as vu, status or presetlist, end here
        // too.
        throw CommandError{base::Format("unknown member %q", name)};
      }
    }
    next.settings = settings;
    // Compares values instead of trusting that something was sent: setting the name it already has
    // leaves changed false, and RunCommand then drops the copy.
    if (next.processorname != s_.processorname || !(next.settings == s_.settings)) changed = true;
    s_ = std::move(next);
    // The answer holds the values now in force for every member asked.
    Value out(rapidjson::kObjectType);
    // Runs after s_ has taken the new values, so GetOne reads back what was stored.
    for (auto it = what.MemberBegin(); it != what.MemberEnd(); ++it) {
      const std::string name(it->name.GetString(), it->name.GetStringLength());
      out.AddMember(Text(name, alloc_), GetOne(name), alloc_);
    }
    return out;
  }

  // "get" of the members asked, answering only what differs from the client's last
  // answer; the first time, or without a snapshot, everything.
  Value Change(const Value& what, rapidjson::Document* snapshot) {
    // Get comes first because it may throw: an unknown member then leaves the client's snapshot
    // untouched.
    Value now = Get(what);
    if (snapshot == nullptr) return now;
    Value answer(rapidjson::kObjectType);
    if (snapshot->IsObject()) {
      Diff(now, *snapshot, answer);
    } else {
      // Copied, not moved, because `now` is still needed for the merge below.
      answer.CopyFrom(now, alloc_);
    }
    // The snapshot takes every member now answered, kept beside those not asked. It is
    // built anew in a document of its own: a memory pool never frees the values that a
    // merge replaces, so merging in place would grow with every poll.
    rapidjson::Document fresh(rapidjson::kObjectType);
    if (snapshot->IsObject()) fresh.CopyFrom(*snapshot, fresh.GetAllocator());
    // Copies from the answer's pool into the pool of `fresh`. The snapshot outlives the answer, so
    // it must not point into the answer's memory.
    Merge(now, fresh, fresh.GetAllocator());
    // Swaps the pools along with the values, so the old snapshot's memory is released when `fresh`
    // goes out of scope.
    snapshot->Swap(fresh);
    return answer;
  }

  Value Info() {
    Value info = ModuleInfo(kProduct, s_.processorname);
    info.AddMember("preset_extension", ".vpreset", alloc_);
    info.AddMember("default_name", "Default", alloc_);
    info.AddMember("use_presets", true, alloc_);
    info.AddMember("use_undoredo", false, alloc_);
    info.AddMember("_modules_", TextList({"input", "limiter"}, alloc_), alloc_);
    Value modules(rapidjson::kObjectType);
    modules.AddMember("input", ModuleInfo("input", "Input gain"), alloc_);
    modules.AddMember("limiter", ModuleInfo("limiter", "Peak limiter"), alloc_);
    info.AddMember("_modules_infos_", modules, alloc_);
    return info;
  }

  // A user preset hides a factory preset of the same name, since the user's list is searched
  // first. The preset is copied into the on-air record, so saving over it or deleting it by
  // another route leaves the reference for PresetChanged intact.
  Value Load(const Value& v) {
    const std::string name = NameOf(v, "load");
    OnAir onair;
    onair.name = name;
    if (auto it = s_.presets.find(name); it != s_.presets.end()) {
      onair.preset = it->second;
    } else if (const FactoryPreset* f = FindFactoryPreset(name)) {
      onair.preset.factory_name = f->name;
      onair.preset.tags = f->tags;
      onair.preset.settings = f->settings;
    } else {
      throw CommandError{base::Format("unknown preset %q", name)};
    }
    // Must come before the next line, which moves onair away.
    s_.settings = onair.preset.settings;
    s_.onair = std::move(onair);
    changed = true;
    return Text(name, alloc_);
  }

  // Stores the current settings as a user preset.
  Value Save(const Value& v) {
    const std::string name = NameOf(v, "save");
    const std::string now = NowRfc3339();
    // Finds the preset or creates an empty one. On an overwrite the creation time, factory name
    // and tags stay, while settings and modification time are replaced.
    Preset& p = s_.presets[name];
    if (p.create.empty()) p.create = now;
    p.modify = now;
    p.settings = s_.settings;
    // A new preset inherits its origin from the one on air: saving "Mine" after loading a factory
    // preset keeps that factory name. With nothing on air it falls to "Default".
    if (p.factory_name.empty() && s_.onair) p.factory_name = s_.onair->preset.factory_name;
    if (p.factory_name.empty()) p.factory_name = "Default";
    OnAir onair{name, p};
    // The saved preset goes on air with the current settings, so PresetChanged is false right
    // after a save.
    s_.onair = std::move(onair);
    changed = true;
    // The hook runs while the state is still the working copy, before RunCommand hands it to the
    // caller. The pointer leads into that copy.
    if (c_.preset_stored) c_.preset_stored(name, &p);
    return Text(name, alloc_);
  }

  // Only user presets can go; a factory name is unknown here unless a user preset shares it. The
  // on-air record and the current settings stay, so presetinfo can still describe a preset just
  // deleted. The hook gets a null pointer to tell removal from storing.
  Value Delete(const Value& v) {
    const std::string name = NameOf(v, "delete");
    if (s_.presets.erase(name) == 0) throw CommandError{base::Format("unknown preset %q", name)};
    changed = true;
    if (c_.preset_stored) c_.preset_stored(name, nullptr);
    return Text(name, alloc_);
  }

  // Looks in one list only, chosen by `factory`, with no fallback to the other. A factory preset
  // is first turned into a Preset, so both kinds leave through the same PresetToJson.
  Value Export(const Value& v, bool factory) {
    const std::string name = NameOf(v, factory ? "exportfactory" : "export");
    Preset p;
    if (factory) {
      const FactoryPreset* f = FindFactoryPreset(name);
      if (f == nullptr) throw CommandError{base::Format("unknown factory preset %q", name)};
      p.factory_name = f->name;
      p.tags = f->tags;
      p.settings = f->settings;
    } else {
      auto it = s_.presets.find(name);
      if (it == s_.presets.end()) throw CommandError{base::Format("unknown preset %q", name)};
      p = it->second;
    }
    Value presets(rapidjson::kObjectType);
    presets.AddMember(Text(name, alloc_), PresetToJson(p, alloc_), alloc_);
    Value out(rapidjson::kObjectType);
    out.AddMember("presets", presets, alloc_);
    return out;
  }

  // Stores a preset under the name in the request. Current settings and the on-air record are
  // untouched, so the imported values take effect only after a load.
  Value Import(const Value& v) {
    if (!v.IsObject()) throw CommandError{"import needs an object"};
    auto name_it = v.FindMember("preset");
    if (name_it == v.MemberEnd()) throw CommandError{"import needs a preset name"};
    const std::string name = NameOf(name_it->value, "import");
    auto content_it = v.FindMember("content");
    if (content_it == v.MemberEnd()) throw CommandError{"import needs a content"};
    // The content is a preset as export gives it, or a text that holds one.
    rapidjson::Document parsed;
    // Points either into the request or, for text content, at `parsed`, which is declared outside
    // the branch so that it lives until PresetFromJson has read it.
    const Value* content = &content_it->value;
    if (content->IsString()) {
      // The iterative parser keeps its nesting on the heap, so deeply nested text does not use up
      // the call stack.
      parsed.Parse<rapidjson::kParseIterativeFlag>(content->GetString(),
                                                   content->GetStringLength());
      if (parsed.HasParseError()) {
        throw CommandError{base::Format("import content: %s",
                                        rapidjson::GetParseError_En(parsed.GetParseError()))};
      }
      content = &parsed;
    }
    Preset p;
    if (auto e = PresetFromJson(*content, p); !e.empty()) throw CommandError{e};
    const std::string now = NowRfc3339();
    auto old = s_.presets.find(name);
    // The creation time of a preset being replaced wins over the one in the content; the current
    // time is used only when neither exists. The lookup must precede the store, which would create
    // the entry.
    p.create = old != s_.presets.end() ? old->second.create : (p.create.empty() ? now : p.create);
    p.modify = now;
    Preset& stored = s_.presets[name] = std::move(p);
    changed = true;
    if (c_.preset_stored) c_.preset_stored(name, &stored);
    Value out(rapidjson::kObjectType);
    out.AddMember("preset", Text(name, alloc_), alloc_);
    return out;
  }

  // Edits a copy of the access data and stores it once all checks have passed. The answer gives
  // the user, the admin flag and the letters, but leaves out the secret, salt and hash.
  Value AuthCommand(const Value& v) {
    if (!v.IsObject()) throw CommandError{"_auth needs an object"};
    auto init_it = v.FindMember("init");
    if (init_it == v.MemberEnd() || !init_it->value.IsObject()) {
      throw CommandError{"_auth needs an init object"};
    }
    const Value& init = init_it->value;
    Auth auth = s_.auth;
    bool known = false;
    if (auto it = init.FindMember("unlogged_access"); it != init.MemberEnd()) {
      known = true;
      if (!it->value.IsString()) throw CommandError{"unlogged_access needs a text"};
      const std::string letters(it->value.GetString(), it->value.GetStringLength());
      // An empty text holds no unknown letter and is accepted.
      if (letters.find_first_not_of("SAxvwsp-") != std::string::npos) {
        throw CommandError{base::Format("unlogged_access holds an unknown letter: %q", letters)};
      }
      auth.unlogged_access = letters;
    }
    if (auto it = init.FindMember("setup_account"); it != init.MemberEnd()) {
      known = true;
      // Null removes the account by clearing user, salt and hash together; the answer then shows
      // setup_account as null.
      if (it->value.IsNull()) {
        auth.user.clear();
        auth.salt.clear();
        auth.hash.clear();
      } else if (it->value.IsObject()) {
        auto user = it->value.FindMember("user");
        auto secret = it->value.FindMember("secret_clear");
        if (user == it->value.MemberEnd() || !user->value.IsString() ||
            user->value.GetStringLength() == 0) {
          throw CommandError{"setup_account needs a user"};
        }
        if (secret == it->value.MemberEnd() || !secret->value.IsString()) {
          throw CommandError{"setup_account needs secret_clear"};
        }
        auth.user = user->value.GetString();
        if (!HashSecret(secret->value.GetString(), auth.salt, auth.hash)) {
          throw CommandError{"can not hash the password"};
        }
      } else {
        throw CommandError{"setup_account needs an object or null"};
      }
      // Read only beside setup_account. Sent alone it leads to the error below, and without it the
      // earlier admin flag stays.
      auto admin = init.FindMember("setup_is_admin");
      if (admin != init.MemberEnd()) {
        if (!admin->value.IsBool()) throw CommandError{"setup_is_admin needs true or false"};
        auth.is_admin = admin->value.GetBool();
      }
    }
    if (!known) throw CommandError{"_auth init needs setup_account or unlogged_access"};
    auth.configured = true;
    s_.auth = auth;
    changed = true;
    Value out(rapidjson::kObjectType);
    Value init_out(rapidjson::kObjectType);
    if (!auth.user.empty()) {
      Value account(rapidjson::kObjectType);
      account.AddMember("user", Text(auth.user, alloc_), alloc_);
      init_out.AddMember("setup_account", account, alloc_);
    } else {
      init_out.AddMember("setup_account", Value(), alloc_);
    }
    init_out.AddMember("setup_is_admin", auth.is_admin, alloc_);
    init_out.AddMember("unlogged_access", Text(auth.unlogged_access, alloc_), alloc_);
    out.AddMember("init", init_out, alloc_);
    return out;
  }

 private:
  Value ModuleInfo(std::string_view product, std::string_view title) {
    Value o(rapidjson::kObjectType);
    o.AddMember("product", Text(product, alloc_), alloc_);
    o.AddMember("version", Text(kVersion, alloc_), alloc_);
    o.AddMember("title", Text(title, alloc_), alloc_);
    return o;
  }

  Value OnFlag(bool on) {
    Value o(rapidjson::kObjectType);
    o.AddMember("on", on, alloc_);
    return o;
  }

  // The meters as the operator's page reads them: levels in dB, gain reductions as
  // negative dB; a meter without a hold of its own shows its peak as the hold.
  Value PageMeters() {
    // Calls the meter source once, so that all the blocks below come from the same reading.
    const Value m = c_.meters(c_.instance, alloc_);
    auto levels = [&](const char* member) {
      Value a(rapidjson::kArrayType);
      if (auto it = m.FindMember(member); it != m.MemberEnd() && it->value.IsArray()) {
        for (const auto& v : it->value.GetArray()) a.PushBack(v.GetDouble(), alloc_);
      }
      return a;
    };
    auto peak_hold = [&](Value pk, bool with_vu) {
      Value o(rapidjson::kObjectType);
      // The copies have to be made before pk is added, because AddMember moves its argument and
      // leaves null behind. It works for an array of channels and for a single number alike.
      Value hold(pk, alloc_);
      if (with_vu) {
        Value vu(pk, alloc_);
        o.AddMember("pk", pk, alloc_);
        o.AddMember("hold", hold, alloc_);
        o.AddMember("vu", vu, alloc_);
      } else {
        o.AddMember("pk", pk, alloc_);
        o.AddMember("hold", hold, alloc_);
      }
      return o;
    };
    // Starts far below the threshold, so missing or empty input levels count as standby. A loudest
    // channel of exactly -60 does not, as the test is strict.
    double loudest = -200.0;
    if (auto it = m.FindMember("input"); it != m.MemberEnd() && it->value.IsArray()) {
      for (const auto& v : it->value.GetArray()) loudest = std::max(loudest, v.GetDouble());
    }
    const bool standby = loudest < -60.0;
    const double gr = m.HasMember("gain_reduction") ? m["gain_reduction"].GetDouble() : 0.0;
    const double reduction = gr > 0.0 ? gr : 0.0;
    // Shows the input gain only when it lowers the level: -4 dB reads as -4, +6 dB as 0.
    const double agc = s_.settings.agc_on ? std::min(0.0, s_.settings.input_gain_db) : 0.0;

    Value vu(rapidjson::kObjectType);
    Value in(rapidjson::kObjectType);
    in.AddMember("standby", standby, alloc_);
    in.AddMember("vu", peak_hold(levels("input"), true), alloc_);
    vu.AddMember("in", in, alloc_);
    Value agc_meter(rapidjson::kObjectType);
    agc_meter.AddMember("vu", peak_hold(Value(agc), false), alloc_);
    vu.AddMember("agc", agc_meter, alloc_);
    Value bands(rapidjson::kObjectType);
    bands.AddMember("gated", standby, alloc_);
    Value band_gain(rapidjson::kArrayType);
    // The three bands share one reduction: 2 dB with bandprocess on gives -2, -2, -2, and with it
    // off three zeros.
    for (int b = 0; b < 3; ++b)
      band_gain.PushBack(s_.settings.bandprocess_on && reduction > 0.0 ? -reduction : 0.0, alloc_);
    bands.AddMember("gain", peak_hold(std::move(band_gain), false), alloc_);
    vu.AddMember("bandprocess", bands, alloc_);
    Value limiter(rapidjson::kObjectType);
    // The test keeps a zero reduction from being negated into -0.0, which would be printed with
    // its sign.
    limiter.AddMember("gain", peak_hold(Value(reduction > 0.0 ? -reduction : 0.0), false), alloc_);
    vu.AddMember("limiter", limiter, alloc_);
    Value out(rapidjson::kObjectType);
    out.AddMember("vu", peak_hold(levels("output"), true), alloc_);
    vu.AddMember("out", out, alloc_);
    return vu;
  }

  // The members of `now` that are missing from or differ in `before`, recursively.
  void Diff(const Value& now, const Value& before, Value& out) {
    for (auto it = now.MemberBegin(); it != now.MemberEnd(); ++it) {
      auto old = before.FindMember(it->name);
      if (old != before.MemberEnd() && old->value == it->value) continue;
      if (old != before.MemberEnd() && it->value.IsObject() && old->value.IsObject()) {
        Value part(rapidjson::kObjectType);
        Diff(it->value, old->value, part);
        if (part.MemberCount() > 0) out.AddMember(Value(it->name, alloc_), part, alloc_);
      } else {
        out.AddMember(Value(it->name, alloc_), Value(it->value, alloc_), alloc_);
      }
    }
  }

  // The counterpart of Diff for the snapshot: objects are merged member by member, anything else
  // is replaced. Names and values are copied into the target's pool, so `from` may be freed
  // afterwards.
  static void Merge(const Value& from, Value& into, JsonAlloc& alloc) {
    for (auto it = from.MemberBegin(); it != from.MemberEnd(); ++it) {
      auto old = into.FindMember(it->name);
      if (old != into.MemberEnd() && old->value.IsObject() && it->value.IsObject()) {
        Merge(it->value, old->value, alloc);
      } else if (old != into.MemberEnd()) {
        old->value.CopyFrom(it->value, alloc);
      } else {
        into.AddMember(Value(it->name, alloc), Value(it->value, alloc), alloc);
      }
    }
  }

  // Compares values, so a setting moved and then put back counts as unchanged. With no preset on
  // air the default settings are the reference.
  bool PresetChanged() const {
    if (s_.onair) return !(s_.onair->preset.settings == s_.settings);
    return !(Settings{} == s_.settings);
  }

  Value PresetDescr(const std::string& name, const Preset& p) {
    Value o(rapidjson::kObjectType);
    o.AddMember("name", Text(name, alloc_), alloc_);
    o.AddMember("factory_name", Text(p.factory_name, alloc_), alloc_);
    o.AddMember("create", p.create.empty() ? Value() : Text(p.create, alloc_), alloc_);
    o.AddMember("modify", p.modify.empty() ? Value() : Text(p.modify, alloc_), alloc_);
    o.AddMember("library", TextList({kProduct}, alloc_), alloc_);
    if (!p.tags.empty()) o.AddMember("tags", TextList(p.tags, alloc_), alloc_);
    return o;
  }

  // The single table of readable members, shared by Get, Change and the answer of Set. A name
  // added here becomes readable at once, but Set needs a branch of its own to write it.
  Value GetOne(const std::string& name) {
    if (name == "processorname") return Text(s_.processorname, alloc_);
    if (name == "settings") {
      Value o = SettingsToJson(s_.settings, alloc_);
      Value general(rapidjson::kObjectType);
      general.AddMember("operate", !s_.settings.bypass, alloc_);
      o.AddMember("general", general, alloc_);
      return o;
    }
    if (name == "preset") {
      Value o(rapidjson::kObjectType);
      o.AddMember("agc", OnFlag(s_.settings.agc_on), alloc_);
      o.AddMember("bandprocess", OnFlag(s_.settings.bandprocess_on), alloc_);
      return o;
    }
    if (name == "vu") return PageMeters();
    if (const SettingField* f = FindSettingField(name)) {
      // A field points to a number or to a flag in the settings. The flag is used whenever number
      // is null, so each field must have one of the two.
      if (f->number != nullptr) return Value(s_.settings.*f->number);
      return Value(s_.settings.*f->flag);
    }
    if (name == "status") {
      Value o(rapidjson::kObjectType);
      o.AddMember("preset_changed", PresetChanged(), alloc_);
      o.AddMember("version", Text(kVersion, alloc_), alloc_);
      return o;
    }
    if (name == "meters") return c_.meters(c_.instance, alloc_);
    if (name == "factorylist") {
      Value a(rapidjson::kArrayType);
      for (const auto& f : FactoryPresets()) {
        Value o(rapidjson::kObjectType);
        o.AddMember("name", Text(f.name, alloc_), alloc_);
        o.AddMember("displayname", Text(f.displayname, alloc_), alloc_);
        o.AddMember("library", TextList({kProduct}, alloc_), alloc_);
        o.AddMember("tags", TextList(f.tags, alloc_), alloc_);
        a.PushBack(o, alloc_);
      }
      return a;
    }
    if (name == "presetlist") {
      Value a(rapidjson::kArrayType);
      for (const auto& [n, p] : s_.presets) a.PushBack(PresetDescr(n, p), alloc_);
      return a;
    }
    if (name == "presetinfo") {
      // Null, not an error, while no preset is on air, so a poll that asks for it still succeeds.
      if (!s_.onair) return Value();
      return PresetDescr(s_.onair->name, s_.onair->preset);
    }
    throw CommandError{base::Format("unknown member %q", name)};
  }

  CommandContext& c_;
  // The same object as c_.state, which under RunCommand is the working copy and not the caller's
  // state.
  State& s_;
  JsonAlloc& alloc_;
};

// Builds a document of its own instead of reusing the half-built answer. The command is empty when
// the request failed before its name was known.
std::string ErrorAnswer(std::string_view command, std::string_view message) {
  rapidjson::Document doc(rapidjson::kObjectType);
  auto& alloc = doc.GetAllocator();
  Value e(rapidjson::kObjectType);
  e.AddMember("command", Text(command, alloc), alloc);
  e.AddMember("message", Text(message, alloc), alloc);
  doc.AddMember("ERROR", e, alloc);
  return JsonToText(doc);
}

// Two lower-case digits per byte, high half first: the byte 63 becomes "3f", and 16 bytes give 32
// characters.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

// Draws a new salt at each call, so the same secret gives a different hash each time. Checking a
// secret needs the stored salt with the same digest, 10000 rounds and 32-byte length; changing one
// of them makes stored hashes useless. The outputs are written only on success.
bool HashSecret(const std::string& secret, std::string& salt_hex, std::string& hash_hex) {
  unsigned char salt[16];
  unsigned char hash[32];
  if (RAND_bytes(salt, sizeof salt) != 1) return false;
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt, sizeof salt, 10000,
                        EVP_sha256(), sizeof hash, hash) != 1) {
    return false;
  }
  salt_hex = Hex(salt, sizeof salt);
  hash_hex = Hex(hash, sizeof hash);
  return true;
}

std::string RunCommand(CommandContext& context, const std::string& request, bool& changed) {
  // Cleared before any return, so a refused request can't leave the caller's old value standing.
  changed = false;
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(request.c_str(), request.size());
  if (doc.HasParseError()) {
    return ErrorAnswer("", base::Format("invalid JSON at offset %d: %s", doc.GetErrorOffset(),
                                        rapidjson::GetParseError_En(doc.GetParseError())));
  }
  // The type is tested first because MemberCount is valid only on an object. An empty object and
  // one with two commands are both refused.
  if (!doc.IsObject() || doc.MemberCount() != 1) {
    return ErrorAnswer("", "a request is an object with exactly one command");
  }
  const auto& member = *doc.MemberBegin();
  const std::string command(member.name.GetString(), member.name.GetStringLength());
  // Work on a copy so that an error leaves the state as it was.
  State copy = context.state;
  // The Engine sees the copy as its state, but the snapshot pointer, instance and hooks are the
  // caller's own.
  CommandContext scratch{copy, context.meters, context.instance, context.preset_stored,
                         context.snapshot};
  rapidjson::Document answer(rapidjson::kObjectType);
  auto& alloc = answer.GetAllocator();
  // Engine and answer share one pool, so the result can be moved into the answer without copying.
  Engine engine(scratch, alloc);
  try {
    Value result;
    if (command == "get") {
      result = engine.Get(member.value);
    } else if (command == "set") {
      result = engine.Set(member.value, false);
    } else if (command == "change") {
      result = engine.Change(member.value, context.snapshot);
    } else if (command == "_info") {
      result = engine.Info();
    } else if (command == "load") {
      result = engine.Load(member.value);
    } else if (command == "save") {
      result = engine.Save(member.value);
    } else if (command == "delete") {
      result = engine.Delete(member.value);
    } else if (command == "export") {
      result = engine.Export(member.value, false);
    } else if (command == "exportfactory") {
      result = engine.Export(member.value, true);
    } else if (command == "import") {
      result = engine.Import(member.value);
    } else if (command == "_auth") {
      result = engine.AuthCommand(member.value);
    } else {
      throw CommandError{base::Format("unknown command %q", command)};
    }
    answer.AddMember(Text(command, alloc), result, alloc);
  } catch (const CommandError& e) {
    return ErrorAnswer(command, e.message);
  }
  // After get, change, _info or an export the flag is false and the copy is simply dropped.
  if (engine.changed) {
    context.state = std::move(copy);
    changed = true;
  }
  return JsonToText(answer);
}

}  // namespace varno

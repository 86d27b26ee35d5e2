/*
 * Converts device settings and instance slots between memory, registry values and JSON, and picks
 * the frame count of a processing chunk. Settings are meant to start from Defaults, which supplies
 * the button IDs; Load then overwrites them from the key, and Save writes them back under the same
 * value names. The ToJson overloads share small writer helpers, so nested and standalone records
 * have the same form, while FromJson patches an existing record.
 */
#include "qor/devices/records.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <sstream>

#include "platform/winregistry/winregistry.h"
#include "tools/base/format.h"
#include "tools/json/member.h"
#include "tools/plog/log.h"

namespace devices {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Str(Writer& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void IntList(Writer& w, const std::vector<int>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.StartArray();
  for (int x : v) w.Int(x);
  w.EndArray();
}

void StrList(Writer& w, const std::vector<std::string>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.StartArray();
  for (const auto& s : v) Str(w, s);
  w.EndArray();
}

// Writes one complete object, so it serves as a whole document or as the value after a Key call.
// FromJson looks for these same member names, so rename them in both places.
void Params(Writer& w, const DeviceParameters& p) {
  w.StartObject();
  w.Key("DisplayButtons");
  if (p.DisplayButtons.empty()) {
    w.Null();
  } else {
    w.StartArray();
    for (const auto& b : p.DisplayButtons) {
      w.StartObject();
      w.Key("ID");
      Str(w, b.ID);
      w.Key("Display");
      w.Bool(b.Display);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("WebHTTPPort");
  w.Uint(p.WebHTTPPort);
  w.Key("WebHTTPInterface");
  Str(w, p.WebHTTPInterface);
  w.Key("WebHTTPEnable");
  w.Bool(p.WebHTTPEnable);
  w.Key("AllowPresetChange");
  w.Bool(p.AllowPresetChange);
  w.Key("AutoRun");
  w.Bool(p.AutoRun);
  w.EndObject();
}

void Web(Writer& w, const WebDeviceInstance& i) {
  w.StartObject();
  w.Key("UUID");
  Str(w, i.UUID);
  w.Key("HttpPort");
  w.Uint(i.HttpPort);
  w.Key("InputIdx");
  w.Int(i.InputIdx);
  w.Key("OutputsIdx");
  IntList(w, i.OutputsIdx);
  w.EndObject();
}

// Runs f on a writer over a local buffer and copies the text out by size before the buffer goes
// away. f must write exactly one complete JSON value.
template <typename F>
std::string Write(F&& f) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  f(w);
  return std::string(buf.GetString(), buf.GetSize());
}

using jsonutil::Member;

base::Error BadMember(std::string_view name) {
  return base::Error::New(base::Format("json: cannot unmarshal DeviceParameters.%s", name));
}

}  // namespace

DeviceParameters DeviceParameters::Defaults(process::ProcessInfo& info) {
  DeviceParameters p;
  p.DisplayButtons = info.GetButtonsDisplay();
  p.WebHTTPPort = info.GetWebHTTPport();
  // Enabling the remote server of a new device opens it to this computer only; the
  // operator names another interface to serve the network.
  p.WebHTTPInterface = "127.0.0.1";
  return p;
}

// Reads values only for buttons already in DisplayButtons, because the key is queried by their
// IDs: ID "operate" reads "Displayoperate". Call it on a record from Defaults; with an empty list
// no button value is read and none is added.
base::Status DeviceParameters::Load(const registry::Key& key, process::ProcessInfo& info) {
  for (auto& b : DisplayButtons) {
    auto v = key.GetIntegerValue(base::Format("Display%s", b.ID));
    if (!v) return base::Fail(v.error());
    b.Display = v->value != 0;
  }
  auto port = key.GetIntegerValue("WebHTTPPort");
  if (!port) return base::Fail(port.error());
  WebHTTPPort = static_cast<uint32_t>(port->value);
  auto iface = key.GetStringValue("WebHTTPInterface");
  if (!iface) return base::Fail(iface.error());
  WebHTTPInterface = iface->text;
  auto preset = key.GetIntegerValue("AllowPresetChange");
  if (!preset) return base::Fail(preset.error());
  AllowPresetChange = preset->value != 0;
  auto enable = key.GetIntegerValue("WebHTTPEnable");
  if (!enable) return base::Fail(enable.error());
  // Only 1 turns the server on; a stored 2 reads as off, whereas the flags above take any nonzero
  // value as true.
  WebHTTPEnable = enable->value == 1;
  // Reached only when every stored value was read, so after a failed Load AutoRun still holds its
  // earlier value.
  AutoRun = info.HasAutoRun();
  return {};
}

// There is no rollback: if WebHTTPInterface fails, the buttons and the port are already stored,
// the later values keep their old contents, and the autorun entry is not touched.
base::Status DeviceParameters::Save(const registry::Key& key, process::ProcessInfo& info) const {
  for (const auto& b : DisplayButtons) {
    if (auto st = key.SetDWordValue(base::Format("Display%s", b.ID), b.Display ? 1 : 0); !st) {
      plog::Error("Failed to Registry.SetStringValue Display%s (%s)", b.ID, st.error().Message());
      return base::Fail(
          base::Error::New(base::Format("Failed to save parameters Display%s", b.ID)));
    }
  }
  if (auto st = key.SetDWordValue("WebHTTPPort", WebHTTPPort); !st) {
    plog::Error("Failed to Registry.SetDWordValue WebHttpPort %d (%s)", WebHTTPPort,
                st.error().Message());
    return base::Fail(base::Error::New("Failed to save parameters \"WebHTTPPort\""));
  }
  if (auto st = key.SetStringValue("WebHTTPInterface", WebHTTPInterface); !st) {
    plog::Error("Failed to Registry.SetStringValue WebHTTPInterface %s (%s)", WebHTTPInterface,
                st.error().Message());
    return base::Fail(base::Error::New("Failed to save parameters \"WebHTTPInterface\""));
  }
  if (auto st = key.SetDWordValue("WebHTTPEnable", WebHTTPEnable ? 1 : 0); !st) {
    plog::Error("Failed to Registry.SetDWordValue HTTPEnable %v (%s)", WebHTTPEnable,
                st.error().Message());
    return base::Fail(base::Error::New("Failed to save parameters \"WebHTTPEnable\""));
  }
  if (auto st = key.SetDWordValue("AllowPresetChange", AllowPresetChange ? 1 : 0); !st) {
    plog::Error("Failed to Registry.SetStringValue AllowPresetChange (%s)", st.error().Message());
    return base::Fail(base::Error::New("Failed to save parameters \"AllowPresetChange\""));
  }
  // Done last, so the session entry changes only once the stored values are in place; its own
  // outcome does not alter the returned status.
  if (AutoRun) {
    (void)info.CreateAutorun();
  } else {
    (void)info.DeleteAutorun();
  }
  return {};
}

base::Status DeviceInstance::Save() const {
  if (!reg_key.IsOpen()) return base::Fail(registry::ErrNotOpen());
  return winregistry::save(reg_key, *this);
}

std::string ToJson(const DeviceParameters& p) {
  return Write([&](Writer& w) { Params(w, p); });
}

std::string ToJson(const WebDeviceInstance& i) {
  return Write([&](Writer& w) { Web(w, i); });
}

std::string ToJson(const Bind_ret_currentdevice& d) {
  return Write([&](Writer& w) {
    w.StartObject();
    w.Key("Name");
    Str(w, d.Name);
    w.Key("Param");
    Params(w, d.Param);
    w.Key("MaxInstances");
    w.Int(d.MaxInstances);
    w.Key("UsedInstances");
    w.Int(d.UsedInstances);
    w.Key("Inputs");
    StrList(w, d.Inputs);
    w.Key("Outputs");
    StrList(w, d.Outputs);
    w.Key("AvailableOutputs");
    IntList(w, d.AvailableOutputs);
    w.Key("Instances");
    if (d.Instances.empty()) {
      w.Null();
    } else {
      w.StartArray();
      for (const auto& i : d.Instances) Web(w, i);
      w.EndArray();
    }
    w.EndObject();
  });
}

// Members are checked and assigned one after another, so an error leaves the earlier ones changed:
// with a good port and a bad interface, p already has the new port. Parse into a copy when all or
// nothing is needed.
base::Status FromJson(std::string_view json, DeviceParameters& p) {
  rapidjson::Document doc;
  // The iterative parser keeps its nesting state on the heap, so deeply nested input does not use
  // up the call stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject())
    return base::Fail(base::Error::New("json: invalid DeviceParameters"));
  // Null counts as absent. Since ToJson writes an empty list as null, reading that text back keeps
  // the buttons p already has, while [] clears them.
  if (const auto* v = Member(doc, "DisplayButtons"); v && !v->IsNull()) {
    if (!v->IsArray()) return base::Fail(BadMember("DisplayButtons"));
    std::vector<process::ButtonsDisplay> list;
    for (const auto& e : v->GetArray()) {
      if (!e.IsObject()) return base::Fail(BadMember("DisplayButtons"));
      process::ButtonsDisplay b;
      if (const auto* id = Member(e, "ID"); id && !id->IsNull()) {
        if (!id->IsString()) return base::Fail(BadMember("DisplayButtons.ID"));
        b.ID = id->GetString();
      }
      if (const auto* d = Member(e, "Display"); d && !d->IsNull()) {
        if (!d->IsBool()) return base::Fail(BadMember("DisplayButtons.Display"));
        b.Display = d->GetBool();
      }
      list.push_back(std::move(b));
    }
    p.DisplayButtons = std::move(list);
  }
  if (const auto* v = Member(doc, "WebHTTPPort"); v && !v->IsNull()) {
    if (!v->IsUint()) return base::Fail(BadMember("WebHTTPPort"));
    p.WebHTTPPort = v->GetUint();
  }
  if (const auto* v = Member(doc, "WebHTTPInterface"); v && !v->IsNull()) {
    if (!v->IsString()) return base::Fail(BadMember("WebHTTPInterface"));
    p.WebHTTPInterface = v->GetString();
  }
  struct Flag {
    const char* name;
    bool* field;
  } flags[] = {{"WebHTTPEnable", &p.WebHTTPEnable},
               {"AllowPresetChange", &p.AllowPresetChange},
               {"AutoRun", &p.AutoRun}};
  for (const auto& f : flags) {
    if (const auto* v = Member(doc, f.name); v && !v->IsNull()) {
      if (!v->IsBool()) return base::Fail(BadMember(f.name));
      *f.field = v->GetBool();
    }
  }
  return {};
}

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// With {64, 128, 1024}, size 512 gives 128, the largest divisor. With {64, 192}, size 96 gives
// 192, as 64 does not divide it. With {64, 256}, size 100 gives fallback.
uint32_t NegotiateFrames(int32_t size, const std::vector<uint32_t>& possible, uint32_t fallback) {
  std::ostringstream list;
  list << "[";
  for (size_t i = 0; i < possible.size(); ++i) list << (i ? " " : "") << possible[i];
  list << "]";
  plog::Verbose5("Driver size is %d, process sizes are %s", size, list.str());
  // Widened so the comparisons with unsigned entries stay signed; otherwise a size of -1 would
  // compare as 4294967295.
  const int64_t s = size;
  std::vector<uint32_t> smaller;
  for (uint32_t f : possible) {
    if (f == s) {
      plog::Verbose3("Found matching frames per chunk %d", f);
      return f;
    }
    // Relies on ascending order. With {256, 64} and size 128 the walk stops at 256, 64 is never
    // tried, and the multiple 256 is returned.
    if (f > s) break;
    smaller.push_back(f);
  }
  for (auto it = smaller.rbegin(); it != smaller.rend(); ++it) {
    if (*it != 0 && s % *it == 0) {
      plog::Verbose3("Found divider frames per chunk %d", *it);
      return *it;
    }
  }
  for (uint32_t f : possible) {
    // The s > 0 test comes first because a size of 0 would divide by zero; zero or negative sizes
    // without an equal entry therefore end at fallback.
    if (s > 0 && f > s && f % s == 0) {
      plog::Verbose3("Found multiple frames per chunk %d", f);
      return f;
    }
  }
  plog::Verbose3("Did not find a good frames per chunk ratio, using default %d", fallback);
  return fallback;
}

}  // namespace devices

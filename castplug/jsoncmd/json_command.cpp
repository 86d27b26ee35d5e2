/*
 * Answers JSON requests: the name of the first member is the command and its value the argument.
 * For reads, the answer is written over the argument and the whole request document is then
 * serialised, so other members come back as they were sent. When sub-plug-ins exist, argument
 * members that bear their names are exchanged with them, and the rest goes to the processing
 * object. A "set" answers with an OK or ERROR envelope instead and gives old values back when a
 * part fails. The client holds the snapshot and the sub-plug-in connections between requests.
 */
#include "castplug/jsoncmd/json_command.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "castplug/host/log_bridge.h"
#include "castplug/settings/binders.h"
#include "castplug/subplug/plugin_json.h"

namespace castplug {
namespace {

constexpr const char* kParseFailureEnvelope =
    R"({"ERROR":{"command":"_unknown_","message":"Bad JSON string"}})";

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Both texts are quoted here because the command comes from the request and may itself contain
// quotes.
std::string ErrorEnvelope(const std::string& command, const std::string& message) {
  return R"({"ERROR":{"command":)" + JsonQuote(command) + R"(,"message":)" + JsonQuote(message) +
         "}}";
}

std::string OkEnvelope(const std::string& command, const CJsonResult& result) {
  std::string out = R"({"OK":{"command":)" + JsonQuote(command);
  // The "warnings" member appears only when the successful result collected some.
  if (!result.collected().empty()) {
    out += R"(,"warnings":[)";
    bool first = true;
    for (const CJsonResult& warning : result.collected()) {
      if (!first) out += ",";
      first = false;
      out += JsonQuote(warning.ToString());
    }
    out += "]";
  }
  return out + "}}";
}

// Null means that the name belongs to no sub-plug-in; callers then treat the member as the
// processing object's own.
SubPluginJsonClient* FindClient(JsonClient& client, std::string_view name) {
  for (auto& plugin_client : client.plugin_clients) {
    if (plugin_client->name == name) return plugin_client.get();
  }
  return nullptr;
}

// The length is passed along, so a name with a zero byte inside is not cut short. The view is
// valid only as long as the JSON value keeps its text.
std::string_view NameOf(const JsonValue& name) {
  return {name.GetString(), name.GetStringLength()};
}

CJsonResult PluginFailure(const std::string& text, const std::string& plugin) {
  CJsonResult failure;
  failure.Fail(text);
  failure.AddPath(plugin);
  return failure;
}

// Parses a sub-plug-in's "get" or "change" answer; the failure names the sub-plug-in.
bool ParsePluginAnswer(const std::string& text, const std::string& plugin, JsonDocument& doc,
                       CJsonResult& result) {
  std::string error;
  if (ParseJsonRequest(text, doc, error)) return true;
  // The level is tested first, so the text is not masked for a line that would be filtered anyway.
  if (MainLogEnabled(7)) CP_LOG(7, "  message was: %s", MaskJsonText(text));
  result.Merge(PluginFailure("answer parse error: " + error, plugin));
  return false;
}

// The writing-failure envelope.
std::string WritingFailure(const std::string& command) {
  return R"({"ERROR":{"command":)" + JsonQuote(command) + R"(,"message":""}})";
}

// Asks each sub-plug-in for its whole answer to `command` and hands every answer that is
// not null to `add(name, value)`, in the client's order; the first failure ends it.
template <typename Add>
CJsonResult AskPluginsWhole(JsonClient& client, const std::string& command, Add&& add) {
  CJsonResult result = CJsonResult::Ok();
  for (auto& plugin : client.plugin_clients) {
    // A null argument asks the sub-plug-in for everything it has.
    PluginJsonAnswer answer = ExchangeJsonWithPlugin(*plugin, command, JsonValue());
    if (!answer.ok) {
      // Answers already handed to `add` stay there, so the caller has to discard its output when
      // the result is a failure.
      result.Merge(PluginFailure(answer.text, plugin->name));
      return result;
    }
    JsonDocument parsed;
    if (!ParsePluginAnswer(answer.text, plugin->name, parsed, result)) return result;
    if (!parsed.IsNull()) add(plugin->name, parsed);
  }
  return result;
}

// A "get" of the whole document: the answer is written straight into its text, the request's
// other members after it as they came.
std::string WholeGetAnswer(CVarnoProcessing& p, JsonDocument& request, JsonClient& client,
                           bool routed) {
  const std::string command = "get";
  JsonStream out;
  out.StartObject();
  auto member = request.MemberBegin();
  out.Key(NameOf(member->name));
  // The record stays open across the sub-plug-in loop, so their answers become members beside the
  // processing object's own.
  out.BeginRecord();
  CJsonResult result = p.GetJSON(out, kJsonTemplate, request.GetAllocator());
  if (result.ok() && routed) {
    result.Merge(AskPluginsWhole(client, command, [&](const std::string& name, JsonValue& value) {
      out.Key(name);
      out.Put(value);
    }));
  }
  out.EndRecord();
  // The half-written stream is simply dropped; the error text is built separately.
  if (!result.ok()) return ErrorEnvelope(command, result.ToString());
  // Starts behind the command's member, which has been written already.
  for (++member; member != request.MemberEnd(); ++member) {
    out.Key(NameOf(member->name));
    out.Put(member->value);
  }
  out.EndObject();
  if (!out.ok()) {
    CP_LOG(2, "Failed create answer to %s", command);
    return WritingFailure(command);
  }
  return out.Take();
}

CJsonResult OwnRead(CVarnoProcessing& p, JsonClient& client, JsonValue& value, uint32_t flags,
                    JsonAlloc& alloc, bool reset, bool change) {
  // Only a "change" uses the snapshot and the reset flag; a "get" leaves the client's state alone.
  if (change) return p.DiffToJSON(client.snapshot, value, flags, alloc, reset);
  return p.GetJSON(value, flags, alloc);
}

// Gives the sub-plug-ins asked to "set" before a failure, the failing one included, their
// values from the undo value back. What can not be given back is named in the failure, so
// that it never reads as "nothing changed".
void RollBackPlugins(const std::vector<SubPluginJsonClient*>& done, const JsonValue& undo,
                     CJsonResult& result) {
  std::string kept;
  for (SubPluginJsonClient* plugin : done) {
    bool restored = false;
    if (undo.IsObject()) {
      // StringRef makes a key that points at the name without copying it, which is enough for the
      // search.
      auto it = undo.FindMember(
          JsonValue(rapidjson::StringRef(plugin->name.data(), plugin->name.size())));
      // The undo value is null when reading it failed or was not wanted, and a sub-plug-in may be
      // missing from it or be null. In each case there is nothing to send back and the name goes
      // into `kept`.
      if (it != undo.MemberEnd() && !it->value.IsNull()) {
        restored = ExchangeJsonWithPlugin(*plugin, "set", it->value).ok;
      }
    }
    if (!restored) kept += (kept.empty() ? "" : ", ") + plugin->name;
  }
  if (!kept.empty()) {
    CP_LOG(3, "set failed after sub-plug-ins took their values; kept in: %s", kept);
    result.Fail(" (new values kept by ", kept, ")");
  }
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  // strnlen ends the text at its first zero byte and never reads past the view, which need not be
  // terminated. The writer adds the quotes and escapes.
  writer.String(text.data(), static_cast<rapidjson::SizeType>(strnlen(text.data(), text.size())));
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The copy's memory belongs to `alloc`, so it must not outlive it.
JsonValue CopyJsonValue(const JsonValue& value, JsonAlloc& alloc) {
  JsonValue copy;
  copy.CopyFrom(value, alloc);
  return copy;
}

// `reset` is read and written: true makes a "change" report everything, and it is then set to
// whether that report failed. `out_flag` becomes 1 after a successful "set" and is otherwise left
// untouched, so the caller has to clear it first.
std::string ProcessJson(CVarnoProcessing& p, std::string_view request, JsonClient& client,
                        bool& reset, uint8_t& out_flag) {
  JsonDocument doc;
  std::string error;
  if (!ParseJsonRequest(request, doc, error) || !doc.IsObject() || doc.MemberCount() == 0) {
    // An empty error means that the text did parse but was no object, or one without members.
    if (error.empty()) error = "not a non-empty JSON object";
    CP_LOG(3, " ProcessJson parse error: %s", error);
    if (MainLogEnabled(7)) CP_LOG(7, "  message was: %s", MaskJsonText(request));
    return kParseFailureEnvelope;
  }
  JsonAlloc& alloc = doc.GetAllocator();
  const std::string command(doc.MemberBegin()->name.GetString(),
                            doc.MemberBegin()->name.GetStringLength());
  // A reference, because the commands that read write their answer into this value and `doc` is
  // serialised at the end.
  JsonValue& argument = doc.MemberBegin()->value;

  // Connections are made at the client's first request and then kept. The name has to be set here,
  // because FindClient matches on it.
  if (!p.plugins().empty() && client.plugin_clients.empty()) {
    for (const auto& plugin : p.plugins()) {
      auto plugin_client = plugin->NewClient();
      plugin_client->name = plugin->name;
      client.plugin_clients.push_back(std::move(plugin_client));
    }
  }
  const bool routed = !p.plugins().empty();

  CJsonResult result = CJsonResult::Ok();
  // Handled before the other reads because it writes directly to text and builds no value tree for
  // the whole document.
  if (command == "get" && argument.IsNull()) return WholeGetAnswer(p, doc, client, routed);
  if (command == "get") {
    result.Merge(routed ? ProcessJsonGet(p, client, argument, kJsonTemplate, alloc, reset, false)
                        : p.GetJSON(argument, kJsonTemplate, alloc));
  } else if (command == "change") {
    result.Merge(routed ? ProcessJsonGet(p, client, argument, kJsonTemplate, alloc, reset, true)
                        : p.DiffToJSON(client.snapshot, argument, kJsonTemplate, alloc, reset));
    // A failed comparison may have taken changes into the snapshot that never reached the
    // client: the next "change" reports everything again.
    reset = !result.ok();
  } else if (command == "set") {
    result.Merge(routed ? ProcessJsonSet(p, client, argument, kJsonNoRefresh, false)
                        : p.SetJSON(argument, kJsonNoRefresh, &client.snapshot));
    // Returns here because a "set" writes nothing into the argument; serialising `doc` would only
    // echo the request.
    if (!result.ok()) return ErrorEnvelope(command, result.ToString());
    out_flag = 1;
    return OkEnvelope(command, result);
  } else if (command == "_info") {
    ProcessJsonInfo(p, argument, alloc);
  } else if (command == "_vars_xml") {
    const std::string& vars = p.instance_vars();
    // Passing the allocator makes the document copy the text.
    argument.SetString(vars.data(), static_cast<rapidjson::SizeType>(vars.size()), alloc);
  } else if (command == "_image" || command == "_ico") {
    argument.SetString("", 0, alloc);
  } else {
    result.Fail("unknown command");
  }

  if (!result.ok()) return ErrorEnvelope(command, result.ToString());
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.SetMaxDecimalPlaces(kJsonMaxDecimalPlaces);
  // The writer refuses numbers that JSON can't express, such as NaN or infinity, so a document
  // that was built without error can still fail here.
  if (!doc.Accept(writer)) {
    CP_LOG(2, "Failed create answer to %s", command);
    // The snapshot already counts these changes as delivered, but the client gets only an error.
    // The next "change" therefore has to report everything.
    if (command == "change") reset = true;
    return WritingFailure(command);
  }
  return std::string(buffer.GetString(), buffer.GetSize());
}

// `argument` is both template and result: its members say what to read and are replaced by the
// values. On failure it may be partly moved from, so the caller must not use it.
CJsonResult ProcessJsonGet(CVarnoProcessing& p, JsonClient& client, JsonValue& argument,
                           uint32_t flags, JsonAlloc& alloc, bool reset, bool change) {
  const std::string command = change ? "change" : "get";
  CJsonResult result = CJsonResult::Ok();

  if (argument.IsNull()) {
    result.Merge(OwnRead(p, client, argument, flags, alloc, reset, change));
    if (!result.ok()) return result;
    result.Merge(AskPluginsWhole(client, command, [&](const std::string& name, JsonValue& value) {
      // A "change" without differences leaves the argument null, and a null can't take members. It
      // becomes an object only when a sub-plug-in has something to add, so null still means that
      // nothing changed anywhere.
      if (argument.IsNull()) argument.SetObject();
      // The value is copied into `alloc` because the sub-plug-in's parsed document is gone after
      // this call.
      argument.AddMember(
          JsonValue(name.data(), static_cast<rapidjson::SizeType>(name.size()), alloc),
          JsonValue(value, alloc), alloc);
    }));
    return result;
  }
  // A number or text can't name a sub-plug-in, so it is left to the processing object to accept or
  // refuse.
  if (!argument.IsObject()) return OwnRead(p, client, argument, flags, alloc, reset, change);

  // Stays null until the request names a member of the processing object, which decides below
  // whether that is read at all.
  JsonValue own;
  JsonValue answers(rapidjson::kObjectType);
  for (auto m = argument.MemberBegin(); m != argument.MemberEnd(); ++m) {
    SubPluginJsonClient* plugin = FindClient(client, NameOf(m->name));
    if (plugin == nullptr) {
      if (!own.IsObject()) own.SetObject();
      own.AddMember(m->name, m->value, alloc);  // moved: the argument is replaced below
      continue;
    }
    PluginJsonAnswer answer = ExchangeJsonWithPlugin(*plugin, command, m->value);
    if (!answer.ok) {
      result.Merge(PluginFailure(answer.text, plugin->name));
      return result;
    }
    // An empty answer adds no member; parsing it would turn it into an error.
    if (answer.text.empty()) continue;
    JsonDocument parsed;
    if (!ParsePluginAnswer(answer.text, plugin->name, parsed, result)) return result;
    // Null from a sub-plug-in, as for a "change" without news, leaves its name out of the answer.
    if (!parsed.IsNull())
      answers.AddMember(JsonValue(m->name, alloc), JsonValue(parsed, alloc), alloc);
  }
  if (own.IsObject()) {
    result.Merge(OwnRead(p, client, own, flags, alloc, reset, change));
    if (!result.ok()) return result;
    // An unchanged own part comes back as null and is made an object to hold the sub-plug-ins'
    // answers. If "settings" and a sub-plug-in are both asked for and only the latter changed, the
    // answer holds just the sub-plug-in's member.
    if (own.IsNull()) own.SetObject();
    for (auto m = answers.MemberBegin(); m != answers.MemberEnd(); ++m) {
      // The processing object's members come first and the sub-plug-ins' after them, whatever the
      // order in the request.
      own.AddMember(m->name, m->value, alloc);
    }
    // Assignment in RapidJSON moves the value and leaves `own` null.
    argument = own;
  } else {
    argument = answers;
  }
  return result;
}

CJsonResult ProcessJsonSet(CVarnoProcessing& p, JsonClient& client, const JsonValue& argument,
                           uint32_t flags, bool without_undo) {
  // Null names nothing to set, which counts as success.
  if (argument.IsNull()) return CJsonResult::Ok();
  if (!argument.IsObject()) return p.SetJSON(argument, flags, &client.snapshot);

  JsonDocument undo_holder;
  JsonValue undo;
  // The old values have to be read before the first sub-plug-in is changed. The holder owns their
  // memory and so lives until the end of the function.
  if (!without_undo) undo = GetValueForUndo(p, argument, client, undo_holder);

  CJsonResult result = CJsonResult::Ok();
  JsonDocument own;
  std::vector<SubPluginJsonClient*> done;
  for (auto m = argument.MemberBegin(); m != argument.MemberEnd(); ++m) {
    SubPluginJsonClient* plugin = FindClient(client, NameOf(m->name));
    if (plugin == nullptr) {
      if (!own.IsObject()) own.SetObject();
      // The argument is const, so its members are copied here, where the read path moves them.
      own.AddMember(JsonValue(m->name, own.GetAllocator()),
                    CopyJsonValue(m->value, own.GetAllocator()), own.GetAllocator());
      continue;
    }
    // Sub-plug-ins are set while their members are found, and the processing object's part only
    // after the loop. A sub-plug-in's failure therefore leaves the processing object untouched.
    PluginJsonAnswer answer = ExchangeJsonWithPlugin(*plugin, "set", m->value);
    // A sub-plug-in whose "set" failed may have applied part of it: it is rolled back too.
    done.push_back(plugin);
    if (!answer.ok) {
      result.Merge(PluginFailure(answer.text, plugin->name));
      RollBackPlugins(done, undo, result);
      return result;
    }
  }
  if (own.IsObject()) {
    // Without undo the snapshot is not passed either, so the client's next "change" is not kept
    // from reporting these values.
    result.Merge(p.SetJSON(own, flags, without_undo ? nullptr : &client.snapshot));
    // Only the sub-plug-ins need rolling back here, since a failed SetJSON restores its own
    // documents. With `without_undo` there are no old values, so each one that was set is named in
    // the failure as keeping its new values.
    if (!result.ok()) RollBackPlugins(done, undo, result);
  }
  return result;
}

// Reads the present values of just the members that a "set" is about to change, using a copy of
// its argument as the template. For {"settings":{"general":{"on":true}}} while the setting is off,
// it returns the same shape with false. The result lives in the holder's memory.
JsonValue GetValueForUndo(CVarnoProcessing& p, const JsonValue& argument, JsonClient& client,
                          JsonDocument& holder) {
  if (!argument.IsObject()) return JsonValue();
  JsonAlloc& alloc = holder.GetAllocator();
  JsonValue copy = CopyJsonValue(argument, alloc);
  // The sub-plug-ins are asked whenever the argument names one: a roll-back needs their
  // values from before the "set".
  bool names_plugin = false;
  for (auto m = argument.MemberBegin(); m != argument.MemberEnd() && !names_plugin; ++m) {
    names_plugin = FindClient(client, NameOf(m->name)) != nullptr;
  }
  // No refresh, because values are wanted as they stand now and the live status need not be
  // fetched for them.
  const uint32_t flags = kJsonTemplate | kJsonNoRefresh;
  CJsonResult result = (p.preset_support != 0 || names_plugin)
                           ? ProcessJsonGet(p, client, copy, flags, alloc, false, false)
                           : p.GetJSON(copy, flags, alloc);
  // Null tells the caller that there is no undo value. The "set" still goes ahead, but its
  // sub-plug-ins can't be rolled back.
  if (!result.ok() || copy.IsNull()) {
    CP_LOG(3, "Undoredo GetValueForUndo FAILED");
    return JsonValue();
  }
  return copy;
}

void ProcessJsonInfo(CVarnoProcessing& p, JsonValue& info, JsonAlloc& alloc) {
  // Whatever argument came with the request is replaced.
  info.SetObject();
  StringToJSON(info, 0, "product", "KELMOR Tarvel.ZQ", alloc);
  StringToJSON(info, 0, "version", kPluginVersionText, alloc);
  StringToJSON(info, 0, "title", "Tarvel.ZQ", alloc);
  BoolToJSON(info, 0, "use_presets", false, alloc);
  BoolToJSON(info, 0, "use_undoredo", false, alloc);
  std::vector<std::string> modules{""};
  for (const auto& plugin : p.plugins()) modules.push_back(plugin->name);
  StringListToJSON(info, 0, "_modules_", modules, alloc);

  JsonValue infos(rapidjson::kObjectType);
  for (const auto& plugin : p.plugins()) {
    JsonValue value;
    // A temporary connection, so this question does not touch the state of the client's own ones.
    auto temporary = plugin->NewClient();
    temporary->name = plugin->name;
    PluginJsonAnswer answer = ExchangeJsonWithPlugin(*temporary, "_info", JsonValue());
    JsonDocument parsed;
    std::string error;
    // A sub-plug-in that fails or sends unreadable text is logged and keeps the null `value`. The
    // information as a whole still succeeds, and each sub-plug-in has an entry.
    if (!answer.ok) {
      CP_LOG(3, "Plugin %s did not answer to _info", plugin->name);
    } else if (!ParseJsonRequest(answer.text, parsed, error)) {
      CP_LOG(3, "Plugin %s can not parse _info", plugin->name);
    } else {
      // Copied because `parsed` is destroyed at the end of each round.
      value.CopyFrom(parsed, alloc);
    }
    infos.AddMember(JsonValue(plugin->name.data(),
                              static_cast<rapidjson::SizeType>(plugin->name.size()), alloc),
                    value, alloc);
  }
  info.AddMember("_modules_infos_", infos, alloc);
}

}  // namespace castplug

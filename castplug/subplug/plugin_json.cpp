/*
 * Carries one command to a sub-plug-in as compact JSON and turns the reply into a text with a
 * success flag. The request is built, written out and sent; the reply is checked for size, parsed,
 * checked for shape and only then judged by its first member. A step that fails returns at once
 * with its own error text, so nothing is sent when the request can not be written, and an
 * oversized reply is not parsed.
 */
#include "castplug/subplug/plugin_json.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "castplug/host/log_bridge.h"
#include "castplug/settings/json_result.h"

namespace castplug {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// False when the writer refuses the value (a number that is not finite).
bool WriteCompact(const JsonValue& value, std::string& out) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.SetMaxDecimalPlaces(kJsonMaxDecimalPlaces);
  if (!value.Accept(writer)) return false;
  out.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

PluginJsonAnswer Failure(std::string text) {
  return {CJsonResult::Failed().Fail(text).ToString(), false};
}

}  // namespace

PluginJsonAnswer ExchangeJsonWithPlugin(SubPluginJsonClient& client, const std::string& command,
                                        const JsonValue& value) {
  JsonDocument request(rapidjson::kObjectType);
  // AddMember takes its value over by move, so the caller's const value is first copied into the
  // request's allocator.
  JsonValue copy(value, request.GetAllocator());
  request.AddMember(JsonValue(command.c_str(), request.GetAllocator()), copy,
                    request.GetAllocator());
  std::string request_text;
  if (!WriteCompact(request, request_text)) return Failure("failed create request for " + command);

  const std::string answer_text = client.Request(request_text);
  if (client.answer_too_large() || answer_text.size() > kMaxPluginAnswerBytes) {
    CP_LOG(3, "Sub-plug-in %s answered %s with more than %d bytes: refused",
           client.name.empty() ? std::string("?") : client.name, command, kMaxPluginAnswerBytes);
    return Failure("ProcessJson answer of sub-plug-in " +
                   (client.name.empty() ? std::string("?") : client.name) + " larger than " +
                   std::to_string(kMaxPluginAnswerBytes) + " bytes, refused");
  }
  // Parsed as requests are, nesting bounded, before anything copies or writes the answer.
  JsonDocument answer;
  std::string error;
  if (!ParseJsonRequest(answer_text, answer, error) || !answer.IsObject() ||
      answer.MemberCount() == 0) {
    // The answer may hold settings: the log gets a bounded quote, never the whole text.
    if (MainLogEnabled(7))
      CP_LOG(7, "  message was: %s", MaskJsonText(answer_text, kPluginAnswerQuoteLimit));
    // An empty error here means the text parsed but has the wrong shape, such as [1] or {}.
    if (error.empty()) error = "not a non-empty JSON object";
    return Failure("ProcessJson parse error: " + error);
  }

  // Later members are not looked at: {"OK":false,"get":1} is a success with empty text.
  const auto& first = *answer.MemberBegin();
  const std::string_view name(first.name.GetString(), first.name.GetStringLength());
  if (name == "ERROR") {
    if (first.value.IsString()) return {first.value.GetString(), false};
    if (first.value.IsObject()) {
      auto message = first.value.FindMember("message");
      if (message != first.value.MemberEnd() && message->value.IsString()) {
        return {message->value.GetString(), false};
      }
    }
    // An ERROR of another form, such as 7 or {"code":3}, still fails, with an empty text.
    return {"", false};
  }
  if (name == "OK") return {"", true};
  // The match is exact, so "Get" does not answer "get".
  if (name == command) {
    std::string text;
    if (!WriteCompact(first.value, text)) return Failure("failed create answer for " + command);
    return {std::move(text), true};
  }
  return {"bad plugin answer: " + MaskJsonText(answer_text, kPluginAnswerQuoteLimit), false};
}

}  // namespace castplug

// castplug's JSON command protocol as a client sends it: the request rules, the masking of
// logged requests, and every command run on a processing object without the stream path.
// Two clients take turns, so that the change tracking of one sees the writes of the other.
// Built twice: json_request hosts no sub-plug-in; json_answer (JSON_FUZZ_SUBPLUGINS) hosts
// two stand-in sub-plug-ins, "a" and "b", that answer whatever they are asked with the next
// fuzzer-chosen text, so that the answer road (routing, parsing, undo and roll-back, "_info")
// meets any answer.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "castplug/jsoncmd/json_command.h"
#include "castplug/jsoncmd/test_stages.h"
#include "fuzz/fuzz_support.h"

using namespace castplug;

namespace {

#ifdef JSON_FUZZ_SUBPLUGINS
// The answers still to give, shared by both stand-ins in the order they are asked.
using AnswerQueue = std::deque<std::string_view>;

class ScriptedClient : public SubPluginJsonClient {
 public:
  ScriptedClient(std::weak_ptr<CHostedPlugin> plugin, AnswerQueue& answers)
      : SubPluginJsonClient(std::move(plugin)), answers_(answers) {}
  std::string Request(const std::string& request) override {
    // What castplug sends a sub-plug-in is always one object with one member.
    JsonDocument doc;
    std::string error;
    if (!ParseJsonRequest(request, doc, error) || !doc.IsObject() || doc.MemberCount() != 1) {
      __builtin_trap();
    }
    if (answers_.empty()) return {};  // no answer, as a sub-plug-in that returns null
    const std::string answer(answers_.front());
    answers_.pop_front();
    return answer;
  }

 private:
  AnswerQueue& answers_;
};

class ScriptedPlugin : public CHostedPlugin {
 public:
  ScriptedPlugin(std::string name, AnswerQueue& answers)
      : CHostedPlugin(std::move(name), TextMap{}, nullptr), answers_(answers) {}
  std::shared_ptr<SubPluginJsonClient> NewClient() override {
    return std::make_shared<ScriptedClient>(weak_from_this(), answers_);
  }

 private:
  AnswerQueue& answers_;
};
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Password members are kept protected with the per-user key made below this folder.
  setenv("XDG_CONFIG_HOME", fuzzing::PrivateFolder().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Requests are separated by line feeds, as a script of one session. With the stand-ins, a
  // line that begins with '@' is not a request: the rest of it is queued as an answer.
  fuzzing::Input in(data, size);
  WithRecordingStages<> processing{OptionMap{}};
  processing.status_clock = &FakeClock::Now;
#ifdef JSON_FUZZ_SUBPLUGINS
  AnswerQueue answers;
  for (const char* name : {"a", "b"}) {
    if (!processing.AddPlugin(std::make_shared<ScriptedPlugin>(name, answers))) __builtin_trap();
  }
#endif
  JsonClient clients[2] = {JsonClient(&processing), JsonClient(&processing)};
  for (int turn = 0; !in.empty() && turn < 64; ++turn) {
    const std::string_view request = in.Piece('\n');
#ifdef JSON_FUZZ_SUBPLUGINS
    if (request.starts_with('@')) {
      answers.push_back(request.substr(1));
      continue;
    }
#endif
    JsonDocument doc;
    std::string error;
    const bool parsed = ParseJsonRequest(request, doc, error);
    if (parsed != error.empty()) __builtin_trap();
    (void)MaskJsonText(request);

    JsonClient& client = clients[turn & 1];
    uint8_t out = 0;
    const std::string answer = ProcessJson(processing, request, client, client.reset, out);
    // Every answer is one JSON document itself (a sub-plug-in's answer nested in it may take
    // it past the request limit, so the check is not the bounded parse).
    JsonDocument reply;
    reply.Parse<rapidjson::kParseIterativeFlag>(answer.data(), answer.size());
    if (reply.HasParseError() || !reply.IsObject()) __builtin_trap();
    if (out > 1) __builtin_trap();
  }
  return 0;
}

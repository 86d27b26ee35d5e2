// castplug's JSON command protocol as a client sends it: the request rules, the masking of
// logged requests, and every command run on a processing object without the stream path.
// Two clients take turns, so that the change tracking of one sees the writes of the other.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "castplug/documents/json_command.h"
#include "castplug/documents/test_stages.h"
#include "fuzz/fuzz_support.h"

using namespace castplug;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Password members are kept protected with the per-user key made below this folder.
  setenv("XDG_CONFIG_HOME", fuzzing::PrivateFolder().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Requests are separated by line feeds, as a script of one session.
  fuzzing::Input in(data, size);
  CVarnoProcessing processing{OptionMap{}};
  auto stages = std::make_shared<RecordingStages>(processing);
  processing.stages = stages;
  processing.status_clock = &FakeClock::Now;
  JsonClient clients[2] = {JsonClient(&processing), JsonClient(&processing)};
  for (int turn = 0; !in.empty() && turn < 64; ++turn) {
    const std::string_view request = in.Piece('\n');
    JsonDocument doc;
    std::string error;
    const bool parsed = ParseJsonRequest(request, doc, error);
    if (parsed != error.empty()) __builtin_trap();
    (void)MaskJsonText(request);

    JsonClient& client = clients[turn & 1];
    uint8_t out = 0;
    const std::string answer = ProcessJson(processing, request, client, client.reset, out);
    // Every answer is one JSON document itself.
    JsonDocument reply;
    if (!ParseJsonRequest(answer, reply, error)) __builtin_trap();
    if (out > 1) __builtin_trap();
  }
  return 0;
}

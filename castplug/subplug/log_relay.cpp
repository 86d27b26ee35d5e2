#include "castplug/subplug/log_relay.h"

#include "castplug/host/log_bridge.h"

namespace castplug {
namespace {

thread_local bool t_audio_entry = false;
// The source line the relay's records carry.
constexpr int kRelayLine = 85;

}  // namespace

AudioThreadScope::AudioThreadScope() : was_(t_audio_entry) {
  t_audio_entry = true;
}

AudioThreadScope::~AudioThreadScope() {
  t_audio_entry = was_;
}

bool OnAudioThread() {
  return t_audio_entry;
}

void SubPluginLogRelay(int32_t severity, const char* text) {
  if (severity == 10) return;
  const char* message = text != nullptr ? text : "(null)";
  if (t_audio_entry) {
    // Never wait for the host's callback on the audio thread.
    if (AudioLogEnabled(severity)) WriteAudioLog(severity, kRelayLine, message);
    return;
  }
  if (MainLogEnabled(severity)) WriteMainLog(severity, kRelayLine, message);
}

void IgnoreSchemaMessage(void*, const char*, ...) {}

}  // namespace castplug

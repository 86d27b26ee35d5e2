// The logger callback every hosted sub-plug-in gets, SubPluginLogRelay: the sub-plug-in's
// messages go into castplug's main logger and so reach castplug's host with castplug's own
// lines. A message logged while the calling thread runs a sub-plug-in's audio entry goes
// into the audio-path queue instead, which never blocks; the control entries replay it.
// IgnoreSchemaMessage discards the messages of the RelaxNG schema parser.
// Any thread; no lock of its own.
#pragma once

#include <cstdint>

namespace castplug {

void SubPluginLogRelay(int32_t severity, const char* text);

// Marks the calling thread as running an audio entry for the scope.
class AudioThreadScope {
 public:
  AudioThreadScope();
  ~AudioThreadScope();
  AudioThreadScope(const AudioThreadScope&) = delete;
  AudioThreadScope& operator=(const AudioThreadScope&) = delete;

 private:
  bool was_;
};
bool OnAudioThread();

void IgnoreSchemaMessage(void* context, const char* format, ...);

}  // namespace castplug

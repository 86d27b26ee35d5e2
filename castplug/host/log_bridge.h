// The plug-in's logging bridge. castplug has no log output of its own: its main logger
// (plog::Logger<0>) has one appender, CLoggerCallbackAppender, that hands each message with
// its severity to the host's logger callback, prefixed with the calling thread's log
// header. Audio-thread code logs into plog::Logger<1>, whose lock-free ring the control
// calls drain into the main logger. The bridge also keeps the log sink and level handed
// to castio.
// Threads: any. The host callback is called under one mutex, one call at a time; the audio
// thread never takes that mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "abi/kelmor_plugin.h"
#include "tools/base/format.h"

namespace castplug {

inline constexpr size_t kLogHeaderSize = 128;

// What an entry point keeps on its stack while it serves an instance.
struct SavedLogHeader {
  bool changed = false;
  char text[kLogHeaderSize] = {};
};

// Sets the calling thread's header. False when it equals the current header (over at most
// 128 bytes) or the buffer cannot be had. Copies at most 127 bytes, cut back so that no
// UTF-8 character is split.
bool SetThreadLogHeader(const char* text);
// Copies the calling thread's 128-byte header into saved.text.
void GetThreadLogHeader(SavedLogHeader& saved);
// The calling thread's header (empty when none).
std::string_view ThreadLogHeader();

// The entry-point convention: sets the header for the scope, restores it on every way out.
class LogHeaderScope {
 public:
  explicit LogHeaderScope(const char* header);
  ~LogHeaderScope();
  LogHeaderScope(const LogHeaderScope&) = delete;
  LogHeaderScope& operator=(const LogHeaderScope&) = delete;

 private:
  SavedLogHeader saved_;
};

// SetLoggerCallback's work: stores the callback; a non-null one makes sure the main logger
// exists with the appender as its only appender and the record queue is enabled.
void InstallHostLogCallback(HostLogCallback callback);
// SetLogSeverity's work: the kept severity and the maximum of both loggers; a value
// outside 0..10 reads as 0 (NONE).
void SetLogSeverity(int32_t severity);
int32_t KeptLogSeverity();
// Instance creation's guarantee: the main logger with the appender, the queue enabled.
void EnsureMainLogger();
// Replays the audio-path queue into the main logger (control threads).
void DrainAudioLog();
// Records the audio path dropped because the queue was full.
uint64_t AudioLogDropped();

// castio's log callback: bit 0x100 of the level selects the audio-path logger.
void CastioLogSink(void* user, int32_t level, const char* text);
// Hands the main logger's maximum (0 without a main logger) to castio.
void ForwardLogLevelToCastio();
// Logs the text at VERB when the main logger admits VERB.
void LogVerboseLine(std::string_view text);

// Log statements. Test first, so nothing is formatted for a dropped message.
bool MainLogEnabled(int32_t severity);
bool AudioLogEnabled(int32_t severity);
void WriteMainLog(int32_t severity, int line, std::string_view text);
// Audio thread: into the lock-free queue, never blocks.
void WriteAudioLog(int32_t severity, int line, const char* text);

}  // namespace castplug

// castplug's log statement on the main logger: CP_LOG(2, "format %s", arg).
#define CP_LOG(severity, ...)                                                    \
  do {                                                                           \
    if (::castplug::MainLogEnabled(severity))                                    \
      ::castplug::WriteMainLog(severity, __LINE__, ::base::Format(__VA_ARGS__)); \
  } while (0)

// An audio-thread statement with a fixed text.
#define CP_AUDIO_LOG(severity, text)                       \
  do {                                                     \
    if (::castplug::AudioLogEnabled(severity))             \
      ::castplug::WriteAudioLog(severity, __LINE__, text); \
  } while (0)

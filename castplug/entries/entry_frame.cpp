/*
 * Turns an exception in flight, or a null handle, into one severity 2 line on the main or the
 * audio log, and swallows whatever the logging itself throws, so that both reporters can be
 * noexcept.
 */
#include "castplug/entries/entry_frame.h"

#include <string>

namespace castplug {
namespace {

void Write(EntryLog log, const std::string& text) {
  if (log == EntryLog::kAudio) {
    if (AudioLogEnabled(2)) WriteAudioLog(2, __LINE__, text.c_str());
  } else if (MainLogEnabled(2)) {
    WriteMainLog(2, __LINE__, text);
  }
}

bool Enabled(EntryLog log) {
  return log == EntryLog::kAudio ? AudioLogEnabled(2) : MainLogEnabled(2);
}

}  // namespace

void LogCaughtException(const char* name, EntryLog log) noexcept {
  try {
    // Tested first so that a disabled log costs no string building.
    if (!Enabled(log)) return;
    try {
      // Rethrows the exception the caller is handling, to sort it by type; with none in flight
      // this ends in std::terminate.
      throw;
    } catch (const std::exception& e) {
      Write(log, std::string(name) + ": unexpected exception: " + e.what());
    } catch (...) {
      Write(log, std::string(name) + ": unexpected unknown exception");
    }
  } catch (...) {
    // Nothing is left to report with.
  }
}

void LogNullHandle(const char* name, const char* suffix, EntryLog log) noexcept {
  try {
    if (!Enabled(log)) return;
    Write(log, std::string("plugtarvel_") + name + suffix);
  } catch (...) {
  }
}

}  // namespace castplug

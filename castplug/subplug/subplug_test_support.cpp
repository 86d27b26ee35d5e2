/*
 * Records log lines from any thread under one mutex and lets a test stop the logging thread at a
 * chosen line. The queries work on a copy made by LogLines, so they search without holding the
 * mutex. A hold goes in order: HoldLogLineWith, the action that logs, WaitLogHeld, ReleaseHeldLog.
 */
#include "castplug/subplug/subplug_test_support.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "castplug/host/log_bridge.h"

namespace castplug::testing {
namespace {

std::mutex g_mutex;
std::condition_variable g_held_changed;
std::vector<std::string> g_lines;
std::string g_hold_part;  // empty: nothing to hold
bool g_holding = false;

void Record(int32_t severity, const char* text) {
  std::unique_lock lock(g_mutex);
  g_lines.push_back(std::to_string(severity) + " " + (text != nullptr ? text : ""));
  if (g_hold_part.empty() || g_lines.back().find(g_hold_part) == std::string::npos) return;
  // Cleared before waiting, so one request holds one line and later matches pass. The wait gives
  // up g_mutex, which lets other threads log and read meanwhile.
  g_hold_part.clear();
  g_holding = true;
  g_held_changed.notify_all();
  g_held_changed.wait(lock, [] { return !g_holding; });
}

}  // namespace

void StartLogCapture() {
  InstallHostLogCallback(&Record);
  SetLogSeverity(9);
  // Comes last, so that lines logged during the two calls above are dropped too.
  ClearLog();
}

std::vector<std::string> LogLines() {
  std::lock_guard lock(g_mutex);
  return g_lines;
}

std::vector<std::string> LogLinesWith(std::string_view part) {
  std::vector<std::string> out;
  for (auto& line : LogLines()) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

size_t LogCount(std::string_view part) {
  return LogLinesWith(part).size();
}

int LogIndex(std::string_view part, int from) {
  const auto lines = LogLines();
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].find(part) != std::string::npos) return i;
  }
  return -1;
}

void HoldLogLineWith(std::string part) {
  std::lock_guard lock(g_mutex);
  g_hold_part = std::move(part);
}

bool WaitLogHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mutex);
  return g_held_changed.wait_for(lock, timeout, [] { return g_holding; });
}

// Also cancels a request whose line has not come yet.
void ReleaseHeldLog() {
  std::lock_guard lock(g_mutex);
  g_hold_part.clear();
  g_holding = false;
  g_held_changed.notify_all();
}

void ClearLog() {
  std::lock_guard lock(g_mutex);
  g_lines.clear();
}

std::string LogText() {
  std::string text;
  for (auto& line : LogLines()) text += line + "\n";
  return text;
}

std::filesystem::path TempPath(std::string_view name) {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string templ =
          (std::filesystem::temp_directory_path() / "castplug_test_XXXXXX").string();
      // mkdtemp replaces the X characters inside templ, so the path is taken from it afterwards.
      if (mkdtemp(templ.data()) == nullptr) std::abort();
      path = templ;
    }
    ~Folder() {
      std::error_code ignored;
      // The error_code form does not throw for a failed removal, which would end the process from
      // a destructor.
      std::filesystem::remove_all(path, ignored);
    }
  };
  static Folder folder;
  return folder.path / name;
}

}  // namespace castplug::testing

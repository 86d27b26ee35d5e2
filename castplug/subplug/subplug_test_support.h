// Test support: the host's logger callback recording every line castplug and its
// sub-plug-ins log, for tests that follow the calls into the stand-in sub-plug-ins.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace castplug::testing {

// Installs the recording callback with severity 9 (VERB5) and forgets earlier lines.
void StartLogCapture();
std::vector<std::string> LogLines();
// Lines that contain `part`.
std::vector<std::string> LogLinesWith(std::string_view part);
size_t LogCount(std::string_view part);
// Index of the first line holding `part` at or after `from`, or -1.
int LogIndex(std::string_view part, int from = 0);
void ClearLog();
std::string LogText();

// The next line that holds `part` is recorded and then waits, on the thread that logs it,
// until ReleaseHeldLog: a script that logs it stays inside its callback. WaitLogHeld waits
// until a line is being held.
void HoldLogLineWith(std::string part);
bool WaitLogHeld(std::chrono::milliseconds timeout);
void ReleaseHeldLog();

// `name` inside a temporary folder of this test process's own (made on first use, removed
// at exit), so that test runs in parallel or in other build trees never share a path.
std::filesystem::path TempPath(std::string_view name);

}  // namespace castplug::testing

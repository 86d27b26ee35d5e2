// Window helpers of the program: size, position and maximise reports of the window, the
// minimise-on-close behaviour, the window icon, show/hide/maximise/restore/close and
// foreground, starting a command line detached from the program, and access rights on a
// folder for the current user.
// The reports and the close handling run on the window's thread (from the window's
// message hook); the other helpers may be called from any thread (the window carries
// them over to its own thread).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/native.h"
#include "tools/base/error.h"

namespace windowstools {

using webview::NativeWindow;

// Hooks the window's size, move and close messages and keeps the callbacks. When the
// window takes no hook, "HandleWindowSizePos Error:" is written to the standard error;
// the callbacks are stored in any case. Call once per window.
void HandleWindowSizePos(NativeWindow* window, std::function<void(int, int)> size,
                         std::function<void(int, int)> position, std::function<void(int)> maximize);
// The action run instead of closing while minimise-on-close is on.
void HandleWindowHideOnClose(std::function<void()> on_close);
// Turns minimise-on-close on or off. Any thread.
void SetMinimizeOnClose(bool on);

// The reports the hook makes: each calls its callback only when one is set; size and
// position only when both values are greater than 0.
void goWndSize(int width, int height);
void goWndPosition(int x, int y);
void goWndMaximize(int flag);
void goMinimizeOnClose();

// The program's icon (PNG images of 16 to 256 pixels) on the window.
void SetWindowIcon(NativeWindow* window);
std::span<const std::span<const uint8_t>> ProgramIcon();
// The tray's icon while an update is available (one PNG image of 32 pixels).
std::span<const uint8_t> UpdateIcon();
// Negative x or y keep the position, negative width or height keep the size.
void SetWindowPosSize(NativeWindow* window, int x, int y, int width, int height);
void MaximizeWindow(NativeWindow* window);
void RestoreWindow(NativeWindow* window);
void ShowWindow(NativeWindow* window);
void HideWindow(NativeWindow* window);
// Asks the window to close, as the close box does.
void CloseWindow(NativeWindow* window);
void SetForegroundWindow(NativeWindow* window);

// Splits a command line into its words: blanks separate words, double quotes group,
// a backslash before a double quote or a backslash escapes it.
std::vector<std::string> SplitCommandLine(std::string_view command_line);
// Starts the command line in a session of its own, detached from the program (its
// standard streams and the caller's environment and working folder; no other open
// files). A command line with a NUL or without words does nothing; failures are not
// reported. Returns the new process id, or -1.
int Execute(std::string_view command_line);

inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;
inline constexpr uint32_t kGenericExecute = 0x20000000u;
inline constexpr uint32_t kGenericAll = 0x10000000u;
// Grants the current user the access `rights` (generic read/write/execute/all) on
// `path` through its owner permission bits; a folder that is readable is also made
// searchable. The path must belong to the current user.
base::Status Add_DACL_CurrentUser(const std::string& path, uint32_t rights);

}  // namespace windowstools

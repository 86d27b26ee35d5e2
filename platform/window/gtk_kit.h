// The GTK 3 + WebKitGTK 4.1 kit of the window. Made and run on the process's main
// thread (GTK's own rule); Dispatch, Terminate and the NativeWindow operations may be
// called from any thread and are carried to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/window/native.h"

namespace webview {

// True when GTK can open the display (initialises GTK once; main thread).
bool GtkAvailable();
// The kit, or null when GTK can not open the display; `data_folder` as DataFolder's.
std::unique_ptr<Kit> NewGtkKit(bool debug, std::string data_folder = {});
// Writes a PNG of the page as shown to `path`; `done` runs on the window's thread with
// the outcome. Window's thread.
void GtkSnapshot(Kit* kit, const std::string& path, std::function<void(bool)> done);

}  // namespace webview

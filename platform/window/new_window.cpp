#include "platform/window/gtk_kit.h"
#include "platform/window/headless.h"
#include "platform/window/webview.h"
#include "tools/plog/log.h"

namespace webview {

std::unique_ptr<WebView> NewWindow(bool debug, void* /*parent*/, std::string data_folder) {
  if (auto kit = NewGtkKit(debug, std::move(data_folder))) return NewWindowOnKit(std::move(kit));
  // Without a display the program serves its page and runs the headless window until it
  // is told to stop.
  plog::Info("window: no display, running without a window");
  return NewWindowOnKit(std::make_unique<HeadlessKit>());
}

}  // namespace webview

// The program's window: a web view over a kit (GTK 3 + WebKitGTK, or the headless window
// where there is no display), with functions run on the window's thread (Dispatch) and
// page functions bound to program functions with JSON arguments and results (Bind).
// The main loop makes the window on its main thread, binds, then runs it there; every
// other task reaches the window through Dispatch. Bound functions and dispatched
// functions run on the window's thread, one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/window/bind.h"
#include "platform/window/native.h"
#include "tools/base/error.h"

// Entries for the kit's trampolines: run the dispatched function of `index` once, and
// run the bound function of `index` for one page call and hand its reply to the kit
// `w` (a webview::Kit). Window's thread.
extern "C" {
__attribute__((visibility("default"))) void _webviewDispatchGoCallback(uintptr_t index);
__attribute__((visibility("default"))) void _webviewBindingGoCallback(void* w, const char* id,
                                                                      const char* request,
                                                                      uintptr_t index);
}

namespace webview {

// The kit's dispatch of the dispatch-table entry `index`, and the kit's bind of `name`
// to the binding-table entry `index` (its context lives for the program's lifetime).
void CgoWebViewDispatch(Kit* w, uintptr_t index);
void CgoWebViewBind(Kit* w, const char* name, uintptr_t index);

class WebView {
 public:
  virtual ~WebView() = default;
  // The message loop on the calling thread, until Terminate or the window closes.
  virtual void Run() = 0;
  // Ends Run; from any thread (carried over to the window's thread).
  virtual void Terminate() = 0;
  // Releases the window; Run must have returned.
  virtual void Destroy() = 0;
  virtual NativeWindow* Window() = 0;
  virtual void Navigate(std::string_view url) = 0;
  virtual void SetHtml(std::string_view html) = 0;
  virtual void SetTitle(std::string_view title) = 0;
  virtual void SetSize(int width, int height, Hint hint) = 0;
  // A script run at the start of every page, before the page's own scripts.
  virtual void Init(std::string_view script) = 0;
  // Runs a script in the current page, no result. Window's thread.
  virtual void Eval(std::string_view script) = 0;
  // Runs `fn` on the window's thread, later. Any thread.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // Makes `caller` callable from the page as the global function `name`.
  virtual base::Status BindCaller(std::string_view name, Caller caller) = 0;

  // Binds a program function (bind.h tells which functions qualify). Main thread,
  // before Run.
  template <typename F>
  base::Status Bind(std::string_view name, F f) {
    auto caller = MakeCaller(std::move(f));
    if (!caller) return base::Fail(caller.error());
    return BindCaller(name, std::move(*caller));
  }
};

// A window over `kit`.
std::unique_ptr<WebView> NewWindowOnKit(std::unique_ptr<Kit> kit);
// The GTK window (developer tools with `debug`; `parent` is unused on this platform
// and must be null); the headless window when there is no display. `data_folder`, when
// given, stands in for WEBVIEW2_DATA_FOLDER (see DataFolder).
std::unique_ptr<WebView> NewWindow(bool debug, void* parent, std::string data_folder = {});

// The folder of the web view's data: `WEBVIEW2_DATA_FOLDER` when it is set and fits a
// path of 260 UTF-16 units with the terminator; else the program's file name as a
// folder in the user's data folder ($XDG_DATA_HOME, else ~/.local/share); an error
// when that can not be determined. A non-empty `given` is taken in place of the variable.
base::Result<std::string> DataFolder(std::string_view given = {});
// The same from given values (empty `data_home` and `home`: not determined).
base::Result<std::string> DataFolderFrom(const char* env_value, std::string_view program_name,
                                         std::string_view data_home, std::string_view home);

// WebKit's script engine takes a signal for its garbage collector (SIGUSR1 unless
// JSC_SIGNAL_FOR_GC names another) and installs its own handler over the program's. Keeps it
// off the program's signals: when the variable is unset, unreadable or names one of `used`,
// it is set to the first signal from SIGUSR2 up that `used` does not hold. Call it before
// GTK starts and before any other thread runs (it changes the environment); returns the
// signal the engine will take.
int KeepScriptEngineOffSignals(std::span<const int> used);

}  // namespace webview

// The headless window: the same interface as the GTK window, without a display. Run
// works the window's queue (dispatched functions and page calls) on the calling thread
// until Terminate; the page is simulated: scripts are recorded, and HeadlessPage calls
// bound functions as a page would. The program uses it where there is no display; the
// tests use it to drive the bindings.
// Threads: HeadlessPage and HeadlessKit's observers may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/native.h"

namespace webview {

// The settled promise of one page call: status 0 resolved, else rejected; the value
// is the JSON text the kit returned.
struct PageReply {
  int status = 0;
  std::string value;
};

class HeadlessKit;

// What a page in the headless window sees and does.
class HeadlessPage {
 public:
  explicit HeadlessPage(HeadlessKit* kit) : kit_(kit) {}
  // Calls the page function `name` with the JSON array `args`, as the page's script
  // would; the future settles when the bound function has returned. A name that is not
  // bound rejects with "<name> is not a function".
  std::future<PageReply> Call(const std::string& name, const std::string& args);
  // Every script evaluated in the page so far, in order.
  std::vector<std::string> Scripts();
  // Waits until a script for which `match` holds has been evaluated; its text.
  std::optional<std::string> WaitForScript(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout);
  std::vector<std::string> InitScripts();
  std::vector<std::string> BoundNames();
  std::string Url();
  std::string Html();
  std::string Title();

 private:
  HeadlessKit* kit_;
};

class HeadlessKit final : public Kit, public NativeWindow {
 public:
  HeadlessKit();
  ~HeadlessKit() override;

  HeadlessPage& Page() { return page_; }
  // Runs `fn` on the window's thread and waits for it; false when the window is gone.
  bool RunOnWindow(std::function<void()> fn);
  bool Running();

  // Kit
  void Run() override;
  void Terminate() override;
  NativeWindow* Window() override { return this; }
  void Navigate(const char* url) override;
  void SetHtml(const char* html) override;
  void SetTitle(const char* title) override;
  void SetSize(int width, int height, Hint hint) override;
  void Init(const char* script) override;
  void Eval(const char* script) override;
  void Dispatch(DispatchFn fn, void* arg) override;
  void Bind(const char* name, BindFn fn, void* arg) override;
  void Return(const char* id, int status, const char* result) override;

  // NativeWindow: a window of 1024 x 768 at (100, 100), shown, not maximised.
  bool SetMessageHook(MessageHook hook) override;
  bool IsMaximized() override;
  std::optional<Rect> GetRect() override;
  void SetPosSize(int x, int y, int width, int height) override;
  void Maximize() override;
  void Restore() override;
  void Show() override;
  void Hide() override;
  void Close() override;
  void SetForeground() override;
  void SetIcons(std::span<const std::span<const uint8_t>> pngs) override;

  // The user's own moves and resizes of the window.
  void UserMove(int x, int y);
  void UserResize(int width, int height);
  bool Visible();
  bool Closed();
  size_t IconCount();
  std::pair<int, int> MinSize();

 private:
  friend class HeadlessPage;
  void Post(std::function<void()> task);
  // Runs on the window's thread.
  void Deliver(NativeWindow::Message m);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool running_ = false;
  bool closed_ = false;

  // Page state, under mu_.
  std::vector<std::string> scripts_, init_scripts_;
  std::map<std::string, std::pair<BindFn, void*>> bindings_;
  std::map<std::string, std::promise<PageReply>> pending_;
  uint64_t next_id_ = 0;
  std::string url_, html_, title_;

  // Window state, under mu_.
  MessageHook hook_;
  Rect rect_{100, 100, 1124, 868};
  Rect restored_{100, 100, 1124, 868};
  bool maximized_ = false, visible_ = true;
  size_t icons_ = 0;
  int min_w_ = 0, min_h_ = 0;

  HeadlessPage page_;
};

}  // namespace webview

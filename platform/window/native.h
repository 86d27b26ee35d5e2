// The native side of the window: the kit that shows the page (GTK 3 with WebKitGTK, or
// the headless window without a display) and the native window handle that the window
// helpers act on. The webview module reaches the kit only through these calls.
// Threads: every kit call but Dispatch and Terminate is made on the window's thread
// (the one that runs Run); NativeWindow operations may be called from any thread and
// are carried over to the window's thread by the kit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace webview {

enum class Hint { kNone = 0, kMin = 1, kMax = 2, kFixed = 3 };

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The native window: what the window helpers need of it.
class NativeWindow {
 public:
  enum class Message { kSize, kMove, kClose };
  // Sees each size, move and close message of the window on the window's thread;
  // true swallows the message (a swallowed close leaves the window open).
  using MessageHook = std::function<bool(Message)>;

  virtual ~NativeWindow() = default;
  // False when the window can not take a hook (it is gone).
  virtual bool SetMessageHook(MessageHook hook) = 0;
  virtual bool IsMaximized() = 0;
  virtual std::optional<Rect> GetRect() = 0;
  // Negative x or y keep the position, negative width or height keep the size.
  virtual void SetPosSize(int x, int y, int width, int height) = 0;
  virtual void Maximize() = 0;
  virtual void Restore() = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Asks the window to close, as the close box does (the hook sees kClose).
  virtual void Close() = 0;
  virtual void SetForeground() = 0;
  // PNG images of one icon in several sizes.
  virtual void SetIcons(std::span<const std::span<const uint8_t>> pngs) = 0;
};

class Kit {
 public:
  using DispatchFn = void (*)(void* arg);
  using BindFn = void (*)(const char* id, const char* request, void* arg);

  virtual ~Kit() = default;
  virtual void Run() = 0;
  // Ends Run; from any thread.
  virtual void Terminate() = 0;
  virtual NativeWindow* Window() = 0;
  virtual void Navigate(const char* url) = 0;
  virtual void SetHtml(const char* html) = 0;
  virtual void SetTitle(const char* title) = 0;
  virtual void SetSize(int width, int height, Hint hint) = 0;
  virtual void Init(const char* script) = 0;
  virtual void Eval(const char* script) = 0;
  // Queues fn(arg) for the window's thread; from any thread.
  virtual void Dispatch(DispatchFn fn, void* arg) = 0;
  // Defines the page function `name`, which returns a promise; each call of it runs
  // fn(id, request, arg) on the window's thread, the request being the JSON array of
  // the call's arguments. The promise settles with Return.
  virtual void Bind(const char* name, BindFn fn, void* arg) = 0;
  // Status 0 resolves the call `id` with the JSON `result`, any other rejects it.
  virtual void Return(const char* id, int status, const char* result) = 0;
};

}  // namespace webview

// A headless window running on a thread of its own, for tests.
#pragma once

#include <thread>

#include "platform/window/headless.h"
#include "platform/window/webview.h"

namespace webview {

struct RunningHeadless {
  RunningHeadless() {
    auto k = std::make_unique<HeadlessKit>();
    kit = k.get();
    window = NewWindowOnKit(std::move(k));
  }
  void Start() {
    thread = std::thread([this] { window->Run(); });
  }
  ~RunningHeadless() {
    window->Terminate();
    if (thread.joinable()) thread.join();
    window->Destroy();
  }
  // Calls a page function and waits for its promise.
  PageReply Call(const std::string& name, const std::string& args) {
    auto f = kit->Page().Call(name, args);
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {-99, "timeout"};
    return f.get();
  }

  HeadlessKit* kit = nullptr;
  std::unique_ptr<WebView> window;
  std::thread thread;
};

}  // namespace webview

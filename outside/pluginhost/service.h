// Inside the host: the service thread, the callback gate every object runs its callbacks
// through, and the HTTP engine's hooks. Asio stays in service.cpp, libcurl in http.cpp.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "abi/kelmor_plugin.h"
#include "outside/pluginhost/plugin_host.h"

namespace pluginhost::detail {

// Lets an object's destroy wait for a callback of it that runs on another thread, and keeps
// every later callback from starting.
class Gate {
 public:
  // Runs `f` unless closed; true when it ran.
  template <typename F>
  bool Run(F&& f) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      ++in_flight_;
      runner_ = std::this_thread::get_id();
    }
    struct Leave {
      Gate* gate;
      ~Leave() {
        std::lock_guard lock(gate->mutex_);
        if (--gate->in_flight_ == 0) gate->runner_ = {};
        gate->idle_.notify_all();
      }
    } leave{this};
    f();
    return true;
  }

  // Closes the gate; waits for a running callback unless it is this thread's own (an object
  // destroyed from inside its callback).
  void Close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    if (in_flight_ > 0 && runner_ == std::this_thread::get_id()) return;
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  int in_flight_ = 0;
  std::thread::id runner_;
};

class Service;
class HttpEngine;

// What every entry's context points to.
struct Context {
  std::unique_ptr<Service, void (*)(Service*)> service{nullptr, nullptr};
  std::unique_ptr<HttpEngine, void (*)(HttpEngine*)> http{nullptr, nullptr};
};

// service.cpp
std::unique_ptr<Service, void (*)(Service*)> MakeService();
void Post(Service& service, std::function<void()> work);
bool OnServiceThread(const Service& service);
void FillServiceEntries(PluginHostRecord& record);

// http.cpp
std::unique_ptr<HttpEngine, void (*)(HttpEngine*)> MakeHttpEngine(Service& service);
void FillHttpEntries(PluginHostRecord& record);

}  // namespace pluginhost::detail

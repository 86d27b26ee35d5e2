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

// Counts the callbacks of all objects of one host that are running, for a host whose destroy
// waits for any running callback, as some hosts do, not only for one of the destroyed object.
class CallbackTracker {
 public:
  explicit CallbackTracker(bool wait_any) : wait_any_(wait_any) {}
  void Enter() {
    std::lock_guard lock(mutex_);
    ++running_;
    runner_ = std::this_thread::get_id();
  }
  void Leave() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) runner_ = {};
    idle_.notify_all();
  }
  // In the waiting mode: waits until no callback runs, unless this thread runs one (a destroy
  // from inside a callback).
  void WaitForAny() {
    if (!wait_any_) return;
    std::unique_lock lock(mutex_);
    if (running_ > 0 && runner_ == std::this_thread::get_id()) return;
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  const bool wait_any_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  std::thread::id runner_;
};

// Lets an object's destroy wait for a callback of it that runs on another thread, and keeps
// every later callback from starting.
class Gate {
 public:
  void Track(CallbackTracker* tracker) { tracker_ = tracker; }

  // Runs `f` unless closed; true when it ran.
  template <typename F>
  bool Run(F&& f) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      ++in_flight_;
      runner_ = std::this_thread::get_id();
    }
    if (tracker_ != nullptr) tracker_->Enter();
    struct Leave {
      Gate* gate;
      ~Leave() {
        if (gate->tracker_ != nullptr) gate->tracker_->Leave();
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
    {
      std::unique_lock lock(mutex_);
      closed_ = true;
      if (in_flight_ > 0 && runner_ == std::this_thread::get_id()) return;
      idle_.wait(lock, [this] { return in_flight_ == 0; });
    }
    if (tracker_ != nullptr) tracker_->WaitForAny();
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
  CallbackTracker* tracker_ = nullptr;
};

class Service;
class HttpEngine;

// What every entry's context points to.
struct Context {
  explicit Context(bool destroy_waits_for_any) : callbacks(destroy_waits_for_any) {}
  CallbackTracker callbacks;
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

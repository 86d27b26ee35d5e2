// Test support: an owner with its own option map and metadata values, and host services
// whose timers the test fires by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "castplug/host/hostio.h"
#include "castplug/metadata/source/metadata_routing.h"
#include "castplug/metadata/source/metadata_source.h"

namespace castplug::metadata::testing {

// Applies each change to its own values and targets through the library's routing functions, then
// appends a text to a history the test can read or wait on. The mutex guards that history alone;
// the public members are used without a lock.
class TestOwner : public MetadataOwner {
 public:
  const OptionMap& Options() const override { return options; }
  void SetNamedVariable(const std::string& key, const std::string& value) override {
    castplug::metadata::SetNamedVariable(values, targets, key.c_str(), value.c_str());
    // The XML document is recorded bare, other keys with their name: key "title" and value "A"
    // give "title=A".
    Record(key == kXmlMetadataKey ? value : key + "=" + value);
  }
  void RemoveNamedVariable(const std::string& key) override {
    castplug::metadata::RemoveNamedVariable(values, targets, key.c_str());
    Record(key == kXmlMetadataKey ? std::string() : key + " removed");
  }
  // The "xml_metadata" texts published so far, in order (empty text: a removal).
  std::vector<std::string> Published() {
    std::lock_guard lock(mutex_);
    return published_;
  }
  // Waits until a published text holds `part`.
  bool WaitPublished(std::string_view part,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::unique_lock lock(mutex_);
    // Searches the whole history, so a text published before the call counts too, and a later one
    // does not hide it. Returns false when the timeout passes first.
    return changed_.wait_for(lock, timeout, [&] {
      for (const std::string& p : published_) {
        if (p.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

  OptionMap options;
  MetadataValues values;
  MetadataTargets targets;
  MetadataSettings settings;
  MetadataStatus status;

 private:
  void Record(std::string text) {
    std::lock_guard lock(mutex_);
    published_.push_back(std::move(text));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> published_;
};

// A timer that only records; the test runs its callback with Fire.
class ManualTimer : public HostTimer {
 public:
  ManualTimer(std::function<void()> callback, uint8_t repeat)
      : HostTimer(nullptr, ""), callback_(std::move(callback)), repeat_(repeat) {}
  void Start(int32_t period_ms) override {
    std::lock_guard lock(mutex_);
    starts_.push_back(period_ms);
  }
  // Runs the callback on the calling thread with the mutex free, so the callback may call Start on
  // this same timer. The repeat value plays no part here.
  void Fire() { callback_(); }
  std::vector<int32_t> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  uint8_t repeat() const { return repeat_; }

 private:
  std::function<void()> callback_;
  uint8_t repeat_;
  std::mutex mutex_;
  std::vector<int32_t> starts_;
};

// A request that records what it is sent; the test completes it with Complete.
class ManualRequest : public HostHttpRequest {
 public:
  ManualRequest() : HostHttpRequest(nullptr, "") {}
  intptr_t Send(int32_t method, const std::string& url, const HttpRequestHeaders& headers,
                HttpCompletion completion) override {
    // Both lists grow under one lock, so index n means the same request in each. Method 1 to "u"
    // with two headers is recorded as "1 u 2".
    std::lock_guard lock(mutex_);
    sends.push_back(std::to_string(method) + " " + url + " " + std::to_string(headers.size()));
    completions.push_back(std::move(completion));
    return 1;
  }
  intptr_t Setting(intptr_t value) override {
    setting = value;
    return 1;
  }
  intptr_t SetCredentials(const std::string& user, const std::string& password) override {
    credentials = user + ":" + password;
    return 1;
  }
  // Runs the n-th completion.
  void Complete(size_t n, int32_t status, int32_t code, const std::string& body) {
    HttpCompletion completion;
    {
      // The completion is copied under the lock and run after it, so it may call Send again
      // without blocking itself. The stored one remains and can be run again; an index never sent
      // makes at() throw.
      std::lock_guard lock(mutex_);
      completion = completions.at(n);
    }
    completion(status, code, {}, body, status != 0 ? "request failed" : "");
  }

  std::mutex mutex_;
  std::vector<std::string> sends;
  std::vector<HttpCompletion> completions;
  intptr_t setting = 0;
  std::string credentials;
};

// Hands out manual timers and requests and remembers them weakly, so their lifetime stays with the
// code under test and a test can see when they are released.
class ManualIo : public CHostIo {
 public:
  ManualIo() : CHostIo(&record_, nullptr, "") {}
  std::shared_ptr<HostHttpRequest> CreateHttpRequest() override {
    auto request = std::make_shared<ManualRequest>();
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return request;
  }
  std::shared_ptr<ManualRequest> LastRequest() {
    std::lock_guard lock(mutex_);
    // Null when no request was made or when the newest one is already released; an earlier request
    // that is still alive is not returned instead.
    return requests_.empty() ? nullptr : requests_.back().lock();
  }
  std::shared_ptr<HostTimer> CreateTimer(std::function<void()> callback, uint8_t repeat) override {
    auto timer = std::make_shared<ManualTimer>(std::move(callback), repeat);
    std::lock_guard lock(mutex_);
    timers_.push_back(timer);
    return timer;
  }
  // The timers made so far that are still held by their owner.
  std::vector<std::shared_ptr<ManualTimer>> LiveTimers() {
    // The result holds strong references in order of creation. A test must drop it before checking
    // that a timer was released, as the vector itself keeps the timers alive.
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ManualTimer>> live;
    for (const auto& weak : timers_) {
      if (auto t = weak.lock()) live.push_back(t);
    }
    return live;
  }
  size_t TimersMade() {
    std::lock_guard lock(mutex_);
    // Released timers count as well, since entries are never removed.
    return timers_.size();
  }

 private:
  // Static, so it is already there when the constructor passes its address to the base class,
  // which is built before the ordinary members. All instances share it.
  static inline PluginHostRecord record_{};
  std::mutex mutex_;
  std::vector<std::weak_ptr<ManualTimer>> timers_;
  std::vector<std::weak_ptr<ManualRequest>> requests_;
};

}  // namespace castplug::metadata::testing

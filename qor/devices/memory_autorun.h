// The start-with-the-session entries kept in memory: the Autorun of tests. Device threads
// may call it while the test reads it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "qor/devices/processinfo.h"

namespace process {

class MemoryAutorun final : public Autorun {
 public:
  base::Status CreateAutorun(std::string_view name, std::string_view device) override {
    std::lock_guard lock(mu_);
    entries_[std::string(name)] = std::string(device);
    return {};
  }
  base::Status DeleteAutorun(std::string_view name) override {
    std::lock_guard lock(mu_);
    entries_.erase(std::string(name));
    return {};
  }
  bool HasAutoRun(std::string_view name) override {
    std::lock_guard lock(mu_);
    return entries_.contains(std::string(name));
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  // The device a name starts, or empty.
  std::string Device(std::string_view name) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(std::string(name));
    return it == entries_.end() ? std::string() : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

}  // namespace process

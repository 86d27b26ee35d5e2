// Test double of the stages object: records the calls, and fills the live status the way
// the stream path would when asked.
#pragma once

#include <cstdint>
#include <functional>

#include "castplug/core/processing.h"

namespace castplug {

class RecordingStages : public IStreamStages {
 public:
  explicit RecordingStages(CVarnoProcessing& p) : p_(p) {}
  void GetStatus() override {
    ++get_status;
    if (fill) fill(p_.documents.live_status);
  }
  void SettingsChanged() override {
    ++settings_changed;
    pending = p_.documents.settings;
  }

  int get_status = 0;
  int settings_changed = 0;
  PluginSettings pending;
  std::function<void(LiveStatus&)> fill;

 private:
  CVarnoProcessing& p_;
};

// A processing object of type `Base` whose control threads talk to its RecordingStages.
template <typename Base = CVarnoProcessing>
class WithRecordingStages : public Base {
 public:
  using Base::Base;
  IStreamStages* ControlStages() override { return &stages; }

  RecordingStages stages{*this};
};

struct FakeClock {
  static inline int64_t now = 0;
  static int64_t Now() { return now; }
};

}  // namespace castplug

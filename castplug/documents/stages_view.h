// The narrow view of an instance's stream stages that the settings documents use: the
// live-status refresh and the hand-over of changed settings. The processing object holds
// one; the stream audio path puts its stages object behind it.
// Control threads, called with the instance mutex held; each call takes the stages'
// own lock, which the audio thread only tries.
#pragma once

namespace castplug {

class IStreamStages {
 public:
  virtual ~IStreamStages() = default;
  // Copies the outputs' status and the metadata source's status into the owner's live
  // status records.
  virtual void GetStatus() = 0;
  // Takes a copy of the owner's live settings and marks them pending for the audio thread.
  virtual void SettingsChanged() = 0;
};

}  // namespace castplug

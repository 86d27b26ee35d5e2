#include "castplug/stream/stream_output.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>

#include "castplug/host/log_bridge.h"
#include "castplug/stream/connect_config.h"
#include "castplug/stream/stages_owner.h"

namespace castplug {

namespace {

bool SameMembers(const StreamSettings& a, const StreamSettings& b) {
  return StreamSettingsEqual(a, b);
}

}  // namespace

void NameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool StreamObjectParamsEqual(const StreamObjectParams& a, const StreamObjectParams& b) {
  return SameMembers(a.main, b.main) && SameMembers(a.master, b.master) && a.inGroup == b.inGroup &&
         a.masterCopied == b.masterCopied;
}

bool SameLinked(const StreamObjectParams& a, const StreamObjectParams& b) {
  if (a.linked.size() != b.linked.size()) return false;
  for (size_t i = 0; i < a.linked.size(); ++i) {
    const auto& x = a.linked[i];
    const auto& y = b.linked[i];
    if (x.owner_before(y) || y.owner_before(x)) return false;
  }
  return true;
}

CStreamOutput::CStreamOutput(StagesOwner& o, uint64_t i)
    : owner(o), index(i), name("Stream " + std::to_string(i + 1)) {
  fifoSlot.SetWake(&wakeup, &lock);
}

CStreamOutput::~CStreamOutput() {
  Stop();
}

void CStreamOutput::UpdateConfig(const StreamObjectParams& config) {
  // A new group membership alone is a change too: the worker must reconnect to take part in
  // the synchronised start of its new group.
  if (!StreamObjectParamsEqual(config, last_seen_) || !SameLinked(config, last_seen_)) {
    last_seen_ = config;
    ApplyConfig(config);
  }
  // The worker starts after the first settings are in place: started before, it could set
  // up a stream from the empty settings and throw it away at once.
  if (!worker_.joinable()) StartThread();
}

void CStreamOutput::ApplyConfig(const StreamObjectParams& config) {
  std::lock_guard guard(lock);
  if (StreamObjectParamsEqual(config, active) && SameLinked(config, active)) return;
  StreamSettings main = config.main;
  StreamSettings master = config.master;
  TakeLiveStreamMembers(main, active.main);
  TakeLiveStreamMembers(master, active.master);
  const bool live = SameMembers(main, active.main) && SameMembers(master, active.master) &&
                    config.inGroup == active.inGroup &&
                    config.masterCopied == active.masterCopied && SameLinked(config, active);
  if (live) {
    ++liveGeneration;
  } else {
    ++restartGeneration;
  }
  active = config;
  wakeup.notify_all();
}

void CStreamOutput::StartThread() {
  std::lock_guard guard(lock);
  if (worker_.joinable()) {
    CP_LOG(2, "Thread start request while already started");
    return;
  }
  if (!owner.stream_worker) return;
  trace.provider = owner.second_provider;
  trace.current = ActivityId{};
  worker_ = std::thread([this] {
    NameThisThread(name);
    SetThreadLogHeader(owner.log_header.c_str());
    owner.stream_worker(*this);
  });
}

void CStreamOutput::ReadThreadPriority() {
  if (owner.options == nullptr) return;
  const std::optional<std::string> text = GetOption(*owner.options, "STREAM_THREAD_PRIO");
  if (!text || text->empty()) return;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 0);
  if (errno != 0 || end == text->c_str() || *end != '\0') return;
  if (value < INT32_MIN || value > INT32_MAX) return;
  threadPriority = static_cast<int32_t>(value);
}

void CStreamOutput::SetMetadata(metadata::MetadataDocument document) {
  std::lock_guard guard(lock);
  ++metadataGeneration;
  metadata = std::move(document);
  wakeup.notify_all();
  metadataWakeup.notify_all();
}

void CStreamOutput::RequestResync() {
  std::lock_guard guard(lock);
  resyncRequested.exchange(true);
  wakeup.notify_all();
}

void CStreamOutput::Wake() {
  std::lock_guard guard(lock);
  wakeup.notify_all();
}

void CStreamOutput::Stop() {
  if (stopRequested.load() || !worker_.joinable()) return;
  {
    std::lock_guard guard(lock);
    stopRequested.exchange(true);
    wakeup.notify_all();
    metadataWakeup.notify_all();
  }
  worker_.join();
}

bool CStreamOutput::NeedsRestart(uint64_t last_restart_generation, bool last_no_audio_stop) const {
  return stopRequested.load() || restartGeneration != last_restart_generation ||
         fifoSlot.no_audio_stop.load() != last_no_audio_stop || resyncRequested.load();
}

void CStreamOutput::WakeFromAudio() {
  // A worker between its predicate check and its wait can miss a notification made without
  // the lock; no wait of a worker sleeps longer than a slice without looking at the flags
  // again, so it sees the change within one.
  if (lock.try_lock()) {
    wakeup.notify_all();
    lock.unlock();
    return;
  }
  wakeup.notify_all();
}

StreamOutputStatus CStreamOutput::PublishedStatus() const {
  std::lock_guard guard(status_lock_);
  return published_status_;
}

void CStreamOutput::PublishStatus(const StreamOutputStatus& status) {
  std::lock_guard guard(status_lock_);
  published_status_ = status;
}

}  // namespace castplug

/*
 * Writes start and stop events for nested activities to the host's tracing provider. A
 * TraceActivity pushes a fresh id on its ActivityStack and writes a start that names the enclosing
 * id as related; its destructor writes the stop and then pops. Names, levels, keywords and field
 * metadata come from tables indexed by the event's enum value and prepared in advance, so a write
 * only assembles pointers on the stack. Activities on one stack must end in reverse order of their
 * start, because Pop simply restores the latest parent.
 */
#include "castplug/stream/trace.h"

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

namespace castplug {

namespace {

constexpr uint64_t kKeyAudio = 0x1, kKeyChunk = 0x100, kKeyWorker = 0x200;

// Indexed by the numeric value of TraceEvent, so the rows must keep the order of the enum.
// kMetadata is built from these rows and shares the index.
const TraceEventInfo kEvents[kTraceEventCount] = {
    {"stream Process_Planar", 5, kKeyAudio, false},
    {"stream Process_Interleaved", 5, kKeyAudio, false},
    {"stream CGeneral", 5, kKeyChunk, false},
    {"stream audio peaks in", 5, kKeyChunk, false},
    {"stream NoAudioStop", 5, kKeyChunk, false},
    {"stream NoAudioResume", 5, kKeyChunk, false},
    {"stream SRC Checking streams", 5, kKeyChunk, false},
    {"stream SRC Checking stream", 5, kKeyChunk, true},
    {"stream SRC", 5, kKeyChunk, false},
    {"stream AddAudio", 4, kKeyChunk, true},
    {"stream Thread", 4, kKeyWorker, true},
    {"stream wait start", 4, kKeyWorker, true},
    {"stream Handle event", 4, kKeyWorker, true},
    {"stream open/prepare/connect", 4, kKeyWorker, true},
    {"stream creating", 4, kKeyWorker, true},
    {"stream opening", 4, kKeyWorker, true},
    {"stream preparing", 4, kKeyWorker, true},
    {"stream connecting", 4, kKeyWorker, true},
    {"stream Waiting synchro", 4, kKeyWorker, true},
    {"stream audio processing", 4, kKeyWorker, true},
    {"stream audio loop", 5, kKeyWorker, true},
    {"stream wait audio", 4, kKeyWorker, true},
    {"stream get audio", 5, kKeyWorker, true},
    {"stream adaptive process", 5, kKeyWorker, true},
    {"stream encode", 5, kKeyWorker, true},
    {"stream Encode", 5, kKeyWorker, true},
    {"stream closing", 5, kKeyWorker, true},
};

// The event metadata of every event, built before any audio thread runs.
std::vector<std::vector<uint8_t>> BuildMetadata() {
  std::vector<std::vector<uint8_t>> all;
  for (const TraceEventInfo& e : kEvents) {
    // Two bytes for the size and one zero byte, then the NUL-terminated event name and, for each
    // field, its NUL-terminated name and a type byte. "stream SRC" takes 3 + 11 + 10 + 1 = 25
    // bytes; a streamno field adds 10.
    std::vector<uint8_t> m(3, 0);
    auto add = [&m](const char* text) { m.insert(m.end(), text, text + std::strlen(text) + 1); };
    add(e.name);
    add("inst_name");
    m.push_back(kTraceInAnsiString);
    if (e.streamno) {
      add("streamno");
      m.push_back(kTraceInUint64);
    }
    const auto size = static_cast<uint16_t>(m.size());
    // Filled in last, since the size counts the whole block, these two bytes included.
    std::memcpy(m.data(), &size, 2);
    all.push_back(std::move(m));
  }
  return all;
}
const std::vector<std::vector<uint8_t>> kMetadata = BuildMetadata();

// Fresh activity ids: a random process prefix and a counter.
struct IdSource {
  uint64_t prefix;
  std::atomic<uint64_t> counter{1};
  IdSource() : prefix((uint64_t{std::random_device{}()} << 32) | std::random_device{}()) {}
};
IdSource g_ids;

ActivityId CreateActivityId() {
  ActivityId id;
  // Relaxed order is enough: the ids need only differ from each other, and no other data is
  // published through the counter.
  const uint64_t n = g_ids.counter.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(id.data(), &g_ids.prefix, 8);
  // The counter starts at 1, so the id is not zero short of a wrap-around; IsZero relies on zero
  // meaning that no activity is set.
  std::memcpy(id.data() + 8, &n, 8);
  return id;
}

bool IsZero(const ActivityId& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

void Write(const TraceProvider* provider, TraceEvent event, uint8_t opcode,
           const ActivityId* activity, const ActivityId* related, const char* inst_name,
           const uint64_t* streamno) {
  if (provider == nullptr || provider->write_transfer == nullptr) return;
  const auto index = static_cast<size_t>(event);
  const TraceEventInfo& info = kEvents[index];
  const TraceEventDescriptor descriptor{0, 0, 11, info.level, opcode, 0, info.keyword};
  static const char kEmpty[1] = {0};
  // The metadata always declares inst_name, so a null name is sent as an empty string of one byte
  // rather than left out.
  const char* name = inst_name != nullptr ? inst_name : kEmpty;
  // The order follows the metadata: inst_name, then streamno. The fourth item may hold a null
  // pointer, but then the count passed below is 3.
  TraceDataItem items[4] = {
      {provider->provider_metadata, provider->provider_metadata_size, 0},
      {kMetadata[index].data(), static_cast<uint32_t>(kMetadata[index].size()), 0},
      {name, static_cast<uint32_t>(std::strlen(name) + 1), 0},
      {streamno, 8, 0},
  };
  provider->write_transfer(
      provider->context, &descriptor, activity != nullptr ? activity->data() : nullptr,
      related != nullptr ? related->data() : nullptr, streamno != nullptr ? 4U : 3U, items);
}

}  // namespace

const TraceEventInfo& TraceEventInfoOf(TraceEvent event) {
  return kEvents[static_cast<size_t>(event)];
}

bool ActivityStack::IsEnabled(uint8_t level, uint64_t keyword) const {
  if (provider == nullptr || provider->enabled_level < level) return false;
  // The keyword must share a bit with the any mask and contain the whole all mask. Keyword 0x100
  // with all mask 0x101 fails, as bit 0x1 is missing; an any mask of 0 disables the event.
  return (keyword & provider->any_keyword) != 0 && (provider->all_keyword & ~keyword) == 0;
}

void ActivityStack::PushNew() {
  if (!IsZero(current)) {
    // Once 32 parents are stored, further pushes are only counted, and Pop uses up that count
    // before it takes ids from parents_ again.
    if (depth_ < kMaxDepth && overflow_ == 0) {
      parents_[depth_++] = current;
    } else {
      ++overflow_;
    }
  }
  current = CreateActivityId();
}

void ActivityStack::Pop() {
  if (overflow_ > 0) {
    --overflow_;
    current = ActivityId{};  // that parent's id was not kept
  } else if (depth_ > 0) {
    current = parents_[--depth_];
  } else {
    current = ActivityId{};
  }
}

void TraceStreamEvent(const TraceProvider* provider, TraceEvent event, uint8_t opcode,
                      const ActivityId* activity, const ActivityId* related, const char* inst_name,
                      uint64_t streamno) {
  // The address of the parameter is valid for the duration of the call, and being non-null it
  // selects the four-item form.
  Write(provider, event, opcode, activity, related, inst_name, &streamno);
}

void TraceInstanceEvent(const TraceProvider* provider, TraceEvent event, uint8_t opcode,
                        const ActivityId* activity, const ActivityId* related,
                        const char* inst_name) {
  Write(provider, event, opcode, activity, related, inst_name, nullptr);
}

// inst_name is kept as a pointer and read again by the destructor, so the string must outlive the
// activity.
TraceActivity::TraceActivity(ActivityStack& context, TraceEvent event, const char* inst_name,
                             uint64_t streamno)
    : context_(context),
      provider_(context.provider),
      event_(event),
      inst_name_(inst_name),
      streamno_(streamno) {
  if (provider_ == nullptr) return;
  // Done before the enablement test, so ids nest even with no consumer, and the pop in the
  // destructor has its counterpart.
  context_.PushNew();
  const TraceEventInfo& info = TraceEventInfoOf(event_);
  if (!context_.IsEnabled(info.level, info.keyword)) return;
  const ActivityId* activity = IsZero(context_.current) ? nullptr : &context_.current;
  if (info.streamno) {
    TraceStreamEvent(provider_, event_, 1, activity, context_.top(), inst_name_, streamno_);
  } else {
    TraceInstanceEvent(provider_, event_, 1, activity, context_.top(), inst_name_);
  }
}

TraceActivity::~TraceActivity() {
  if (provider_ == nullptr) return;
  const TraceEventInfo& info = TraceEventInfoOf(event_);
  const TraceProvider* now = context_.provider;
  // IsEnabled looks at the stack's provider, which may have been replaced since the start. The
  // provider of the start is put in for the test and the current one restored afterwards.
  // Enablement is tested afresh, so it can differ from the answer at the start.
  context_.provider = provider_;
  if (context_.IsEnabled(info.level, info.keyword)) {
    const ActivityId* activity = IsZero(context_.current) ? nullptr : &context_.current;
    if (info.streamno) {
      TraceStreamEvent(provider_, event_, 2, activity, nullptr, inst_name_, streamno_);
    } else {
      TraceInstanceEvent(provider_, event_, 2, activity, nullptr, inst_name_);
    }
  }
  context_.provider = now;
  // Comes last, because the stop event reads its id from context_.current.
  context_.Pop();
}

}  // namespace castplug

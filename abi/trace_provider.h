// The host's tracing provider as plug-ins receive it through SetTracingProvider: the
// enablement a consumer set and the write entry (the TraceLogging transfer write). A
// plain C record; the host owns it for the plug-in's whole life. Any thread may write.
// Implemented by the host (outside/pluginhost/trace_recorder); called by castplug's trace
// events (castplug/stream/trace), which receive the record through SetTracingProvider.
//
// Threads and real time:
// - write_transfer: the plug-in's audio thread and its stream workers, each tracing context
//   on one thread at a time; the host's write must be safe on any thread and must return
//   without waiting long.
// - The enablement fields: read by those threads before each event, without a lock.
// - write_transfer's result: 0 when the event is written; any other value is a failure,
//   which castplug ignores (the event is lost, nothing is retried).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct TraceEventDescriptor {
  uint16_t id;
  uint8_t version;
  uint8_t channel;
  uint8_t level;
  uint8_t opcode;  // 1 start, 2 stop
  uint16_t task;
  uint64_t keyword;
};

// One data item of a write: the provider metadata, the event metadata, then the fields.
struct TraceDataItem {
  const void* data;
  uint32_t size;
  uint32_t reserved;
};

struct TraceProvider {
  uint8_t enabled_level;  // 0: no consumer
  uint64_t any_keyword;
  uint64_t all_keyword;
  const uint8_t* provider_metadata;
  uint32_t provider_metadata_size;
  void* context;
  // Returns 0 on success. `activity_id` and `related_id` are 16 bytes or null.
  int32_t (*write_transfer)(void* context, const TraceEventDescriptor* descriptor,
                            const uint8_t* activity_id, const uint8_t* related_id,
                            uint32_t item_count, const TraceDataItem* items);
};

}  // extern "C"

// The layout is the interface: every record is pinned.
static_assert(sizeof(TraceEventDescriptor) == 16);
static_assert(offsetof(TraceEventDescriptor, id) == 0);
static_assert(offsetof(TraceEventDescriptor, version) == 2);
static_assert(offsetof(TraceEventDescriptor, channel) == 3);
static_assert(offsetof(TraceEventDescriptor, level) == 4);
static_assert(offsetof(TraceEventDescriptor, opcode) == 5);
static_assert(offsetof(TraceEventDescriptor, task) == 6);
static_assert(offsetof(TraceEventDescriptor, keyword) == 8);
static_assert(sizeof(TraceDataItem) == 16);
static_assert(offsetof(TraceDataItem, data) == 0);
static_assert(offsetof(TraceDataItem, size) == 8);
static_assert(offsetof(TraceDataItem, reserved) == 12);
static_assert(sizeof(TraceProvider) == 56);
static_assert(offsetof(TraceProvider, enabled_level) == 0);
static_assert(offsetof(TraceProvider, any_keyword) == 8);
static_assert(offsetof(TraceProvider, all_keyword) == 16);
static_assert(offsetof(TraceProvider, provider_metadata) == 24);
static_assert(offsetof(TraceProvider, provider_metadata_size) == 32);
static_assert(offsetof(TraceProvider, context) == 40);
static_assert(offsetof(TraceProvider, write_transfer) == 48);

// TraceLogging input types used in event metadata.
inline constexpr uint8_t kTraceInAnsiString = 2;
inline constexpr uint8_t kTraceInUint64 = 10;

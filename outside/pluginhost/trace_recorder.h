// The stand-in host's tracing: a provider whose writes land in memory, and a writer of the
// recorded events as a Chrome trace (JSON), which ordinary trace viewers open. Writes are
// taken under a mutex: a recorder for tests and diagnosis, not for a real-time consumer.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "abi/kelmor_plugin.h"
#include "abi/trace_provider.h"

namespace pluginhost {

using TraceId = std::array<uint8_t, 16>;

struct TraceRecord {
  std::string name;
  uint8_t level = 0;
  uint8_t opcode = 0;
  uint64_t keyword = 0;
  std::optional<TraceId> activity;
  std::optional<TraceId> related;
  std::vector<std::string> field_names;
  std::string inst_name;
  std::optional<uint64_t> streamno;
  int64_t time_ns = 0;  // steady clock
  uint64_t thread = 0;
};

class TraceRecorder {
 public:
  TraceRecorder();
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  // What a consumer enables; level 0 disables.
  void Enable(uint8_t level, uint64_t any_keyword, uint64_t all_keyword = 0);
  TraceProvider* provider() { return &provider_; }
  std::vector<TraceRecord> Records() const;

 private:
  static int32_t Write(void* context, const TraceEventDescriptor* descriptor,
                       const uint8_t* activity_id, const uint8_t* related_id, uint32_t item_count,
                       const TraceDataItem* items);

  TraceProvider provider_{};
  mutable std::mutex lock_;
  std::vector<TraceRecord> records_;
};

// The host's tracing entries for one instance: hands it the recorder's provider and the
// parent activities of its audio-thread work and of its second context (either may be null:
// no parent). Entries the plug-in leaves out are skipped.
void InstallTracing(const PluginDescriptor& plugin, PluginInstance* instance,
                    TraceRecorder& recorder, const TraceId* process_parent,
                    const TraceId* second_parent);

// The records as a Chrome trace document: start and stop as "B" and "E" events in
// microseconds, the fields under "args".
std::string ChromeTraceJson(const std::vector<TraceRecord>& records);
// Writes that document to `path`; false when the file can not be written.
bool WriteChromeTrace(const std::vector<TraceRecord>& records, const std::string& path);

}  // namespace pluginhost

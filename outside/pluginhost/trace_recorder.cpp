/*
 * Records the trace events a plugin writes and turns them into Chrome trace JSON. InstallTracing
 * hands the plugin the recorder's provider, whose callback is Write. Write decodes an event's
 * metadata, reads the field values by the types found there, and appends a record under a lock.
 * Records copies the list out, and ChromeTraceJson and WriteChromeTrace work on such a copy, so
 * export needs no lock.
 */
#include "outside/pluginhost/trace_recorder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "tools/base/escape.h"
#include "tools/base/thread.h"

namespace pluginhost {

namespace {

// Event metadata: 16-bit size, one tag byte, the event name, then per field its name and
// its input type byte.
bool ParseEventMetadata(const TraceDataItem& item, TraceRecord& r, std::vector<uint8_t>& types) {
  // An event "ab" with one field "c" has size 9: the name starts at offset 3, the field name at 6,
  // its type byte sits at 8, and the loop ends at 9.
  const auto* p = static_cast<const uint8_t*>(item.data);
  if (p == nullptr || item.size < 4) return false;
  uint16_t size = 0;
  std::memcpy(&size, p, 2);
  if (size > item.size) return false;
  size_t at = 3;
  auto text = [&](std::string& out) {
    const void* end = std::memchr(p + at, 0, size - at);
    if (end == nullptr) return false;
    const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - (p + at));
    out.assign(reinterpret_cast<const char*>(p + at), length);
    at += length + 1;
    return true;
  };
  if (!text(r.name)) return false;
  while (at < size) {
    std::string field;
    // A field name with no type byte after it makes the whole event invalid.
    if (!text(field) || at >= size) return false;
    types.push_back(p[at++]);
    r.field_names.push_back(field);
  }
  return true;
}

std::string IdText(const TraceId& id) {
  std::string s;
  char hex[3];
  for (uint8_t b : id) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    s += hex;
  }
  return s;
}

}  // namespace

TraceRecorder::TraceRecorder() {
  // Write gets this address back as its context, so the recorder must stay in place and alive
  // while a plugin can still write.
  provider_.context = this;
  provider_.write_transfer = &TraceRecorder::Write;
}

// Only publishes the filter in the provider; Write does not check it and records whatever arrives.
void TraceRecorder::Enable(uint8_t level, uint64_t any_keyword, uint64_t all_keyword) {
  provider_.enabled_level = level;
  provider_.any_keyword = any_keyword;
  provider_.all_keyword = all_keyword;
}

std::vector<TraceRecord> TraceRecorder::Records() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_;
}

// Returns 0 when recorded, otherwise a code for the step that failed. The record is built locally
// and appended last, so a rejected event leaves nothing behind.
int32_t TraceRecorder::Write(void* context, const TraceEventDescriptor* descriptor,
                             const uint8_t* activity_id, const uint8_t* related_id,
                             uint32_t item_count, const TraceDataItem* items) {
  auto* self = static_cast<TraceRecorder*>(context);
  if (self == nullptr || descriptor == nullptr || items == nullptr || item_count < 2) return 1;
  TraceRecord r;
  r.level = descriptor->level;
  r.opcode = descriptor->opcode;
  r.keyword = descriptor->keyword;
  r.time_ns = base::NowNs();
  r.thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  if (activity_id != nullptr) std::memcpy(r.activity.emplace().data(), activity_id, 16);
  if (related_id != nullptr) std::memcpy(r.related.emplace().data(), related_id, 16);
  std::vector<uint8_t> types;
  if (!ParseEventMetadata(items[1], r, types)) return 2;
  // Item 1 is the metadata and values start at item 2, so three fields need exactly five items;
  // this also bounds the loop's indexing.
  if (item_count != 2 + types.size()) return 3;
  for (size_t i = 0; i < types.size(); ++i) {
    const TraceDataItem& item = items[2 + i];
    if (types[i] == kTraceInAnsiString) {
      if (item.size == 0 || item.data == nullptr) return 4;
      const auto* text = static_cast<const char*>(item.data);
      if (text[item.size - 1] != '\0') return 4;
      // The size counts the terminator: "abc" arrives as 4 bytes and is stored as 3. Fields are
      // matched by type, not name, so a later string replaces an earlier one.
      r.inst_name.assign(text, item.size - 1);
    } else if (types[i] == kTraceInUint64) {
      if (item.size != 8 || item.data == nullptr) return 5;
      uint64_t v = 0;
      std::memcpy(&v, item.data, 8);
      r.streamno = v;
    } else {
      return 6;
    }
  }
  std::lock_guard<std::mutex> guard(self->lock_);
  self->records_.push_back(std::move(r));
  return 0;
}

void InstallTracing(const PluginDescriptor& plugin, PluginInstance* instance,
                    TraceRecorder& recorder, const TraceId* process_parent,
                    const TraceId* second_parent) {
  // Stands in for a missing parent, so the plugin gets a pointer to 16 zero bytes instead of null.
  static const TraceId kNone{};
  if (plugin.SetTracingProvider != nullptr) {
    plugin.SetTracingProvider(instance, recorder.provider());
  }
  if (plugin.SetTracingActivityProcess != nullptr) {
    plugin.SetTracingActivityProcess(instance,
                                     (process_parent != nullptr ? *process_parent : kNone).data());
  }
  if (plugin.SetTracingActivitySecond != nullptr) {
    plugin.SetTracingActivitySecond(instance,
                                    (second_parent != nullptr ? *second_parent : kNone).data());
  }
}

std::string ChromeTraceJson(const std::vector<TraceRecord>& records) {
  std::string out = "{\"traceEvents\":[";
  int64_t origin = records.empty() ? 0 : records.front().time_ns;
  // Write takes the time before the lock, so records may be out of time order; the minimum keeps
  // every timestamp from going negative.
  for (const TraceRecord& r : records) origin = std::min(origin, r.time_ns);
  bool first = true;
  for (const TraceRecord& r : records) {
    if (r.opcode != 1 && r.opcode != 2) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    base::AppendJsonQuoted(out, r.name, base::kJsonBareQuote);
    out += r.opcode == 1 ? ",\"ph\":\"B\"" : ",\"ph\":\"E\"";
    char number[64];
    // The format counts in microseconds; three decimals keep the nanoseconds, so 1234567 becomes
    // 1234.567.
    std::snprintf(number, sizeof number, ",\"ts\":%.3f",
                  static_cast<double>(r.time_ns - origin) / 1000.0);
    out += number;
    std::snprintf(number, sizeof number, ",\"pid\":1,\"tid\":%llu",
                  static_cast<unsigned long long>(r.thread % 1000000007ULL));
    out += number;
    out += ",\"args\":{\"inst_name\":";
    base::AppendJsonQuoted(out, r.inst_name, base::kJsonBareQuote);
    if (r.streamno) {
      std::snprintf(number, sizeof number, ",\"streamno\":%llu",
                    static_cast<unsigned long long>(*r.streamno));
      out += number;
    }
    if (r.activity) out += ",\"activity\":\"" + IdText(*r.activity) + "\"";
    if (r.related) out += ",\"related\":\"" + IdText(*r.related) + "\"";
    out += "}}";
  }
  out += "]}\n";
  return out;
}

bool WriteChromeTrace(const std::vector<TraceRecord>& records, const std::string& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file << ChromeTraceJson(records);
  // Closing first flushes the buffer, so a failed final write shows in the result.
  file.close();
  return static_cast<bool>(file);
}

}  // namespace pluginhost

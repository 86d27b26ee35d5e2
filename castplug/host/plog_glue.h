// The few calls the bridge makes into the logging library, in one place: logger instances
// 0 and 1, records, the appender list and the record queue.
#pragma once

#include <cstdint>
#include <string>

#include "tools/plog/plog_src/plog.h"

namespace castplug::glue {

using MainLoggerType = plog::Logger<0>;
using AudioLoggerType = plog::Logger<1>;

inline MainLoggerType* MainLogger() {
  return MainLoggerType::getInstance();
}
inline AudioLoggerType* AudioLogger() {
  return AudioLoggerType::getInstance();
}

// Logger 0 exists from its first creation to the end of the process.
inline void CreateMainLogger(int32_t severity) {
  if (MainLogger() != nullptr) return;
  static MainLoggerType logger(static_cast<plog::Severity>(severity));
}

template <typename L>
int32_t MaxSeverity(L* logger) {
  return static_cast<int32_t>(logger->GetMaxSeverity());
}
template <typename L>
void SetMaxSeverity(L* logger, int32_t severity) {
  logger->SetMaxSeverity(static_cast<plog::Severity>(severity));
}
template <typename L>
void SetOnlyAppender(L* logger, plog::IAppender* appender) {
  logger->ClearAppenders();
  logger->AddAppender(appender);
}
template <typename L>
void WriteAll(L* logger, const plog::Record& record) {
  logger->WriteAll(record);
}

inline plog::Record MakeRecord(int32_t severity, int line) {
  return plog::Record(static_cast<plog::Severity>(severity), "", static_cast<size_t>(line), "",
                      nullptr);
}
inline void Append(plog::Record& record, const char* utf8) {
  record << utf8;
}

inline int32_t Severity(const plog::Record& record) {
  return static_cast<int32_t>(record.Severity());
}
inline std::u16string Message(const plog::Record& record) {
  return record.Message();
}

inline bool AsyncEnabled() {
  return plog::asyncLogEnabled.load(std::memory_order_acquire);
}
inline void EnableAsync() {
  plog_async_enable();
}
inline void Drain() {
  plog_async_drain();
}
inline uint64_t Dropped() {
  return plog_async_dropped();
}

}  // namespace castplug::glue

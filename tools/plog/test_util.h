// Helpers of the logging tests: an appender that keeps what it is given, and a record
// with a chosen time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tools/plog/plog_src/plog.h"

namespace plog::test {

struct Captured {
  Severity severity;
  std::string message;  // UTF-8
  std::u16string message16;
  uint32_t tid;
  util::Time time;
  uint64_t line;
  std::string function;
  std::string file;
  const void* object;
};

class CaptureAppender : public IAppender {
 public:
  void Write(const Record& r) override {
    Captured c{
        r.Severity(), util::ToUtf8(r.Message()),      r.Message(), r.ThreadId(), r.Time(), r.Line(),
        r.Function(), r.File() ? r.File() : "<null>", r.Object()};
    std::lock_guard lock(m_);
    records_.push_back(std::move(c));
  }
  std::vector<Captured> Take() {
    std::lock_guard lock(m_);
    return std::exchange(records_, {});
  }
  size_t Size() {
    std::lock_guard lock(m_);
    return records_.size();
  }

 private:
  std::mutex m_;
  std::vector<Captured> records_;
};

// A record whose time is given.
class TimedRecord : public Record {
 public:
  TimedRecord(plog::Severity severity, util::Time time, const char* func = "", uint64_t line = 0,
              const void* object = nullptr)
      : Record(severity, func, line, "", object), time_(time) {}
  util::Time Time() const override { return time_; }

 private:
  util::Time time_;
};

}  // namespace plog::test

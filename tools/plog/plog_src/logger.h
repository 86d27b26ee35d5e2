// IAppender, the way records leave the library, and Logger<N>, the filtering logger:
// Logger<0> is the main logger, Logger<1> the asynchronous logger whose only appender
// puts records into the lock-free ring (async_ring.h).
// A logger holds no lock: its appender list is changed only during set-up, before
// other threads log through it; the maximum severity is one relaxed atomic and may be
// changed at any time. A logger never frees its appenders.
#pragma once

#include <atomic>
#include <vector>

#include "tools/plog/plog_src/record.h"
#include "tools/plog/plog_src/util.h"

namespace plog {

class IAppender {
 public:
  virtual ~IAppender() = default;
  // Must not keep a reference to the record after it returns.
  virtual void Write(const Record& record) = 0;
};

template <int instance>
class Logger : public util::Singleton<Logger<instance>>, public IAppender {
 public:
  explicit Logger(Severity maxSeverity = kNone) : maxSeverity_(maxSeverity) {
    this->setInstance(this);
  }
  ~Logger() override { this->clearInstance(this); }

  Logger& AddAppender(IAppender* appender) {
    appenders_.push_back(appender);
    return *this;
  }
  bool HasAppender(const IAppender* appender) const {
    for (const IAppender* a : appenders_)
      if (a == appender) return true;
    return false;
  }
  // Set-up only: forgets every appender.
  void ClearAppenders() { appenders_.clear(); }

  Severity GetMaxSeverity() const { return maxSeverity_.load(std::memory_order_relaxed); }
  void SetMaxSeverity(Severity severity) {
    maxSeverity_.store(severity, std::memory_order_relaxed);
  }
  bool CheckSeverity(Severity severity) const { return severity <= GetMaxSeverity(); }

  void Write(const Record& record) override {
    if (CheckSeverity(record.Severity())) WriteAll(record);
  }
  // Every appender in list order, without a severity test.
  void WriteAll(const Record& record) {
    for (IAppender* a : appenders_) a->Write(record);
  }
  // For the statement macros: `logger += Record(...) << ...;`.
  void operator+=(const Record& record) { WriteAll(record); }

 private:
  std::atomic<Severity> maxSeverity_;
  std::vector<IAppender*> appenders_;
};

}  // namespace plog

// The logging library in one include, and its statement macros.
//
//   PLOG(plog::kWarn) << "driver reset " << code;        // Logger<0>, synchronous
//   PLOG_AUDIO(plog::kInfo) << "late " << a << " " << b;  // Logger<1>, into the ring
//
// A statement first reads the logger's instance pointer and its maximum severity;
// when the logger does not exist or the severity is above its maximum, nothing else
// happens: no record is built and no argument is evaluated.
//
// Audio thread: PLOG_AUDIO builds a fixed-size record on the stack and copies it into
// a preallocated slot of the ring. With a message of at most Record::kMessageBuiltIn
// UTF-16 units (and numbers, ASCII or UTF-8 text as arguments) it takes no lock,
// allocates nothing and makes no system call once plog_async_enable has run. Longer
// messages are still logged whole, at the price of heap blocks on that call.
#pragma once

#include "tools/plog/plog_src/async_ring.h"
#include "tools/plog/plog_src/console_appender.h"
#include "tools/plog/plog_src/file_appender.h"
#include "tools/plog/plog_src/formatters.h"
#include "tools/plog/plog_src/logger.h"
#include "tools/plog/plog_src/record.h"
#include "tools/plog/plog_src/severity.h"

#define PLOG_(instance, severity)                                   \
  if (auto* plog_logger_ = ::plog::Logger<instance>::getInstance(); \
      !plog_logger_ || !plog_logger_->CheckSeverity(severity)) {    \
  } else                                                            \
    (*plog_logger_) += ::plog::Record((severity), "", static_cast<uint64_t>(__LINE__), "", nullptr)

#define PLOG(severity) PLOG_(0, severity)
#define PLOG_AUDIO(severity) PLOG_(1, severity)

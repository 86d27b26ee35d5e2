/*
 * Conversions and system queries behind util.h; both foreign clock forms end as whole seconds plus
 * the microseconds within that second.
 */
#include "tools/plog/plog_src/util.h"

#include <unistd.h>

#include "tools/base/utf.h"

namespace plog::util {

Time TimeFromTimespec(const timespec& ts) {
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000)};
}

Time NowTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimeFromTimespec(ts);
}

Time TimeFromFileTime(uint64_t filetime) {
  constexpr uint64_t kMicrosecondsFrom1601To1970 = 11644473600000000ULL;
  // Ticks become microseconds before the epoch shift: 116444736010000020 gives 1000002, so 1 s and
  // 2 us. The subtraction is unsigned, so the input must not lie before 1970.
  const uint64_t u = filetime / 10 - kMicrosecondsFrom1601To1970;
  return Time{static_cast<int64_t>(u / 1000000), static_cast<uint32_t>(u % 1000000)};
}

uint32_t QueryThreadId() {
  return static_cast<uint32_t>(::gettid());
}

std::tm LocalTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string ToUtf8(std::u16string_view utf16) {
  return base::Utf16ToUtf8(utf16);
}

}  // namespace plog::util

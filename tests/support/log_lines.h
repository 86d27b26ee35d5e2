// The lines a log callback received in a test, with their severities. Any thread may log;
// one recorder a test program, as the callbacks it stands behind are the process's own.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

class LogLines {
 public:
  using Line = std::pair<int32_t, std::string>;

  // The shapes of log callback the program's libraries take.
  static void Callback(int32_t severity, const char* text) { Add(severity, text); }
  static void Sink(void*, int32_t severity, const char* text) { Add(severity, text); }

  static void Add(int32_t severity, const char* text) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(severity, text != nullptr ? text : "");
  }
  // The lines so far, which are forgotten.
  static std::vector<Line> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  static std::vector<Line> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  static void Clear() { Take(); }
  // How many of `lines` contain `part`.
  static int Count(const std::vector<Line>& lines, const std::string& part) {
    int n = 0;
    for (const auto& line : lines) n += line.second.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  static bool Contains(const std::string& part) { return Count(Lines(), part) > 0; }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<Line> lines_;
};

// Log lines without their time stamps ("2026-01-02 03:04:05.678 "), one per line.
inline std::string StripTimes(const std::string& log) {
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    if (line.size() > 24 && line[4] == '-' && line[13] == ':') line = line.substr(24);
    out += line + "\n";
    pos = end + 1;
  }
  return out;
}

}  // namespace testkit

// The program's event log: events of named sources (the program's own is "R7.ZQ.asio")
// kept as an append-only file under the user's state folder, and the view's reader of
// it: the entries of one source from a point in time on, then each new entry as it is
// written (watched with inotify).
// ReportEvent may be called from any thread and any process (appends are locked). An
// EventLog is used by one task at a time: the caller until Notify returns, the watch
// task after it; Close stops the watch task before it releases the reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/base/error.h"

namespace eventlog {

// The event type of an entry.
struct Level {
  int value = 0;
  // 1 "ERROR", 2 "WARNING", 4 "INFO", any other "??".
  std::string String() const;
  bool operator==(const Level&) const = default;
};
inline constexpr Level kError{1}, kWarning{2}, kInfo{4};

struct EventRecord {
  std::chrono::system_clock::time_point Stamp;  // to the second
  eventlog::Level Level;
  std::string Msg;
};

// <the user's state folder>/KELMOR/eventlog.log (base::UserStateHome: $XDG_STATE_HOME, else
// ~/.local/state of the home from $HOME or the password database); empty when the user
// has no home folder, so the log is never kept in a shared folder.
std::string LogPath();

// Appends one entry of `source` to the log at `path` (made, with its folder, mode 0600
// and 0700, when missing). Refused: an empty path, and a log file or folder that is not the
// user's own (or a link, or writable by others).
base::Status ReportEvent(
    std::string_view source, Level level, std::string_view msg, const std::string& path = LogPath(),
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

struct evtlogreader;

class EventLog {
 public:
  // A reader of `source`'s entries; "Failed to open eventlog" when none can be made.
  static base::Result<std::unique_ptr<EventLog>> OpenLog(std::string_view source,
                                                         const std::string& path = LogPath());
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Stops the watch task, then releases the reader. Repeatable.
  void Close();
  // The next entry of the source reading forwards, or none at the end.
  std::optional<EventRecord> GetNext();
  // The next entry of the source reading backwards from the end, or none.
  std::optional<EventRecord> GetPrevious();
  // Delivers the existing entries stamped at or after `since` (on the calling task,
  // oldest first), then every new entry (on the watch task). "Notify Change failed"
  // when the log can not be watched; nothing is delivered then. Once per reader.
  base::Status Notify(std::chrono::system_clock::time_point since,
                      std::function<void(const EventRecord&)> callback);

 private:
  explicit EventLog(evtlogreader* reader) : reader_(reader) {}
  void Watch(int notify_fd, std::function<void(const EventRecord&)> callback);

  evtlogreader* reader_;
  int stop_fd_ = -1;
  std::thread watch_;
};

// The command that opens the log for reading: xdg-open on the log file (no elevation;
// a text file shows every source).
std::vector<std::string> EventViewerCommand(const std::string& path = LogPath());
// Starts that command; its outcome is not looked at.
void OpenEventViewer(std::string_view source);

// The reader layer: 0 gives an entry, -1 ends a read run.
struct message {
  uint32_t TimeGenerated = 0;
  uint16_t EventType = 0;
  std::string Message;
};
evtlogreader* el_Open(std::string_view source, size_t buffer_size, const std::string& path);
void el_Close(evtlogreader* r);
int el_GetNext(evtlogreader* r, message* out);
int el_GetPrevious(evtlogreader* r, message* out);
int el_NotifyReadNew(evtlogreader* r, message* out);
// An inotify descriptor that becomes readable when the log changes (the caller closes
// it), or -1.
int el_NotifyChange(evtlogreader* r);

}  // namespace eventlog

/*
 * Appends events to a per-user text log, one line each, and reads them back by source in either
 * direction or as they arrive. ReportEvent opens, locks, writes and closes on each call. A reader
 * holds one descriptor with a forward and a backward offset; EventLog wraps it and turns messages
 * into records. Notify first hands out the backlog, then starts a thread that waits on inotify and
 * on an eventfd, which Close signals before it joins the thread and frees the reader.
 */
#include "qor/eventlog/eventlog.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tools/base/escape.h"
#include "tools/base/format.h"
#include "tools/base/sys.h"

extern char** environ;

namespace eventlog {

std::string Level::String() const {
  switch (value) {
    case 1:
      return "ERROR";
    case 2:
      return "WARNING";
    case 4:
      return "INFO";
    default:
      return "??";
  }
}

std::string LogPath() {
  const std::string state = base::UserStateHome();
  if (state.empty()) return {};
  return state + "/KELMOR/eventlog.log";
}

namespace {

// Turns \t, \n and \r back into control characters; any other escaped character stands for itself,
// so two backslashes give one. A lone backslash at the end is kept.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[++i];
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Entry {
  uint32_t time = 0;
  uint16_t type = 0;
  std::string_view source;  // escaped
  std::string_view text;    // escaped
};

// Splits at the first three tabs; further tabs stay in the text. "1700000000\t4\tapp\tstarted"
// gives type 4, source app and text started. A line with fewer tabs returns false with e
// unchanged, and a number field without digits reads as 0.
bool ParseLine(std::string_view line, Entry& e) {
  size_t t1 = line.find('\t');
  if (t1 == std::string_view::npos) return false;
  size_t t2 = line.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return false;
  size_t t3 = line.find('\t', t2 + 1);
  if (t3 == std::string_view::npos) return false;
  e.time =
      static_cast<uint32_t>(std::strtoul(std::string(line.substr(0, t1)).c_str(), nullptr, 10));
  e.type = static_cast<uint16_t>(
      std::strtoul(std::string(line.substr(t1 + 1, t2 - t1 - 1)).c_str(), nullptr, 10));
  e.source = line.substr(t2 + 1, t3 - t2 - 1);
  e.text = line.substr(t3 + 1);
  return true;
}

base::Error Errno(std::string_view what) {
  return base::Error::New(base::Format("%s: %s", what, std::strerror(errno)));
}

// Opens the log for `flags`, made with its folder (0700, 0600) when missing. Refused: no
// path (the user has no state folder), a link, anything but a regular file, and a file or
// folder that is not the user's own, which another user could read or write lines into.
base::Result<int> OpenOwnLog(const std::string& path, int flags) {
  if (path.empty()) return base::Fail(base::Error::New("event log: the user has no state folder"));
  std::error_code ec;
  const auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    chmod(dir.c_str(), 0700);
  }
  // lstat does not follow a link, so a link in the folder's place fails the directory test. Mode
  // 0755 passes; 0775 fails because the group may write.
  struct stat ds {};
  if (!dir.empty() && (lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) ||
                       ds.st_uid != geteuid() || (ds.st_mode & 0022) != 0)) {
    return base::Fail(
        base::Error::New(base::Format("%s: the folder is not the user's own", dir.string())));
  }
  // O_CREAT applies to readers too, so a log that does not exist yet becomes an empty file that
  // inotify can watch. O_NOFOLLOW makes the open fail on a link.
  const int fd = open(path.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(Errno(path));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return base::Fail(base::Error::New(base::Format("%s: not the user's own file", path)));
  }
  return fd;
}

}  // namespace

base::Status ReportEvent(std::string_view source, Level level, std::string_view msg,
                         const std::string& path, std::chrono::system_clock::time_point when) {
  auto opened = OpenOwnLog(path, O_WRONLY | O_APPEND);
  if (!opened) return base::Fail(opened.error());
  const int fd = *opened;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  // One entry is one line: seconds, type, source and text separated by tabs.
  const std::string line =
      base::Format("%d\t%d\t%s\t%s\n", static_cast<int64_t>(secs.count()), level.value,
                   base::EscapeLineBreaks(source), base::EscapeLineBreaks(msg));
  flock(fd, LOCK_EX);
  const ssize_t n = write(fd, line.data(), line.size());
  // flock and close may overwrite errno, which the message below needs.
  const int saved = errno;
  flock(fd, LOCK_UN);
  close(fd);
  errno = saved;
  if (n != static_cast<ssize_t>(line.size())) return base::Fail(Errno(path));
  return {};
}

// The reader: the log file, a buffer of complete lines read forwards and not yet handed
// out (cursor to end), the forward and backward file offsets, and the source's name.
struct evtlogreader {
  int fd = -1;
  std::string path;
  std::string source;  // escaped, as it is stored
  std::vector<char> buffer;
  size_t cursor = 0, end = 0;
  off_t forward = 0;   // first byte not yet read forwards
  off_t backward = 0;  // first byte already read backwards
};

// The caller owns the reader and releases it with el_Close. Forward reading starts at the first
// byte, backward reading at the size the file has now, so entries added later are reached only
// forwards. When the log cannot be opened, a reader is still returned and its reads give -1.
evtlogreader* el_Open(std::string_view source, size_t buffer_size, const std::string& path) {
  auto* r = new (std::nothrow) evtlogreader;
  if (!r) return nullptr;
  r->path = path;
  r->source = base::EscapeLineBreaks(source);
  r->buffer.assign(buffer_size, 0);
  // A log that is not the user's own is not read: the reader reads nothing.
  auto opened = OpenOwnLog(path, O_RDONLY);
  r->fd = opened ? *opened : -1;
  if (r->fd >= 0) {
    struct stat st;
    if (fstat(r->fd, &st) == 0) r->backward = st.st_size;
  }
  return r;
}

void el_Close(evtlogreader* r) {
  if (!r) return;
  if (r->fd >= 0) close(r->fd);
  delete r;
}

namespace {

// Fills the buffer with the complete lines that follow the forward offset.
bool RefillForwards(evtlogreader* r) {
  if (r->fd < 0) return false;
  const ssize_t n = pread(r->fd, r->buffer.data(), r->buffer.size(), r->forward);
  if (n <= 0) return false;
  // Cuts off an unfinished last line. If 100 bytes arrive and the last line feed is at index 79,
  // last is 80, forward moves by 80, and the other 20 bytes are read again next time.
  size_t last = static_cast<size_t>(n);
  while (last > 0 && r->buffer[last - 1] != '\n') --last;
  if (last == 0) return false;  // an unfinished line, or one larger than the buffer
  r->cursor = 0;
  r->end = last;
  r->forward += static_cast<off_t>(last);
  return true;
}

// Skips lines that do not parse or belong to another source. -1 means nothing complete is
// available now; a later call can succeed once the file has grown.
int ReadForwards(evtlogreader* r, message* out) {
  for (;;) {
    if (r->cursor >= r->end && !RefillForwards(r)) return -1;
    const char* start = r->buffer.data() + r->cursor;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', r->end - r->cursor));
    const std::string_view line(start, static_cast<size_t>(nl - start));
    r->cursor += line.size() + 1;
    Entry e;
    if (!ParseLine(line, e) || e.source != r->source) continue;
    out->TimeGenerated = e.time;
    out->EventType = e.type;
    out->Message = Unescape(e.text);
    return 0;
  }
}

}  // namespace

int el_GetNext(evtlogreader* r, message* out) {
  return r ? ReadForwards(r, out) : -1;
}
int el_NotifyReadNew(evtlogreader* r, message* out) {
  return r ? ReadForwards(r, out) : -1;
}

// Reads a window that ends at the backward offset and takes its last line: with a 65536-byte
// buffer and the offset at 70000, the window starts at 4464. The window is read anew for each
// line.
int el_GetPrevious(evtlogreader* r, message* out) {
  if (!r || r->fd < 0) return -1;
  for (;;) {
    if (r->backward <= 0) return -1;
    const off_t from = std::max<off_t>(0, r->backward - static_cast<off_t>(r->buffer.size()));
    const size_t want = static_cast<size_t>(r->backward - from);
    const ssize_t n = pread(r->fd, r->buffer.data(), want, from);
    if (n != static_cast<ssize_t>(want)) return -1;
    // The last line of the window ends with its line feed; find where it begins.
    size_t stop = want;
    if (r->buffer[stop - 1] == '\n') --stop;
    size_t begin = stop;
    while (begin > 0 && r->buffer[begin - 1] != '\n') --begin;
    // Without a line feed before it, the line is whole only if the window starts at the file's
    // first byte.
    if (begin == 0 && from > 0) return -1;  // larger than the buffer
    // Moved before the line is judged, so a skipped line is not met again and the loop ends.
    r->backward = from + static_cast<off_t>(begin);
    Entry e;
    const std::string_view line(r->buffer.data() + begin, stop - begin);
    if (!ParseLine(line, e) || e.source != r->source) continue;
    out->TimeGenerated = e.time;
    out->EventType = e.type;
    out->Message = Unescape(e.text);
    return 0;
  }
}

int el_NotifyChange(evtlogreader* r) {
  if (!r || r->fd < 0) return -1;
  // Nonblocking because Watch reads until nothing is left; a blocking read would hang there. The
  // caller closes the descriptor.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  if (inotify_add_watch(fd, r->path.c_str(), IN_MODIFY) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {
EventRecord ToRecord(const message& m) {
  return {std::chrono::system_clock::time_point(std::chrono::seconds(m.TimeGenerated)),
          Level{m.EventType}, m.Message};
}
}  // namespace

base::Result<std::unique_ptr<EventLog>> EventLog::OpenLog(std::string_view source,
                                                          const std::string& path) {
  evtlogreader* r = el_Open(source, 65536, path);
  if (!r) return base::Fail(base::Error::New("Failed to open eventlog"));
  return std::unique_ptr<EventLog>(new EventLog(r));
}

EventLog::~EventLog() {
  Close();
}

// The order matters: wake the thread, join it, and only then close the eventfd and the reader it
// uses. A second call finds -1 and null and does nothing. Do not call it from the watch callback,
// since a thread cannot join itself.
void EventLog::Close() {
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }
  if (watch_.joinable()) watch_.join();
  if (stop_fd_ >= 0) close(stop_fd_);
  stop_fd_ = -1;
  el_Close(reader_);
  reader_ = nullptr;
}

std::optional<EventRecord> EventLog::GetNext() {
  message m;
  if (el_GetNext(reader_, &m) != 0) return std::nullopt;
  return ToRecord(m);
}

std::optional<EventRecord> EventLog::GetPrevious() {
  message m;
  if (el_GetPrevious(reader_, &m) != 0) return std::nullopt;
  return ToRecord(m);
}

// Backlog callbacks run on the calling thread, later ones on the watch thread. Once a watch has
// started, another Notify fails, even after Close, because the reader is gone by then.
base::Status EventLog::Notify(std::chrono::system_clock::time_point since,
                              std::function<void(const EventRecord&)> callback) {
  if (watch_.joinable()) return base::Fail(base::Error::New("Notify Change failed"));
  const int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) return base::Fail(Errno("Notify"));
  // The watch is set up before the backlog is read, so a line added in between still raises an
  // event.
  const int notify = el_NotifyChange(reader_);
  if (notify < 0) {
    close(stop);
    return base::Fail(base::Error::New("Notify Change failed"));
  }
  stop_fd_ = stop;
  while (auto rec = GetNext()) {
    if (rec->Stamp >= since) callback(*rec);
  }
  watch_ = std::thread(
      [this, notify, cb = std::move(callback)]() mutable { Watch(notify, std::move(cb)); });
  return {};
}

void EventLog::Watch(int notify_fd, std::function<void(const EventRecord&)> callback) {
  for (;;) {
    pollfd fds[2] = {{notify_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "Notify stopped: %s\n", std::strerror(errno));
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) {
      char events[4096];
      // The events only say that the file changed, so their contents are dropped. Left unread,
      // they would make poll return at once again.
      while (read(notify_fd, events, sizeof events) > 0) {
      }
      message m;
      while (el_NotifyReadNew(reader_, &m) == 0) callback(ToRecord(m));
    } else if (fds[0].revents) {
      std::fprintf(stderr, "Notify abandoned\n");
      break;
    }
  }
  close(notify_fd);
}

std::vector<std::string> EventViewerCommand(const std::string& path) {
  return {"xdg-open", path};
}

void OpenEventViewer(std::string_view /*source*/) {
  std::vector<std::string> words = EventViewerCommand();
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The viewer gets only standard input, output and error, not other open descriptors.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    // Waits for the viewer on its own thread, so the caller goes on at once and the ended process
    // does not stay a zombie.
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  posix_spawn_file_actions_destroy(&fa);
}

}  // namespace eventlog

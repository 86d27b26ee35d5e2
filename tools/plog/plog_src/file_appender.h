// LogFileAppender<Formatter>: a rolling log file. File 0 ("app.log") is written; when it
// has grown past the maximum size, it is rolled: the oldest file is deleted, the others
// are renamed one number up ("app.log" -> "app.1.log" -> "app.2.log"), and a new file 0
// starts with the UTF-8 byte order mark and the formatter's header. Write may be
// called from any thread; the size test, the roll and the write happen under the
// appender's lock (they block on file I/O). A file that cannot be opened leaves the
// appender silent for the rest of its life.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/plog/plog_src/logger.h"

namespace plog {

template <typename Formatter>
class LogFileAppender : public IAppender {
 public:
  // `path` is split at its last '.' after the last '/' into the name without extension
  // and the extension ("logs/app.log" -> "logs/app" and "log"; "app" -> "app" and "").
  // maxFiles 0 means the file is never rolled.
  explicit LogFileAppender(std::string_view path, int64_t maxFileSize = 1 << 20,
                           int32_t maxFiles = 0)
      : maxFileSize_(maxFileSize), maxFiles_(maxFiles) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot != std::string_view::npos && dot > (slash == std::string_view::npos ? 0 : slash + 1)) {
      fileNameNoExt_ = path.substr(0, dot);
      fileExt_ = path.substr(dot + 1);
    } else {
      fileNameNoExt_ = path;
    }
  }
  ~LogFileAppender() override {
    if (file_ != -1) ::close(file_);
  }

  // Name of file i: the name, ".i" when i > 0, ".extension" when there is one.
  std::string FileName(int i) const {
    std::string name = fileNameNoExt_;
    if (i > 0) name += "." + std::to_string(i);
    if (!fileExt_.empty()) name += "." + fileExt_;
    return name;
  }

  void Write(const Record& record) override {
    std::lock_guard lock(lock_);
    if (firstWrite_) {
      Open();
      firstWrite_ = false;
    } else if (maxFiles_ > 0 && fileSize_ != -1 && fileSize_ > maxFileSize_) {
      Roll();
    }
    const std::string line = util::ToUtf8(Formatter::Format(record));
    if (file_ != -1) fileSize_ += WriteBytes(line);
  }

 private:
  void Open() {
    // O_APPEND keeps later writes at the end. The exclusive advisory lock stands in for
    // denying write access to other writers: a second appender on the same file fails.
    file_ = ::open(FileName(0).c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    if (file_ != -1 && ::flock(file_, LOCK_EX | LOCK_NB) != 0) {
      ::close(file_);
      file_ = -1;
    }
    if (file_ == -1) {
      fileSize_ = -1;
      return;
    }
    const off_t end = ::lseek(file_, 0, SEEK_END);
    fileSize_ = end < 0 ? 0 : end;
    if (fileSize_ == 0) {
      std::string head = "\xEF\xBB\xBF";
      head += util::ToUtf8(Formatter::Header());
      fileSize_ += WriteBytes(head);
    }
  }

  void Roll() {
    ::close(file_);
    file_ = -1;
    ::unlink(FileName(maxFiles_ - 1).c_str());
    for (int i = maxFiles_ - 2; i >= 0; --i) {
      ::rename(FileName(i).c_str(), FileName(i + 1).c_str());  // failures are ignored
    }
    Open();
    firstWrite_ = false;
  }

  // Bytes written (0 when nothing could be written).
  int64_t WriteBytes(std::string_view bytes) {
    int64_t done = 0;
    while (done < static_cast<int64_t>(bytes.size())) {
      const ssize_t n = ::write(file_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += n;
    }
    return done;
  }

  std::mutex lock_;
  int file_ = -1;
  int64_t fileSize_ = 0;  // -1 after a failed open
  int64_t maxFileSize_;
  int32_t maxFiles_;
  std::string fileExt_;
  std::string fileNameNoExt_;
  bool firstWrite_ = true;
};

}  // namespace plog

/*
 * Publishes an HLS stream over FTP or SFTP: the muxer writes into a local staging folder, and the
 * thread of an HlsUploader copies what the playlist lists to a RemoteStore. Segments go up before
 * the playlist that names them and are deleted on the server after a newer playlist has dropped
 * them. HlsUploadTransport creates the uploader in Target and reads its health in Pace. When the
 * stream object goes, HandOn can pass the running uploader to WaitingUploads, where a stream with
 * the same key takes it up again or a timer thread ends it. Finish joins the thread and removes
 * the staging folder.
 */
#include "outside/castio/upload.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "outside/castio/hls.h"
#include "outside/castio/redact.h"
#include "tools/base/file.h"

namespace castio {
namespace {

bool NameCharOk(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The file's bytes; empty when it can not be read.
std::string ReadAll(const std::filesystem::path& p) {
  return base::ReadWholeFile(p.string()).value_or(std::string());
}

// The longest the upload thread sleeps between two passes; a nudge or a stop cuts the sleep short.
constexpr auto kPassInterval = std::chrono::milliseconds(200);

// Writes `text` to `path`; false with `error`.
bool WriteLocal(const std::filesystem::path& path, const std::string& text, std::string& error) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing flushes the buffer, so a write that fails late, as on a full disk, shows in the test
  // below.
  f.close();
  if (!f) error = "can not write " + path.string();
  return static_cast<bool>(f);
}

// Raw ticks of the steady clock. Lagging, Broken and Error read differences of them as
// nanoseconds, so the clock's tick must be one.
int64_t Now() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace

// Splits at the last slash: "radio/live/main" gives folder "radio/live" and base "main",
// "/srv/main" gives "/srv" and "main", and a bare "main" gives an empty folder. An empty mount, a
// doubled slash and the parts "." and ".." are refused.
bool SplitRemoteMount(const std::string& mount, bool allow_absolute, std::string& folder,
                      std::string& base, std::string& error) {
  const bool absolute = !mount.empty() && mount[0] == '/';
  if (absolute && !allow_absolute) {
    error = "the mount must be a path relative to the login folder";
    return false;
  }
  std::vector<std::string> parts;
  size_t start = absolute ? 1 : 0;
  // The comparison includes the end so that a trailing slash yields an empty part: for "live/" the
  // second round starts at 5, the size, and the mount is refused.
  while (start <= mount.size()) {
    size_t end = mount.find('/', start);
    if (end == std::string::npos) end = mount.size();
    const std::string part = mount.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      error = "the mount \"" + mount + "\" is not a plain path";
      return false;
    }
    for (char c : part) {
      if (!NameCharOk(c)) {
        error = "the mount \"" + mount + "\" has a character that is not allowed";
        return false;
      }
    }
    parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) {
    error = "a mount (folder/name) is needed";
    return false;
  }
  base = parts.back();
  parts.pop_back();
  folder = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) folder += (i > 0 ? "/" : "") + parts[i];
  return true;
}

// Returns the names in playlist order. A last line without a newline still counts, and a name with
// a slash in it is left out.
std::vector<std::string> PlaylistSegments(const std::string& playlist) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < playlist.size()) {
    size_t end = playlist.find('\n', pos);
    if (end == std::string::npos) end = playlist.size();
    std::string line = playlist.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only plain names of the staging folder; the muxer writes nothing else.
    bool plain = true;
    for (char c : line) plain = plain && NameCharOk(c);
    if (plain) out.push_back(line);
  }
  return out;
}

namespace {

// The segment number of "base_N.ts" or "base_N.ts.tmp"; -1 for any other name.
int64_t SegmentNumber(const std::string& name, const std::string& base) {
  // With base "live", the file "live_2_7.ts" of a base "live_2" passes this prefix test, but its
  // rest "2_7" is not all digits, so it yields -1 and is not taken for a segment of "live".
  if (name.rfind(base + "_", 0) != 0) return -1;
  std::string rest = name.substr(base.size() + 1);
  for (const char* suffix : {".ts.tmp", ".ts"}) {
    const std::string s = suffix;
    // The strict comparison leaves at least one character for the number, so "live_.ts" does not
    // match.
    if (rest.size() > s.size() && rest.compare(rest.size() - s.size(), s.size(), s) == 0) {
      rest.resize(rest.size() - s.size());
      // Eighteen digits fit an int64_t, so std::stoll can not throw here.
      if (rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 18) return -1;
      return std::stoll(rest);
    }
  }
  return -1;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// A tag that belongs to the segment after it.
bool SegmentTag(const std::string& line) {
  return StartsWith(line, "#EXTINF") || line == "#EXT-X-DISCONTINUITY" ||
         StartsWith(line, "#EXT-X-PROGRAM-DATE-TIME") || StartsWith(line, "#EXT-X-BYTERANGE") ||
         StartsWith(line, "#EXT-X-KEY");
}

}  // namespace

// Rebuilds the playlist from the segments that are on disk with data in them. The new text
// replaces the old by a rename within the folder, so a reader sees either the old playlist or the
// new one whole. A missing or empty playlist is a success with nothing done.
bool TidyPlaylist(const std::filesystem::path& folder, const std::string& base, bool ended,
                  std::string& error) {
  const std::filesystem::path path = folder / (base + ".m3u8");
  const std::string text = ReadAll(path);
  if (text.empty()) return true;
  struct Entry {
    std::vector<std::string> tags;
    std::string uri;
  };
  std::vector<std::string> header;
  std::vector<Entry> entries;
  // Collects the tags that come before a segment's name. Tags left here at the end of the file
  // have no segment and are not written back.
  Entry pending;
  bool in_entries = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // The end mark is dropped while reading, so `ended` alone decides whether the result has one.
    if (line.empty() || line == "#EXT-X-ENDLIST") continue;
    if (line[0] != '#') {
      pending.uri = line;
      entries.push_back(std::move(pending));
      pending = {};
      in_entries = true;
    } else if (in_entries || SegmentTag(line)) {
      // From the first segment tag or name on, a tag belongs to the segment after it, whether
      // SegmentTag knows it or not; before that point it is part of the header.
      pending.tags.push_back(line);
      in_entries = true;
    } else {
      header.push_back(line);
    }
  }
  // Missing and empty segments go; a discontinuity they carried passes to the next one.
  std::vector<Entry> kept;
  // Counts the segments dropped ahead of the first kept one. Those alone move the media sequence,
  // which is the number of the first segment listed.
  size_t dropped_first = 0;
  bool carry_discontinuity = false;
  for (Entry& e : entries) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(folder / e.uri, ec);
    // PlaylistSegments serves as the name check here. A name it refuses stays in the playlist, and
    // its file is not removed.
    const bool plain = PlaylistSegments(e.uri + "\n").size() == 1;
    if (plain && (ec || size == 0)) {
      // Without an error the file exists and is empty, so it goes too; with one there is no file
      // to remove.
      if (!ec) std::filesystem::remove(folder / e.uri, ec);
      carry_discontinuity =
          carry_discontinuity ||
          std::find(e.tags.begin(), e.tags.end(), "#EXT-X-DISCONTINUITY") != e.tags.end();
      if (kept.empty()) ++dropped_first;
      continue;
    }
    if (carry_discontinuity &&
        std::find(e.tags.begin(), e.tags.end(), "#EXT-X-DISCONTINUITY") == e.tags.end()) {
      // The timeline still breaks where the dropped segment was, so the next kept one must say so
      // unless it already does.
      e.tags.insert(e.tags.begin(), "#EXT-X-DISCONTINUITY");
    }
    carry_discontinuity = false;
    kept.push_back(std::move(e));
  }
  std::string out;
  for (const std::string& line : header) {
    if (dropped_first > 0 && StartsWith(line, "#EXT-X-MEDIA-SEQUENCE:")) {
      // The digits start after the 22 characters of the tag. A sequence of 40 with the first two
      // segments dropped becomes 42, so the kept segments keep their numbers for players.
      out += "#EXT-X-MEDIA-SEQUENCE:" +
             std::to_string(std::strtoull(line.c_str() + 22, nullptr, 10) + dropped_first) + "\n";
    } else {
      out += line + "\n";
    }
  }
  for (const Entry& e : kept) {
    for (const std::string& tag : e.tags) out += tag + "\n";
    out += e.uri + "\n";
  }
  if (ended) out += "#EXT-X-ENDLIST\n";
  // An unchanged playlist is left alone, which spares the write and the rename.
  if (out == text) return true;
  const std::filesystem::path temp = folder / (base + ".m3u8.tidy");
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << out;
    f.close();
    if (!f) {
      error = "can not write " + temp.string();
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    error = "can not replace " + path.string() + ": " + ec.message();
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

// Deletes the segment files of `base` that the playlist does not name and returns the one it kept,
// or an empty path. With a missing or empty playlist, each segment file counts as unlisted.
std::filesystem::path RemoveUnlistedSegments(const std::filesystem::path& folder,
                                             const std::string& base, bool keep_newest) {
  const std::vector<std::string> listed = PlaylistSegments(ReadAll(folder / (base + ".m3u8")));
  const std::set<std::string> names(listed.begin(), listed.end());
  std::vector<std::pair<int64_t, std::filesystem::path>> unlisted;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    const int64_t number = SegmentNumber(name, base);
    if (number >= 0 && names.count(name) == 0) unlisted.emplace_back(number, e.path());
  }
  // Sorted by number, not by name: as text "live_10.ts" would come before "live_9.ts".
  std::sort(unlisted.begin(), unlisted.end());
  // The newest finished segment stays; an unfinished one (".tmp") never does.
  std::filesystem::path kept;
  // Goes from the highest number down. With 7.ts, 8.ts and 9.ts.tmp unlisted and keep_newest set,
  // 9 is deleted, 8 is kept and 7 is deleted.
  for (auto it = unlisted.rbegin(); it != unlisted.rend(); ++it) {
    if (keep_newest && kept.empty() && it->second.extension() == ".ts") {
      kept = it->second;
      continue;
    }
    std::filesystem::remove(it->second, ec);
  }
  return kept;
}

// Takes over the store and the staging folder, which Finish deletes with its contents. `lag` and
// `give_up` are the times after which Lagging and Broken report a running step; `give_up` also
// bounds an unbroken run of failed passes.
HlsUploader::HlsUploader(std::unique_ptr<RemoteStore> store, std::filesystem::path staging,
                         std::string base, std::chrono::milliseconds lag,
                         std::chrono::milliseconds give_up)
    : store_(std::move(store)),
      staging_(std::move(staging)),
      base_(std::move(base)),
      lag_(lag),
      give_up_(give_up) {}

// Stops the thread and removes the staging folder even when Start failed or was not called. After
// an earlier Finish this one finds nothing left to do.
HlsUploader::~HlsUploader() {
  std::string error;
  Finish(error);
}

// The store opens on the caller's thread, so a refused login comes back here as an error and no
// thread is started.
bool HlsUploader::Start(std::string& error) {
  if (!store_->Open(error)) return false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

// The flag is set under the mutex, so a nudge that arrives during a pass is kept and the next wait
// returns at once.
void HlsUploader::Nudge() {
  {
    std::lock_guard lock(mutex_);
    wake_ = true;
  }
  cv_.notify_one();
}

// Stops the thread after its last pass and returns false when the playlist in the staging folder
// is not the one last sent. The folder goes in either case. A second call returns true.
bool HlsUploader::Finish(std::string& error) {
  bool ok = true;
  if (thread_.joinable()) {
    const auto budget = Lagging() ? std::chrono::seconds(kStalledFinishBudget)
                                  : std::chrono::seconds(kFinishBudget);
    // The deadline reaches the store before the join, because the join waits for whatever remote
    // step is running.
    store_->AbortAt(std::chrono::steady_clock::now() + budget);
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
    // Read after the join, when the muxer's last playlist has had its final pass and
    // last_playlist_ no longer changes.
    const std::string staged = ReadAll(staging_ / (base_ + ".m3u8"));
    if (!staged.empty() && staged != last_playlist_) {
      ok = false;
      std::lock_guard lock(mutex_);
      error = error_.empty() ? std::string("the upload did not finish") : error_;
    }
  }
  std::error_code ec;
  if (!staging_.empty()) std::filesystem::remove_all(staging_, ec);
  staging_.clear();
  return ok;
}

// True after a failed pass until one succeeds, and also while a single step is running late. With
// a lag of 1000 ms, a step begun 1200 ms ago reports true although no pass has failed. A
// step_since_ of zero means that no step is running.
bool HlsUploader::Lagging() const {
  const int64_t since = step_since_.load();
  return lagging_.load() || (since != 0 && std::chrono::nanoseconds(Now() - since) >= lag_);
}

// A slow step stops counting once it ends, whereas Loop sets broken_ for good.
bool HlsUploader::Broken() const {
  const int64_t since = step_since_.load();
  return broken_.load() || (since != 0 && std::chrono::nanoseconds(Now() - since) >= give_up_);
}

// The error of a failed pass comes first; without one, a running step is described by its time so
// far, such as "upload of live_7.ts has taken 3 s so far".
std::string HlsUploader::Error() const {
  std::lock_guard lock(mutex_);
  const int64_t since = step_since_.load();
  if (!error_.empty() || since == 0) return error_;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(Now() - since));
  return step_ + " has taken " + std::to_string(seconds.count()) + " s so far";
}

void HlsUploader::Loop() {
  for (;;) {
    bool stopping;
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, kPassInterval, [this] { return wake_ || stop_; });
      // Cleared before the pass, so a nudge during it leads to another pass.
      wake_ = false;
      // Copied before the pass. A stop that arrives while a pass is running therefore gets one
      // more full pass, which sees what the muxer wrote last.
      stopping = stop_;
    }
    const bool ok = Pass();
    passes_.fetch_add(1);
    const auto now = std::chrono::steady_clock::now();
    if (ok) {
      // The default time point means that the last pass succeeded. With give_up_ at 20 s, failures
      // from second 5 to second 25 break the upload, but one success in between starts the count
      // again.
      failing_since_ = {};
      lagging_.store(false);
      std::lock_guard lock(mutex_);
      error_.clear();
    } else {
      if (failing_since_ == std::chrono::steady_clock::time_point{}) failing_since_ = now;
      lagging_.store(true);
      if (now - failing_since_ >= give_up_) broken_.store(true);
    }
    // The end: one pass for what the muxer wrote last, retried once when it failed.
    if (stopping) {
      if (!ok) Pass();
      return;
    }
  }
}

// Sends the new segments, then the playlist, then the deletes, and stops at the first failure.
// What succeeded is remembered in uploaded_ and to_delete_, so the next pass goes on from there.
bool HlsUploader::Pass() {
  // Each remote step is timed, so that one that hangs shows while it hangs.
  auto step = [this](const std::string& what, const auto& run) {
    {
      std::lock_guard lock(mutex_);
      step_ = what;
    }
    // Set after the step's name, so that Error does not pair the new time with the previous step.
    step_since_.store(Now());
    const bool ok = run();
    step_since_.store(0);
    return ok;
  };
  const std::filesystem::path playlist_path = staging_ / (base_ + ".m3u8");
  // Read once: the rest of the pass works from this text even if the muxer replaces the file
  // meanwhile.
  const std::string playlist = ReadAll(playlist_path);
  std::string error;
  bool ok = true;
  if (!playlist.empty() && playlist != last_playlist_) {
    const std::vector<std::string> segments = PlaylistSegments(playlist);
    const std::set<std::string> listed(segments.begin(), segments.end());
    for (const std::string& segment : segments) {
      // If the third of three new segments failed in the last pass, this skips the first two and
      // sends just the third.
      if (uploaded_.count(segment) != 0) continue;
      if (!step("upload of " + segment,
                [&] { return store_->Put(segment, staging_ / segment, error); })) {
        ok = false;
        // The playlist must not go up while a segment it lists is missing on the server, so the
        // rest of the upload waits for the next pass.
        break;
      }
      uploaded_.insert(segment);
    }
    if (ok) {
      // The playlist whose segments just went up, not the file: the muxer may have listed
      // a segment since, which is not on the server yet.
      const std::filesystem::path sent = staging_ / (base_ + ".m3u8.sent");
      ok = WriteLocal(sent, playlist, error);
      // Sent under another name and then renamed, so that a player does not fetch a playlist that
      // is still being written.
      const std::string temp = base_ + ".m3u8.tmp";
      ok = ok && step("upload of the playlist", [&] {
             return store_->Put(temp, sent, error) && store_->Rename(temp, base_ + ".m3u8", error);
           });
    }
    if (ok) {
      // Set after the rename succeeded. A failed pass leaves the old text here, which makes the
      // next one try again and lets Finish see that the playlist did not arrive.
      last_playlist_ = playlist;
      for (auto it = uploaded_.begin(); it != uploaded_.end();) {
        if (listed.count(*it) == 0) {
          // Queued for deletion now that the server's playlist no longer lists the segment; before
          // that, players could still ask for it.
          to_delete_.insert(*it);
          it = uploaded_.erase(it);
        } else {
          ++it;
        }
      }
      // Local copies go once their segment left the playlist (a segment that the muxer
      // finished but has not listed yet is not known here and stays).
      std::error_code ec;
      for (auto it = seen_.begin(); it != seen_.end();) {
        if (listed.count(*it) == 0) {
          std::filesystem::remove(staging_ / *it, ec);
          it = seen_.erase(it);
        } else {
          ++it;
        }
      }
      // Remembers which names have been listed, so that their local files can go once a later
      // playlist drops them.
      seen_.insert(listed.begin(), listed.end());
    }
  }
  // Runs for an unchanged playlist too, so a failed delete is tried again in the next pass. A name
  // leaves the set once its delete succeeded.
  for (auto it = to_delete_.begin(); ok && it != to_delete_.end();) {
    if (!step("delete of " + *it, [&] { return store_->Remove(*it, error); })) {
      ok = false;
      break;
    }
    it = to_delete_.erase(it);
  }
  if (!ok) {
    std::lock_guard lock(mutex_);
    error_ = error;
  }
  return ok;
}

namespace {

// An upload whose stream object went, waiting to be taken up.
struct WaitingUpload {
  std::string key;   // the stream's name and where it uploads to
  std::string name;  // the stream's, for the log
  std::filesystem::path folder;
  std::string base;
  bool end = true;  // ends its playlist when nobody takes it up
  // Its thread keeps making passes while the entry waits.
  std::unique_ptr<HlsUploader> uploader;
  // When this time has passed, the waiting thread ends the upload.
  std::chrono::steady_clock::time_point until;
};

// The uploads that wait, and the thread that ends those that wait too long.
class WaitingUploads {
 public:
  static WaitingUploads& Get() {
    static WaitingUploads instance;
    return instance;
  }
  // The thread is joined first, then the uploads still waiting are ended without regard to their
  // time.
  ~WaitingUploads() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    EndAll();
  }

  void Add(WaitingUpload w) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(w));
      // Started with the first upload handed over; the new thread waits for the mutex until this
      // block ends.
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    }
    // Wakes the loop so that it counts the new entry's time in its next wait.
    cv_.notify_one();
  }

  // Moves the entry out under the lock, so an upload is either taken up or ended, not both. Null
  // when nothing waits under the key, which includes an upload that is already being ended.
  std::unique_ptr<WaitingUpload> Take(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->key != key) continue;
      auto out = std::make_unique<WaitingUpload>(std::move(*it));
      waiting_.erase(it);
      return out;
    }
    return nullptr;
  }

  void EndAll() {
    std::vector<WaitingUpload> all;
    {
      std::lock_guard lock(mutex_);
      // Swapped out under the lock and ended outside it, because ending an upload can wait for the
      // server.
      all.swap(waiting_);
    }
    for (WaitingUpload& w : all) End(w);
  }

 private:
  WaitingUploads() = default;

  void Loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      auto next = std::chrono::steady_clock::time_point::max();
      for (const WaitingUpload& w : waiting_) next = std::min(next, w.until);
      // The maximum stands for an empty list: there is no time to wait for, just a notification.
      if (next == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, next);
      }
      std::vector<WaitingUpload> due;
      // The list is checked against the clock after whatever ended the wait, so an early wake-up
      // ends nothing too soon.
      const auto now = std::chrono::steady_clock::now();
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->until <= now) {
          due.push_back(std::move(*it));
          it = waiting_.erase(it);
        } else {
          ++it;
        }
      }
      // Add and Take must not wait while a slow server finishes an upload.
      lock.unlock();
      for (WaitingUpload& w : due) End(w);
      lock.lock();
    }
  }

  // The upload's end: the playlist ends (unless the stream went after a connection error)
  // and goes up; the staging folder goes.
  static void End(WaitingUpload& w) {
    std::string error;
    // The end mark has to be in the file before Finish, whose last pass sends the changed
    // playlist.
    if (w.end && !TidyPlaylist(w.folder, w.base, true, error)) {
      Log(2, "stream " + w.name + ": HLS: the playlist could not be ended: " + error);
    }
    if (!w.uploader->Finish(error) && w.end) {
      Log(2, "stream " + w.name +
                 ": HLS upload: the final playlist did not reach the server: " + Redact(error));
    }
    w.uploader.reset();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<WaitingUpload> waiting_;
  bool stop_ = false;
  std::thread thread_;
};

// HLS muxed into a local staging folder and uploaded over FTP or SFTP by an HlsUploader.
class HlsUploadTransport final : public HlsTransport {
 public:
  using HlsTransport::HlsTransport;

  void ShowFlags(uint8_t* f) const override {
    HlsTransport::ShowFlags(f);
    f[kShowPort] = f[kShowUser] = f[kShowPassword] = 1;
    f[kShowSsh] = protocol == kHlsSftp;
  }

  // An upload to another place does not go on with the one before.
  void Reconfigure(StreamIo& io, const ConnectSettings& before,
                   const ConnectSettings& after) override {
    // Compares the host, port, mount and user, the settings that key_ is built from as well.
    if (uploader_ != nullptr && (after.host != before.host || after.port != before.port ||
                                 after.mount != before.mount || after.user != before.user)) {
      End(io, false);
    }
  }

  // Runs the checks of RemoteOf without connecting and discards the result; Target builds the
  // parameters again for a new upload.
  bool Validate(const StreamIo&, const ConnectSettings& s, std::string& error) override {
    RemoteParams remote;
    std::string base;
    return RemoteOf(s, remote, base, error);
  }

  Paced Pace(StreamIo& io, std::string& error, CastioEventCallback, void*) override {
    if (uploader_ == nullptr) return Paced::kOk;
    // The uploader runs apart: a lagging server shows as net overload with its error, one
    // that keeps failing ends the connection.
    if (uploader_->Broken()) {
      error = "HLS upload: " + uploader_->Error();
      return Paced::kBroken;
    }
    const bool lagging = uploader_->Lagging();
    io.overload.store(lagging);
    if (lagging) {
      io.error = Redact("HLS upload: " + uploader_->Error());
    } else if (!io.error.empty()) {
      // The server has caught up, so the lag message goes along with the overload flag.
      io.error.clear();
    }
    return Paced::kOk;
  }

 private:
  // Gives the muxer the path to write to and settles which upload it belongs to: the one this
  // object still holds, one waiting from an earlier object, or a new one with a new staging
  // folder. On failure the state is already set.
  bool Target(StreamIo& io, const ConnectSettings& s, std::string& path) override {
    // An upload that goes on after a reconnect keeps its staging folder, its server and
    // what it knows there: the playlist carries on, and the segments of the earlier run are
    // deleted once they leave it.
    key_ = io.name + '\n' + std::to_string(carrier) + '\n' + s.host + '\n' +
           std::to_string(s.port) + '\n' + s.mount + '\n' + s.user;
    if (uploader_ == nullptr) {
      // The upload of the stream object before, when this one is its restart.
      if (auto waiting = WaitingUploads::Get().Take(key_)) {
        uploader_ = std::move(waiting->uploader);
        folder_ = waiting->folder;
        base_ = waiting->base;
        Log(5, "stream " + io.name + ": HLS upload goes on with the playlist of the restart");
      }
    }
    // A broken uploader is not continued, whether it was held here or just taken up; a new one
    // replaces it.
    fresh_ = uploader_ == nullptr || uploader_->Broken();
    if (fresh_) {
      End(io, false);
      RemoteParams remote;
      std::string base, error;
      if (!RemoteOf(s, remote, base, error)) {
        io.Fail(kStateConfigError, error);
        return false;
      }
      // TMPDIR counts if it is an absolute path; otherwise the folder is made in /tmp.
      const char* tmp = std::getenv("TMPDIR");
      std::string templ =
          std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/castio-hls-XXXXXX";
      // mkdtemp writes the unique name over the X's in `templ`, which is the staging path from
      // here on.
      if (::mkdtemp(templ.data()) == nullptr) {
        io.Fail(kStateConnectError, "can not make a staging folder for the HLS upload");
        return false;
      }
      io.Connecting();
      auto store = carrier == kHlsFtp ? MakeFtpStore(remote) : MakeSftpStore(remote);
      // A server that refuses everything for longer than the playlist spans breaks the
      // stream, so that the worker connects again.
      const auto give_up = std::chrono::milliseconds(
          std::max<int64_t>(20000, int64_t(s.fragment_time * 1000.0) * s.fragment_count));
      // A step that takes longer than a segment lasts falls behind the stream.
      const auto lag =
          std::chrono::milliseconds(std::max<int64_t>(1000, int64_t(s.fragment_time * 1000.0)));
      // Five fragments of 6 s give a give_up of 30000 ms and a lag of 6000 ms; four of 0.5 s fall
      // under both floors and give 20000 and 1000.
      uploader_ = std::make_unique<HlsUploader>(std::move(store), templ, base, lag, give_up);
      if (!uploader_->Start(error)) {
        // Destroying the uploader also deletes the staging folder made above.
        uploader_.reset();
        io.Fail(kStateConnectError, error);
        return false;
      }
      folder_ = templ;
      base_ = base;
    }
    path = (folder_ / base_).string();
    return true;
  }

  void BeforeOpen(AVDictionary** options) override {
    // Relies on fresh_ from Target. With omit_endlist, closing the muxer does not end the
    // playlist, so append_list can carry it on after a reconnect; TidyPlaylist writes the end mark
    // when it is wanted.
    av_dict_set(options, "hls_flags",
                fresh_ ? "temp_file+omit_endlist" : "temp_file+omit_endlist+append_list", 0);
    // Numbers start from the current time in microseconds, so a new upload does not reuse the
    // segment names of an earlier run that may still be on the server.
    if (fresh_) av_dict_set(options, "hls_start_number_source", "epoch_us", 0);
  }

  void AfterClose(bool) override {
    // Sends what the muxer wrote at its close without waiting out the pass interval.
    if (uploader_ != nullptr) uploader_->Nudge();
  }

  // Waits on the calling thread for the last pass. A playlist that did not arrive is logged just
  // when the stream was to end.
  void LetGo(StreamIo& io, bool end) override {
    if (uploader_ == nullptr) return;
    std::string error;
    if (!uploader_->Finish(error) && end) {
      Log(2, "stream " + io.name +
                 ": HLS upload: the final playlist did not reach the server: " + Redact(error));
    }
    uploader_.reset();
  }

  // On true the uploader has moved to WaitingUploads and uploader_ is null; on false nothing was
  // handed over and it stays here.
  bool HandOn(StreamIo& io, bool end) override {
    if (uploader_ == nullptr || uploader_->Broken()) return false;
    uploader_->Nudge();
    WaitingUploads::Get().Add(
        WaitingUpload{key_, io.name, folder_, base_, end, std::move(uploader_),
                      std::chrono::steady_clock::now() + kUploadRestartGrace});
    return true;
  }

  // The remote store and base name of the upload; false with `error`.
  bool RemoteOf(const ConnectSettings& s, RemoteParams& remote, std::string& base,
                std::string& error) const {
    std::string host, scheme;
    if (!CleanNetHost(s.host, host, scheme, error)) return false;
    remote.host = host;
    remote.port = s.port;
    if (remote.port > 65535) {
      error = "the port must be 0 to 65535";
      return false;
    }
    // An absolute mount is accepted for SFTP; for FTP it must be relative to the login folder.
    if (!SplitRemoteMount(s.mount, carrier == kHlsSftp, remote.folder, base, error)) return false;
    remote.user = s.user;
    remote.password = s.password;
    remote.private_key = s.sshprivkey;
    remote.known_hosts = s.known_hosts;
    return true;
  }

  // Null until Target has made or taken up an upload, and again after LetGo or HandOn.
  std::unique_ptr<HlsUploader> uploader_;
  bool fresh_ = true;  // this connection's upload starts anew
  std::string key_;    // the stream's name and where it uploads to
};

}  // namespace

// Ends the waiting uploads at once, before their time is up, and returns when they are done.
void EndWaitingUploads() {
  WaitingUploads::Get().EndAll();
}

// The protocol code alone decides; the host plays no part.
const TransportEntry kHlsUploadTransport = {[](uint32_t protocol, const std::string&) {
                                              return protocol == kHlsSftp || protocol == kHlsFtp;
                                            },
                                            MakeTransport<HlsUploadTransport>};

}  // namespace castio

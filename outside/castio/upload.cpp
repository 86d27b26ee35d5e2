#include "outside/castio/upload.h"

#include <fstream>
#include <iterator>

namespace castio {
namespace {

bool NameCharOk(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr auto kPassInterval = std::chrono::milliseconds(200);
// What the last pass may take when the stream closes.
constexpr auto kFinishBudget = std::chrono::seconds(3);

int64_t Now() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace

bool SplitRemoteMount(const std::string& mount, bool allow_absolute, std::string& folder,
                      std::string& base, std::string& error) {
  const bool absolute = !mount.empty() && mount[0] == '/';
  if (absolute && !allow_absolute) {
    error = "the mount must be a path relative to the login folder";
    return false;
  }
  std::vector<std::string> parts;
  size_t start = absolute ? 1 : 0;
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

HlsUploader::HlsUploader(std::unique_ptr<RemoteStore> store, std::filesystem::path staging,
                         std::string base, std::chrono::milliseconds lag,
                         std::chrono::milliseconds give_up)
    : store_(std::move(store)),
      staging_(std::move(staging)),
      base_(std::move(base)),
      lag_(lag),
      give_up_(give_up) {}

HlsUploader::~HlsUploader() {
  Finish();
}

bool HlsUploader::Start(std::string& error) {
  if (!store_->Open(error)) return false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void HlsUploader::Nudge() {
  {
    std::lock_guard lock(mutex_);
    wake_ = true;
  }
  cv_.notify_one();
}

void HlsUploader::Finish() {
  if (thread_.joinable()) {
    store_->AbortAt(std::chrono::steady_clock::now() + kFinishBudget);
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  std::error_code ec;
  if (!staging_.empty()) std::filesystem::remove_all(staging_, ec);
  staging_.clear();
}

bool HlsUploader::Lagging() const {
  const int64_t since = step_since_.load();
  return lagging_.load() || (since != 0 && std::chrono::nanoseconds(Now() - since) >= lag_);
}

bool HlsUploader::Broken() const {
  const int64_t since = step_since_.load();
  return broken_.load() || (since != 0 && std::chrono::nanoseconds(Now() - since) >= give_up_);
}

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
      wake_ = false;
      stopping = stop_;
    }
    const bool ok = Pass();
    passes_.fetch_add(1);
    const auto now = std::chrono::steady_clock::now();
    if (ok) {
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

bool HlsUploader::Pass() {
  // Each remote step is timed, so that one that hangs shows while it hangs.
  auto step = [this](const std::string& what, const auto& run) {
    {
      std::lock_guard lock(mutex_);
      step_ = what;
    }
    step_since_.store(Now());
    const bool ok = run();
    step_since_.store(0);
    return ok;
  };
  const std::filesystem::path playlist_path = staging_ / (base_ + ".m3u8");
  const std::string playlist = ReadAll(playlist_path);
  std::string error;
  bool ok = true;
  if (!playlist.empty() && playlist != last_playlist_) {
    const std::vector<std::string> segments = PlaylistSegments(playlist);
    const std::set<std::string> listed(segments.begin(), segments.end());
    for (const std::string& segment : segments) {
      if (uploaded_.count(segment) != 0) continue;
      if (!step("upload of " + segment,
                [&] { return store_->Put(segment, staging_ / segment, error); })) {
        ok = false;
        break;
      }
      uploaded_.insert(segment);
    }
    if (ok) {
      const std::string temp = base_ + ".m3u8.tmp";
      ok = step("upload of the playlist", [&] {
        return store_->Put(temp, playlist_path, error) &&
               store_->Rename(temp, base_ + ".m3u8", error);
      });
    }
    if (ok) {
      last_playlist_ = playlist;
      for (auto it = uploaded_.begin(); it != uploaded_.end();) {
        if (listed.count(*it) == 0) {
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
      seen_.insert(listed.begin(), listed.end());
    }
  }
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

}  // namespace castio

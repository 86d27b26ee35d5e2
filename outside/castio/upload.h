// HLS to a remote server: the HLS muxer writes segments and the playlist into a local
// staging folder, and the uploader sends them on from a thread of its own, so that a slow
// or failing server never holds up the stream's worker. Each finished segment goes up
// first, then the playlist under a temporary name and a rename, then the segments that left
// the playlist are deleted. A failed step is retried on the next pass; the stream reads the
// uploader's state (lagging, error text, broken) from its worker thread.
// Remote stores: FTP through libcurl (upload, RNFR/RNTO, DELE) and SFTP through libssh with
// the server's host key checked against a known-hosts file.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace castio {

struct RemoteParams {
  std::string host;
  uint32_t port = 0;   // 0: the protocol's own
  std::string folder;  // relative to the login folder, or absolute ("/...") for SFTP
  std::string user;
  std::string password;
  std::string private_key;  // SFTP: base64 (PEM or OpenSSH) key; the password is its pass-phrase
  std::string known_hosts;  // SFTP: empty for the user's own file
};

// One remote folder. Every operation blocks for at most its time-out (about 10 s to
// connect, 30 s per transfer); false with `error`, which never holds a credential.
class RemoteStore {
 public:
  virtual ~RemoteStore() = default;
  // From `t` on, an operation in progress gives up (where the transport lets it: FTP).
  // Any thread.
  void AbortAt(std::chrono::steady_clock::time_point t) {
    abort_at_.store(t.time_since_epoch().count());
  }
  // Connects, logs in and checks that the folder exists.
  virtual bool Open(std::string& error) = 0;
  virtual bool Put(const std::string& name, const std::filesystem::path& local,
                   std::string& error) = 0;
  // Replaces `to` when it exists.
  virtual bool Rename(const std::string& from, const std::string& to, std::string& error) = 0;
  virtual bool Remove(const std::string& name, std::string& error) = 0;

 protected:
  bool Aborted() const {
    return std::chrono::steady_clock::now().time_since_epoch().count() >= abort_at_.load();
  }

 private:
  std::atomic<int64_t> abort_at_{INT64_MAX};
};

std::unique_ptr<RemoteStore> MakeFtpStore(const RemoteParams& params);
std::unique_ptr<RemoteStore> MakeSftpStore(const RemoteParams& params);

// Splits a mount ("radio/live", "/srv/hls/live") into the remote folder and the playlist's
// base name; false with `error` for names with "..", odd characters or no base name.
bool SplitRemoteMount(const std::string& mount, bool allow_absolute, std::string& folder,
                      std::string& base, std::string& error);

// The segment names of an HLS playlist, in order.
std::vector<std::string> PlaylistSegments(const std::string& playlist);

// Upkeep of the playlist `base`.m3u8 in a folder (a stream's own, or an upload's staging
// folder), between the HLS muxer's runs. The muxer never ends the playlist itself (a
// reconnect or a silence stop is no end for a player), and a run closed before any audio
// lists an empty segment.
// Rewrites the playlist without segments that are missing or empty (an empty one is
// deleted) and with #EXT-X-ENDLIST exactly when `ended`; through a temporary file and a
// rename, and only when something changes. False when it can not be written; true also
// when there is no playlist.
bool TidyPlaylist(const std::filesystem::path& folder, const std::string& base, bool ended,
                  std::string& error);
// Deletes the segment files of `base` ("base_N.ts", and the muxer's "base_N.ts.tmp") that
// the playlist does not name, but for the newest segment: a reader that fetched the list
// just before it left may still ask for it. The muxer forgets the segments it kept past
// its list when it ends; this is where they go.
// With `keep_newest` false (the playlist ended) none stays. The path of the one kept, or
// empty.
std::filesystem::path RemoveUnlistedSegments(const std::filesystem::path& folder,
                                             const std::string& base, bool keep_newest = true);

class HlsUploader {
 public:
  // `staging` holds `base`.m3u8 and the segments the muxer writes; the uploader removes it.
  // A step that takes longer than `lag` makes it lagging; a failure or a step that lasts
  // past `give_up` makes it broken.
  HlsUploader(std::unique_ptr<RemoteStore> store, std::filesystem::path staging, std::string base,
              std::chrono::milliseconds lag, std::chrono::milliseconds give_up);
  ~HlsUploader();
  HlsUploader(const HlsUploader&) = delete;
  HlsUploader& operator=(const HlsUploader&) = delete;

  // Opens the store (blocks up to its connect time-out) and starts the thread.
  bool Start(std::string& error);
  // Wakes the thread for a pass (after the muxer wrote something).
  void Nudge();
  // A last pass for what the muxer wrote at its end, then the thread stops; the staging
  // folder is removed. Blocks while the store works, for at most kFinishBudget where the
  // store can give up (FTP; else for the store's time-outs), and for at most
  // kStalledFinishBudget when the server already lags (it will not catch up). True when the
  // server holds the last staged playlist; false with `error` otherwise.
  bool Finish(std::string& error);
  static constexpr std::chrono::seconds kFinishBudget{20};
  static constexpr std::chrono::seconds kStalledFinishBudget{3};

  // Any thread.
  bool Lagging() const;
  bool Broken() const;
  std::string Error() const;
  uint64_t Passes() const { return passes_.load(); }

 private:
  void Loop();
  // One pass: new segments, the playlist, deletions. True when everything went up.
  bool Pass();

  std::unique_ptr<RemoteStore> store_;
  std::filesystem::path staging_;
  std::string base_;
  std::chrono::milliseconds lag_;
  std::chrono::milliseconds give_up_;
  std::set<std::string> uploaded_;  // remote segments that the playlist may name
  std::set<std::string> to_delete_;
  std::set<std::string> seen_;  // local segments that a playlist named
  std::string last_playlist_;
  std::chrono::steady_clock::time_point failing_since_{};

  mutable std::mutex mutex_;  // error_, wake_, stop_
  std::condition_variable cv_;
  std::string error_;
  std::string step_;  // the step in progress, for the error text while it lags
  bool wake_ = false;
  bool stop_ = false;
  std::atomic<bool> lagging_{false};
  std::atomic<bool> broken_{false};
  std::atomic<uint64_t> passes_{0};
  std::atomic<int64_t> step_since_{0};  // steady-clock ticks; 0 while no step runs
  std::thread thread_;
};

// A stream object that goes (DestroyStream) may be a restart for new settings, which the
// stream's worker does by making a new object, as it does for a switch-off. An upload of a
// stream object that goes thus waits, still running, for kUploadRestartGrace: a new stream
// object of the same name that connects to the same place within it takes the upload up
// and its playlist goes on (numbers continue, a discontinuity, the old segments deleted as
// they leave it); past it, the upload ends (its playlist with the end mark, unless the
// stream went after a connection error).
inline constexpr std::chrono::seconds kUploadRestartGrace{3};
// Ends every upload that waits to be taken up, now (castio's stop).
void EndWaitingUploads();

}  // namespace castio

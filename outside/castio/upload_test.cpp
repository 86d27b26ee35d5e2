// The HLS uploader over a store in memory: the order of its steps (segments, then the
// playlist through a temporary name and a rename, then deletions), retries after a failed
// step, the broken state, and the mount and playlist parsers.
#include "outside/castio/upload.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace castio {
namespace {

using namespace std::chrono_literals;

class MemoryStore final : public RemoteStore {
 public:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::vector<std::string> log;  // "put x", "rename a b", "remove x"
    bool fail_puts = false;
    bool open_fails = false;
    // Runs after each segment's upload, as the muxer may write meanwhile.
    std::function<void(const std::string&)> after_segment;
    // Segments that a playlist named when it was renamed into place and that the store did
    // not hold whole.
    std::vector<std::string> missing_at_rename;
  };
  explicit MemoryStore(State& state) : s_(state) {}
  bool Open(std::string& error) override {
    std::lock_guard lock(s_.mutex);
    if (s_.open_fails) error = "the remote folder \"x\" does not exist";
    return !s_.open_fails;
  }
  bool Put(const std::string& name, const std::filesystem::path& local,
           std::string& error) override {
    std::lock_guard lock(s_.mutex);
    if (s_.fail_puts) {
      error = "upload of " + name + " failed: (server reply 553)";
      return false;
    }
    std::ifstream in(local, std::ios::binary);
    s_.files[name] = {std::istreambuf_iterator<char>(in), {}};
    s_.log.push_back("put " + name);
    if (s_.after_segment && name.ends_with(".ts")) {
      const auto hook = s_.after_segment;
      s_.mutex.unlock();
      hook(name);
      s_.mutex.lock();
    }
    return true;
  }
  bool Rename(const std::string& from, const std::string& to, std::string&) override {
    std::lock_guard lock(s_.mutex);
    if (to.ends_with(".m3u8")) {
      for (const std::string& segment : PlaylistSegments(s_.files[from])) {
        const auto it = s_.files.find(segment);
        if (it == s_.files.end() || it->second.empty()) s_.missing_at_rename.push_back(segment);
      }
    }
    s_.files[to] = s_.files[from];
    s_.files.erase(from);
    s_.log.push_back("rename " + from + " " + to);
    return true;
  }
  bool Remove(const std::string& name, std::string&) override {
    std::lock_guard lock(s_.mutex);
    s_.files.erase(name);
    s_.log.push_back("remove " + name);
    return true;
  }

 private:
  State& s_;
};

class Uploader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::path(::testing::TempDir()) / "upload_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    staging_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(staging_, ec);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(staging_ / (name + ".tmp")) << text;
    std::filesystem::rename(staging_ / (name + ".tmp"), staging_ / name);
  }
  static std::string Playlist(std::initializer_list<const char*> segments) {
    std::string p = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
    for (const char* s : segments) p += std::string("#EXTINF:1.000000,\n") + s + "\n";
    return p;
  }
  // Waits until the uploader made `passes` more passes.
  static void Passes(HlsUploader& u, uint64_t more) {
    const uint64_t target = u.Passes() + more;
    for (int i = 0; i < 200 && u.Passes() < target; ++i) std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(state_.mutex);
    return state_.log;
  }
  std::filesystem::path staging_;
  MemoryStore::State state_;
};

TEST_F(Uploader, SegmentsThenPlaylistThenDeletions) {
  HlsUploader u(std::make_unique<MemoryStore>(state_), staging_, "live", 60s, 60s);
  std::string error;
  ASSERT_TRUE(u.Start(error)) << error;
  Write("live_00000.ts", "seg0");
  Write("live_00001.ts", "seg1");
  Write("live.m3u8", Playlist({"live_00000.ts", "live_00001.ts"}));
  u.Nudge();
  Passes(u, 2);
  EXPECT_EQ(Log(),
            (std::vector<std::string>{"put live_00000.ts", "put live_00001.ts", "put live.m3u8.tmp",
                                      "rename live.m3u8.tmp live.m3u8"}));
  // A segment finished but not yet listed is neither sent nor removed.
  Write("live_00002.ts", "seg2");
  Passes(u, 2);
  EXPECT_EQ(Log().size(), 4u);
  EXPECT_TRUE(std::filesystem::exists(staging_ / "live_00002.ts"));
  Write("live.m3u8", Playlist({"live_00001.ts", "live_00002.ts"}));
  u.Nudge();
  Passes(u, 2);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "put live_00000.ts", "put live_00001.ts", "put live.m3u8.tmp",
                       "rename live.m3u8.tmp live.m3u8", "put live_00002.ts", "put live.m3u8.tmp",
                       "rename live.m3u8.tmp live.m3u8", "remove live_00000.ts"}));
  EXPECT_FALSE(std::filesystem::exists(staging_ / "live_00000.ts"));
  {
    std::lock_guard lock(state_.mutex);
    EXPECT_EQ(state_.files.count("live_00000.ts"), 0u);
    EXPECT_EQ(state_.files["live_00002.ts"], "seg2");
    EXPECT_EQ(state_.files["live.m3u8"], Playlist({"live_00001.ts", "live_00002.ts"}));
  }
  EXPECT_FALSE(u.Lagging());
  // The final pass sends the last playlist and says so.
  Write("live.m3u8", Playlist({"live_00001.ts", "live_00002.ts"}) + "#EXT-X-ENDLIST\n");
  EXPECT_TRUE(u.Finish(error)) << error;
  {
    std::lock_guard lock(state_.mutex);
    EXPECT_NE(state_.files["live.m3u8"].find("#EXT-X-ENDLIST"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(staging_));
}

// The muxer lists a new segment while the uploader sends the ones it read: the playlist
// that goes up is the one read, whose segments are all on the server at its rename; the
// newer one follows in the next pass, after its segment.
TEST_F(Uploader, PlaylistRenamedIntoPlaceNamesOnlySegmentsOnTheServer) {
  int writes = 0;
  state_.after_segment = [&](const std::string&) {
    if (writes > 3) return;
    const std::string next = "live_0000" + std::to_string(2 + writes) + ".ts";
    ++writes;
    Write(next, "seg" + next);
    std::vector<std::string> names;
    for (int i = 0; i < 2 + writes; ++i) names.push_back("live_0000" + std::to_string(i) + ".ts");
    std::string p = Playlist({});
    for (const std::string& n : names) p += "#EXTINF:1.000000,\n" + n + "\n";
    Write("live.m3u8", p);
  };
  HlsUploader u(std::make_unique<MemoryStore>(state_), staging_, "live", 60s, 60s);
  std::string error;
  ASSERT_TRUE(u.Start(error)) << error;
  Write("live_00000.ts", "seg0");
  Write("live_00001.ts", "seg1");
  Write("live.m3u8", Playlist({"live_00000.ts", "live_00001.ts"}));
  u.Nudge();
  Passes(u, 4);
  EXPECT_TRUE(u.Finish(error)) << error;
  std::lock_guard lock(state_.mutex);
  EXPECT_EQ(writes, 4);
  EXPECT_EQ(state_.missing_at_rename, std::vector<std::string>{});
  // The last playlist the muxer wrote reached the server, with every segment it names.
  EXPECT_EQ(PlaylistSegments(state_.files["live.m3u8"]).size(), 6u) << state_.files["live.m3u8"];
}

TEST_F(Uploader, FailedUploadIsRetriedAndReported) {
  HlsUploader u(std::make_unique<MemoryStore>(state_), staging_, "live", 60s, 60s);
  std::string error;
  ASSERT_TRUE(u.Start(error));
  {
    std::lock_guard lock(state_.mutex);
    state_.fail_puts = true;
  }
  Write("live_00000.ts", "seg0");
  Write("live.m3u8", Playlist({"live_00000.ts"}));
  u.Nudge();
  Passes(u, 2);
  EXPECT_TRUE(u.Lagging());
  EXPECT_FALSE(u.Broken());
  EXPECT_EQ(u.Error(), "upload of live_00000.ts failed: (server reply 553)");
  EXPECT_TRUE(Log().empty());
  {
    std::lock_guard lock(state_.mutex);
    state_.fail_puts = false;
  }
  Passes(u, 2);
  EXPECT_FALSE(u.Lagging());
  EXPECT_EQ(u.Error(), "");
  EXPECT_EQ(Log(), (std::vector<std::string>{"put live_00000.ts", "put live.m3u8.tmp",
                                             "rename live.m3u8.tmp live.m3u8"}));
}

TEST_F(Uploader, LastingFailureBreaksIt) {
  HlsUploader u(std::make_unique<MemoryStore>(state_), staging_, "live", 60s, 0ms);
  std::string error;
  ASSERT_TRUE(u.Start(error));
  {
    std::lock_guard lock(state_.mutex);
    state_.fail_puts = true;
  }
  Write("live_00000.ts", "seg0");
  Write("live.m3u8", Playlist({"live_00000.ts"}));
  Passes(u, 2);
  EXPECT_TRUE(u.Broken());
  // A final playlist that can not go up is reported, not left silently.
  EXPECT_FALSE(u.Finish(error));
  EXPECT_NE(error.find("553"), std::string::npos) << error;
}

TEST_F(Uploader, StartFailsWhenTheStoreDoesNotOpen) {
  state_.open_fails = true;
  HlsUploader u(std::make_unique<MemoryStore>(state_), staging_, "live", 60s, 60s);
  std::string error;
  EXPECT_FALSE(u.Start(error));
  EXPECT_EQ(error, "the remote folder \"x\" does not exist");
}

TEST(RemoteMount, Split) {
  struct Case {
    const char* mount;
    bool absolute_ok;
    bool ok;
    const char* folder;
    const char* base;
  };
  for (const Case& k :
       {Case{"live", false, true, "", "live"},
        Case{"radio/hls/live", false, true, "radio/hls", "live"},
        Case{"/srv/hls/live", true, true, "/srv/hls", "live"},
        Case{"/srv/hls/live", false, false, "", ""}, Case{"radio/../live", false, false, "", ""},
        Case{"radio//live", false, false, "", ""}, Case{"radio/li ve", false, false, "", ""},
        Case{"", false, false, "", ""}}) {
    std::string folder, base, error;
    EXPECT_EQ(SplitRemoteMount(k.mount, k.absolute_ok, folder, base, error), k.ok) << k.mount;
    if (k.ok) {
      EXPECT_EQ(folder, k.folder) << k.mount;
      EXPECT_EQ(base, k.base) << k.mount;
    } else {
      EXPECT_FALSE(error.empty()) << k.mount;
    }
  }
}

// The upkeep of a staged or folder playlist: missing and empty segments leave it, the
// media sequence advancing past each leading one, a discontinuity passing to the next
// segment; the end mark exactly when asked.
TEST_F(Uploader, TidyPlaylistDropsMissingAndEmptySegments) {
  struct Row {
    const char* what;
    std::vector<const char*> present;  // segments on disk with audio; the others are missing
    bool ended;
    const char* sequence;
    std::vector<std::string> kept;
  };
  const Row rows[] = {
      {"all there",
       {"live_5.ts", "live_6.ts", "live_7.ts"},
       false,
       "5",
       {"live_5.ts", "live_6.ts", "live_7.ts"}},
      {"leading one missing", {"live_6.ts", "live_7.ts"}, false, "6", {"live_6.ts", "live_7.ts"}},
      {"two leading ones missing", {"live_7.ts"}, true, "7", {"live_7.ts"}},
      {"last one missing", {"live_5.ts", "live_6.ts"}, false, "5", {"live_5.ts", "live_6.ts"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const char* name : {"live_5.ts", "live_6.ts", "live_7.ts"}) {
      std::error_code ec;
      std::filesystem::remove(staging_ / name, ec);
    }
    for (const char* name : row.present) Write(name, "audio");
    Write("live.m3u8",
          "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:5\n"
          "#EXT-X-DISCONTINUITY\n#EXTINF:1.000000,\nlive_5.ts\n#EXTINF:1.000000,\nlive_6.ts\n"
          "#EXTINF:1.000000,\nlive_7.ts\n");
    std::string error;
    ASSERT_TRUE(TidyPlaylist(staging_, "live", row.ended, error)) << error;
    std::ifstream in(staging_ / "live.m3u8");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(PlaylistSegments(text), row.kept) << text;
    EXPECT_NE(text.find(std::string("#EXT-X-MEDIA-SEQUENCE:") + row.sequence + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("#EXT-X-ENDLIST") != std::string::npos, row.ended) << text;
    // The first segment's discontinuity stays with the first one kept.
    const size_t tag = text.find("#EXT-X-DISCONTINUITY");
    EXPECT_LT(tag, text.find(row.kept.front())) << text;
  }
}

// The segment files that the playlist does not name go, but for the newest finished one (a
// reader that fetched the list just before it left may still ask for it); an unfinished
// one (".tmp") always goes.
TEST_F(Uploader, UnlistedSegmentsGoButTheNewestFinishedOne) {
  for (const char* name :
       {"live_1.ts", "live_2.ts", "live_3.ts", "live_4.ts", "live_5.ts.tmp", "other_1.ts"}) {
    Write(name, "audio");
  }
  Write("live.m3u8", Playlist({"live_4.ts"}));
  RemoveUnlistedSegments(staging_, "live");
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(staging_)) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"live.m3u8", "live_3.ts", "live_4.ts", "other_1.ts"}));
}

TEST(Playlist, SegmentNames) {
  EXPECT_EQ(PlaylistSegments("#EXTM3U\r\n#EXTINF:6.4,\r\nlive_00001.ts\r\n#EXTINF:6.4,\n"
                             "live_00002.ts\n../etc/passwd\n/abs.ts\n#EXT-X-ENDLIST\n"),
            (std::vector<std::string>{"live_00001.ts", "live_00002.ts"}));
}

}  // namespace
}  // namespace castio

#include "castplug/core/state_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "castplug/core/storage_providers.h"
#include "castplug/core/storage_test_support.h"
#include "castplug/settings/protect.h"
#include "castplug/subplug/subplug_test_support.h"
#include "tests/support/wait.h"

namespace castplug {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::StorageFolder;
using testing::WriteText;

class FakeOwner : public StateOwner {
 public:
  DocumentRecords& StateRecords() override { return records; }
  std::mutex& InstanceMutex() override { return mutex; }
  void ApplyStateSettings() override { ++applied; }
  void StateSettingsChanged() override { ++changed; }

  DocumentRecords records;
  std::mutex mutex;
  int applied = 0;
  int changed = 0;
};

// A memory storage whose writes can be made to fail.
class FlakyMemory : public CPreset_Provider_Memory {
 public:
  std::unique_ptr<std::ostream> OpenWrite(const fs::path& name, int flags) override {
    if (fail) {
      SetLastError(28);
      return nullptr;
    }
    return CPreset_Provider_Memory::OpenWrite(name, flags);
  }
  bool fail = false;
};

class StateSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", keys.path().c_str(), 1);
    ResetProtectionKeyForTests();
    testing::StartLogCapture();
  }
  std::string Stored(const char* name = "state.json") { return ReadText(folder.path() / name); }

  StorageFolder keys;
  StorageFolder folder;
  OptionMap options;
  FakeOwner owner;
};

TEST_F(StateSyncTest, FirstStartWritesTheDefaults) {
  owner.records.settings.stream[0].password = "s3cret";
  owner.records.settings.stream[0].host = "example.org";
  CStateSync sync(owner, options);
  sync.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  EXPECT_FALSE(sync.LoadState());
  EXPECT_EQ(owner.applied, 0);
  // A first start is normal: no warning, no error.
  EXPECT_EQ(testing::LogCount("2 Loading state.json: failed to read file ("), 0u);
  EXPECT_EQ(testing::LogCount("3 Loading state.json: failed to read file ("), 0u);
  EXPECT_EQ(testing::LogCount("4 Loading state.json: no stored document"), 1u);
  EXPECT_EQ(testing::LogCount("4 Initializing default state"), 1u);
  const std::string stored = Stored();
  EXPECT_TRUE(stored.starts_with("{\n    \"settings\": {\n        \"general\": {")) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_NE(stored.find(kProtectedPrefix), std::string::npos);

  // The protected text loads back as the secret itself.
  FakeOwner second;
  CStateSync again(second, options);
  again.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  EXPECT_TRUE(again.LoadState());
  EXPECT_EQ(second.applied, 1);
  EXPECT_EQ(second.records.settings.stream[0].password, "s3cret");
  EXPECT_EQ(second.records.settings.stream[0].host, "example.org");
  // Nothing changed: the next save writes nothing.
  EXPECT_TRUE(again.SaveSettingsState());
  EXPECT_EQ(testing::LogCount("Settings changes detected: saving"), 1u);
}

// The key file lost (or the folder copied to another user): the stored secrets no longer
// decrypt, and a save of other changes must keep them as they are stored.
TEST_F(StateSyncTest, ALostKeyKeepsTheStoredSecretsAcrossASave) {
  owner.records.settings.stream[0].password = "s3cret";
  owner.records.settings.stream[1].sshprivkey = "PRIVATE KEY";
  owner.records.settings.metadata.password = "m3ta";
  CStateSync sync(owner, options);
  sync.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  EXPECT_FALSE(sync.LoadState());
  auto secrets = [&] {
    JsonDocument stored;
    stored.Parse(Stored().c_str());
    const JsonValue& s = stored["settings"];
    return std::vector<std::string>{s["stream"]["0"]["password"].GetString(),
                                    s["stream"]["1"]["sshprivkey"].GetString(),
                                    s["metadata"]["password"].GetString()};
  };
  const std::vector<std::string> before = secrets();
  for (const std::string& text : before) EXPECT_TRUE(IsProtectedText(text)) << text;

  fs::remove(keys.path() / "KELMOR" / "castplug-protect.key");
  ResetProtectionKeyForTests();
  testing::ClearLog();
  FakeOwner second;
  CStateSync again(second, options);
  again.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  EXPECT_TRUE(again.LoadState());
  EXPECT_EQ(testing::LogCount("stored secret can not be decrypted for this user"), 3u);
  second.records.settings.stream[2].bitrate = 256;
  EXPECT_TRUE(again.SaveSettingsState());
  EXPECT_NE(Stored().find("\"bitrate\": 256"), std::string::npos);
  EXPECT_EQ(secrets(), before);

  // A new secret set by the operator replaces the stored one; the others stay.
  second.records.settings.stream[0].password = "n3w";
  EXPECT_TRUE(again.SaveSettingsState());
  const std::vector<std::string> after = secrets();
  EXPECT_EQ(UnprotectText(after[0]), std::optional<std::string>("n3w"));
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(Stored().find("n3w"), std::string::npos);
}

// A password written inside a URL member is stored protected, as the password members
// are; the settings read back hold the URL as it was given; a URL without one stays clear.
TEST_F(StateSyncTest, PasswordsInUrlMembersAreStoredProtected) {
  owner.records.settings.metadata.path = "http://user:s3cret@example.org/now.xml";
  owner.records.settings.stream[0].url = "https://dj:pw2%40x@radio.example/";
  owner.records.settings.stream[1].host = "ftp://up:pw3@files.example/hls";
  owner.records.settings.stream[2].url = "https://user@radio.example/";
  owner.records.settings.stream[3].host = "icecast.example";
  CStateSync sync(owner, options);
  sync.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  EXPECT_FALSE(sync.LoadState());
  const std::string stored = Stored();
  for (const char* secret : {"s3cret", "pw2", "pw3"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(stored.find("\"https://user@radio.example/\""), std::string::npos);
  EXPECT_NE(stored.find("\"icecast.example\""), std::string::npos);

  FakeOwner second;
  CStateSync again(second, options);
  again.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  EXPECT_TRUE(again.LoadState());
  EXPECT_EQ(second.records.settings, owner.records.settings);
  EXPECT_TRUE(again.SaveSettingsState());  // nothing changed: nothing written
  EXPECT_EQ(Stored(), stored);
  for (const char* secret : {"s3cret", "pw2", "pw3"}) {
    EXPECT_EQ(testing::LogCount(secret), 0u) << secret;
  }
}

TEST_F(StateSyncTest, SavesOnlyOnChange) {
  CStateSync sync(owner, options);
  sync.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  EXPECT_FALSE(sync.LoadState());
  EXPECT_TRUE(sync.SaveSettingsState());
  EXPECT_EQ(testing::LogCount("Settings changes detected: saving"), 1u);
  owner.records.settings.stream[2].bitrate = 256;
  EXPECT_TRUE(sync.SaveSettingsState());
  EXPECT_EQ(testing::LogCount("Settings changes detected: saving"), 2u);
  EXPECT_NE(Stored().find("256"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder.path() / "state.json.tmp"));
}

TEST_F(StateSyncTest, ReloadAfterAnOutsideEdit) {
  CStateSync sync(owner, options);
  sync.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  sync.LoadState();
  std::string text = Stored();
  const std::string from = "\"bitrate\": 128";
  text.replace(text.find(from), from.size(), "\"bitrate\": 320");
  WriteText(folder.path() / "state.json", text);

  sync.OnStorageEvent(1, "state.json.tmp");
  sync.OnStorageEvent(1, "other.json");
  sync.OnStorageEvent(1, "sub/state.json");
  EXPECT_EQ(owner.changed, 0);
  EXPECT_EQ(owner.records.settings.stream[0].bitrate, 128);

  sync.OnStorageEvent(2, "state.json");
  EXPECT_EQ(owner.changed, 1);
  EXPECT_EQ(owner.records.settings.stream[0].bitrate, 320);
  EXPECT_EQ(testing::LogCount("State update from storage change"), 1u);
  sync.OnStorageEvent(2, "state.json");  // same document: no change
  EXPECT_EQ(owner.changed, 1);

  sync.OnStorageEvent(3, "state.json");  // still there
  EXPECT_EQ(testing::LogCount("State has been deleted on storage"), 0u);
  fs::remove(folder.path() / "state.json");
  sync.OnStorageEvent(3, "state.json");
  EXPECT_EQ(testing::LogCount("State has been deleted on storage"), 1u);
  EXPECT_EQ(owner.records.settings.stream[0].bitrate, 320);

  WriteText(folder.path() / "state.json", "{ not json");
  sync.OnStorageEvent(1, "state.json");
  EXPECT_EQ(testing::LogCount("State update from storage failed"), 1u);
  EXPECT_EQ(owner.records.settings.stream[0].bitrate, 320);
}

// A stored document deleted or left half-written from outside while the instance runs: the
// next save writes the live settings again, so a restart finds them.
TEST_F(StateSyncTest, OutsideDeleteOrHalfEditIsWrittenAgainBySave) {
  struct Case {
    const char* what;
    uint32_t event;
    const char* text;  // null: the document is deleted
  } cases[] = {{"deleted", 3, nullptr}, {"half written", 2, "{\"settings\": {\"gen"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StorageFolder storage;
    FakeOwner running;
    CStateSync sync(running, options);
    sync.SetProvider(std::make_shared<CPreset_Provider_File>(storage.path()));
    sync.LoadState();
    running.records.settings.stream[0].bitrate = 200;
    ASSERT_TRUE(sync.SaveSettingsState());
    if (c.text == nullptr) {
      fs::remove(storage.path() / "state.json");
    } else {
      WriteText(storage.path() / "state.json", c.text);
    }
    sync.OnStorageEvent(c.event, "state.json");
    EXPECT_TRUE(sync.SaveSettingsState());

    FakeOwner restarted;
    CStateSync again(restarted, options);
    again.SetProvider(std::make_shared<CPreset_Provider_File>(storage.path()));
    EXPECT_TRUE(again.LoadState());
    EXPECT_EQ(restarted.records.settings.stream[0].bitrate, 200);
  }
}

TEST_F(StateSyncTest, EventOfItsOwnWriteKeepsALaterChange) {
  CStateSync sync(owner, options);
  sync.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  EXPECT_FALSE(sync.LoadState());                 // writes the default state
  owner.records.settings.stream[1].bitrate = 96;  // a JSON change, not saved yet
  sync.OnStorageEvent(1, "state.json");           // the watch reports the default state's write
  EXPECT_EQ(owner.changed, 0);
  EXPECT_EQ(owner.records.settings.stream[1].bitrate, 96);
  EXPECT_TRUE(sync.SaveSettingsState());
  EXPECT_NE(Stored().find("\"bitrate\": 96"), std::string::npos);
}

TEST_F(StateSyncTest, ReadOnlyWritesNothing) {
  CStateSync sync(owner, options);
  auto provider = std::make_shared<CPreset_Provider_File>(folder.path());
  provider->SetReadOnly(true);
  sync.SetProvider(provider);
  EXPECT_FALSE(sync.LoadState());
  EXPECT_FALSE(fs::exists(folder.path() / "state.json"));
  EXPECT_EQ(testing::LogCount("Settings changes detected (but state is read-only)"), 1u);
  EXPECT_TRUE(sync.SaveSettingsState());
  EXPECT_EQ(testing::LogCount("Settings changes detected (but state is read-only)"), 1u);

  provider->SetReadOnly(false);
  sync.SetReadOnly(true);
  owner.records.settings.general.on = true;
  EXPECT_TRUE(sync.SaveSettingsState());
  EXPECT_EQ(testing::LogCount("Settings changes detected (but state is read-only)"), 2u);
  EXPECT_FALSE(fs::exists(folder.path() / "state.json"));
}

TEST_F(StateSyncTest, FailedWriteIsRetriedAndReported) {
  CStateSync sync(owner, options);
  auto provider = std::make_shared<FlakyMemory>();
  provider->fail = true;
  sync.SetProvider(provider);
  EXPECT_FALSE(sync.LoadState());
  EXPECT_FALSE(sync.SaveSettingsState());  // the same settings, still not written
  EXPECT_EQ(testing::LogCount("Failed to save settings state (No space left on device)"), 2u);
  EXPECT_FALSE(provider->Exists("state.json"));
  provider->fail = false;
  EXPECT_TRUE(sync.SaveSettingsState());
  JsonDocument stored;
  ASSERT_TRUE(provider->ReadJsonDocument(stored, "state.json"));
  EXPECT_EQ(stored, sync.held_document());
}

TEST_F(StateSyncTest, DamagedDocumentsAreKeptAside) {
  struct Case {
    const char* text;
  } cases[] = {{"{\"settings\": {\"general\": "},
               {"{\"preset\": {}}"},
               {"[1, 2"},
               // Two readings of one text: the first or the last of two equal names.
               {"{\"settings\": {\"general\": {\"on\": true}}, \"settings\": {}}"},
               {"{\"settings\": {\"general\": {\"on\": true, \"on\": false}}}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StorageFolder storage;
    WriteText(storage.path() / "state.json", c.text);
    FakeOwner fresh;
    CStateSync sync(fresh, options);
    sync.SetProvider(std::make_shared<CPreset_Provider_File>(storage.path()));
    EXPECT_FALSE(sync.LoadState());
    EXPECT_FALSE(fresh.records.settings.general.on);
    EXPECT_EQ(ReadText(storage.path() / "state.json.bad"), c.text);
    JsonDocument written;
    written.Parse(ReadText(storage.path() / "state.json").c_str());
    EXPECT_TRUE(written.IsObject() && written.HasMember("settings"));
  }
  // A read-only storage leaves the damaged document where it is and writes nothing.
  WriteText(folder.path() / "state.json", "{");
  auto provider = std::make_shared<CPreset_Provider_File>(folder.path());
  provider->SetReadOnly(true);
  CStateSync sync(owner, options);
  sync.SetProvider(provider);
  EXPECT_FALSE(sync.LoadState());
  EXPECT_EQ(Stored(), "{");
  EXPECT_FALSE(fs::exists(folder.path() / "state.json.bad"));
}

// A stored document over the size limit is not read: it is kept aside and the defaults
// are written; one just under the limit loads.
TEST_F(StateSyncTest, OversizedDocumentIsNotRead) {
  const std::string head = R"({"settings": {"general": {"on": true}}, "pad": ")";
  const std::string tail = "\"}";
  for (const size_t size : {kMaxStoredJsonBytes, kMaxStoredJsonBytes + 1}) {
    SCOPED_TRACE(size);
    StorageFolder storage;
    WriteText(storage.path() / "state.json",
              head + std::string(size - head.size() - tail.size(), 'x') + tail);
    testing::ClearLog();
    FakeOwner fresh;
    CStateSync sync(fresh, options);
    sync.SetProvider(std::make_shared<CPreset_Provider_File>(storage.path()));
    const bool over = size > kMaxStoredJsonBytes;
    EXPECT_EQ(sync.LoadState(), !over);
    EXPECT_EQ(fresh.records.settings.general.on, !over);
    EXPECT_EQ(fs::exists(storage.path() / "state.json.bad"), over);
    EXPECT_EQ(testing::LogCount("is larger than " + std::to_string(kMaxStoredJsonBytes) +
                                " bytes, not read"),
              over ? 1u : 0u);
    if (over) {
      EXPECT_EQ(fs::file_size(storage.path() / "state.json.bad"), size);
      EXPECT_LT(fs::file_size(storage.path() / "state.json"), size_t{100000});
    }
  }
}

// Each damaged document gets a copy of its own: a later one never replaces an earlier, up
// to 100 copies; past them a damaged document stays where it is.
TEST_F(StateSyncTest, EveryDamagedDocumentKeepsItsOwnCopy) {
  auto load_damaged = [&](const std::string& text) {
    WriteText(folder.path() / "state.json", text);
    FakeOwner fresh;
    CStateSync sync(fresh, options);
    sync.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
    EXPECT_FALSE(sync.LoadState());
  };
  const char* texts[] = {"{ first", "{ second", "{ third"};
  for (const char* text : texts) load_damaged(text);
  EXPECT_EQ(ReadText(folder.path() / "state.json.bad"), texts[0]);
  EXPECT_EQ(ReadText(folder.path() / "state.json.bad.2"), texts[1]);
  EXPECT_EQ(ReadText(folder.path() / "state.json.bad.3"), texts[2]);
  EXPECT_EQ(testing::LogCount("the unreadable document is kept as state.json.bad.3"), 1u);

  for (int n = 4; n <= 99; ++n) {
    WriteText(folder.path() / ("state.json.bad." + std::to_string(n)), "{ earlier");
  }
  load_damaged("{ the hundredth");
  EXPECT_EQ(ReadText(folder.path() / "state.json.bad.100"), "{ the hundredth");
  load_damaged("{ one more");
  EXPECT_EQ(Stored(), "{ one more");
  EXPECT_FALSE(fs::exists(folder.path() / "state.json.bad.101"));
  EXPECT_EQ(testing::LogCount("the unreadable document could not be kept aside"), 1u);
}

// A FIFO under the state name would hold a reader until a writer comes: the load refuses
// it at once, keeps it aside and starts on the defaults.
TEST_F(StateSyncTest, FifoStateDocumentIsRefused) {
  const fs::path fifo = folder.path() / "state.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FakeOwner fresh;
  CStateSync sync(fresh, options);
  sync.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  std::future<bool> loaded = std::async(std::launch::async, [&] { return sync.LoadState(); });
  if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Lets the stuck reader go, so that the test ends and reports.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "LoadState waits for a writer of the FIFO";
  }
  EXPECT_FALSE(loaded.get());
  EXPECT_TRUE(fs::is_fifo(folder.path() / "state.json.bad"));
  EXPECT_TRUE(fs::is_regular_file(fifo));
  JsonDocument written;
  written.Parse(Stored().c_str());
  EXPECT_TRUE(written.IsObject() && written.HasMember("settings"));
}

// A save killed while it wrote leaves its temporary file: the next start removes those of
// processes that are gone, and only those of its own state document.
TEST_F(StateSyncTest, StartRemovesTemporariesOfKilledSaves) {
  const fs::path state = folder.path() / "state.json";
  auto count_temporaries = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      n += entry.path().filename().string().starts_with("state.json.tmp.") ? 1 : 0;
    }
    return n;
  };
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CPreset_Provider_File provider(folder.path());
      JsonDocument big;
      big.SetObject();
      big.AddMember("pad", JsonValue(std::string(1 << 20, 'x').c_str(), big.GetAllocator()),
                    big.GetAllocator());
      for (;;) provider.SaveJsonDocument(big, "state.json");
    }
    // Killed only once a temporary of its own is there, so that every round leaves one.
    const std::string own = "state.json.tmp." + std::to_string(child) + ".";
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          for (const auto& entry : fs::directory_iterator(folder.path())) {
            if (entry.path().filename().string().starts_with(own)) return true;
          }
          return false;
        },
        std::chrono::seconds(20)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  // Most rounds leave one (a kill between a rename and the next open leaves none).
  ASSERT_GE(count_temporaries(), 1);
  // Kept: a temporary of a process that runs, and another document's temporary.
  const std::string running = "state.json.tmp." + std::to_string(::getpid()) + ".0123456789abcdef";
  WriteText(folder.path() / running, "{}");
  WriteText(folder.path() / "other.json.tmp.999999999.0123456789abcdef", "{}");
  fs::remove(state);

  CStateSync sync(owner, options);
  sync.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  sync.LoadState();
  EXPECT_EQ(count_temporaries(), 1);
  EXPECT_TRUE(fs::exists(folder.path() / running));
  EXPECT_TRUE(fs::exists(folder.path() / "other.json.tmp.999999999.0123456789abcdef"));
  EXPECT_TRUE(fs::exists(state));
}

TEST_F(StateSyncTest, LoadsSettingsAndPreset) {
  WriteText(
      folder.path() / "state.json",
      R"({"settings": {"general": {"on": true}, "stream": {"0": {"bitrate": "x"}, "1": {"bitrate": 64}}},
               "preset": {"plugins": {"kantar1": {"a": 1}}}, "other": 5})");
  CStateSync sync(owner, options);
  sync.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  EXPECT_TRUE(sync.LoadState());
  EXPECT_EQ(owner.applied, 1);
  EXPECT_TRUE(owner.records.settings.general.on);
  EXPECT_EQ(owner.records.settings.stream[1].bitrate, 64);
  EXPECT_EQ(testing::LogLinesWith("LoadState: settings: ignored ").size(), 1u);
  ASSERT_TRUE(owner.records.plugins.IsObject());
  EXPECT_TRUE(owner.records.plugins.HasMember("kantar1"));
  EXPECT_TRUE(sync.SaveSettingsState());
  JsonDocument stored;
  stored.Parse(Stored().c_str());
  EXPECT_EQ(stored.MemberCount(), 1u);
  EXPECT_TRUE(stored.HasMember("settings"));
}

TEST_F(StateSyncTest, StateAndOnAirNames) {
  struct Case {
    const char* text;
    const char* name;
    size_t warns;
  } cases[] = {{"mystate", "mystate.json", 0},
               {"cfg.JSON", "cfg.JSON.json", 0},
               {"dir/s.json", "s.json", 1},
               {"dir/", ".json", 1}};
  for (const Case& c : cases) {
    testing::StartLogCapture();
    CStateSync sync(owner, options);
    sync.SetStateFile(c.text);
    EXPECT_EQ(sync.state_name(), c.name) << c.text;
    EXPECT_EQ(testing::LogCount("The state storage path has a path in it, ignored"), c.warns);
  }
  CStateSync sync(owner, options);
  sync.SetOnAirFile("air");
  EXPECT_EQ(sync.onair_name(), "air.onair");
  EXPECT_EQ(testing::LogCount("Using air.onair to store preset onair"), 1u);

  // The folder test looks into the storage, not into the working directory.
  fs::create_directories(folder.path() / "taken.json");
  sync.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  sync.SetStateFile("taken");
  EXPECT_EQ(sync.state_name(), "state.json");
  EXPECT_EQ(testing::LogCount("The state storage path is a directory, reverting to default"), 1u);
  CStateSync early(owner, options);
  early.SetStateFile("taken");
  early.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  EXPECT_EQ(early.state_name(), "state.json");

  OptionMap debug;
  debug.Set("DEBUG_PRESETLOAD", "0");
  CStateSync debugged(owner, debug);
  debugged.LoadState();
  EXPECT_EQ(testing::LogCount("(DEBUG_PRESETLOAD) Loading state from storage"), 1u);
}

// Two instances on one storage folder, each change acknowledged before either saves: a save
// keeps what the other saved since this one last read the document, in either order, and
// after both saves and the watch's reloads each instance and a new start hold both.
TEST_F(StateSyncTest, TwoInstancesOnOneFolderKeepEachOthersChanges) {
  FakeOwner owners[2];
  std::vector<std::unique_ptr<CStateSync>> syncs;
  for (FakeOwner& o : owners) {
    syncs.push_back(std::make_unique<CStateSync>(o, options));
    syncs.back()->SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
    syncs.back()->LoadState();
  }
  constexpr int kTrials = 20;
  int both_kept = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const std::string a = "a " + std::to_string(trial);
    const std::string b = "b " + std::to_string(trial);
    owners[0].records.settings.stream[0].name = a;
    owners[1].records.settings.stream[1].name = b;
    owners[1].records.settings.stream[1].bitrate = 64 + trial;
    const int first = trial % 2;
    ASSERT_TRUE(syncs[first]->SaveSettingsState());
    // Every other pair of trials, the watch reports the first save before the second
    // instance saves its own change.
    if (trial % 4 >= 2) syncs[1 - first]->OnStorageEvent(2, "state.json");
    ASSERT_TRUE(syncs[1 - first]->SaveSettingsState());
    for (auto& sync : syncs) sync->OnStorageEvent(2, "state.json");
    FakeOwner restarted;
    CStateSync again(restarted, options);
    again.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
    ASSERT_TRUE(again.LoadState());
    bool kept = true;
    for (const FakeOwner* o : {&owners[0], &owners[1], &restarted}) {
      kept = kept && o->records.settings.stream[0].name == a &&
             o->records.settings.stream[1].name == b &&
             o->records.settings.stream[1].bitrate == 64 + trial;
    }
    both_kept += kept ? 1 : 0;
  }
  EXPECT_EQ(both_kept, kTrials);
  // A save of unchanged settings writes nothing, also after the merges.
  testing::ClearLog();
  for (auto& sync : syncs) EXPECT_TRUE(sync->SaveSettingsState());
  EXPECT_EQ(testing::LogCount("Settings changes detected: saving"), 0u);
}

// The storage watch's reload comes on another thread than the saves and the settings
// changes; the state mutex keeps them apart.
TEST_F(StateSyncTest, ReloadAgainstSavesAndChanges) {
  CStateSync sync(owner, options);
  sync.SetProvider(std::make_shared<CPreset_Provider_File>(folder.path()));
  sync.LoadState();
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    while (!stop.load()) sync.OnStorageEvent(2, "state.json");
  });
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard state(sync.state_mutex());
      std::lock_guard instance(owner.mutex);
      owner.records.settings.stream[0].bitrate = 64 + i;
    }
    EXPECT_TRUE(sync.SaveSettingsState());
  }
  stop.store(true);
  watch.join();
  JsonDocument stored;
  stored.Parse(Stored().c_str());
  EXPECT_EQ(stored["settings"]["stream"]["0"]["bitrate"].GetInt(),
            owner.records.settings.stream[0].bitrate);
}

}  // namespace
}  // namespace castplug

/*
 * Checks loading and saving of JSON documents over three kinds of provider: in memory, on a folder
 * and through a plugin host's preset callbacks. The simpler tests compare error codes, log lines
 * and the exact text stored. The later ones make a save fail or stop part-way, by a file-size
 * limit, a refusing host, a second writer or a kill, and then look at what the folder holds. Most
 * read the folder directly instead of through the provider, so a fault in loading cannot hide one
 * in saving.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "castplug/core/storage_providers.h"
#include "castplug/core/storage_test_support.h"
#include "castplug/subplug/subplug_test_support.h"
#include "outside/pluginhost/plugin_host.h"

namespace castplug {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::StorageFolder;
using testing::WriteText;

// Sorted because a directory iterator gives its entries in no fixed order; the tests compare the
// whole list, which also catches a temporary entry left behind.
std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The stream is destroyed on return, which ends the write before the caller reads the entry back.
void PutMemory(CPreset_Provider& provider, const std::string& name, const std::string& text) {
  auto out = provider.OpenWrite(name, 0);
  *out << text;
}

TEST(JsonStorage, ReadOutcomes) {
  struct Case {
    const char* text;
    int32_t error;
    // One line is logged before each retry, so the retried errors -11 and -13 give 4 lines for 5
    // reads, while -10 is final and gives none.
    size_t warn_lines;  // outside a container
    const char* message_end;
  } cases[] = {
      {"", -11, 4, ""},
      {"{", -13, 4, " [truncated?]"},
      {"{} {}", -10, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CPreset_Provider_Memory provider;
    PutMemory(provider, "state.json", c.text);
    testing::StartLogCapture();
    JsonDocument document;
    // A new document is null, so making it an object gives the check after the load something to
    // lose if a failed load touched it.
    document.SetObject();
    EXPECT_FALSE(provider.LoadJsonDocument(document, "state.json", false));
    EXPECT_TRUE(document.IsObject());  // kept
    EXPECT_EQ(provider.LastError(), c.error);
    EXPECT_EQ(testing::LogLinesWith("Loading state.json: failed to read file").size(),
              c.warn_lines);
    EXPECT_TRUE(provider.ErrorText().ends_with(c.message_end)) << provider.ErrorText();
  }
  // A single read, without retries, for the exact message: code 4 is RapidJSON's missing member
  // name, and offset 1 is the end of the one-character text.
  CPreset_Provider_Memory provider;
  PutMemory(provider, "state.json", "{");
  JsonDocument document;
  provider.ReadJsonDocument(document, "state.json");
  EXPECT_EQ(provider.ErrorText(),
            "JSON Parsing error 4:Missing a name for object member. @offset=1 [truncated?]");
  EXPECT_EQ(CPreset_Provider_Memory().ErrorText(), std::strerror(0));
}

// A stored document nested past the limit is refused by the bounded parse, not by the stack.
TEST(JsonStorage, DeepDocumentIsRefused) {
  CPreset_Provider_Memory provider;
  // The brackets balance, so depth is the only thing to refuse. Exactly 256 opening brackets lie
  // before the reported offset 256, and code 16 is RapidJSON's termination error, which becomes
  // -12.
  PutMemory(provider, "state.json", std::string(300000, '[') + std::string(300000, ']'));
  JsonDocument document;
  document.SetObject();
  EXPECT_FALSE(provider.ReadJsonDocument(document, "state.json"));
  EXPECT_TRUE(document.IsObject());
  EXPECT_EQ(provider.ErrorText(), "JSON Parsing error 16:nested deeper than 256 @offset=256");
}

TEST(JsonStorage, MissingEntryRetriesOnlyInAContainer) {
  CPreset_Provider_Memory provider;
  JsonDocument document;
  testing::StartLogCapture();
  // Error 2 without a container returns before the log call, so not even one retry line may
  // appear.
  EXPECT_FALSE(provider.LoadJsonDocument(document, "state.json", false));
  EXPECT_EQ(provider.LastError(), 2);
  EXPECT_TRUE(testing::LogLinesWith("retrying").empty());

  // The same missing entry, now with `in_container` set, goes through all four retries; the lines
  // must show the pause doubling from 5 to 40 ms.
  EXPECT_FALSE(provider.LoadJsonDocument(document, "state.json", true));
  const auto lines = testing::LogLinesWith("retrying in");
  ASSERT_EQ(lines.size(), 4u);
  const char* delays[] = {"in 5 ms", "in 10 ms", "in 20 ms", "in 40 ms"};
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(lines[i].find(delays[i]), std::string::npos);
  // A document that is not there yet is no fault: its retries are verbose detail.
  for (const std::string& line : lines)
    EXPECT_EQ(line.rfind("6 Loading state.json", 0), 0u) << line;
}

TEST(JsonStorage, ContainerDetection) {
  const char* old = std::getenv("KUBERNETES_SERVICE_HOST");
  ::setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  // Asks DetectInContainer(), which looks at the environment on each call; InContainer() would
  // give the value fixed before the test began.
  EXPECT_TRUE(DetectInContainer());
  // The detection looks only at whether the variable is present, so one that was absent has to be
  // unset again; an empty value would still count as a container.
  if (old == nullptr) {
    ::unsetenv("KUBERNETES_SERVICE_HOST");
  } else {
    ::setenv("KUBERNETES_SERVICE_HOST", old, 1);
  }
}

TEST(JsonStorage, SaveOnAFolder) {
  StorageFolder folder;
  CPreset_Provider_File provider(folder.path());
  JsonDocument value;
  value.Parse(R"({"a":{"b":[1,2]},"x":0.12345678901234567,"y":1e-15})");
  ASSERT_TRUE(provider.SaveJsonDocument(value, "state.json"));
  EXPECT_FALSE(fs::exists(folder.path() / "state.json.tmp"));
  // Pins the layout and the limit on decimals: `x` keeps 13 of them, and 1e-15 has nothing left
  // within that limit and becomes 0.0.
  EXPECT_EQ(ReadText(folder.path() / "state.json"),
            "{\n    \"a\": {\n        \"b\": [\n            1,\n            2\n        ]\n    },\n"
            "    \"x\": 0.1234567890123,\n    \"y\": 0.0\n}");
  JsonDocument back;
  ASSERT_TRUE(provider.LoadJsonDocument(back, "state.json", false));
  // Only `a` is compared, because `x` and `y` lost digits in the save and no longer equal the
  // originals.
  EXPECT_EQ(back["a"], value["a"]);
}

TEST(JsonStorage, SaveRefusals) {
  StorageFolder folder;
  CPreset_Provider_File provider(folder.path());
  WriteText(folder.path() / "state.json", "{\"old\":1}");
  JsonDocument value;
  value.SetObject();
  // RapidJSON's writer refuses NaN by default, so Accept fails after the temporary entry is
  // already open. That takes the save through its cleanup path, with error 5 and the old text
  // untouched.
  value.AddMember("n", std::nan(""), value.GetAllocator());
  testing::StartLogCapture();
  EXPECT_FALSE(provider.SaveJsonDocument(value, "state.json"));
  EXPECT_EQ(provider.LastError(), 5);
  EXPECT_EQ(testing::LogCount("Failed to save " + (folder.path() / "state.json.tmp").string()), 1u);
  EXPECT_EQ(ReadText(folder.path() / "state.json"), "{\"old\":1}");
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"state.json"});

  JsonDocument good;
  good.Parse("{}");
  // An empty name is turned down with 22 (EINVAL) before a temporary name is formed or a stream
  // opened.
  EXPECT_FALSE(provider.SaveJsonDocument(good, ""));
  EXPECT_EQ(provider.LastError(), 22);
  // Does nothing if the entry is absent, and makes sure that the check after the read-only save
  // can only find an entry made by that save.
  fs::remove(folder.path() / "state.json.tmp");
  provider.SetReadOnly(true);
  EXPECT_FALSE(provider.SaveJsonDocument(good, "state.json"));
  EXPECT_EQ(provider.LastError(), 30);
  EXPECT_FALSE(fs::exists(folder.path() / "state.json.tmp"));
  EXPECT_EQ(ReadText(folder.path() / "state.json"), "{\"old\":1}");
}

TEST(JsonStorage, ThroughTheHostsPresetManager) {
  StorageFolder folder;
  pluginhost::PresetFolder host(folder.path().string());
  // The callbacks are given by position, so their order must match the members of the struct.
  const PresetManagerCallbacks callbacks{
      &pluginhost::PresetFolder::Read,   &pluginhost::PresetFolder::Free,
      &pluginhost::PresetFolder::Write,  &pluginhost::PresetFolder::Exists,
      &pluginhost::PresetFolder::GetAll, &pluginhost::PresetFolder::FreeAll,
      &pluginhost::PresetFolder::Remove, &pluginhost::PresetFolder::Rename};
  auto provider = std::make_shared<CPreset_Provider_Custom>(callbacks, 0, host.user(), "inst");
  JsonDocument document;
  // The host has no such entry yet. The provider must report this as 2, the code that
  // LoadJsonDocument takes for a missing document and does not retry outside a container.
  EXPECT_FALSE(provider->LoadJsonDocument(document, "state.json", false));
  EXPECT_EQ(provider->LastError(), 2);
  JsonDocument value;
  value.Parse(R"({"k":"v"})");
  ASSERT_TRUE(provider->SaveJsonDocument(value, "state.json"));
  // The instance name "inst" given to the provider becomes a subfolder of the host's folder, and
  // the renamed document lies in it.
  EXPECT_TRUE(fs::exists(folder.path() / "inst" / "state.json"));
  EXPECT_FALSE(fs::exists(folder.path() / "inst" / "state.json.tmp"));
  ASSERT_TRUE(provider->LoadJsonDocument(document, "state.json", false));
  EXPECT_EQ(document, value);
}

// A write that the file system refuses part-way (here the file-size limit, as a full disk
// would): the save fails with the real cause, not a generic input/output error.
TEST(JsonStorage, FailedWriteCarriesItsCause) {
  StorageFolder folder;
  JsonDocument value;
  value.SetObject();
  JsonValue list(rapidjson::kArrayType);
  // Each number takes a line of its own with 8 spaces of indent, so the text is over 50,000 bytes
  // and must run into the 4096-byte limit set below.
  for (int n = 0; n < 5000; ++n) list.PushBack(n, value.GetAllocator());
  value.AddMember("list", list, value.GetAllocator());
  // Runs in the child process of EXPECT_EXIT, so the ignored signal and the lowered limit do not
  // reach the other tests. Unless SIGXFSZ is ignored, it ends the process at the limit; ignored,
  // it lets the write fail with EFBIG.
  auto save_within_limit = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 4096;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    CPreset_Provider_File provider(folder.path());
    const bool saved = provider.SaveJsonDocument(value, "state.json");
    // The parent sees only the exit code and stderr of the child, so the outcome is printed there
    // for the pattern in EXPECT_EXIT to match.
    std::fprintf(stderr, "saved=%d error=%s\n", saved, provider.ErrorText().c_str());
    // Ends the child without running destructors, so `folder`, which the child shares with the
    // parent on disk, is not cleaned up from here.
    std::_Exit(0);
  };
  EXPECT_EXIT(save_within_limit(), ::testing::ExitedWithCode(0), "saved=0 error=File too large");
  // Neither the document nor the cut temporary file it was written to.
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{});
}

// The host's preset manager refuses a write while a stale temporary entry lies there: the
// save fails with the host's code and the old text stays; the next good save writes.
bool g_host_refuses = false;
// A callback is a plain function pointer and `user` belongs to the host's folder object, so the
// switch is a global. While it is on, 28 is returned and nothing is written; otherwise the call
// passes through unchanged.
int32_t RefusingWrite(const char16_t* name, const char* text, void* user) {
  return g_host_refuses ? 28 : pluginhost::PresetFolder::Write(name, text, user);
}

TEST(JsonStorage, HostRefusedWriteIsAFailedSave) {
  StorageFolder folder;
  pluginhost::PresetFolder host(folder.path().string());
  const PresetManagerCallbacks callbacks{&pluginhost::PresetFolder::Read,
                                         &pluginhost::PresetFolder::Free,
                                         &RefusingWrite,
                                         &pluginhost::PresetFolder::Exists,
                                         &pluginhost::PresetFolder::GetAll,
                                         &pluginhost::PresetFolder::FreeAll,
                                         &pluginhost::PresetFolder::Remove,
                                         &pluginhost::PresetFolder::Rename};
  auto provider = std::make_shared<CPreset_Provider_Custom>(callbacks, 0, host.user(), "inst");
  fs::create_directories(folder.path() / "inst");
  // Both entries are written straight to the folder, so the refusing callback has no part in them.
  WriteText(folder.path() / "inst" / "state.json", "{\"old\":1}");
  WriteText(folder.path() / "inst" / "state.json.tmp", "{\"stale\":1}");
  JsonDocument value;
  value.Parse(R"({"new":1})");
  g_host_refuses = true;
  EXPECT_FALSE(provider->SaveJsonDocument(value, "state.json"));
  // The message must carry the host's own number, not the general error 5 that a save uses when no
  // cause was recorded.
  EXPECT_NE(provider->ErrorText().find("code 28"), std::string::npos) << provider->ErrorText();
  EXPECT_EQ(ReadText(folder.path() / "inst" / "state.json"), "{\"old\":1}");
  g_host_refuses = false;
  ASSERT_TRUE(provider->SaveJsonDocument(value, "state.json"));
  JsonDocument stored;
  // Reads once without retries, so the document must be right the first time.
  ASSERT_TRUE(provider->ReadJsonDocument(stored, "state.json"));
  EXPECT_EQ(stored, value);
}

// Two instances on one folder save at the same time while a reader reads: every save
// succeeds and every text read is a whole document.
TEST(JsonStorage, TwoWritersOnOneFolder) {
  StorageFolder folder;
  constexpr int kSaves = 300;
  JsonDocument documents[2];
  for (int i = 0; i < 2; ++i) {
    documents[i].SetObject();
    JsonValue list(rapidjson::kArrayType);
    // The lists run from 0 to 2999 and from 1 to 3000, so they differ at each position and a
    // mixture of the two texts equals neither document.
    for (int n = 0; n < 3000; ++n) list.PushBack(n + i, documents[i].GetAllocator());
    documents[i].AddMember("list", list, documents[i].GetAllocator());
  }
  // Starts at 2 before the threads exist, so the reading loop cannot end before both writers have
  // finished.
  std::atomic<int> writing{2};
  std::atomic<int> failed_saves{0};
  auto writer = [&](int i) {
    // Each thread has a provider of its own, because a save records its error in the provider
    // without taking a lock.
    CPreset_Provider_File provider(folder.path());
    for (int n = 0; n < kSaves; ++n) {
      if (!provider.SaveJsonDocument(documents[i], "state.json")) ++failed_saves;
    }
    --writing;
  };
  std::thread first(writer, 0);
  std::thread second(writer, 1);
  int torn = 0;
  int reads = 0;
  while (writing.load() > 0) {
    const std::string text = ReadText(folder.path() / "state.json");
    if (text.empty()) continue;  // not written yet
    ++reads;
    JsonDocument read;
    read.Parse(text.c_str());
    if (read.HasParseError() || (read != documents[0] && read != documents[1])) ++torn;
  }
  first.join();
  second.join();
  EXPECT_EQ(failed_saves.load(), 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  JsonDocument last;
  last.Parse(ReadText(folder.path() / "state.json").c_str());
  EXPECT_TRUE(last == documents[0] || last == documents[1]);
  // The one entry left must be the document itself: neither writer may leave a temporary entry
  // after its last save.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

// A child saves two alternating documents in a loop and is killed at random moments; the
// stored document must always be one of them, whole.
TEST(JsonStorage, KilledDuringSavesLosesNothing) {
  StorageFolder folder;
  JsonDocument documents[2];
  std::string texts[2];
  for (int i = 0; i < 2; ++i) {
    documents[i].SetObject();
    JsonValue list(rapidjson::kArrayType);
    // The second list holds doubled values and so gives a longer text; a save cut short, or one
    // text laid over part of the other, matches neither.
    for (int n = 0; n < 4000; ++n) list.PushBack(n * (i + 1), documents[i].GetAllocator());
    documents[i].AddMember("list", list, documents[i].GetAllocator());
  }
  {
    CPreset_Provider_File provider(folder.path());
    // Stores both once to get their exact bytes for the comparison below. It also puts a whole
    // document in place, so a child killed before its first save still leaves one to find.
    for (int i = 1; i >= 0; --i) {
      ASSERT_TRUE(provider.SaveJsonDocument(documents[i], "state.json"));
      texts[i] = ReadText(folder.path() / "state.json");
    }
  }
  // The fixed seed repeats the same pauses in each run, though where a kill lands in a save still
  // depends on scheduling. A pause of 0 is possible and can hit the child before it saves
  // anything.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  for (int round = 0; round < 300; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CPreset_Provider_File provider(folder.path());
      // Has no end, so the child cannot fall through into the parent's part of the test; it leaves
      // only by the kill.
      for (int i = 0;; i ^= 1) provider.SaveJsonDocument(documents[i], "state.json");
    }
    ::usleep(static_cast<useconds_t>(pause_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waits until the child is gone, so nothing writes while the text is read and no dead process
    // is left over from the 300 rounds.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string stored = ReadText(folder.path() / "state.json");
    ASSERT_TRUE(stored == texts[0] || stored == texts[1]) << "round " << round;
  }
}

}  // namespace
}  // namespace castplug

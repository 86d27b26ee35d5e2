/*
 * Checks that an instance's state outlives it and that the library works with a host's own preset
 * store, all through the exported entries and JSON requests. The state tests save from one
 * instance and start another on the same directory, or put a broken file or a directory in the
 * way. The preset test hands the library callbacks over an in-memory map and compares the map with
 * the answers. RunningInstance does not call SaveState, so a test that needs the file written
 * calls it while the instance is still running.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "outside/varno/varno_fixture.h"
#include "tools/base/utf.h"

namespace varno_test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so looking for an absent text proves
// something only once the file is known to exist.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(State, SavedAndLoadedAtInit) {
  Api& api = FullApi();
  TempDir dir;
  {
    // The inner scope ends this instance, thread and all, before a second one opens the same file.
    RunningInstance inst(api, dir.path(), "dev channel_1");
    inst.Json(R"({"set":{"processorname":"Kept","input_gain_db":-3.5}})");
    inst.Json(R"({"import":{"preset":"P1","content":{"settings":{"bypass":true}}}})");
    inst.Json(R"({"load":"P1"})");
    inst.Json(
        R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"pw"},"setup_is_admin":true}}})");
    EXPECT_EQ(api.SaveState(inst.handle()), 0);
  }
  const fs::path file = fs::path(dir.path()) / "dev channel_1";
  ASSERT_TRUE(fs::exists(file));
  // Only the state file: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // The account was set up with a clear-text password, which must not turn up as a JSON string in
  // the file.
  EXPECT_EQ(ReadFile(file).find("\"pw\""), std::string::npos);

  RunningInstance again(api, dir.path(), "dev channel_1");
  // The value beside a name in a get carries no meaning: "" and null both bring back the stored
  // setting.
  EXPECT_EQ(again.Json(R"({"get":{"processorname":"","bypass":null}})").first,
            R"({"get":{"processorname":"Kept","bypass":true}})");
  auto doc = again.JsonDoc(R"({"get":{"presetinfo":null,"presetlist":null}})");
  EXPECT_STREQ(doc["get"]["presetinfo"]["name"].GetString(), "P1");
  EXPECT_EQ(doc["get"]["presetlist"].Size(), 1u);
  // Another state file name starts from the defaults.
  RunningInstance other(api, dir.path(), "dev channel_2");
  EXPECT_EQ(other.Json(R"({"get":{"processorname":""}})").first,
            R"({"get":{"processorname":"Varno"}})");
}

TEST(State, CorruptFileIsReportedAndDefaultsUsed) {
  Api& api = FullApi();
  TempDir dir;
  const fs::path file = fs::path(dir.path()) / "broken.json";
  // The unnamed stream is destroyed at the end of this statement, so the cut-off JSON is flushed
  // and closed before the instance reads it.
  std::ofstream(file) << "{\"processorname\": ";
  RunningInstance inst(api, dir.path(), "broken.json");
  // Captured log lines are kept for the whole process, so the file name ties this message to this
  // test.
  EXPECT_TRUE(LogCapture::Contains("broken.json"));
  EXPECT_EQ(inst.Json(R"({"get":{"processorname":""}})").first,
            R"({"get":{"processorname":"Varno"}})");
  // Saving replaces the broken file with a good one.
  EXPECT_EQ(api.SaveState(inst.handle()), 0);
  EXPECT_NE(ReadFile(file).find("\"processorname\":\"Varno\""), std::string::npos);
}

TEST(State, AbsoluteStateFileAndFailures) {
  Api& api = FullApi();
  TempDir dir;
  // Nothing in the test creates "sub", so the library must make the missing directory for the save
  // to succeed.
  const std::string absolute = (fs::path(dir.path()) / "sub" / "abs.json").string();
  {
    RunningInstance inst(api, "", absolute);  // absolute names need no storage directory
    EXPECT_EQ(api.SaveState(inst.handle()), 0);
  }
  EXPECT_TRUE(fs::exists(absolute));
  {
    RunningInstance inst(api, "", "relative.json");  // nowhere to keep it
    EXPECT_EQ(api.SaveState(inst.handle()), -1);
  }
  // A file cannot be renamed over a directory, so the save fails although the instance itself
  // starts.
  fs::create_directory(fs::path(dir.path()) / "blocked.json");  // a directory in the way
  RunningInstance inst(api, dir.path(), "blocked.json");
  EXPECT_EQ(api.SaveState(inst.handle()), -1);
  EXPECT_EQ(api.SaveState(nullptr), -1);
}

// A host's preset manager: names are UTF-16, texts UTF-8.
struct FakePresetManager {
  std::map<std::string, std::string> store;
  // Counts Read, Write, GetAll and Remove; Exists and Rename leave it alone.
  int calls = 0;

  static FakePresetManager* Self(void* user) { return static_cast<FakePresetManager*>(user); }
  // The text is returned as a strdup copy that Free releases; null tells the library that the name
  // is unknown.
  static char* Read(const char16_t* name, void* user) {
    auto* self = Self(user);
    ++self->calls;
    auto it = self->store.find(base::Utf16ToUtf8(name));
    return it == self->store.end() ? nullptr : strdup(it->second.c_str());
  }
  static void Free(void* p) { std::free(p); }
  static int Write(const char16_t* name, const char* text, void* user) {
    ++Self(user)->calls;
    Self(user)->store[base::Utf16ToUtf8(name)] = text;
    return 0;
  }
  // Answers like a status code, not a boolean: 0 when the preset exists, -1 when it does not.
  static int Exists(const char16_t* name, void* user) {
    return Self(user)->store.contains(base::Utf16ToUtf8(name)) ? 0 : -1;
  }
  static char16_t** GetAll(void* user) {
    auto* self = Self(user);
    ++self->calls;
    // One slot more than there are names: calloc leaves the last pointer null, and FreeAll stops
    // there. Two presets give three pointers.
    auto** out = static_cast<char16_t**>(std::calloc(self->store.size() + 1, sizeof(char16_t*)));
    size_t i = 0;
    for (const auto& [name, text] : self->store) {
      const std::u16string w = base::Utf8ToUtf16(name);
      // The extra zeroed element ends the UTF-16 name.
      out[i] = static_cast<char16_t*>(std::calloc(w.size() + 1, sizeof(char16_t)));
      std::copy(w.begin(), w.end(), out[i]);
      ++i;
    }
    return out;
  }
  static void FreeAll(char16_t** names) {
    for (char16_t** p = names; *p != nullptr; ++p) std::free(*p);
    std::free(names);
  }
  static int Remove(const char16_t* name, void* user) {
    ++Self(user)->calls;
    return Self(user)->store.erase(base::Utf16ToUtf8(name)) == 1 ? 0 : -1;
  }
  static int Rename(const char16_t*, const char16_t*, void*) { return -1; }
};

TEST(PresetManager, UsedWhileParametersLive) {
  Api& api = FullApi();
  TempDir dir;
  FakePresetManager pm;
  pm.store["Stored"] = R"({"settings":{"input_gain_db":1.5}})";
  void* params = api.NewParameters();
  // The address of pm comes back as the user argument, which is how the static callbacks reach
  // this store.
  api.SetPresetManager(params, &FakePresetManager::Read, &FakePresetManager::Free,
                       &FakePresetManager::Write, &FakePresetManager::Exists,
                       &FakePresetManager::GetAll, &FakePresetManager::FreeAll,
                       &FakePresetManager::Remove, &FakePresetManager::Rename, 1, &pm);
  // Unlike RunningInstance, this test starts no update loop, so the requests below are answered
  // without one.
  void* inst = api.InitProcess2(dir.path().c_str(), params);
  ASSERT_NE(inst, nullptr);
  void* client = api.NewClient(inst);
  auto json = [&](const char* request) {
    int32_t flag = 0;
    char* a = api.ProcessJson(client, request, &flag);
    std::string s = a;
    api.FreeJsonAnswer(a);
    return s;
  };
  // The manager's preset was read at creation.
  EXPECT_NE(json(R"({"get":{"presetlist":null}})").find("\"Stored\""), std::string::npos);
  json(R"({"save":"New"})");
  // Must stop the test on failure, since the operator[] on the next line would otherwise insert an
  // empty entry.
  ASSERT_TRUE(pm.store.contains("New"));
  EXPECT_NE(pm.store["New"].find("\"settings\""), std::string::npos);
  json(R"({"delete":"Stored"})");
  EXPECT_FALSE(pm.store.contains("Stored"));

  // A change the host announces is read back through the manager.
  pm.store["Told"] = R"({"settings":{"bypass":true}})";
  api.PresetManager_InformChange(inst, u"Told", 0);
  EXPECT_NE(json(R"({"export":"Told"})").find("\"bypass\":true"), std::string::npos);
  // With 1 as the last argument the library drops the preset although the store still holds it;
  // with 0 it read it again.
  api.PresetManager_InformChange(inst, u"Told", 1);
  EXPECT_NE(json(R"({"export":"Told"})").find("ERROR"), std::string::npos);

  // Once the parameters are released, the callbacks are no longer called.
  api.FreeParameters(params);
  // Taken after the release, so a callback made during FreeParameters would not count against the
  // check.
  const int calls = pm.calls;
  json(R"({"save":"Later"})");
  EXPECT_EQ(pm.calls, calls);
  EXPECT_FALSE(pm.store.contains("Later"));
  api.DeleteClient(client);
  api.ExitProcess(inst);
}

}  // namespace
}  // namespace varno_test

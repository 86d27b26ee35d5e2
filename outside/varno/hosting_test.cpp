// The library hosting plug-ins at OUTPUT: a copy of the library with plug-in files beside it
// in a temporary folder, as an installation lays them out, driven through its exports.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abi/varno_api.h"
#include "outside/varno/test_support.h"
#include "tests/support/peer_process.h"

namespace {

namespace fs = std::filesystem;

// Guards g_log, which Capture can fill from a thread other than the test's own, as when a request
// is answered on a std::thread.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

// The callback carries no user pointer, so the lines go to a global rather than to the fixture. A
// null text becomes an empty line, because a std::string must not be built from null.
void Capture(int32_t, const char* text) {
  std::lock_guard lock(g_log_mutex);
  g_log.emplace_back(text != nullptr ? text : "");
}

// Returns a copy, so that a test can search and index it while later calls go on logging. Lines
// logged after the call need a new one.
std::vector<std::string> LogLines() {
  std::lock_guard lock(g_log_mutex);
  return g_log;
}

// Index of the first line at or after `from` that contains `part`; -1 when none.
int Find(const std::vector<std::string>& lines, const std::string& part, int from = 0) {
  // A negative start is clamped to the first line, and the size is cast so that the comparison
  // stays signed like the -1 answer.
  for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].find(part) != std::string::npos) return i;
  }
  return -1;
}

// Declares a local callable named like the export without its prefix: API(SaveState) looks up
// "varnor7_SaveState" in the loaded copy. The type comes from the declaration in varno_api.h, used
// only inside decltype, so the test calls the copy and not a linked function. It needs `lib`,
// hence a Load before it.
#define API(name) \
  auto name = lib->Get<std::remove_pointer_t<decltype(&::varnor7_##name)>>("varnor7_" #name)

// Gives each test its own folder with lib/ for the library and its plug-ins and storage/ for the
// state. The order within a test is Beside for each plug-in, Load, then Create, since the plug-ins
// are looked for when an instance is created.
class HostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "varno-hosting-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it gets the string's own writable buffer, and
    // `pattern` holds the final path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "lib");
    fs::create_directories(dir_ / "storage");
    fs::copy_file(VARNO_LIBRARY, dir_ / "lib" / "kelmor.r7.varno.so");
  }
  // Unsets the variable so that one test's list does not reach the next in the same process. The
  // error_code overload keeps a failed cleanup from throwing. `lib` ends only after this call, and
  // on Linux a removed file stays usable while it is mapped.
  void TearDown() override {
    unsetenv("VARNO_PLUGINS");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // copy_file throws when the source is missing or the target exists, so a plug-in is named once
  // per test.
  void Beside(const std::string& file) {
    fs::copy_file(fs::path(PLUGIN_DIR) / file, dir_ / "lib" / file);
  }

  // Each test loads its own copy, so that the library's plug-in list starts empty.
  void Load(const char* plugins) {
    setenv("VARNO_PLUGINS", plugins, 1);
    lib = std::make_unique<varno_test::Library>((dir_ / "lib" / "kelmor.r7.varno.so").string());
    {
      // Lines of an earlier test are dropped before the new copy gets its logger, or a search
      // could match them.
      std::lock_guard lock(g_log_mutex);
      g_log.clear();
    }
    // The logger is set before an instance exists, so that the plug-ins' first steps are captured
    // too.
    API(SetLoggerCallback);
    API(SetLogSeverity);
    SetLoggerCallback(&Capture);
    SetLogSeverity(10);
  }

  // The file name decides three things the tests look for: the state file "chan 1.json" in
  // storage/, the instance name "chan 1" and the plug-ins' folder "chan 1.json.plugins". The
  // parameters are freed as soon as the instance has been created.
  void* Create(uint32_t frames) {
    API(NewParameters);
    API(SetParameter);
    API(FreeParameters);
    API(InitProcess3);
    void* params = NewParameters();
    SetParameter(params, "STATE_FILENAME", "chan 1.json");
    void* inst = InitProcess3((dir_ / "storage").c_str(), params, frames);
    FreeParameters(params);
    return inst;
  }

  // `flag` is zeroed before the call, so a 1 afterwards comes from this request and not from an
  // earlier one. The answer is copied before it is given back to the library that allocated it; a
  // null answer reads as an empty text.
  std::string Json(void* client, const std::string& request, int32_t& flag) {
    API(ProcessJson);
    API(FreeJsonAnswer);
    flag = 0;
    char* answer = ProcessJson(client, request.c_str(), &flag);
    std::string text = answer != nullptr ? answer : "";
    FreeJsonAnswer(answer);
    return text;
  }

  // The output of one interleaved chunk of a constant level.
  std::vector<float> Chunk(void* inst, uint32_t frames, float level) {
    API(ProcessAudio);
    // Two floats per frame, so 64 frames make 128 values. The output starts at zero, so a chunk
    // that writes nothing reads as silence.
    std::vector<float> in(2 * frames, level), out(2 * frames, 0.0f);
    ProcessAudio(inst, in.data(), out.data());
    return out;
  }

  fs::path dir_;
  // Null until Load, so API can not be used before it.
  std::unique_ptr<varno_test::Library> lib;
};

TEST_F(HostingTest, DrivesAPlugInFromStartToStopInTheInterfaceOrder) {
  Beside("kelmor.ipsos.so");
  Load("kelmor.ipsos.so");
  void* inst = Create(64);
  ASSERT_NE(inst, nullptr);
  auto lines = LogLines();
  // Each search starts behind the last hit, so a step that is logged too early counts as missing.
  // The max below keeps the position when a step is not found, and the remaining steps are still
  // checked.
  int at = -1;
  for (const char* step :
       {"ipsos: StaticInit", "ipsos: CheckCompatibility",
        "ipsos: SetParameter LOG_HEADER=[chan 1] ", "ipsos: CreateInstance3 frames=64",
        "ipsos: FreeParameters", "ipsos: StartUpdate", "ipsos: LoadState"}) {
    const int next = Find(lines, step, at + 1);
    EXPECT_GT(next, at) << step;
    at = std::max(at, next);
  }
  // The plug-in's storage lies in the library's storage folder, one per instance.
  const int create = Find(lines, "ipsos: CreateInstance3");
  // Must hold before the index is used, since -1 would read outside the lines.
  ASSERT_GE(create, 0);
  const std::string storage = (dir_ / "storage" / "chan 1.json.plugins" / "kelmor.ipsos").string();
  EXPECT_NE(lines[create].find("storage='" + storage + "'"), std::string::npos) << lines[create];
  EXPECT_TRUE(fs::is_directory(storage));

  API(ExitProcess);
  ExitProcess(inst);
  // The earlier copy does not contain the lines of the shutdown, so the log is read again and
  // searched from LoadState on.
  lines = LogLines();
  at = Find(lines, "ipsos: LoadState");
  for (const char* step :
       {"ipsos: StopUpdate", "ipsos: SaveState", "ipsos: DeleteInstance", "ipsos: StaticExit"}) {
    const int next = Find(lines, step, at + 1);
    EXPECT_GT(next, at) << step;
    at = std::max(at, next);
  }
}

// Requests nested far past the bound, to a hosted plug-in and to the library, answered on a
// thread with the default stack: each is refused with an error and the library answers on.
TEST_F(HostingTest, DeepRequestsAreRefusedAndTheLibraryLivesOn) {
  Beside("kelmor.ipsos.so");
  Load("kelmor.ipsos.so");
  void* inst = Create(64);
  ASSERT_NE(inst, nullptr);
  API(NewClient);
  API(DeleteClient);
  API(ExitProcess);
  void* client = NewClient(inst);
  // nest("[", "]", 3) gives "[[[]]]". With {"a": as the opening text the innermost member has no
  // value, which does not matter here: the depth is refused before the text is parsed.
  auto nest = [](std::string_view open, std::string_view close, size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The 256 in the text is kMaxRequestDepth; a change of that constant changes this answer.
  const std::string refused =
      R"({"ERROR":{"command":"","message":"request nested deeper than 256 levels"}})";
  const struct {
    std::string name, request;
  } cases[] = {
      {"plug-in array", R"({"kelmor.ipsos":)" + nest("[", "]", 200000) + "}"},
      {"plug-in object", R"({"kelmor.ipsos":)" + nest(R"({"a":)", "}", 200000) + "}"},
      {"library set", R"({"set":)" + nest(R"({"a":)", "}", 200000) + "}"},
      {"library array", nest("[", "]", 200000)},
  };
  for (const auto& c : cases) {
    std::string got;
    int32_t flag = -1;
    // The join comes before the checks, so `got` and `flag` are read without a lock.
    std::thread([&] { got = Json(client, c.request, flag); }).join();
    EXPECT_EQ(got, refused) << c.name;
    EXPECT_EQ(flag, 0) << c.name;
  }
  // An ordinary request on the same client shows that the refusals left both the client and the
  // plug-in usable.
  int32_t flag = -1;
  EXPECT_EQ(Json(client, R"({"kelmor.ipsos":{"set":{"on":true,"gain":0.0}}})", flag),
            R"({"OK":true})");
  DeleteClient(client);
  ExitProcess(inst);
}

TEST_F(HostingTest, RequestsAddressedToThePlugInReachItAndItsOutFlagReachesTheLibrarys) {
  Beside("kelmor.ipsos.so");
  Load("kelmor.ipsos.so");
  void* inst = Create(64);
  ASSERT_NE(inst, nullptr);
  API(NewClient);
  API(DeleteClient);
  API(SetMetadata);
  API(SaveState);
  API(ExitProcess);
  void* client = NewClient(inst);
  int32_t flag = -1;

  // The plug-in sits after the limiter: its gain scales the library's own output.
  EXPECT_EQ(Json(client, R"({"kelmor.ipsos":{"set":{"on":true,"gain":0.0}}})", flag),
            R"({"OK":true})");
  const float before = Chunk(inst, 64, 0.25f)[10];
  // Without a level clearly above zero the comparison after the gain change would pass on silence
  // as well.
  ASSERT_GT(before, 0.1f);
  EXPECT_EQ(Json(client, R"({"kelmor.ipsos":{"set":{"on":true,"gain":-6.0}}})", flag),
            R"({"OK":true})");
  // A set makes the plug-in ask for its state to be saved, and that request comes out as the
  // library's own flag.
  EXPECT_EQ(flag, 1);
  const std::vector<float> after = Chunk(inst, 64, 0.25f);
  // -6 dB is a factor of 10^(-6/20), about 0.501, so a level of 0.25 would become about 0.1253.
  // One reference value serves for both channels because the input is constant.
  for (float v : after) EXPECT_NEAR(v, before * std::pow(10.0f, -6.0f / 20.0f), 1e-5f);

  // A text value is passed as it is; a read leaves the flag alone.
  {
    const std::string got = Json(client, R"({"kelmor.ipsos":"{\"get\":null}"})", flag);
    rapidjson::Document d;
    d.Parse(got.c_str());
    ASSERT_TRUE(d.IsObject() && d.HasMember("get")) << got;
    EXPECT_TRUE(d["get"]["on"].GetBool());
    EXPECT_DOUBLE_EQ(d["get"]["gain"].GetDouble(), -6.0);
    EXPECT_EQ(flag, 0);
  }

  // Metadata of the host, by its entry and by the library's command, reach the plug-in.
  SetMetadata(inst, "title", "Song");
  EXPECT_EQ(Json(client, R"({"metadata":{"artist":"Band","album":"One"}})", flag),
            R"({"OK":{"command":"metadata"}})");
  // The number 7 is no text, so the request is refused; the artist read back below is still
  // "Band".
  EXPECT_EQ(Json(client, R"({"metadata":{"artist":7}})", flag),
            R"({"ERROR":{"command":"metadata","message":"metadata needs an object of texts"}})");
  const std::string info = Json(client, R"({"kelmor.ipsos":{"_info":null}})", flag);
  rapidjson::Document doc;
  doc.Parse(info.c_str());
  ASSERT_FALSE(doc.HasParseError()) << info;
  EXPECT_STREQ(doc["_info"]["metadata"]["title"].GetString(), "Song");
  EXPECT_STREQ(doc["_info"]["metadata"]["artist"].GetString(), "Band");
  EXPECT_STREQ(doc["_info"]["metadata"]["album"].GetString(), "One");

  // Requests for the library itself still reach its own commands.
  EXPECT_NE(Json(client, R"({"get":{"processorname":""}})", flag).find("processorname"),
            std::string::npos);
  // The plug-in must not see a request that is meant for the library.
  EXPECT_EQ(Find(LogLines(), "ipsos: ProcessJson {\"get\":{\"processorname\""), -1);

  // Saving the instance saves the plug-in's state too.
  const int saves = Find(LogLines(), "ipsos: SaveState");
  // No save has happened yet, so the line found after SaveState comes from that call.
  EXPECT_EQ(saves, -1);
  EXPECT_EQ(SaveState(inst), 0);
  EXPECT_GE(Find(LogLines(), "ipsos: SaveState"), 0);

  DeleteClient(client);
  // Deleting the library's client also ends the client that the plug-in made for it.
  EXPECT_GE(Find(LogLines(), "ipsos: DeleteClient"), 0);
  ExitProcess(inst);
}

TEST_F(HostingTest, ThePlugInGetsOnlyChunksItTakesAndNamesStayInTheLibrarysFolder) {
  Beside("kelmor.ipsos.so");
  Beside("kelmor.kantar_chunk64.so");
  // One list with each way to be passed over: two names with a '/', one that starts with '.', one
  // absent file, and one plug-in that loads but does not take chunks of 128 frames.
  Load("../kelmor.ipsos.so:/tmp/kelmor.ipsos.so:.hidden.so:absent.so:kelmor.kantar_chunk64.so");
  void* inst = Create(128);
  ASSERT_NE(inst, nullptr);
  const auto lines = LogLines();
  EXPECT_GE(Find(lines, "plug-in name ../kelmor.ipsos.so refused"), 0);
  EXPECT_GE(Find(lines, "plug-in name /tmp/kelmor.ipsos.so refused"), 0);
  EXPECT_GE(Find(lines, "plug-in name .hidden.so refused"), 0);
  EXPECT_GE(Find(lines, "no plug-in absent.so beside the library"), 0);
  EXPECT_GE(Find(lines, "plug-in kelmor.kantar_chunk64 does not take 128 frames per chunk"), 0);
  // The chunk size is checked before the plug-in is asked for an instance.
  EXPECT_EQ(Find(lines, "kantar_chunk64: CreateInstance3"), -1);

  // Nothing hosted: the address is no command of the library's.
  API(NewClient);
  API(DeleteClient);
  API(ExitProcess);
  void* client = NewClient(inst);
  int32_t flag = 0;
  EXPECT_NE(Json(client, R"({"kelmor.kantar_chunk64":{"get":null}})", flag).find("\"ERROR\""),
            std::string::npos);
  const std::vector<float> out = Chunk(inst, 128, 0.25f);
  // With nothing hosted the library's own audio still comes through.
  EXPECT_GT(out[5], 0.1f);
  DeleteClient(client);
  ExitProcess(inst);
  EXPECT_EQ(Find(LogLines(), "kantar_chunk64: StaticExit"), -1);
}

TEST_F(HostingTest, CastplugIsConfiguredThroughTheLibraryAndKeepsItsSettingsAcrossInstances) {
  Beside("castplug.so");
  Load("castplug.so");
  API(NewClient);
  API(DeleteClient);
  API(SaveState);
  API(ExitProcess);
  API(Webserver);
  API(Webserver_Stop);
  void* inst = Create(64);
  ASSERT_NE(inst, nullptr);
  void* client = NewClient(inst);
  int32_t flag = -1;
  const std::string info = Json(client, R"({"castplug":{"_info":null}})", flag);
  EXPECT_NE(info.find(R"("product":"KELMOR Tarvel.ZQ")"), std::string::npos) << info;
  EXPECT_EQ(flag, 0);
  // Stream keys count from 0, so "1" is the second output, shown as stream 2 on the page.
  EXPECT_EQ(
      Json(client,
           R"({"castplug":{"set":{"settings":{"stream":{"1":{"bitrate":96,"mount":"two"}}}}}})",
           flag),
      R"({"OK":{"command":"set"}})");
  EXPECT_EQ(flag, 1);

  // The page of the instance shows the six stream outputs as the plug-in reports them.
  const uint16_t port = peers::FreePort();
  const uint64_t server = Webserver(port, 0, inst);
  ASSERT_NE(server, ~uint64_t{0});
  const std::string status = peers::HttpGet(port, "/status.json");
  // The body starts behind the blank line that ends the headers, four characters after the match.
  const std::string body = status.substr(status.find("\r\n\r\n") + 4);
  rapidjson::Document doc;
  doc.Parse(body.c_str());
  ASSERT_TRUE(doc.IsObject() && doc.HasMember("plugins")) << status;
  const auto& streams = doc["plugins"]["castplug"];
  ASSERT_TRUE(streams.IsArray());
  ASSERT_EQ(streams.Size(), 6u);
  for (rapidjson::SizeType i = 0; i < 6; ++i) {
    EXPECT_EQ(streams[i]["stream"].GetInt(), static_cast<int>(i) + 1);
    EXPECT_STREQ(streams[i]["status"].GetString(), "Off");
    EXPECT_STREQ(streams[i]["led"].GetString(), "off");
    // Only index 1 was set to 96; the others report 128.
    EXPECT_EQ(streams[i]["bitrate"].GetInt(), i == 1 ? 96 : 128);
  }
  const std::string page = peers::HttpGet(port, "/");
  EXPECT_NE(page.find("<tr id=\"stream-2\"><td>2</td><td class=\"led led-off\" title=\"off\">"
                      "&#9679;</td><td class=\"state\">Off</td><td class=\"bitrate\">96 kb/s"),
            std::string::npos)
      << page;
  // The server is stopped while its instance still exists.
  EXPECT_EQ(Webserver_Stop(server, 2000), 0);

  // Saved through the library's SaveState, read again by the next instance on the same
  // storage.
  EXPECT_EQ(SaveState(inst), 0);
  DeleteClient(client);
  ExitProcess(inst);
  // The second instance uses the same storage folder and file name, so it reads what the first one
  // saved.
  inst = Create(64);
  ASSERT_NE(inst, nullptr);
  client = NewClient(inst);
  // The values inside the get only name the members to read; the answer has the same shape with
  // the stored ones.
  const std::string got =
      Json(client, R"({"castplug":{"get":{"settings":{"stream":{"1":{"bitrate":0,"mount":""}}}}}})",
           flag);
  EXPECT_EQ(got, R"({"get":{"settings":{"stream":{"1":{"bitrate":96,"mount":"two"}}}}})");
  DeleteClient(client);
  ExitProcess(inst);
}

TEST_F(HostingTest, WithoutTheSettingTheLibraryLooksForCastplugBesideItself) {
  // The library reads the variable when the instance is created, not when it is loaded, so
  // unsetting it after Load is early enough.
  Load("");
  unsetenv("VARNO_PLUGINS");
  void* inst = Create(64);
  ASSERT_NE(inst, nullptr);
  EXPECT_GE(Find(LogLines(), "no plug-in castplug.so beside the library"), 0);
  API(ExitProcess);
  ExitProcess(inst);
}

}  // namespace

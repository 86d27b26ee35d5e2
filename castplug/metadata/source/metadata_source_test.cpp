// The metadata source's framing of input runs into documents (three packets, the 200 ms
// wait, the 16 MiB cap), its restart rules and the known-script pick, over host services
// whose timers the test fires by hand.
#include "castplug/metadata/source/metadata_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "castplug/metadata/source/source_test_support.h"
#include "castplug/subplug/subplug_test_support.h"

namespace castplug::metadata {
namespace {

using castplug::testing::LogCount;
using testing::ManualIo;
using testing::TestOwner;

constexpr const char* kXmlScript = R"(UseXmlParser()
local title, field = "", nil
function OnElementStart(name) field = name end
function OnText(t) if field == "title" then title = title .. t end end
function OnElementEnd() field = nil end
function OnXMLParsed() LogInfo("parsed ", title) meta:Set("title", title) title = "" SendMetaNow() end
)";

constexpr const char* kJsonScript = R"(UseJsonParser()
function OnJSONParsed(v) LogInfo("json ", v.title) meta:Set("title", v.title) SendMetaNow() end
)";

constexpr const char* kLineScript = R"(UseLineParser()
function OnLineReceived(l) meta:Set("title", l) SendMetaNow() end
)";

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    castplug::testing::StartLogCapture();
    owner_.options.Set("Metadata_no_auto_path", "yes");
    source_.Start(io_);
  }
  void TearDown() override { source_.Stop(); }

  // Metadata on with a mode that starts no input: events come from the test.
  void Configure(const char* script) {
    owner_.settings.on = true;
    owner_.settings.metamode = 99;
    owner_.settings.script = script;
    source_.ConfigureSource(applied_, true);
    ASSERT_EQ(source_.engine().status(), ScriptStatus::Ready);
  }
  std::string LastTitle() {
    std::string title;
    for (const std::string& doc : owner_.Published()) {
      const size_t open = doc.find("<title>");
      const size_t close = doc.find("</title>");
      if (open != std::string::npos && close != std::string::npos) {
        title = doc.substr(open + 7, close - open - 7);
      }
    }
    return title;
  }
  std::shared_ptr<testing::ManualTimer> OnlyTimer() {
    auto timers = io_->LiveTimers();
    EXPECT_EQ(timers.size(), 1u);
    return timers.empty() ? nullptr : timers.front();
  }

  std::shared_ptr<ManualIo> io_ = std::make_shared<ManualIo>();
  TestOwner owner_;
  MetadataSource source_{&owner_, &owner_.settings, &owner_.status};
  MetadataSettings applied_;
};

TEST_F(SourceTest, XmlInThreePacketsIsParsedOnceAfterTheLast) {
  Configure(kXmlScript);
  source_.OnInput(InputEvent::Start, "client");
  source_.OnInput(InputEvent::Data, "<song><title>Hel");
  auto timer = OnlyTimer();
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->repeat(), 0);
  EXPECT_EQ(timer->starts(), std::vector<int32_t>{200});
  source_.OnInput(InputEvent::Data, "lo Wor");
  EXPECT_EQ(timer->starts(), (std::vector<int32_t>{200, 200}));
  EXPECT_EQ(LogCount("parsed"), 0u);
  source_.OnInput(InputEvent::Data, std::string_view("ld</title></song>\r\n\0", 20));
  EXPECT_EQ(LogCount("parsed Hello World"), 1u);
  EXPECT_EQ(timer->starts().size(), 2u);
  // The accepted document disarmed the wait: a late expiry feeds nothing.
  timer->Fire();
  EXPECT_EQ(LogCount("parsed"), 1u);
  source_.OnInput(InputEvent::End, "");
  EXPECT_EQ(LastTitle(), "Hello World");
  source_.FillStatus(owner_.settings);
  EXPECT_EQ(owner_.status.status, kMetadataRunning);
  EXPECT_FALSE(owner_.status.error);
}

// A document cut in two at every byte, its markup hiding brackets: parsed once, whole, after
// its last byte arrived; JSON likewise.
TEST_F(SourceTest, DocumentCutAtEveryByteIsParsedOnceWhole) {
  struct Input {
    const char* script;
    std::string text;
    const char* log;
  };
  const Input inputs[] = {
      {kXmlScript,
       "<?xml version=\"1.0\"?><song a=\"x>y\"><!-- <title>no</title> -->"
       "<title>A<![CDATA[>]]>B</title></song>",
       "parsed A>B"},
      {kJsonScript, R"({"title":"A}]B","x":[{}]})", "json A}]B"},
  };
  for (const Input& input : inputs) {
    Configure(input.script);
    for (std::size_t cut = 1; cut < input.text.size(); ++cut) {
      SCOPED_TRACE(cut);
      const size_t before = LogCount(input.log);
      source_.OnInput(InputEvent::Start, "client");
      source_.OnInput(InputEvent::Data, std::string_view(input.text).substr(0, cut));
      EXPECT_EQ(LogCount(input.log), before);
      source_.OnInput(InputEvent::Data, std::string_view(input.text).substr(cut));
      EXPECT_EQ(LogCount(input.log), before + 1);
      source_.OnInput(InputEvent::End, "");
      EXPECT_EQ(LogCount(input.log), before + 1);
    }
  }
  EXPECT_EQ(LogCount("parsing failed"), 0u);
}

// Several documents in one piece, then one in many pieces that each end in '>'.
TEST_F(SourceTest, SeveralDocumentsInOnePieceAndOneInManyPieces) {
  Configure(kXmlScript);
  source_.OnInput(InputEvent::Start, "client");
  source_.OnInput(InputEvent::Data, "<song><title>A</title></song>\n<song><title>B</title></song>");
  EXPECT_EQ(LogCount("parsed A"), 1u);
  EXPECT_EQ(LogCount("parsed B"), 1u);
  for (const char* piece : {"<song>", "<title>", "C", "</title>", "<x/>"}) {
    source_.OnInput(InputEvent::Data, piece);
    EXPECT_EQ(LogCount("parsed C"), 0u) << piece;
  }
  source_.OnInput(InputEvent::Data, "</song>");
  EXPECT_EQ(LogCount("parsed C"), 1u);
  EXPECT_EQ(LastTitle(), "C");
}

TEST_F(SourceTest, JsonChunkEndingInsideAStringWaitsQuietly) {
  Configure(kJsonScript);
  source_.OnInput(InputEvent::Start, "client");
  source_.OnInput(InputEvent::Data, R"({"title":"a})");
  EXPECT_EQ(LogCount("json"), 0u);
  EXPECT_EQ(LogCount("2 "), 0u);  // the quiet attempt logs no parse error
  EXPECT_EQ(LogCount("3 "), 0u);
  source_.OnInput(InputEvent::Data, R"(b"})");
  EXPECT_EQ(LogCount("json a}b"), 1u);
  EXPECT_EQ(LastTitle(), "a}b");
}

TEST_F(SourceTest, IncompleteInputIsFedOnceMoreWhenTheWaitEnds) {
  Configure(kXmlScript);
  source_.OnInput(InputEvent::Start, "client");
  source_.OnInput(InputEvent::Data, "<song><title>never closed");
  const size_t lines = castplug::testing::LogLines().size();
  auto timer = OnlyTimer();
  ASSERT_NE(timer, nullptr);
  timer->Fire();
  // Fed with the quiet flag off: the engine logs its parse error this time.
  EXPECT_GT(castplug::testing::LogLines().size(), lines);
  EXPECT_EQ(LogCount("parsed"), 0u);
  // The bytes are gone: a following complete document parses alone.
  source_.OnInput(InputEvent::Data, "<song><title>next</title></song>");
  EXPECT_EQ(LogCount("parsed next"), 1u);
}

TEST_F(SourceTest, MoreThanSixteenMebibytesAreDroppedWithOneWarningPerRun) {
  Configure(kXmlScript);
  source_.OnInput(InputEvent::Start, "client");
  const std::string chunk(std::size_t{1} << 20, 'x');
  for (int i = 0; i < 16; ++i) source_.OnInput(InputEvent::Data, chunk);
  EXPECT_EQ(LogCount("no complete document"), 0u);  // exactly 16 MiB still waits
  source_.OnInput(InputEvent::Data, "y");
  EXPECT_EQ(LogCount("3 Metadata: no complete document in 16777217 bytes, dropped"), 1u);
  for (int i = 0; i < 17; ++i) source_.OnInput(InputEvent::Data, chunk);
  EXPECT_EQ(LogCount("no complete document"), 1u);  // later overflows drop silently
  // What follows the drop is a document of its own.
  source_.OnInput(InputEvent::Data, "<song><title>after</title></song>");
  EXPECT_EQ(LogCount("parsed after"), 1u);
  // A new run warns again.
  source_.OnInput(InputEvent::Start, "second");
  for (int i = 0; i < 17; ++i) source_.OnInput(InputEvent::Data, chunk);
  EXPECT_EQ(LogCount("no complete document"), 2u);
}

TEST_F(SourceTest, LinesJoinAcrossPackets) {
  Configure(kLineScript);
  source_.OnInput(InputEvent::Start, "client");
  source_.OnInput(InputEvent::Data, "Band - ");
  source_.OnInput(InputEvent::Data, "Song\nNext");
  EXPECT_EQ(LastTitle(), "Band - Song");
  source_.OnInput(InputEvent::End, "");
  EXPECT_EQ(LastTitle(), "Next");
  EXPECT_EQ(io_->TimersMade(), 0u);  // only documents wait
}

TEST_F(SourceTest, AlbumArtUrlChangesNoMetadata) {
  Configure(
      "UseLineParser() function OnLineReceived(l) SetAlbumArtURL('http://x/a.jpg') "
      "DoNotSendMeta() end");
  source_.OnInput(InputEvent::Start, "client");
  source_.OnInput(InputEvent::Data, "line\n");
  source_.OnInput(InputEvent::End, "");
  EXPECT_EQ(LogCount("LUA: Script set album art URL to http://x/a.jpg"), 1u);
  EXPECT_TRUE(owner_.Published().empty());
  EXPECT_TRUE(owner_.values.ListVariableNames().empty());
}

TEST_F(SourceTest, InputErrorSetsTheStatusAndTheNextEventClearsIt) {
  Configure(kLineScript);
  source_.OnInputError("File not present");
  source_.FillStatus(owner_.settings);
  EXPECT_EQ(owner_.status.status, kMetadataError);
  EXPECT_TRUE(owner_.status.error);
  EXPECT_EQ(owner_.status.source_error, "File not present");
  EXPECT_EQ(owner_.status.error_string, "File not present");
  source_.OnInput(InputEvent::Start, "again");
  source_.FillStatus(owner_.settings);
  EXPECT_EQ(owner_.status.status, kMetadataRunning);
  EXPECT_EQ(owner_.status.error_string, "");
}

// Restart rules, walked with the URL input (its poll timer shows each start).
class RestartTest : public SourceTest {
 protected:
  void ConfigureUrl() {
    owner_.settings.on = true;
    owner_.settings.metamode = kMetamodeUrl;
    owner_.settings.path = "http://127.0.0.1:9/now";
    owner_.settings.polltime = 2.5;
    owner_.settings.script = kLineScript;
    source_.ConfigureSource(applied_, true);
  }
  // Starts so far: each start of the URL input makes one poll timer.
  size_t Starts() { return io_->TimersMade(); }
};

// A poll's answer whose script is still running when metadata is switched off: the switch
// returns at once (the control thread never waits for a script), and the run, once it goes
// on, neither publishes its title nor sets the status back to Running.
TEST_F(RestartTest, SwitchOffDoesNotWaitForARunningScriptAndTheRunPublishesNothingAfter) {
  owner_.settings.on = true;
  owner_.settings.metamode = kMetamodeUrl;
  owner_.settings.path = "http://127.0.0.1:9/now";
  owner_.settings.script = R"(UseLineParser()
function OnLineReceived(l) LogInfo("script holds ", l) meta:Set("title", l) SendMetaNow() end
)";
  source_.ConfigureSource(applied_, true);
  const auto request = io_->LastRequest();
  ASSERT_NE(request, nullptr);
  castplug::testing::HoldLogLineWith("script holds Late");
  std::thread answer([&] { request->Complete(0, 0, 200, "Late"); });
  ASSERT_TRUE(castplug::testing::WaitLogHeld(std::chrono::seconds(30)));

  auto off = std::async(std::launch::async, [&] {
    source_.ConfigureSource(applied_, false);
    source_.FillStatus(owner_.settings);
  });
  const bool answered = off.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  castplug::testing::ReleaseHeldLog();
  answer.join();
  off.get();
  EXPECT_TRUE(answered) << "the switch-off waited for the script";
  source_.Stop();  // waits until the held run has ended

  for (const std::string& doc : owner_.Published()) {
    EXPECT_EQ(doc.find("Late"), std::string::npos) << doc;
  }
  source_.FillStatus(owner_.settings);
  EXPECT_EQ(owner_.status.status, kMetadataOff);
  EXPECT_FALSE(owner_.status.has_title);
}

TEST_F(RestartTest, OnlyChangedInputSettingsRestart) {
  ConfigureUrl();
  ASSERT_EQ(Starts(), 1u);
  EXPECT_EQ(OnlyTimer()->starts(), std::vector<int32_t>{2500});
  source_.FillStatus(owner_.settings);
  EXPECT_EQ(owner_.status.source_error, "not configured");
  EXPECT_EQ(owner_.status.script_error, "");  // completed from the engine, which is ready

  source_.ConfigureSource(applied_, true);  // nothing changed
  EXPECT_EQ(Starts(), 1u);

  owner_.settings.polltime = 0.1;
  source_.ConfigureSource(applied_, true);
  ASSERT_EQ(Starts(), 2u);
  EXPECT_EQ(OnlyTimer()->starts(), std::vector<int32_t>{100});

  owner_.settings.user = "u";
  source_.ConfigureSource(applied_, true);
  EXPECT_EQ(Starts(), 3u);

  owner_.settings.script = kXmlScript;  // a new script restarts too
  source_.ConfigureSource(applied_, true);
  EXPECT_EQ(Starts(), 4u);

  // The instance's general "on" off: stopped, Off, "xml_metadata" removed.
  source_.SetXmlMetadata("<metadata><title>x</title></metadata>");
  source_.ConfigureSource(applied_, false);
  EXPECT_TRUE(io_->LiveTimers().empty());
  source_.FillStatus(applied_);
  EXPECT_EQ(owner_.status.status, kMetadataOff);
  EXPECT_EQ(owner_.status.script_error, "");
  const auto published = owner_.Published();
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back(), "");  // the removal
  EXPECT_EQ(source_.engine().status(), ScriptStatus::NoScript);

  source_.ConfigureSource(applied_, true);
  EXPECT_EQ(Starts(), 5u);
}

TEST_F(RestartTest, UrlPollSkipsTicksWhileARequestIsUnderWay) {
  owner_.settings.user = "u";
  owner_.settings.password = "p";
  ConfigureUrl();
  auto request = io_->LastRequest();
  auto timer = OnlyTimer();
  ASSERT_NE(request, nullptr);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->repeat(), 1);
  EXPECT_EQ(request->setting, 3);
  EXPECT_EQ(request->credentials, "u:p");
  ASSERT_EQ(request->sends, std::vector<std::string>{"0 http://127.0.0.1:9/now 0"});
  timer->Fire();  // the first is still under way
  EXPECT_EQ(request->sends.size(), 1u);

  request->Complete(0, 0, 404, "missing");
  source_.WaitForQueuedInput();
  source_.FillStatus(owner_.settings);
  EXPECT_EQ(owner_.status.source_error, "HTTP error 404");
  timer->Fire();
  ASSERT_EQ(request->sends.size(), 2u);
  EXPECT_EQ(request->sends[1], request->sends[0]);
  request->Complete(1, 0, 200, "Band - Song\n");
  source_.WaitForQueuedInput();
  EXPECT_EQ(LastTitle(), "Band - Song");
  source_.FillStatus(owner_.settings);
  EXPECT_EQ(owner_.status.status, kMetadataRunning);
  EXPECT_EQ(owner_.status.error_string, "");

  timer->Fire();
  ASSERT_EQ(request->sends.size(), 3u);
  request->Complete(2, 1, 0, "");
  source_.WaitForQueuedInput();
  source_.FillStatus(owner_.settings);
  EXPECT_EQ(owner_.status.source_error, "request failed");

  // A completion that arrives after a restart belongs to the old input and is dropped.
  timer->Fire();
  ASSERT_EQ(request->sends.size(), 4u);
  owner_.settings.polltime = 3;
  source_.ConfigureSource(applied_, true);
  request->Complete(3, 0, 200, "Stale - Line\n");
  source_.WaitForQueuedInput();
  EXPECT_EQ(LastTitle(), "Band - Song");
}

TEST_F(RestartTest, UrlChecksReportInTheStatus) {
  struct Case {
    const char* url;
    const char* error;
  };
  for (const Case& c :
       {Case{"", "Empty URL"}, Case{"not a url", "Invalid URL"},
        Case{"smb://server/share/f",
             "smb:// is not supported: use the File source with the share (UNC "
             "path on Windows, mounted share elsewhere)"},
        Case{"file:///etc/passwd", "Unsupported URL scheme: only http and https are allowed"},
        Case{"ftp://example.org/x", "Unsupported URL scheme: only http and https are allowed"}}) {
    SCOPED_TRACE(c.url);
    owner_.settings.on = true;
    owner_.settings.metamode = kMetamodeUrl;
    owner_.settings.script = kLineScript;
    owner_.settings.path = c.url;
    source_.ConfigureSource(applied_, true);
    source_.FillStatus(owner_.settings);
    EXPECT_EQ(owner_.status.source_error, c.error);
    EXPECT_EQ(owner_.status.status, kMetadataError);
    EXPECT_TRUE(io_->LiveTimers().empty());
  }
}

TEST_F(RestartTest, FileAndPortChecksReportInTheStatus) {
  struct Case {
    int32_t metamode;
    std::string path;
    int32_t port;
    const char* error;
  };
  for (const Case& c :
       {Case{kMetamodeFile, "", 0, "Bad file path"},
        Case{kMetamodeFile, "relative/f", 0, "Bad file path"},
        Case{kMetamodeFile, "/tmp/", 0, "Bad file path"},
        Case{kMetamodeFile, "smb://s/share/f", 0,
             R"(smb:// is not supported: give the share as \\server\share\file)"},
        Case{kMetamodeFile, std::string("/bad\xff", 5), 0, "Bad file path: not valid UTF-8"},
        Case{kMetamodeTcpServer, "", 0, "Bad listening port"}}) {
    SCOPED_TRACE(c.path);
    owner_.settings.on = true;
    owner_.settings.metamode = c.metamode;
    owner_.settings.path = c.path;
    owner_.settings.port = c.port;
    owner_.settings.script = kLineScript;
    source_.ConfigureSource(applied_, true);
    source_.FillStatus(owner_.settings);
    EXPECT_EQ(owner_.status.source_error, c.error);
  }
}

TEST_F(RestartTest, KnownScriptPickLoadsItsTextAndRestarts) {
  const auto folder = castplug::testing::TempPath("known_scripts");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "lines.lua") << kLineScript;
  MetadataSource::RescanScripts(source_.engine(), folder);
  ConfigureUrl();
  ASSERT_EQ(Starts(), 1u);

  owner_.settings.set_known_scripts = "lines";
  source_.ConfigureSource(applied_, true);
  EXPECT_EQ(owner_.settings.script, std::string(kLineScript));
  EXPECT_EQ(owner_.settings.set_known_scripts, "");
  EXPECT_EQ(Starts(), 1u);  // the same text: nothing to restart

  owner_.settings.script = kXmlScript;
  source_.ConfigureSource(applied_, true);
  ASSERT_EQ(Starts(), 2u);
  owner_.settings.set_known_scripts = "lines";
  source_.ConfigureSource(applied_, true);
  EXPECT_EQ(owner_.settings.script, std::string(kLineScript));
  EXPECT_EQ(Starts(), 3u);

  owner_.settings.set_known_scripts = "unknown";
  source_.ConfigureSource(applied_, true);
  EXPECT_EQ(owner_.settings.script, std::string(kLineScript));
  EXPECT_EQ(owner_.settings.set_known_scripts, "");
  EXPECT_EQ(Starts(), 3u);
}

TEST(SourceHelpersTest, PollPeriods) {
  EXPECT_EQ(MetadataSource::PollPeriodMs(0.1), 100);
  EXPECT_EQ(MetadataSource::PollPeriodMs(0.05), 100);
  EXPECT_EQ(MetadataSource::PollPeriodMs(0), 100);
  EXPECT_EQ(MetadataSource::PollPeriodMs(2.5), 2500);
  EXPECT_EQ(MetadataSource::PollPeriodMs(20), 20000);
}

TEST(SourceHelpersTest, PeerAddressTexts) {
  uint8_t v4[16] = {2, 0, 0x1f, 0x90, 127, 0, 0, 1};
  EXPECT_EQ(MetadataSource::PeerAddressText(v4, 16), "127.0.0.1:8080");
  EXPECT_EQ(MetadataSource::PeerAddressText(v4, 15), "(invalid)");
  v4[2] = v4[3] = 0;
  EXPECT_EQ(MetadataSource::PeerAddressText(v4, 16), "127.0.0.1");
  uint8_t v6[28] = {23, 0, 0x00, 0x50};
  v6[8 + 15] = 1;
  EXPECT_EQ(MetadataSource::PeerAddressText(v6, 28), "::1:80");
  EXPECT_EQ(MetadataSource::PeerAddressText(v6, 27), "(invalid)");
  EXPECT_EQ(MetadataSource::PeerAddressText(nullptr, 16), "(null)");
  EXPECT_EQ(MetadataSource::PeerAddressText(v4, 0), "(null)");
  uint8_t other[16] = {9, 0};
  EXPECT_EQ(MetadataSource::PeerAddressText(other, 16), "Unsupported address kind");
}

TEST(SourceHelpersTest, NetworkPaths) {
  EXPECT_TRUE(MetadataSource::IsNetworkPath(R"(\\server\share\f.xml)"));
  EXPECT_TRUE(MetadataSource::IsNetworkPath("//server/share/f.xml"));
  EXPECT_TRUE(MetadataSource::IsNetworkPath(R"(\\?\UNC\server\share\f)"));
  EXPECT_FALSE(MetadataSource::IsNetworkPath(R"(\\?\C:\f)"));
  EXPECT_FALSE(MetadataSource::IsNetworkPath(R"(\\.\pipe\x)"));
  EXPECT_FALSE(MetadataSource::IsNetworkPath("/proc/self/status"));
}

TEST(ScriptsFolderTest, ListHoldsLuaFilesInByteOrder) {
  castplug::testing::StartLogCapture();
  const auto folder = castplug::testing::TempPath("scan");
  std::filesystem::create_directories(folder / "x.lua");
  for (const char* name : {"b.lua", "A.lua", "a.lua", "notes.txt", "C.LUA"}) {
    std::ofstream(folder / name) << "-- script";
  }
  MetadataParser engine;
  EXPECT_TRUE(MetadataSource::RescanScripts(engine, folder));
  EXPECT_EQ(engine.KnownScriptNames(), (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_EQ(LogCount("9 Metadata parser: found lua script "), 3u);
  EXPECT_FALSE(MetadataSource::RescanScripts(engine, folder));  // unchanged
  EXPECT_FALSE(MetadataSource::RescanScripts(engine, ""));
  EXPECT_FALSE(MetadataSource::RescanScripts(engine, folder / "missing"));
  EXPECT_EQ(LogCount("does not exists, no scripts available !"), 1u);
  EXPECT_EQ(engine.KnownScriptNames(), (std::vector<std::string>{"A", "a", "b"}));
}

TEST(ScriptsFolderTest, OptionsChooseTheFolder) {
  const auto folder = castplug::testing::TempPath("provided");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "one.lua") << "-- one";
  struct Case {
    std::vector<std::pair<std::string, std::string>> options;
    bool listed;
  };
  for (const Case& c :
       {Case{{{"Metadata_no_auto_path", "yes"}}, false},
        Case{{{"Metadata_provided_path", folder.string()}}, true},
        Case{{{"Metadata_provided_path", ""}, {"Metadata_no_auto_path", "1"}}, false},
        Case{{{"Metadata_provided_path", folder.string()}, {"Metadata_no_ui", "y"}}, false}}) {
    TestOwner owner;
    for (const auto& [k, v] : c.options) owner.options.Set(k, v);
    MetadataSource source(&owner, &owner.settings, &owner.status);
    source.Start(std::make_shared<ManualIo>());
    source.FillStatus(owner.settings);
    EXPECT_EQ(owner.status.has_known_scripts, c.listed);
    EXPECT_EQ(owner.status.known_scripts,
              c.listed ? std::vector<std::string>{"one"} : std::vector<std::string>{});
    source.Stop();
  }
}

TEST(ScriptsFolderTest, UnreadableFolderIsReportedNotThrown) {
  castplug::testing::StartLogCapture();
  struct Case {
    std::string path;
    std::string error;
  };
  // A file where the folder should be cannot be listed; neither can a bad UTF-8 name.
  const auto file = castplug::testing::TempPath("not_a_folder");
  std::ofstream(file) << "x";
  for (const Case& c :
       {Case{file.string(), "Scripts folder: can not list " + file.string()},
        Case{std::string("/bad\xff", 5), "Scripts folder: the path is not valid UTF-8"}}) {
    TestOwner owner;
    owner.options.Set("Metadata_provided_path", c.path);
    MetadataSource source(&owner, &owner.settings, &owner.status);
    EXPECT_TRUE(source.Start(std::make_shared<ManualIo>()));
    source.FillStatus(owner.settings);
    EXPECT_FALSE(owner.status.has_known_scripts);
    EXPECT_EQ(owner.status.source_error.substr(0, c.error.size()), c.error);
    source.Stop();
  }
  EXPECT_EQ(LogCount("2 Metadata parser: can not list "), 1u);
}

TEST(UrlRunNameTest, PasswordStaysOutOfTheRunName) {
  castplug::testing::StartLogCapture();
  TestOwner owner;
  owner.options.Set("Metadata_no_auto_path", "yes");
  auto io = std::make_shared<ManualIo>();
  MetadataSource source(&owner, &owner.settings, &owner.status);
  source.Start(io);
  owner.settings.on = true;
  owner.settings.metamode = kMetamodeUrl;
  owner.settings.path = "http://user:secret@127.0.0.1:9/now";
  owner.settings.script = "UseLineParser() function OnConnect(n) LogInfo('run ', n) end";
  MetadataSettings applied;
  source.ConfigureSource(applied, true);
  auto request = io->LastRequest();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->sends.at(0), "0 http://user:secret@127.0.0.1:9/now 0");
  request->Complete(0, 0, 200, "x\n");
  source.WaitForQueuedInput();
  EXPECT_EQ(LogCount("run http://user@127.0.0.1:9/now"), 1u);
  EXPECT_EQ(LogCount("secret"), 0u);
  source.Stop();
}

}  // namespace
}  // namespace castplug::metadata

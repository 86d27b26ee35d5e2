/*
 * Exercises the window settings against real temporary folders and a fake window that records the
 * calls it gets. The file tests write INI or JSON text, run InitializeIn or Load, and compare the
 * profiles and what is left on disk. The window test fires the registered callbacks by hand and
 * checks which profile took the event. Each test makes its own folder, so files of one do not
 * steer another.
 */
#include "qor/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/plog/log.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the X characters in place, so the template has to be a writable array and not a
// pointer to a literal.
std::string TempFolder() {
  char tmpl[] = "/tmp/qor_config_XXXXXX";
  return mkdtemp(tmpl);
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, std::string_view text) {
  std::ofstream(path) << text;
}

// Logs the calls in order as text and keeps the callbacks, so a test can both check the sequence
// and play the part of the window by calling size, position or maximize.
struct FakeWindow final : ConfigWindow {
  std::vector<std::string> calls;
  std::function<void(int32_t, int32_t)> size, position;
  std::function<void(int32_t)> maximize;
  void SetWindowPosSize(int32_t l, int32_t t, int32_t w, int32_t h) override {
    calls.push_back("pos " + std::to_string(l) + " " + std::to_string(t) + " " + std::to_string(w) +
                    " " + std::to_string(h));
  }
  void MaximizeWindow() override { calls.push_back("maximize"); }
  void RestoreWindow() override {
    calls.push_back("restore");
    // Restoring reports a new size; the profiles must not take it.
    if (size) size(640, 480);
  }
  void HandleWindowSizePos(std::function<void(int32_t, int32_t)> s,
                           std::function<void(int32_t, int32_t)> p,
                           std::function<void(int32_t)> m) override {
    size = std::move(s);
    position = std::move(p);
    maximize = std::move(m);
  }
};

// With neither JSON nor INI present, initialising leaves the defaults and creates no settings
// file; the first Save does.
TEST(FileConfig, FirstStartWritesNothingUntilSave) {
  const std::string dir = TempFolder();
  FileConfig c;
  ASSERT_TRUE(c.InitializeIn(dir, "R7.ZQ QOR"));
  EXPECT_EQ(c.fileName, dir + "/R7.ZQ QOR.json");
  EXPECT_FALSE(fs::exists(c.fileName));
  EXPECT_EQ(c.Admin, (WndPos{-1, -1, 1024, 800, true}));
  EXPECT_EQ(c.Live, (WndPos{-1, -1, 1024, 800, true}));
  FakeWindow w;
  c.HandleWindowSizePos("admin", w);
  // The default profile is maximised, so the position is set first and the maximise call follows.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"pos -1 -1 1024 800", "maximize"}));
  ASSERT_TRUE(c.Save());
  // Compares the full text, which pins member order, tab indent and the missing final newline.
  EXPECT_EQ(Read(c.fileName),
            "{\n\t\"admin\": {\n\t\t\"left\": -1,\n\t\t\"top\": -1,\n\t\t\"width\": 1024,\n"
            "\t\t\"height\": 800,\n\t\t\"maximize\": true\n\t},\n\t\"live\": {\n\t\t\"left\": -1,\n"
            "\t\t\"top\": -1,\n\t\t\"width\": 1024,\n\t\t\"height\": 800,\n\t\t\"maximize\": true\n"
            "\t},\n\t\"parameters\": {\n\t\t\"Theme\": \"\"\n\t}\n}");
  // The temporary file has been renamed to the final name, so none is left over.
  EXPECT_FALSE(fs::exists(c.fileName + ".tmp"));
}

TEST(FileConfig, ConvertsTheOldIniOnceAndDeletesItAfterTheSave) {
  const std::string dir = TempFolder();
  const std::string ini = dir + "/P.ini";
  Write(ini,
        "[admin]\nwidth=800\nheight=600\nleft=-5\ntop=abc\nmaximize=no\n"
        "[live]\nleft=10\ntop=20\nwidth=99999999999\nmaximize=yes\n[other]\nwidth=1\n");
  FileConfig c;
  ASSERT_TRUE(c.InitializeIn(dir, "P"));
  // Width and height are taken and "no" clears the flag; -5 is negative and "abc" is no number, so
  // left and top stay at -1.
  EXPECT_EQ(c.Admin, (WndPos{-1, -1, 800, 600, false}));
  // 99999999999 does not fit in 32 bits, so the width stays 1024. The width of 1 under [other]
  // reaches neither profile.
  EXPECT_EQ(c.Live, (WndPos{10, 20, 1024, 800, true}));
  EXPECT_FALSE(fs::exists(ini));
  ASSERT_TRUE(fs::exists(dir + "/P.json"));
  // The INI file is gone by now, so equal values here prove that they came back from the JSON
  // file.
  FileConfig again;
  ASSERT_TRUE(again.InitializeIn(dir, "P"));
  EXPECT_EQ(again.Admin, c.Admin);
  EXPECT_EQ(again.Live, c.Live);
}

TEST(FileConfig, OldIniSectionNamesMatchExactly) {
  struct Case {
    const char* ini;
    WndPos admin, live;
  } cases[] = {
      {"[ADMIN]\nwidth=500\n[Live]\nwidth=600\n",
       {-1, -1, 1024, 800, true},
       {-1, -1, 1024, 800, true}},
      {"[admin]\nwidth=500\n[live]\nwidth=600\n",
       {-1, -1, 500, 800, true},
       {-1, -1, 600, 800, true}},
      // Keys are read as the reader reads them, without regard to case.
      {"[admin]\nWIDTH=510\n[LIVE]\nwidth=1\n",
       {-1, -1, 510, 800, true},
       {-1, -1, 1024, 800, true}},
      // A later section of another case does not reach the profile of an earlier one.
      {"[admin]\nwidth=520\n[Admin]\nwidth=2\n",
       {-1, -1, 520, 800, true},
       {-1, -1, 1024, 800, true}},
  };
  for (const auto& c : cases) {
    // A new folder for each case is needed: the JSON file written by one conversion would
    // otherwise be loaded in place of the next INI text.
    const std::string dir = TempFolder();
    Write(dir + "/P.ini", c.ini);
    FileConfig fc;
    ASSERT_TRUE(fc.InitializeIn(dir, "P"));
    EXPECT_EQ(fc.Admin, c.admin) << c.ini;
    EXPECT_EQ(fc.Live, c.live) << c.ini;
  }
}

TEST(FileConfig, IniStaysWhenTheSaveFails) {
  const std::string dir = TempFolder();
  const std::string ini = dir + "/P.ini";
  Write(ini, "[admin]\nwidth=800\n");
  // The temporary file can not be made: a folder stands in its place.
  fs::create_directory(dir + "/P.json.tmp");
  FileConfig c;
  // The failed save does not fail the start: the converted width is in use, the INI file is still
  // there and no JSON file appears.
  ASSERT_TRUE(c.InitializeIn(dir, "P"));
  EXPECT_EQ(c.Admin.Width, 800);
  EXPECT_TRUE(fs::exists(ini));
  EXPECT_FALSE(fs::exists(dir + "/P.json"));
}

// Covers member names in other case, an ignored unknown member, an absent "live" section that
// keeps its defaults, and the three status codes of Load.
TEST(FileConfig, LoadMatchesMembersWithoutCaseAndReportsErrors) {
  const std::string dir = TempFolder();
  Write(dir + "/P.json",
        R"({"Admin":{"LEFT":5,"top":6,"width":7,"height":8,"maximize":false,"extra":1},)"
        R"("parameters":{"theme":"square_white"}})");
  FileConfig c;
  ASSERT_TRUE(c.InitializeIn(dir, "P"));
  EXPECT_EQ(c.Admin, (WndPos{5, 6, 7, 8, false}));
  EXPECT_EQ(c.Live, WndPos{});
  EXPECT_EQ(c.UserParam.Theme, "square_white");
  ASSERT_TRUE(c.Save());
  // The file was read with "Admin", but Save writes its own spelling.
  EXPECT_NE(Read(c.fileName).find("\"admin\""), std::string::npos);

  // left is valid and comes before the bad top, so it is already stored when the decoding fails.
  Write(c.fileName, R"({"admin":{"left":1,"top":"x"}})");
  auto st = c.Load();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("status 2: err ")) << st.error().Message();
  EXPECT_EQ(c.Admin.Left, 1);

  FileConfig empty;
  auto none = empty.Load();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "status 0: err failed to load configuration file name empty");
  // Now there is a name but no such file, which moves the failure from status 0 to status 1.
  empty.fileName = dir + "/missing.json";
  EXPECT_EQ(empty.Load().error().Message(), "status 1: err failed to load configuration");
  // Save returns the same error without the status prefix that Load adds.
  EXPECT_EQ(FileConfig{}.Save().error().Message(), "failed to load configuration file name empty");
}

// A window settings file that does not decode is logged and kept aside before the
// defaults replace it; a second damaged file keeps the first copy.
TEST(FileConfig, DamagedFileIsLoggedAndEachCopyKept) {
  const std::string dir = TempFolder();
  const std::string file = dir + "/R7.ZQ QOR.json";
  plog::Init(4);
  // The first text breaks off and fails in the parser; the second is valid JSON but an array, so
  // it fails the object check.
  for (const char* damaged : {"{\"admin\": {\"left\": ", "[1, 2]"}) {
    Write(file, damaged);
    FileConfig fc;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fc.InitializeIn(dir, "R7.ZQ QOR"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR Window settings " + file + " can not be read"), std::string::npos)
        << log;
    EXPECT_EQ(fc.Admin.Width, 1024);
    // The damaged file was moved and not copied, and nothing has been saved yet, so its old name
    // is free.
    EXPECT_FALSE(fs::exists(file));
  }
  // The first copy keeps its content under .bad; the second gets the next free name.
  EXPECT_EQ(Read(file + ".bad"), "{\"admin\": {\"left\": ");
  EXPECT_EQ(Read(file + ".bad.1"), "[1, 2]");
  fs::remove_all(dir);
}

TEST(FileConfig, WindowEventsAndProfileSwitch) {
  const std::string dir = TempFolder();
  FileConfig c;
  ASSERT_TRUE(c.InitializeIn(dir, "P"));
  // Set in memory only; the switch below has to use these values, not those of a file.
  c.Live = WndPos{100, 50, 700, 500, false};
  FakeWindow w;
  c.HandleWindowSizePos("admin", w);
  w.size(1200, 900);
  w.position(3, 4);
  EXPECT_EQ(c.Admin, (WndPos{3, 4, 1200, 900, true}));
  // Drops the calls made on attaching, so the next check sees only the switch.
  w.calls.clear();
  ASSERT_TRUE(c.UpdateLogInOut("live"));
  // The restore comes from the maximised admin profile. No maximise follows, because the live
  // profile has the flag off.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"restore", "pos 100 50 700 500"}));
  EXPECT_EQ(c.Admin, (WndPos{3, 4, 1200, 900, true}));  // the restore changed nothing
  EXPECT_FALSE(c.lockcfg);
  EXPECT_EQ(c.account, "live");
  ASSERT_TRUE(fs::exists(c.fileName));
  // The callbacks were registered under "admin", yet the event now lands in the live profile.
  w.maximize(1);
  EXPECT_TRUE(c.Live.Maximize);

  // The event above changed memory but not the file, so a save during the refused switch would
  // show up as a different text.
  const std::string before = Read(c.fileName);
  auto st = c.UpdateLogInOut("operator");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "account not found");
  EXPECT_EQ(c.account, "live");
  EXPECT_FALSE(c.lockcfg);
  EXPECT_EQ(Read(c.fileName), before);
}

}  // namespace
}  // namespace qor

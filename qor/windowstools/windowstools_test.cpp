/*
 * Tests the window helpers against a headless window, and the command line, process and permission
 * helpers against the real system. The fixture runs the window's loop on a second thread and
 * collects the reports as strings under a mutex. Its tests ask for something from the test thread,
 * then call Take, which waits for the window and compares what arrived.
 */
#include "qor/windowstools/windowstools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/window/headless.h"

namespace windowstools {
namespace {

// Records the reports of the window helpers, in order.
class WindowReports : public ::testing::Test {
 protected:
  // The callbacks and the minimise switch are shared by the whole process, so they are set anew
  // for each test. The hook is in place before the loop starts, so no message is missed.
  void SetUp() override {
    SetMinimizeOnClose(false);
    HandleWindowHideOnClose([this] { Add("minimize-on-close"); });
    HandleWindowSizePos(
        &kit_, [this](int w, int h) { Add("size " + std::to_string(w) + "x" + std::to_string(h)); },
        [this](int x, int y) { Add("pos " + std::to_string(x) + "," + std::to_string(y)); },
        [this](int f) { Add("max " + std::to_string(f)); });
    thread_ = std::thread([this] { kit_.Run(); });
  }
  // The loop has to end before the join can return, and the join has to come before the members
  // that the callbacks use are destroyed.
  void TearDown() override {
    kit_.Terminate();
    thread_.join();
    SetMinimizeOnClose(false);
  }
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  // The reports since the last call, once the window has handled what was asked.
  std::vector<std::string> Take() {
    // The empty task is a barrier: when it has run on the window's thread, the requests queued
    // before it are done.
    EXPECT_TRUE(kit_.RunOnWindow([] {}));
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

  webview::HeadlessKit kit_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

using V = std::vector<std::string>;

TEST_F(WindowReports, MaximiseRestoreAndResize) {
  MaximizeWindow(&kit_);
  EXPECT_EQ(Take(), V{"max 1"});
  MaximizeWindow(&kit_);  // already maximised: nothing new
  kit_.UserMove(50, 60);  // a maximised window reports no position
  EXPECT_EQ(Take(), V{});
  RestoreWindow(&kit_);
  // No size appears, since the size message that clears the flag reports only the restore. The
  // position is still 100,100 because the move to 50,60 was ignored.
  EXPECT_EQ(Take(), (V{"max 0", "pos 100,100"}));
  kit_.UserResize(800, 600);
  EXPECT_EQ(Take(), V{"size 800x600"});
}

TEST_F(WindowReports, PositionOnlyWhenBothCoordinatesArePositive) {
  kit_.UserMove(0, 40);
  kit_.UserMove(30, 40);
  EXPECT_EQ(Take(), V{"pos 30,40"});
}

TEST_F(WindowReports, SetWindowPosSizeWithNegativePositionOnlyResizes) {
  SetWindowPosSize(&kit_, -1, -1, 640, 480);
  EXPECT_EQ(Take(), V{"size 640x480"});
  auto r = kit_.GetRect();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->left, 100);
  EXPECT_EQ(r->top, 100);
  SetWindowPosSize(&kit_, 200, 150, -1, -1);
  EXPECT_EQ(Take(), V{"pos 200,150"});
}

TEST_F(WindowReports, CloseWithMinimiseOnCloseKeepsTheWindow) {
  SetMinimizeOnClose(true);
  CloseWindow(&kit_);
  EXPECT_EQ(Take(), V{"minimize-on-close"});
  EXPECT_FALSE(kit_.Closed());
  SetMinimizeOnClose(false);
  CloseWindow(&kit_);
  // Take cannot be used here, as it needs a running loop; the join is the wait instead.
  thread_.join();  // the close ends the window's loop
  // TearDown joins thread_ again, and joining a thread that has already been joined throws, so an
  // empty one takes its place.
  thread_ = std::thread([] {});
  EXPECT_TRUE(kit_.Closed());
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_, V{});
}

TEST_F(WindowReports, ShowHideAndIcon) {
  HideWindow(&kit_);
  EXPECT_TRUE(Take().empty());
  EXPECT_FALSE(kit_.Visible());
  ShowWindow(&kit_);
  // Called only to wait until the window has been shown; the reports are dropped.
  Take();
  EXPECT_TRUE(kit_.Visible());
  SetWindowIcon(&kit_);
  EXPECT_EQ(kit_.IconCount(), 8u);
  for (auto png : ProgramIcon()) {
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
  }
}

TEST(UpdateIconTest, OnePngOf32Pixels) {
  const auto png = UpdateIcon();
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png[1], 'P');
  // PNG numbers are big-endian: the bytes 0, 0, 0, 32 give 32. The width is at 16, after the
  // 8-byte signature and the chunk's 4-byte length and 4-byte type; the height ends at byte 23,
  // hence the check for 24 bytes.
  auto be32 = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 |
           uint32_t(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 32u);  // IHDR width
  EXPECT_EQ(be32(20), 32u);  // IHDR height
}

TEST(SplitCommandLineTest, Words) {
  struct {
    const char* line;
    V want;
  } cases[] = {
      {"\"/opt/my prog/audiohost\" -t", {"/opt/my prog/audiohost", "-t"}},
      {"  a   b ", {"a", "b"}},
      {"a \"\" b", {"a", "", "b"}},
      {"say \\\"hi\\\"", {"say", "\"hi\""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

TEST(ExecuteTest, StartsTheCommandLine) {
  const std::string dir = std::filesystem::temp_directory_path() / "kelmor-exec-XXXXXX";
  std::string tmpl = dir;
  // mkdtemp writes the final name over the X characters, so it needs a buffer it may change.
  ASSERT_TRUE(mkdtemp(tmpl.data()));
  const std::string marker = tmpl + "/started";
  ASSERT_GT(Execute("touch \"" + marker + "\""), 0);
  // Execute returns without waiting for touch, so the marker is polled for up to 200 times 25 ms,
  // about 5 seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(std::filesystem::exists(marker));
  // The explicit length of 7 keeps the NUL and the x; without it the string would end at touch.
  EXPECT_EQ(Execute(std::string("touch\0x", 7)), -1);
  EXPECT_EQ(Execute("   "), -1);
  std::filesystem::remove_all(tmpl);
}

TEST(AddDaclTest, GrantsOwnerRights) {
  std::string tmpl = std::filesystem::temp_directory_path() / "kelmor-dacl-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl.data()));
  // Starting from no permissions shows that the 0700 below comes from the call alone. stat still
  // works, as it needs search permission only on the parent folders.
  ASSERT_EQ(chmod(tmpl.c_str(), 0), 0);
  ASSERT_TRUE(Add_DACL_CurrentUser(tmpl, kGenericRead | kGenericWrite));
  struct stat st;
  ASSERT_EQ(stat(tmpl.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(Add_DACL_CurrentUser(tmpl + "/missing", kGenericRead));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace windowstools

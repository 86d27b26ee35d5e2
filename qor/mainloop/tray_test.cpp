// Runs under a virtual display without a tray host: the indicator only warns.
#include "qor/mainloop/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "qor/windowstools/windowstools.h"

namespace qor {
namespace {

// Works the GTK loop, as the window's message loop does, until `done` holds.
template <typename Pred>
bool Pump(Pred done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
  }
  return done();
}

TEST(Tray, ReadyActionBuildsTheMenuFromTheLoop) {
  int opened = 0, closed = 0;
  std::unique_ptr<Tray> tray;
  tray = Tray::Start({[&] { ++opened; }, [&] { ++closed; }},
                     [](Tray& t) { t.OnSystrayReady("KELMOR R7.ZQ (Asio Mode)"); });
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->Ready());  // not before the loop runs
  ASSERT_TRUE(Pump([&] { return tray->Ready(); }));
  EXPECT_EQ(tray->MenuLabels(), (std::vector<std::string>{"Open", "", "Close"}));
  EXPECT_EQ(tray->Title(), "KELMOR R7.ZQ (Asio Mode)");
  EXPECT_EQ(tray->Tooltip(), "KELMOR R7.ZQ (Asio Mode)");

  tray->Activate("Open");
  EXPECT_EQ(opened, 1);
  tray->Activate("Close");
  EXPECT_EQ(closed, 1);

  tray->SetDevice("Software Test Driver");
  EXPECT_EQ(tray->Tooltip(), "KELMOR R7.ZQ (Asio Mode) - Software Test Driver");
  Pump([] { return !g_main_context_pending(nullptr); });
  tray->End();
  tray->End();
  EXPECT_TRUE(tray->MenuLabels().empty());
}

TEST(Tray, ProgramIconWithoutTrayHostKeepsRunning) {
  int opened = 0;
  auto tray = Tray::Start({[&] { ++opened; }, [] {}},
                          [](Tray& t) { t.OnSystrayReady("KELMOR", windowstools::ProgramIcon()); });
  ASSERT_TRUE(tray);
  ASSERT_TRUE(Pump([&] { return tray->Ready(); }));
  // The indicator looks for a tray host and falls back on its own timers.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Still the tray it was: ready, its menu in place, its actions answered.
  EXPECT_TRUE(tray->Ready());
  EXPECT_EQ(tray->MenuLabels(), (std::vector<std::string>{"Open", "", "Close"}));
  EXPECT_EQ(tray->Tooltip(), "KELMOR");
  tray->Activate("Open");
  EXPECT_EQ(opened, 1);
  tray->End();
}

TEST(Tray, UpdateNoticeSwapsTooltipAndIcon) {
  auto tray = Tray::Start({}, [](Tray& t) {
    t.OnSystrayReady("KELMOR", windowstools::ProgramIcon(), windowstools::UpdateIcon());
  });
  ASSERT_TRUE(tray);
  ASSERT_TRUE(Pump([&] { return tray->Ready(); }));
  const std::string regular = tray->Icon();
  EXPECT_TRUE(regular.ends_with("/audiohost-tray.png")) << regular;
  tray->SetDevice("JACK");

  tray->ShowNotice("KELMOR - New update available", true);
  EXPECT_EQ(tray->Tooltip(), "KELMOR - New update available");
  ASSERT_TRUE(Pump([&] { return tray->Icon() != regular; }));
  EXPECT_TRUE(tray->Icon().ends_with("/audiohost-tray-update.png")) << tray->Icon();
  // A device read while the update is offered keeps the notice.
  tray->SetDevice("Software Test Driver");
  EXPECT_EQ(tray->Tooltip(), "KELMOR - New update available");

  tray->ShowNotice("KELMOR - Software Test Driver", false);
  ASSERT_TRUE(Pump([&] { return tray->Icon() == regular; }));
  EXPECT_EQ(tray->Tooltip(), "KELMOR - Software Test Driver");
  tray->SetDevice("JACK");
  EXPECT_EQ(tray->Tooltip(), "KELMOR - JACK");
  Pump([] { return !g_main_context_pending(nullptr); });
  tray->End();
}

TEST(Tray, EndBeforeTheLoopRanDropsTheReadyAction) {
  bool ran = false;
  auto tray = Tray::Start({}, [&](Tray&) { ran = true; });
  ASSERT_TRUE(tray);
  tray->End();
  Pump([] { return !g_main_context_pending(nullptr); });
  EXPECT_FALSE(ran);
  // A tooltip change after the end reaches nobody.
  tray->SetDevice("JACK");
  Pump([] { return !g_main_context_pending(nullptr); });
}

}  // namespace
}  // namespace qor

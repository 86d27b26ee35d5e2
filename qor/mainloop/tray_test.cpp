// Runs under a virtual display with a session bus of its own. A test stands in for the tray
// host by owning its watcher's name (it answers no calls: the indicator only warns).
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

// The tray host's name, owned on a connection of its own while the object lives.
class TrayHostName {
 public:
  TrayHostName() {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    EXPECT_NE(address, nullptr) << (err ? err->message : "");
    if (!address) return;
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    EXPECT_NE(conn_, nullptr) << (err ? err->message : "");
    if (!conn_) return;
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kTrayWatcherName, 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    EXPECT_NE(r, nullptr) << (err ? err->message : "");
    if (!r) return;
    guint32 result = 0;
    g_variant_get(r, "(u)", &result);
    g_variant_unref(r);
    EXPECT_EQ(result, 1u);  // the primary owner
  }
  ~TrayHostName() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  TrayHostName(const TrayHostName&) = delete;
  TrayHostName& operator=(const TrayHostName&) = delete;

 private:
  GDBusConnection* conn_ = nullptr;
};

TEST(Tray, NoTrayWithoutATrayHostOnTheSessionBus) {
  // A session bus (this test's own) without a tray host: no tray, so that closing the
  // window ends the program rather than leaving it without a way back.
  EXPECT_EQ(Tray::Start({}, [](Tray&) {}), nullptr);
  {
    TrayHostName host;
    auto tray = Tray::Start({}, [](Tray&) {});
    EXPECT_NE(tray, nullptr);
    if (tray) tray->End();
  }
}

TEST(Tray, ReadyActionBuildsTheMenuFromTheLoop) {
  TrayHostName host;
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

TEST(Tray, ProgramIconWithAHostThatDoesNotAnswerKeepsRunning) {
  TrayHostName host;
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
  TrayHostName host;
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
  TrayHostName host;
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

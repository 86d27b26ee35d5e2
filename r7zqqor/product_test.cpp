/*
 * Checks the product descriptor without a real device or session entry: most tests pass a null
 * autorun store, and the entry test uses one in memory. Tables of cases cover the port parsing and
 * the name building, and the remaining tests follow the state through InitDevice, Start and Stop.
 */
#include "r7zqqor/product.h"

#include <gtest/gtest.h>

#include "qor/devices/memory_autorun.h"

namespace r7zqqor {
namespace {

TEST(Product, NamesAndPorts) {
  // The lower-case "zq" shows that the names are upper-cased.
  Process_R7 p("R7.zq", nullptr);
  EXPECT_EQ(p.GetShortName(), "R7.ZQ");
  EXPECT_EQ(p.GetTitle(), "KELMOR R7.ZQ (Asio Mode)");
  EXPECT_EQ(p.GetName(), p.GetTitle());
  EXPECT_EQ(p.GetLongName(), "KELMOR R7.ZQ Corvane Desk (Asio Mode)");
  EXPECT_EQ(p.GetVersion(), "2.0.1");
  EXPECT_EQ(p.GetHTTPport(), 51001u);
  EXPECT_EQ(p.GetWebHTTPport(), 51000u);
  ASSERT_EQ(p.GetButtonsDisplay().size(), 1u);
  EXPECT_EQ(p.GetButtonsDisplay()[0], (process::ButtonsDisplay{"operate", true}));
  ASSERT_EQ(p.GetTop().size(), 1u);
  EXPECT_EQ(p.GetTop()[0].Title, "By-Pass");
  EXPECT_TRUE(p.GetTop()[0].Invert);
  ASSERT_EQ(p.GetButton().size(), 1u);
  EXPECT_EQ(p.GetButton()[0].LabelOff, "BYPASS");
}

TEST(Product, FirstInstancePortGivenInsteadOfTheProducts) {
  struct Case {
    unsigned given;
    // 0 selects the product's own port; 51001 given explicitly has the same result. The page's
    // port stays 51000 in each case.
    unsigned port;
  } cases[] = {{0, 51001}, {23456, 23456}, {51001, 51001}};
  for (const auto& c : cases) {
    Process_R7 p("R7.ZQ", nullptr, {}, c.given);
    EXPECT_EQ(p.GetHTTPport(), c.port) << c.given;
    EXPECT_EQ(p.GetWebHTTPport(), 51000u) << c.given;
  }
}

TEST(Product, FirstInstancePortFromTheEnvironmentsText) {
  struct Case {
    const char* text;
    // The cases sit on both sides of each limit: 1 and 65535 are taken, 0 and 65536 are not. A
    // trailing blank, a hexadecimal prefix, a sign and an overflow also give 0.
    unsigned port;
  } cases[] = {
      {nullptr, 0},     {"", 0},    {"23456", 23456}, {"1", 1},
      {"65535", 65535}, {"0", 0},   {"65536", 0},     {"-1", 0},
      {"80 ", 0},       {"80x", 0}, {"0x50", 0},      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstInstancePort(c.text), c.port) << (c.text ? c.text : "(null)");
  }
}

TEST(Product, AutorunNameRunsBecomeOneUnderscore) {
  struct Case {
    const char* device;
    // In "Card (USB) [2]" the run ") [" shrinks to one "_", and the final "]" leaves one at the
    // end. An empty device name still leaves the "_" of the run ") " after Mode.
    const char* name;
  } cases[] = {
      {"Software Test Driver", "KELMOR_R7_ZQ_Asio_Mode_Software_Test_Driver"},
      {"Card (USB) [2]", "KELMOR_R7_ZQ_Asio_Mode_Card_USB_2_"},
      {"", "KELMOR_R7_ZQ_Asio_Mode_"},
  };
  for (const auto& c : cases) {
    Process_R7 p("R7.ZQ", nullptr);
    p.InitDevice(c.device, 1, registry::Key());
    EXPECT_EQ(p.getAutorunName(), c.name) << c.device;
  }
}

// Walks one entry through its life: absent, created for Dev A, not seen from Dev B, then deleted
// after switching back.
TEST(Product, AutorunEntryPerDevice) {
  auto store = std::make_shared<process::MemoryAutorun>();
  std::string seen;
  Process_R7 p("R7.ZQ", store, [&](const std::string& d) { seen = d; });
  p.InitDevice("Dev A", 2, registry::Key());
  EXPECT_EQ(seen, "Dev A");
  EXPECT_FALSE(p.HasAutoRun());
  ASSERT_TRUE(p.CreateAutorun());
  EXPECT_TRUE(p.HasAutoRun());
  EXPECT_EQ(store->Device("KELMOR_R7_ZQ_Asio_Mode_Dev_A"), "Dev A");
  // The store still holds Dev A's entry; HasAutoRun is false because the name is now built from
  // Dev B.
  p.InitDevice("Dev B", 2, registry::Key());
  EXPECT_FALSE(p.HasAutoRun());
  // DeleteAutorun takes no device, so Dev A must be current again before its entry can be removed.
  p.InitDevice("Dev A", 2, registry::Key());
  ASSERT_TRUE(p.DeleteAutorun());
  EXPECT_EQ(store->Count(), 0u);
}

TEST(Product, VuIsAFreshCopyEachCall) {
  Process_R7 p("R7.ZQ", nullptr);
  auto vu = p.GetVu();
  ASSERT_EQ(vu.size(), 5u);
  EXPECT_EQ(vu[1].Title, "Wide AGC");
  EXPECT_EQ(vu[1].StepMinor, 7.5f);
  EXPECT_EQ(vu[2].Dims, "LO|M|HI");
  EXPECT_EQ(vu[0].InValueWarnth, -9);
  // Altering the returned vector must not reach the next caller, which would happen if GetVu
  // handed out shared storage.
  vu[0].Title = "changed";
  EXPECT_EQ(p.GetVu()[0].Title, "Input");
}

TEST(Product, DeviceLoadedFollowsStartStopAndInit) {
  Process_R7 p("R7.ZQ", nullptr);
  p.Start();
  EXPECT_TRUE(p.DeviceLoaded());
  // A new InitDevice drops the loaded state even without a Stop.
  p.InitDevice("x", 1, registry::Key());
  EXPECT_FALSE(p.DeviceLoaded());
  p.Start();
  p.Stop();
  EXPECT_FALSE(p.DeviceLoaded());
}

TEST(Product, NoCommandsOfItsOwnAndEmptyConnections) {
  Process_R7 p("R7.ZQ", nullptr);
  auto conn = p.CreateProcessConnection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->GetClientCount(), 0u);
  // A command name and valid JSON are given, yet handled, answer and error all stay unset.
  const auto r = p.AnalyzeJSON({}, *conn, "GetCurrentDevice", "{}");
  EXPECT_FALSE(r.handled);
  EXPECT_FALSE(r.answer);
  EXPECT_FALSE(r.error);
}

TEST(Product, JsonSkeletonParsesAsNestedNulls) {
  Process_R7 p("R7.ZQ", nullptr);
  const std::string vars = p.GetJSONVars();
  // rfind with position 0 matches only at the start, so this pins the exact opening text, tabs
  // included.
  EXPECT_EQ(vars.rfind("{\n\t\"processorname\": null,\n\t\"settings\": {", 0), 0u);
  EXPECT_NE(vars.find("\t\t\"limiter\": {\n\t\t\t\"gain\": {\n\t\t\t\t\"pk\": null,"),
            std::string::npos);
  EXPECT_EQ(vars.back(), '}');
}

}  // namespace
}  // namespace r7zqqor

/*
 * Exercises the device records through the registry interface, with a fake descriptor supplying
 * buttons, ports and the autorun state. The fixture opens a key before each of its tests; they
 * write records or raw values to it and read them back, because the stored types and the
 * strictness of reading matter as much as the round trip. JSON output is compared as exact text,
 * so member order is part of what is checked.
 */
#include "qor/devices/records.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/winregistry/winregistry.h"

namespace devices {
namespace {

// Keeps the autorun entry as a plain flag, so tests can see what Save did without touching the
// session. Its single button, "operate", gives the value name "Displayoperate".
class FakeInfo final : public process::ProcessInfo {
 public:
  base::Status CreateAutorun() override {
    autorun = true;
    return {};
  }
  base::Status DeleteAutorun() override {
    autorun = false;
    return {};
  }
  std::vector<process::Button> GetButton() override { return {}; }
  std::vector<process::ButtonsDisplay> GetButtonsDisplay() override { return {{"operate", true}}; }
  unsigned GetHTTPport() override { return 51001; }
  std::string GetJSONVars() override { return "{}"; }
  std::string GetLongName() override { return "long"; }
  std::string GetShortName() override { return "R7.ZQ"; }
  std::string GetTitle() override { return "title"; }
  std::vector<process::Top> GetTop() override { return {}; }
  std::string GetVersion() override { return "1"; }
  std::vector<process::Vu> GetVu() override { return {}; }
  unsigned GetWebHTTPport() override { return 51000; }
  bool HasAutoRun() override { return autorun; }
  bool autorun = false;
};

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs at the same time apart.
    dir =
        std::filesystem::temp_directory_path() / ("devices_records_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    // Must follow the setenv above, so that a store placed under the config folder lands in the
    // temporary one.
    key = registry::Key::CurrentUser().Create("dev", registry::KEY_READ | registry::KEY_WRITE)->key;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  registry::Key key;
  FakeInfo info;
};

TEST_F(Records, ParametersSaveLoadAndAutorun) {
  DeviceParameters p = DeviceParameters::Defaults(info);
  EXPECT_EQ(p.WebHTTPPort, 51000u);
  p.WebHTTPInterface = "0.0.0.0";
  p.WebHTTPEnable = true;
  p.AutoRun = true;
  p.DisplayButtons[0].Display = false;
  ASSERT_TRUE(p.Save(key, info));
  EXPECT_TRUE(info.autorun);
  EXPECT_EQ(key.GetIntegerValue("Displayoperate")->value, 0u);

  // Starts with the button on, the server off and the loopback interface, so equality holds only
  // if Load replaces each of them; AutoRun comes back through the flag that Save set in info.
  DeviceParameters q = DeviceParameters::Defaults(info);
  ASSERT_TRUE(q.Load(key, info));
  EXPECT_EQ(q, p);
}

// A new device's remote server listens on the loopback interface only; an interface that
// is stored (every interface included, written empty) stays as it is.
TEST_F(Records, NewDeviceListensOnLoopbackAndStoredInterfaceStays) {
  DeviceParameters p = DeviceParameters::Defaults(info);
  EXPECT_EQ(p.WebHTTPInterface, "127.0.0.1");
  // The empty text is the case to watch: it must come back empty and not be replaced by the
  // default.
  for (const char* stored : {"", "192.168.1.20", "127.0.0.1"}) {
    p.WebHTTPInterface = stored;
    ASSERT_TRUE(p.Save(key, info));
    DeviceParameters q = DeviceParameters::Defaults(info);
    ASSERT_TRUE(q.Load(key, info));
    EXPECT_EQ(q.WebHTTPInterface, stored);
  }
}

TEST_F(Records, EnableStoredAsTwoReadsDisabledAndMissingValueFails) {
  DeviceParameters p = DeviceParameters::Defaults(info);
  ASSERT_TRUE(p.Save(key, info));
  // Raw writes give values Save never produces: 2 is not 1, so the server reads as off, while 7
  // stored as a QWORD still counts as true.
  ASSERT_TRUE(key.SetDWordValue("WebHTTPEnable", 2));
  ASSERT_TRUE(key.SetQWordValue("AllowPresetChange", 7));
  DeviceParameters q = DeviceParameters::Defaults(info);
  ASSERT_TRUE(q.Load(key, info));
  EXPECT_FALSE(q.WebHTTPEnable);
  EXPECT_TRUE(q.AllowPresetChange);
  ASSERT_TRUE(key.DeleteValue("AllowPresetChange"));
  EXPECT_FALSE(q.Load(key, info));
}

TEST_F(Records, InstancePortIsAQWordAndOlderDWordsStillRead) {
  DeviceInstance slot;
  slot.HttpPort = 51001;
  slot.reg_key = key;
  ASSERT_TRUE(slot.Save());
  auto stored = key.GetIntegerValue("HttpPort");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, registry::REG_QWORD);
  EXPECT_EQ(stored->value, 51001u);

  struct Case {
    bool qword;
    uint64_t value;
  };
  for (const Case c : {Case{false, 51002}, Case{true, 51003}, Case{false, 0}}) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(c.qword ? key.SetQWordValue("HttpPort", c.value)
                        : key.SetDWordValue("HttpPort", static_cast<uint32_t>(c.value)));
    DeviceInstance read;
    // A nonzero start value makes the 0 case meaningful: the port is 0 afterwards only if load
    // wrote it.
    read.HttpPort = 7;
    ASSERT_TRUE(winregistry::load(key, &read));
    EXPECT_EQ(read.HttpPort, c.value);
  }
}

TEST_F(Records, JsonForms) {
  Bind_ret_currentdevice d;
  EXPECT_EQ(
      ToJson(d),
      R"({"Name":"","Param":{"DisplayButtons":null,"WebHTTPPort":0,"WebHTTPInterface":"",)"
      R"("WebHTTPEnable":false,"AllowPresetChange":false,"AutoRun":false},"MaxInstances":0,)"
      R"("UsedInstances":0,"Inputs":null,"Outputs":null,"AvailableOutputs":null,"Instances":null})");
  EXPECT_EQ(ToJson(WebDeviceInstance{"u", 51001, 0, {0, 2}}),
            R"({"UUID":"u","HttpPort":51001,"InputIdx":0,"OutputsIdx":[0,2]})");
  DeviceParameters p;
  ASSERT_TRUE(FromJson(R"({"webhttpport":8080,"AUTORUN":true})", p));
  EXPECT_EQ(p.WebHTTPPort, 8080u);
  EXPECT_TRUE(p.AutoRun);
  // Text where a number is expected is an error, not a port of 0.
  EXPECT_FALSE(FromJson(R"({"WebHTTPPort":"x"})", p));
}

TEST(Uuid, RandomAndWellFormed) {
  const std::string a = NewUUID(), b = NewUUID();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace devices

/*
 * Tests the settings manager, the password check, the autostart entries and the library tables
 * against real files in a temporary configuration folder. ConfigHome sets that folder before the
 * first test, and tests that make a manager use a product name of their own, so their keys stay
 * apart. SetAllParameters blocks until its signal is taken, so each save needs a thread that
 * receives on GetUpdateParam beside it. A restart is played by making another ParametersManager
 * for the same product.
 */
#include "qor/parameters/parameters.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/winregistry/winregistry.h"
#include "tools/plog/log.h"

namespace parameters {
namespace {

// Every store of this test program lives in one fresh configuration folder.
const std::string& ConfigHome() {
  // Runs once. mkdtemp replaces the X's in tmpl in place, and the variable is set here so that
  // path and environment can not differ.
  static const std::string dir = [] {
    char tmpl[] = "/tmp/params_test_XXXXXX";
    std::string d = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", d.c_str(), 1);
    return d;
  }();
  return dir;
}
// Calls ConfigHome during static initialisation, ahead of main, so that no test can open a store
// before the variable is set.
[[maybe_unused]] const std::string& kInit = ConfigHome();

// Takes DoUpdateParam signals on a thread of its own, reading the manager when it does.
struct SignalTaker {
  explicit SignalTaker(ParametersManager& m)
      : thread([&m, this] {
          // Stops when Recv yields nothing or after the expected number of signals; the test joins
          // the thread before reading seen_admin, which has no lock.
          while (auto v = m.GetUpdateParam().Recv()) {
            seen_admin.push_back(std::string(m.GetAllParameters().AdminPassword));
            if (seen_admin.size() == expected) return;
          }
        }) {}
  size_t expected = 1;
  std::vector<std::string> seen_admin;
  // Declared last because members are built in this order: the thread uses expected and seen_admin
  // as soon as it starts.
  std::thread thread;
};

// Plays one save from the page: the JSON is laid over the current form, so members it leaves out
// keep their values. The jthread joins on return, after its one signal.
void SetWeb(ParametersManager& m, std::string_view json) {
  auto w = m.GetAllWebParameters();
  ASSERT_TRUE(w);
  ASSERT_TRUE(UnmarshalWebParameters(json, *w));
  std::jthread taker([&] { m.GetUpdateParam().Recv(); });
  ASSERT_TRUE(m.SetAllWebParameters(*w));
}

TEST(Parameters, NewKeyHasDefaultsAndReopenedKeyIsInstalled) {
  ParametersManager first("TEST1");
  ASSERT_TRUE(first.HasKey());
  Parameters p = first.GetAllParameters();
  EXPECT_TRUE(p.StartupCheckUpdate);
  EXPECT_FALSE(p.ShowStats);
  // The key was created, not loaded, so the flag is still false.
  EXPECT_FALSE(p.IsInstalled);
  p.ShowStats = true;
  std::jthread taker([&] { first.GetUpdateParam().Recv(); });
  ASSERT_TRUE(first.SetAllParameters(p));
  taker.join();

  ParametersManager second("TEST1");
  EXPECT_TRUE(second.GetAllParameters().IsInstalled);
  EXPECT_TRUE(second.GetAllParameters().ShowStats);
  auto key = registry::Key::CurrentUser().Open("SOFTWARE\\KELMOR\\TEST1.asio\\parameters",
                                               registry::KEY_READ);
  ASSERT_TRUE(key);
  auto names = key->ReadValueNames();
  ASSERT_TRUE(names);
  // IsInstalled is missing because its field is marked "-" for the registry.
  EXPECT_EQ(*names, (std::vector<std::string>{"SSLCertificate", "SSLPrivate", "AdminPassword",
                                              "ShowStats", "StartupCheckUpdate"}));
}

TEST(Parameters, SetAllParametersStoresBeforeItSignals) {
  ParametersManager m("TEST2");
  SignalTaker taker(m);
  Parameters p = m.GetAllParameters();
  p.AdminPassword = crypto::PasswordEncrypted(*crypto::Encrypt("pw"));
  ASSERT_TRUE(m.SetAllParameters(p));
  taker.thread.join();
  ASSERT_EQ(taker.seen_admin.size(), 1u);
  // The taker read the manager after its signal, so the new password here shows that memory was
  // changed before the send.
  EXPECT_EQ(taker.seen_admin[0], std::string(p.AdminPassword));
}

TEST(Parameters, WebFormShowsOnlyThePlaceholder) {
  ParametersManager m("TEST3");
  SetWeb(m, R"({"adminpassword":"s3cret","SSLPrivate":"key","ShowStats":true})");
  const Parameters stored = m.GetAllParameters();
  EXPECT_EQ(crypto::Decrypt(stored.AdminPassword).value(), "s3cret");
  EXPECT_TRUE(stored.ShowStats);

  const std::string json = MarshalWebParameters(*m.GetAllWebParameters());
  const std::string hidden(crypto::kPasswordHidden);
  // IsInstalled is false since this manager created its key. Both secrets read as the same
  // placeholder.
  EXPECT_EQ(json, "{\"SSLCertificate\":\"\",\"SSLPrivate\":\"" + hidden +
                      "\",\"AdminPassword\":\"" + hidden +
                      "\",\"IsInstalled\":false,\"ShowStats\":true,"
                      "\"StartupCheckUpdate\":true}");
  EXPECT_EQ(json.find(stored.AdminPassword), std::string::npos);

  // The page sends the placeholder back: the password stays; a blank removes it.
  SetWeb(m, json);
  EXPECT_EQ(std::string(m.GetAllParameters().AdminPassword), std::string(stored.AdminPassword));
  // A form with one member: SSLPrivate is absent, so it must come through unchanged.
  SetWeb(m, R"({"AdminPassword":""})");
  EXPECT_TRUE(m.GetAllParameters().AdminPassword.empty());
  EXPECT_EQ(std::string(m.GetAllParameters().SSLPrivate), std::string(stored.SSLPrivate));

  WebParameters w;
  EXPECT_FALSE(UnmarshalWebParameters(R"({"AdminPassword":5})", w));
  EXPECT_FALSE(UnmarshalWebParameters("[", w));
}

TEST(Parameters, CheckAdmin) {
  struct Case {
    std::string name;
    std::string stored;
    std::string given;
    bool accepted;
  };
  // Each row stores a text directly, without the page's enciphering, so that digests can be set up
  // as well. With nothing stored only the empty password passes.
  const std::vector<Case> cases = {
      {"none stored, empty", "", "", true},
      {"none stored, other", "", "x", false},
      {"cipher, right", *crypto::Encrypt("right"), "right", true},
      {"cipher, case differs", *crypto::Encrypt("right"), "Right", false},
      {"cipher, empty given", *crypto::Encrypt("right"), "", false},
      {"md5, right", MD5Hex("legacy"), "legacy", true},
      {"md5, wrong", MD5Hex("legacy"), "legacy2", false},
  };
  ParametersManager m("TEST4");
  for (const Case& c : cases) {
    Parameters p = m.GetAllParameters();
    p.AdminPassword = crypto::PasswordEncrypted(c.stored);
    std::jthread taker([&] { m.GetUpdateParam().Recv(); });
    ASSERT_TRUE(m.SetAllParameters(p));
    taker.join();
    auto st = m.CheckAdmin(c.given);
    EXPECT_EQ(st.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_TRUE(IsError(st.error(), ErrInvalidAdminPassword())) << c.name;
    }
    // A successful check leaves an old digest as it is; it is not turned into cipher text.
    EXPECT_EQ(std::string(m.GetAllParameters().AdminPassword), c.stored) << c.name;
  }
  // Neither cipher text nor digest nor Base64: the deciphering error comes back unchanged.
  Parameters p = m.GetAllParameters();
  p.AdminPassword = crypto::PasswordEncrypted(std::string("not*base64"));
  std::jthread taker([&] { m.GetUpdateParam().Recv(); });
  ASSERT_TRUE(m.SetAllParameters(p));
  taker.join();
  auto st = m.CheckAdmin("x");
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsError(st.error(), ErrInvalidAdminPassword()));
  EXPECT_EQ(MD5Hex("legacy").size(), 32u);
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// One flipped byte in the stored key must not open the sockets: the damage is logged, the
// file kept aside, and no login passes until a new administrator password is set.
TEST(Parameters, DamagedKeyKeepsTheSocketsLocked) {
  {
    // The inner block ends the first manager before its file is altered below.
    ParametersManager m("TEST5");
    Parameters p = m.GetAllParameters();
    p.AdminPassword = crypto::PasswordEncrypted(*crypto::Encrypt("secret"));
    std::jthread taker([&] { m.GetUpdateParam().Recv(); });
    ASSERT_TRUE(m.SetAllParameters(p));
  }
  const std::string file =
      ConfigHome() + "/KELMOR/registry/SOFTWARE/KELMOR/TEST5.asio/parameters/.values";
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 40u);
  bytes[30] = static_cast<char>(bytes[30] ^ 0x01);
  // The unnamed stream closes at the end of this statement, so the bytes are in the file before
  // the next manager reads them.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  plog::Init(2);
  ::testing::internal::CaptureStderr();
  ParametersManager m("TEST5");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ERROR Parameters: the key HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\TEST5"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("kept aside as " + file + ".bad"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(file + ".bad"));
  EXPECT_FALSE(m.HasAdminPassword());
  EXPECT_TRUE(m.AdminPasswordLost());
  EXPECT_TRUE(m.SocketLoginRequired());
  // The old password is among them: even the right one is refused while it counts as lost.
  for (const char* given : {"", "secret", "x"}) {
    auto st = m.CheckSocketAdmin(given);
    ASSERT_FALSE(st) << given;
    EXPECT_TRUE(IsError(st.error(), ErrAdminPasswordLost())) << given;
  }
  // Saving other settings without a password leaves the sockets locked ...
  {
    Parameters p = m.GetAllParameters();
    p.ShowStats = true;
    std::jthread taker([&] { m.GetUpdateParam().Recv(); });
    ASSERT_TRUE(m.SetAllParameters(p));
  }
  EXPECT_TRUE(m.SocketLoginRequired());
  EXPECT_FALSE(m.CheckSocketAdmin(""));
  // ... in this start and in the next ones, each saying so ...
  for (int restart = 0; restart < 2; ++restart) {
    ::testing::internal::CaptureStderr();
    // The damaged file is already aside, so this start loads a readable key and learns of the loss
    // from the marker alone. Its message differs from the first one.
    ParametersManager later("TEST5");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("ERROR Parameters: the administrator password of"), std::string::npos)
        << restart << ": " << said;
    EXPECT_TRUE(later.AdminPasswordLost()) << restart;
    EXPECT_TRUE(later.SocketLoginRequired()) << restart;
    EXPECT_FALSE(later.HasAdminPassword()) << restart;
    for (const char* given : {"", "secret", "x"}) {
      EXPECT_FALSE(later.CheckSocketAdmin(given)) << restart << given;
    }
  }
  // ... a new password opens them to that password.
  SetWeb(m, R"({"AdminPassword":"fresh"})");
  // This manager has been alive since the damaged start, so the check shows the flag being cleared
  // without a restart.
  EXPECT_FALSE(m.AdminPasswordLost());
  EXPECT_TRUE(m.SocketLoginRequired());
  EXPECT_TRUE(m.CheckSocketAdmin("fresh"));
  EXPECT_FALSE(m.CheckSocketAdmin(""));
  // A fresh manager shows that the marker has gone from the key as well.
  ParametersManager again("TEST5");
  EXPECT_FALSE(again.AdminPasswordLost());
  EXPECT_TRUE(again.CheckSocketAdmin("fresh"));
  EXPECT_FALSE(again.CheckSocketAdmin(""));
  // Removing the password afterwards is the operator's choice: open, not lost.
  SetWeb(again, R"({"AdminPassword":""})");
  ParametersManager open("TEST5");
  EXPECT_FALSE(open.AdminPasswordLost());
  EXPECT_FALSE(open.SocketLoginRequired());
}

TEST(Parameters, ConstantTimeEqual) {
  // The last row differs only behind a zero byte, so its lengths are given; a plain literal would
  // end at the zero.
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},        {"abc", "abc", true},
      {"abc", "abd", false}, {"abc", "ab", false},
      {"", "a", false},      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}};
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

TEST(Autorun, ExecLineQuotesTheDeviceSoItAddsNoArguments) {
  // The same link that ProgramPath reads, so the first argument can be compared exactly.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  // The names hold what the quoting has to carry: quotes, $ and backquote, a backslash, percent
  // signs, breaks and nothing at all. For 100% the file holds 100%%.
  const std::vector<std::string> devices = {
      "Test Driver (1)", R"(a" --evil "b)", "$(touch /tmp/x)", "`id`", R"(back\slash)",
      "100% %f %u",      "line\nbreak",     "tab\there",       "",
  };
  Autorun ar;
  for (const std::string& device : devices) {
    const std::string name = "KELMOR_Test_autorun";
    ASSERT_TRUE(ar.CreateAutorun(name, device)) << device;
    EXPECT_TRUE(ar.HasAutoRun(name));
    std::ifstream in(*Autorun::EntryPath(name));
    std::string line, exec, first;
    std::getline(in, first);
    EXPECT_EQ(first, "[Desktop Entry]");
    while (std::getline(in, line)) {
      if (line.starts_with("Exec=")) exec = line.substr(5);
    }
    auto args = ParseDesktopExec(exec);
    ASSERT_TRUE(args) << exec;
    // Exactly four arguments: a device that broke out of its quotes would add more.
    EXPECT_EQ(*args, (std::vector<std::string>{program, "-m", "-e", device})) << exec;
    ASSERT_TRUE(ar.DeleteAutorun(name));
    EXPECT_FALSE(ar.HasAutoRun(name));
  }
  // Deleting what was never made succeeds. The two failures below come from the name in one case
  // and from the device in the other.
  EXPECT_TRUE(ar.DeleteAutorun("KELMOR_never_made"));
  EXPECT_FALSE(ar.CreateAutorun("../escape", "dev"));
  EXPECT_FALSE(ar.CreateAutorun("x", "bell\a"));
  EXPECT_EQ(Autorun::AutostartFolder(), ConfigHome() + "/autostart");
}

TEST(KnownLibraries, TablesAndMissingLibraries) {
  ASSERT_EQ(KnownProcesses().size(), 5u);
  EXPECT_EQ(KnownProcesses()[0].Name, "R7.ZQ");
  EXPECT_EQ(KnownProcesses()[0].Prefix, "varnor7_");
  ASSERT_EQ(KnownPlugins().size(), 2u);
  EXPECT_EQ(KnownPlugins()[1].Library, "castplug");
  // None of the libraries is installed beside the test: the lists are empty.
  EXPECT_TRUE(PluginVersions().empty());
  EXPECT_TRUE(ProcessVersions().empty());
}

}  // namespace
}  // namespace parameters

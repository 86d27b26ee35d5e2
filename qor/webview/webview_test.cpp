/*
 * Drives the window object over a headless page and checks the JSON replies, the scripts pushed to
 * the page and the bind failures written to the log. Fakes take the place of the product, devices,
 * parameters, main process and login profiles; they answer by fixed rules and some record what
 * reaches them. In the Fixture tests the window's loop runs on its own thread: a test sends a call
 * through the kit's page, waits for the reply and then reads the fakes. That wait is what orders
 * the two threads, because the fakes hold plain fields without locks.
 */
#include "qor/webview/webview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "platform/window/test_window.h"
#include "tools/plog/log.h"

namespace qor {
namespace {

using base::Fail;
using webview::PageReply;

base::Error E(const char* t) {
  return base::Error::New(t);
}

// A command client that answers from a table and records what it was sent.
class FakeClient : public commands::Client {
 public:
  void Close() override {}
  procloader::JsonAnswer ProcessJSONString(std::string_view) override { return {}; }
  base::Result<bool> ProcessJSON(std::string_view, std::string*) override { return false; }
  // Records the text before answering, so a test can compare exactly what arrived. The second
  // field of the answer is the save request: with `save` true, go_sendCommand also has the main
  // process save the instance, with false it does not.
  procloader::JsonAnswer SendCommand(std::string_view text) override {
    sent.emplace_back(text);
    return {"{\"answer\":1}", save};
  }
  base::Result<bool> Set(std::string_view) override { return false; }
  base::Status Get(commands::RawJson&) override { return {}; }
  base::Status Change(commands::RawJson&) override { return {}; }
  base::Status SetupAdmin(const std::optional<commands::SetupAccount>&, bool) override {
    return {};
  }
  base::Status SetupUnloggedAccess(std::string_view) override { return {}; }
  base::Result<std::string> GetProcessorName() override { return name; }
  // Unlike SendCommand, the result has no room for a save request, yet ClientsAndCommands expects
  // a rename to be saved. The binding therefore has to ask for that save itself.
  base::Status SetProcessorName(std::string_view n) override {
    name = n;
    return {};
  }
  base::Result<commands::Status> GetStatus() override { return commands::Status{}; }
  base::Result<commands::Info> GetInfo() override { return commands::Info{}; }
  base::Status LoadPreset(std::string_view) override { return {}; }
  base::Result<std::vector<commands::FactoryDescr>> GetFactoryList() override {
    return std::vector<commands::FactoryDescr>{};
  }
  base::Result<std::vector<commands::PresetDescr>> GetPresetList() override {
    return std::vector<commands::PresetDescr>{};
  }
  base::Result<commands::PresetDescr> GetOnAirPresetInfo() override {
    return commands::PresetDescr{};
  }
  base::Status ImportPreset(std::string_view, std::string_view) override { return {}; }
  base::Result<std::string> ExportPreset(std::string_view) override { return std::string(); }
  base::Result<std::string> ExportFactoryPreset(std::string_view) override { return std::string(); }
  base::Status DeletePreset(std::string_view) override { return {}; }

  std::vector<std::string> sent;
  std::string name = "proc";
  bool save = false;
};

// Only LoadDevice, AddInputFromInst and SetParameters write to `calls`, in order of arrival. The
// other methods leave no trace, so a missing entry says nothing about them.
class FakeDevices : public DeviceManager {
 public:
  void SetWebView(WebView* w) override { window = w; }
  // A count of 2 passes and 9 does not. The bare false carries no reason, so the error text the
  // page receives has to come from the binding.
  bool SetUsedInstances(int count) override { return count <= 6; }
  std::vector<std::string> GetAllDevices() override { return {"Dummy", "JACK"}; }
  std::vector<std::string> GetIONamingList() override { return {}; }
  std::string GetCurrentIONaming() override { return "default"; }
  base::Result<Bind_ret_currentdevice> GetCurrentDevice() override { return current; }
  // Echoes the port for instances up to 5 and fails above that, so the pair 51002 and 1 answers
  // 51002 while 51002 and 9 answers "bad instance". A port of -1 gets no further than the argument
  // decoding, since it does not fit an unsigned value.
  base::Result<uint32_t> UpdatePort(uint32_t port, int inst) override {
    if (inst > 5) return Fail(E("bad instance"));
    return port;
  }
  base::Status LoadDevice(const std::string& name) override {
    calls.push_back("LoadDevice " + name);
    return {};
  }
  base::Status ControlPanel() override { return {}; }
  base::Status LoadIONaming(const std::string&) override { return {}; }
  base::Status OpenIONamingDirectory() override { return {}; }
  base::Status RemoveInputFromInst(int) override { return {}; }
  base::Status AddInputFromInst(int i, int in) override {
    calls.push_back("AddInput " + std::to_string(i) + " " + std::to_string(in));
    return {};
  }
  base::Status RemoveOutputFromInst(int, int) override { return {}; }
  base::Status AddOutputFromInst(int, int) override { return {}; }
  base::Status ReplaceOutputFromInst(int, int, int) override { return {}; }
  RawJson GetParameters() override { return {"{\"WebHTTPPort\":51000}"}; }
  base::Status SetParameters(const RawJson& p) override {
    calls.push_back("SetParameters " + p.text);
    return {};
  }
  // Fails on each call, while the Bindings table expects a plain null from go_reloadDriver: this
  // error does not show in the reply.
  base::Status ReloadDriver() override { return Fail(E("no driver")); }
  base::Result<StatsMs> GetComputeStats_ms() override {
    if (stats_error) return Fail(E("no device"));
    return stats;
  }
  base::Result<StatsMs> GetSwitchStats_ms() override { return StatsMs{}; }
  base::Status ResetStats() override { return {}; }

  WebView* window = nullptr;
  Bind_ret_currentdevice current;
  StatsMs stats;
  // Makes GetComputeStats_ms fail instead of returning `stats`. Tests change both fields only
  // between calls, when the window's thread is not reading them.
  bool stats_error = false;
  std::vector<std::string> calls;
};

class FakeParameters : public ParametersManager {
 public:
  RawJson GetAllWebParameters() override { return {"{\"Theme\":\"dark\"}"}; }
  base::Status SetAllWebParameters(const RawJson& p) override {
    // A JSON null argument arrives as the raw text "null", not as an empty value, so the refusal
    // compares the text. `stored` keeps its earlier content in that case.
    if (p.text == "null") return Fail(E("bad parameters"));
    stored = p.text;
    return {};
  }
  base::Status CheckAdmin(const std::string& pw) override {
    if (pw != "secret") return Fail(E("wrong password"));
    return {};
  }
  bool HasAdminPassword() override { return has_password; }
  // Decides whether the privileged bindings ask for a login. It starts false, which lets the other
  // tests call them directly.
  bool has_password = false;
  std::string stored;
};

class FakeMain : public MainProcess {
 public:
  base::Status SetupAdmin(const std::string&) override { return {}; }
  // Instances 0 and 1 exist here and higher numbers fail. The fake keeps its own reference to each
  // client, so a test can still inspect one after go_closeClient. `clients` is ordered by
  // creation, not by instance: after go_newClient for instance 1 alone, that client is clients[0].
  base::Result<std::shared_ptr<commands::Client>> NewClient(int inst) override {
    if (inst >= 2) return Fail(E("no such instance"));
    auto c = std::make_shared<FakeClient>();
    clients.push_back(c);
    return c;
  }
  void SaveInstance(int inst) override { saved.push_back(inst); }
  void RegisterConnection(std::shared_ptr<process::ProcessConnection> c) override {
    connection = c;
  }
  std::vector<std::shared_ptr<FakeClient>> clients;
  std::vector<int> saved;
  std::shared_ptr<process::ProcessConnection> connection;
};

class FakeConfig : public LogInOut {
 public:
  base::Status UpdateLogInOut(const std::string& p) override {
    if (p != "admin" && p != "live") return Fail(E("account not found"));
    return {};
  }
  void SetTheme(const std::string& t) override { theme = t; }
  std::string theme;
};

class FakeProduct : public ProcessJSONServer {
 public:
  // Makes a new connection on each call, so the pointer comparison in the Bindings test holds only
  // if the window registers the very connection it keeps.
  std::shared_ptr<process::ProcessConnection> CreateProcessConnection() override {
    return std::make_shared<process::ProcessCommandsClient>();
  }
};

// A running window with its fakes. The fakes are declared before `w`, which holds plain pointers
// to them, so they are destroyed after it.
struct Fixture {
  Fixture() {
    auto k = std::make_unique<webview::HeadlessKit>();
    // Taken before the kit is moved into the window, which owns it from then on. The pointer must
    // not be used once the window has been released.
    kit = k.get();
    // mkdtemp replaces the X characters in place, so it needs a writable string of its own. Each
    // fixture gets a separate directory, and with it a separate event log.
    std::string tmpl = std::filesystem::temp_directory_path() / "kelmor-wv-XXXXXX";
    dir = mkdtemp(tmpl.data());
    config = {"R7.ZQ QOR", "R7.ZQ.asio", "2.0.1", dir + "/eventlog.log"};
    AppActions actions;
    actions.DoRestartServerWeb = [this] { ++restarts; };
    w = std::make_unique<WebView>(webview::NewWindowOnKit(std::move(k)), config.LogName, actions);
    // Attached before the thread starts, so the whole set of bindings is in place when the loop
    // begins to serve calls.
    w->Attach(&product, &devices, &params, &main, &file_config, config, {"192.168.1.2"}, nullptr,
              update::Options{"", std::chrono::milliseconds(1000)});
    thread = std::thread([this] { w->Run(); });
  }
  // The order matters: Terminate lets Run return, without which join would wait forever, and Close
  // releases the window only when no thread is inside it. The directory goes last, after Close has
  // shut the event-log reader that uses a file in it.
  ~Fixture() {
    w->Terminate();
    thread.join();
    w->Close();
    std::filesystem::remove_all(dir);
  }
  // Sends one binding call with its arguments as a JSON array and waits for the reply. Must not be
  // used on the window's thread, which would then be waiting for itself. After 20 seconds it gives
  // status -99, which no case expects, so a stuck binding shows as a failed comparison and not as
  // a hanging test.
  PageReply Call(const std::string& name, const std::string& args) {
    auto f = kit->Page().Call(name, args);
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {-99, ""};
    return f.get();
  }
  // Waits for a script that starts with `prefix` and returns it whole, or an empty text after 20
  // seconds. The prefix has to be long enough to tell similar functions apart: "document.Error"
  // would also match document.ErrorStartDevice.
  std::string Script(const std::string& prefix) {
    return kit->Page()
        .WaitForScript([&](const std::string& s) { return s.rfind(prefix, 0) == 0; },
                       std::chrono::seconds(20))
        .value_or("");
  }

  FakeProduct product;
  FakeDevices devices;
  FakeParameters params;
  FakeMain main;
  FakeConfig file_config;
  Config config;
  std::string dir;
  // Incremented on the window's thread by the restart action. Read it only after the reply to a
  // call has come back.
  int restarts = 0;
  webview::HeadlessKit* kit;
  std::unique_ptr<WebView> w;
  std::thread thread;
};

// One call and its expected reply. `args` is the JSON array of arguments and `value` the exact
// JSON text of the result, so a text result includes its quotes.
struct Case {
  const char* name;
  const char* args;
  int status;
  const char* value;
};

// Runs the cases in order on one fixture, so a case may depend on what earlier ones did, such as a
// login or an open client. A mismatch does not stop the rest, and the trace names the case that
// failed.
void RunCases(Fixture& f, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    PageReply r = f.Call(c.name, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.value, c.value);
  }
}

// Covers the plain replies and the errors for wrong arguments: a text where a number belongs, a
// missing argument, and a negative number for an unsigned one.
TEST(WebViewTest, Bindings) {
  Fixture f;
  EXPECT_EQ(f.devices.window, f.w.get());
  EXPECT_EQ(f.main.connection, f.w->Connection());
  RunCases(
      f,
      {
          {"go_setUsedInstances", "[2]", 0, "null"},
          {"go_setUsedInstances", "[9]", -1,
           "\"Failed to configure the number of instances to use\""},
          {"go_setUsedInstances", "[\"2\"]", -1, "\"json: cannot decode string into int\""},
          {"go_setUsedInstances", "[]", -1, "\"function arguments mismatch\""},
          {"go_getAllIP", "[]", 0, "[\"192.168.1.2\"]"},
          {"go_getAllDevices", "[]", 0, "[\"Dummy\",\"JACK\"]"},
          {"go_getCurrentDevice", "[]", 0,
           "{\"Name\":\"\",\"Param\":null,\"MaxInstances\":0,\"UsedInstances\":0,\"Inputs\":[],"
           "\"Outputs\":[],\"AvailableOutputs\":[],\"Instances\":[]}"},
          {"go_updateDevicePort", "[51002,1]", 0, "51002"},
          {"go_updateDevicePort", "[51002,9]", -1, "\"bad instance\""},
          {"go_updateDevicePort", "[-1,1]", -1, "\"json: cannot decode number -1 into uint\""},
          {"go_loadDevice", "[\"JACK\"]", 0, "null"},
          {"go_addInput", "[0,1]", 0, "null"},
          {"go_getAllParameters", "[]", 0,
           "{\"Parameters\":{\"Theme\":\"dark\"},\"DeviceParameters\":{\"WebHTTPPort\":51000},"
           "\"Error\":\"\"}"},
          {"go_setAllParameters", "[null,{\"AutoRun\":true}]", -1, "\"bad parameters\""},
          {"go_setAllParameters", "[{\"Theme\":\"x\"},{\"AutoRun\":true}]", 0, "null"},
          {"go_reloadDriver", "[]", 0, "null"},
          {"go_checkAdmin", "[\"nope\"]", -1, "\"wrong password\""},
          {"go_updateLogInOut", "[\"operator\"]", -1, "\"account not found\""},
          {"go_GetComputeStats", "[]", 0,
           "{\"Min\":0.0,\"Avg\":0.0,\"Dev\":0.0,\"Max\":0.0,\"Period\":0.0,\"Total\":0.0}"},
          {"go_isElevated", "[]", 0,
           geteuid() == 0 ? "{\"Bool\":true,\"Error\":\"\"}" : "{\"Bool\":false,\"Error\":\"\"}"},
          {"go_restartServerWeb", "[]", 0, "null"},
          {"go_console_log", "[[\"a\",1,{\"k\":null}]]", 0, "null"},
          {"go_CheckUpdate", "[false]", 0,
           "{\"Uint64\":0,\"Error\":\"Unable to check for update.<br>Missing "
           "KELMOR_UPDATE_INFO_SERVER\"}"},
      });
  // go_setAllParameters was called twice but left one SetParameters entry: when the web parameters
  // are refused, the device parameters are not applied either. Changing the order of the two steps
  // in the binding would break this.
  EXPECT_EQ(f.devices.calls, (std::vector<std::string>{"LoadDevice JACK", "AddInput 0 1",
                                                       "SetParameters {\"AutoRun\":true}"}));
  EXPECT_EQ(f.params.stored, "{\"Theme\":\"x\"}");
  EXPECT_EQ(f.restarts, 1);
}

// The fields of StatsMs and those of the page come in different orders, and the six distinct
// values expose a mix-up. The second value, 4, must arrive as Max, and the third and fourth, 2 and
// 3, as Avg and Dev.
TEST(WebViewTest, StatisticsInPageOrderAndTheirError) {
  Fixture f;
  f.devices.stats = {1, 4, 2, 3, 5.5, 6};  // min, max, avg, dev, period, total
  RunCases(f, {{"go_GetComputeStats", "[]", 0,
                "{\"Min\":1.0,\"Avg\":2.0,\"Dev\":3.0,\"Max\":4.0,\"Period\":5.5,\"Total\":6.0}"}});
  f.devices.stats_error = true;
  RunCases(f, {{"go_GetComputeStats", "[]", -1, "\"no device\""}});
}

// An empty command or name is reported before the instance is looked up: instance 0 has no client
// here, yet the message is about the empty text. An instance never opened and one already closed
// give the same "Invalid instance index".
TEST(WebViewTest, ClientsAndCommands) {
  Fixture f;
  RunCases(f, {
                  {"go_sendCommand", "[0,\"\"]", -1, "\"SendCommand Command can not be empty\""},
                  {"go_sendCommand", "[0,\"{}\"]", -1, "\"SendCommand Invalid instance index\""},
                  {"go_getProcessorName", "[0]", -1, "\"GetProcessorName Invalid instance index\""},
                  {"go_setProcessorName", "[0,\"\"]", -1,
                   "\"SetProcessorName ProcessorName can not be empty\""},
                  {"go_newClient", "[5]", -1, "\"no such instance\""},
                  {"go_newClient", "[1]", 0, "null"},
                  {"go_setProcessorName", "[1,\"Studio A\"]", 0, "null"},
                  {"go_getProcessorName", "[1]", 0, "\"Studio A\""},
                  {"go_sendCommand", "[1,\"{\\\"get\\\":null}\"]", 0, "\"{\\\"answer\\\":1}\""},
              });
  ASSERT_EQ(f.main.clients.size(), 1u);
  EXPECT_EQ(f.main.clients[0]->sent, std::vector<std::string>{"{\"get\":null}"});
  // The name change is saved; a command that does not ask for it is not.
  EXPECT_EQ(f.main.saved, std::vector<int>{1});
  // Switches the fake to asking for a save, so the next command adds a second 1 to `saved`. The
  // last command, sent after go_closeClient, adds nothing.
  f.main.clients[0]->save = true;
  RunCases(f, {{"go_sendCommand", "[1,\"x\"]", 0, "\"{\\\"answer\\\":1}\""},
               {"go_closeClient", "[1]", 0, "null"},
               {"go_sendCommand", "[1,\"x\"]", -1, "\"SendCommand Invalid instance index\""}});
  EXPECT_EQ(f.main.saved, (std::vector<int>{1, 1}));
}

// The order of the cases is the test. Privileged calls are refused until go_checkAdmin accepts the
// password, while go_getAllDevices works without a login. Switching the profile to "live" ends the
// login again, so of the three go_loadDevice calls only the middle one reaches the device.
TEST(WebViewTest, PrivilegedBindingsNeedTheLoginWhenAPasswordIsSet) {
  Fixture f;
  // Set after the window was attached and still honoured, so the bindings have to ask for the
  // password state at call time and not remember it from the start.
  f.params.has_password = true;
  const char* refused = "\"administrator login required\"";
  RunCases(f, {
                  {"go_loadDevice", "[\"JACK\"]", -1, refused},
                  {"go_setAllParameters", "[{},{}]", -1, refused},
                  {"go_setupAdmin", "[\"new\"]", -1, refused},
                  {"go_addInput", "[0,1]", -1, refused},
                  {"go_restartServerWeb", "[]", -1, refused},
                  {"go_getAllDevices", "[]", 0, "[\"Dummy\",\"JACK\"]"},
                  {"go_checkAdmin", "[\"secret\"]", 0, "null"},
                  {"go_loadDevice", "[\"JACK\"]", 0, "null"},
                  {"go_updateLogInOut", "[\"live\"]", 0, "null"},
                  {"go_loadDevice", "[\"JACK\"]", -1, refused},
              });
  EXPECT_EQ(f.devices.calls, std::vector<std::string>{"LoadDevice JACK"});
  EXPECT_EQ(f.restarts, 0);
}

TEST(WebViewTest, ReadyAndThemeNeverBlockTheWindow) {
  Fixture f;
  // Three page starts and two themes with nobody taking them: every call returns.
  RunCases(f, {{"go_webview_ready", "[]", 0, "null"},
               {"go_webview_ready", "[]", 0, "null"},
               {"go_webview_ready", "[]", 0, "null"},
               {"go_setTheme", "[\"dark\"]", 0, "null"},
               {"go_setTheme", "[\"light\"]", 0, "null"}});
  // Three page starts leave a single value, because the channel holds one and a full channel must
  // not make the binding wait.
  EXPECT_TRUE(f.w->IsReady().TryRecv());
  EXPECT_FALSE(f.w->IsReady().TryRecv());
  // The newer theme replaces the waiting one: "dark" then "light" leaves "light". The device task
  // may miss themes in between but does not act on an outdated one.
  EXPECT_EQ(f.w->GetUpdateTheme().TryRecv(), std::optional<std::string>("light"));
  EXPECT_EQ(f.file_config.theme, "light");
}

TEST(WebViewTest, PushesFromAnyTask) {
  Fixture f;
  // A separate thread stands for any task of the program, being neither the window's nor the
  // test's. It is joined first, so the pushes have been handed over before the scripts are
  // awaited.
  std::thread([&] {
    f.w->ReloadDevice();
    f.w->Error(" device \"A\" <b>failed</b>\n");
    f.w->ErrorStartDevice("Failed to start<br>driver & co");
    f.w->ServerWebStatus("OK", false);
  }).join();
  EXPECT_EQ(f.Script("document.ReloadDevice"), "document.ReloadDevice()");
  // Outer white space and the line feed are gone and the quotes are escaped for the script, but
  // the markup passes unchanged, as the page inserts it as text.
  EXPECT_EQ(f.Script("document.Error("), "document.Error(\"device \\\"A\\\" <b>failed</b>\");");
  EXPECT_EQ(f.Script("document.ErrorStartDevice"),
            "document.ErrorStartDevice(\"Failed to start<br>driver & co\");");
  EXPECT_EQ(f.Script("document.ServerWebStatus"),
            "document.ServerWebStatus({\"Message\":\"OK\",\"IsError\":false});");
}

TEST(WebViewTest, InjectedScriptAndFirstBindings) {
  Fixture f;
  auto init = f.kit->Page().InitScripts();
  // The app marker and the console forwarders are expected together in a single script.
  ASSERT_EQ(init.size(), 1u);
  EXPECT_NE(init[0].find("const GO_EMBEDED_APP = true;"), std::string::npos);
  EXPECT_NE(init[0].find("console.golog"), std::string::npos);
  auto names = f.kit->Page().BoundNames();
  for (const char* n : {"go_console_error", "go_openEventLog", "go_setTheme", "go_CleanUpdate",
                        "go_openIONamigDirectory", "go_RegisterEvent"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

// An event written before the registration is shown as well as one written after it. The script
// carries the level as a number, 2 for the warning and 4 for the information, and the text with
// its outer white space removed.
TEST(WebViewTest, RegisterEventShowsTheLog) {
  Fixture f;
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(eventlog::ReportEvent("R7.ZQ.asio", eventlog::kWarning, " device \"X\" reset \n",
                                    f.config.EventLogPath, now - std::chrono::seconds(5)));
  // Registering again must answer null like the first time, since a reloaded page makes the same
  // call.
  RunCases(f, {{"go_RegisterEvent", "[]", 0, "null"}, {"go_RegisterEvent", "[]", 0, "null"}});
  EXPECT_EQ(f.Script("document.AddLog"), "document.AddLog(2,\"device \\\"X\\\" reset\");");
  ASSERT_TRUE(eventlog::ReportEvent("R7.ZQ.asio", eventlog::kInfo, "Start", f.config.EventLogPath));
  // The level is part of the prefix, since "document.AddLog" alone would also match the warning
  // shown earlier.
  EXPECT_EQ(f.Script("document.AddLog(4"), "document.AddLog(4,\"Start\");");
}

// A window that refuses to bind the names it is given and passes every other call on.
class RefusingWindow final : public webview::WebView {
 public:
  RefusingWindow(std::unique_ptr<webview::WebView> inner, std::set<std::string> refused)
      : inner_(std::move(inner)), refused_(std::move(refused)) {}
  void Run() override { inner_->Run(); }
  void Terminate() override { inner_->Terminate(); }
  void Destroy() override { inner_->Destroy(); }
  webview::NativeWindow* Window() override { return inner_->Window(); }
  void Navigate(std::string_view url) override { inner_->Navigate(url); }
  void SetHtml(std::string_view html) override { inner_->SetHtml(html); }
  void SetTitle(std::string_view title) override { inner_->SetTitle(title); }
  void SetSize(int w, int h, webview::Hint hint) override { inner_->SetSize(w, h, hint); }
  void Init(std::string_view script) override { inner_->Init(script); }
  void Eval(std::string_view script) override { inner_->Eval(script); }
  void Dispatch(std::function<void()> fn) override { inner_->Dispatch(std::move(fn)); }
  // The one member that does more than forward. A refused name never reaches the inner window, so
  // it is also absent from the kit's bound names.
  base::Status BindCaller(std::string_view name, webview::Caller caller) override {
    if (refused_.contains(std::string(name))) return Fail(E("refused by the test"));
    return inner_->BindCaller(name, std::move(caller));
  }

 private:
  std::unique_ptr<webview::WebView> inner_;
  std::set<std::string> refused_;
};

// Moves on by one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa". A part that does not occur gives 0.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Expecting zero messages means something only because the next test shows that a failed bind does
// reach the captured output with this same wording.
TEST(WebViewTest, EveryBindingBindsWithoutAFailureLogged) {
  plog::Init(2);
  ::testing::internal::CaptureStderr();
  {
    // The inner scope ends the window and its thread before the captured output is read, so
    // messages from closing are included too.
    Fixture f;
    EXPECT_EQ(f.Call("go_getAllIP", "[]").value, "[\"192.168.1.2\"]");
  }
  EXPECT_EQ(Count(::testing::internal::GetCapturedStderr(), "can not bind"), 0u);
}

// Builds the window by hand, because the refusing wrapper has to sit between the window object and
// the kit. No loop runs: binding needs none, and no binding is called.
TEST(WebViewTest, EachBindingThatFailsIsLoggedAndTheOthersStay) {
  // One refused name from the first bindings, from three steps of the second, and from
  // the update checks.
  const std::set<std::string> refused = {"go_console_warn", "go_loadDevice", "go_addOutput",
                                         "go_ResetStats", "go_CancelUpdate"};
  FakeProduct product;
  FakeDevices devices;
  FakeParameters params;
  FakeMain main;
  FakeConfig file_config;
  plog::Init(2);
  ::testing::internal::CaptureStderr();
  std::vector<std::string> names;
  {
    auto k = std::make_unique<webview::HeadlessKit>();
    webview::HeadlessKit* kit = k.get();
    WebView w(std::make_unique<RefusingWindow>(webview::NewWindowOnKit(std::move(k)), refused),
              "R7.ZQ.asio", {});
    w.Attach(&product, &devices, &params, &main, &file_config,
             {"R7.ZQ QOR", "R7.ZQ.asio", "2.0.1", ""}, {}, nullptr,
             update::Options{"", std::chrono::milliseconds(1000)});
    // Copied while the window is alive, because Close releases the window that owns the kit.
    names = kit->Page().BoundNames();
    w.Close();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const std::string& n : refused) {
    EXPECT_EQ(std::count(names.begin(), names.end(), n), 0) << n;
    // Each refused name must be logged once, with the name and the reason in the message.
    EXPECT_EQ(Count(log, "webview: can not bind " + n + ": refused by the test"), 1u) << log;
  }
  // The total, five for the five refused names, rules out a further failure under a name not in
  // the set.
  EXPECT_EQ(Count(log, "can not bind"), refused.size()) << log;
  for (const char* n : {"go_console_log", "go_getAllDevices", "go_removeOutput",
                        "go_GetSwitchStats", "go_CheckUpdate", "go_CleanUpdate", "go_setTheme"}) {
    // A count of exactly one shows that the step went on after its refused neighbour and that no
    // name was bound twice. For example, go_removeOutput must survive the refusal of go_addOutput.
    EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
  }
}

// The object case gives its keys as b then a and expects a first, so the output is sorted by key
// and not left in input order. Its inner list shows that nested values take the same form.
TEST(DefaultTextTest, Values) {
  const std::pair<const char*, const char*> cases[] = {
      {"[\"a\",1,true]", "[a 1 true]"},
      {"null", "<nil>"},
      {"{\"b\":2,\"a\":[1,2]}", "map[a:[1 2] b:2]"},
      {"1.5", "1.5"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(DefaultText({in}), want) << in;
}

}  // namespace
}  // namespace qor

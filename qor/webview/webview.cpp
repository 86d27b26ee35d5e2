/*
 * Connects a web page in a desktop window with the application: page functions are bound to calls
 * on the device manager, parameters, main process and configuration objects, and events go back to
 * the page as scripts. Binding has two stages. The constructor binds what needs no other object,
 * then Attach stores the collaborators, builds the updater and binds the rest. Many bindings first
 * pass a check on one login flag, which setting or giving the administrator password raises and
 * the "live" profile clears. Close stops the event log and the updater before the window, since
 * both were given this object.
 */
#include "qor/webview/webview.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include "tools/base/strings.h"
#include "tools/plog/log.h"

namespace qor {

using webview::Variadic;
using webview::json::F;

// `arguments` is not a real array, so slice copies it into one, and the bound function receives
// the whole list as a single value.
const char* const kInjectedScript = R"JS(const GO_EMBEDED_APP = true;
console.goerror = function () { return go_console_error(Array.prototype.slice.call(arguments)); };
console.gowarn = function () { return go_console_warn(Array.prototype.slice.call(arguments)); };
console.golog = function () { return go_console_log(Array.prototype.slice.call(arguments)); };
)JS";

namespace {

// The strings in kJsonFields are the member names the page reads, so renaming one changes what the
// page receives.
struct bind_ret_bool {
  bool Bool = false;
  std::string Error;
  static constexpr auto kJsonFields =
      std::make_tuple(F("Bool", &bind_ret_bool::Bool), F("Error", &bind_ret_bool::Error));
};

struct bind_ret_stats {
  double Min = 0, Avg = 0, Dev = 0, Max = 0, Period = 0, Total = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(F("Min", &bind_ret_stats::Min), F("Avg", &bind_ret_stats::Avg),
                      F("Dev", &bind_ret_stats::Dev), F("Max", &bind_ret_stats::Max),
                      F("Period", &bind_ret_stats::Period), F("Total", &bind_ret_stats::Total));
};
// The two records order their members differently: StatsMs has max second, the page's record has
// avg there. Each value is therefore placed by name; copying by position would show the maximum as
// the average.
bind_ret_stats FromDriver(const StatsMs& s) {
  return {s.min, s.avg, s.dev, s.max, s.period, s.total};
}

// Both records are JSON text already made by their managers and are passed through without being
// decoded here.
struct bind_ret_parameters {
  RawJson Parameters;
  RawJson DeviceParameters;
  std::string Error;
  static constexpr auto kJsonFields =
      std::make_tuple(F("Parameters", &bind_ret_parameters::Parameters),
                      F("DeviceParameters", &bind_ret_parameters::DeviceParameters),
                      F("Error", &bind_ret_parameters::Error));
};

struct WebStatus {
  std::string Message;
  bool IsError = false;
  static constexpr auto kJsonFields =
      std::make_tuple(F("Message", &WebStatus::Message), F("IsError", &WebStatus::IsError));
};

base::Error Err(std::string text) {
  return base::Error::New(std::move(text));
}

// Blanks of C's isspace in the C locale: the page's texts may end in any of them.
constexpr std::string_view kSpaces = " \t\n\r\v\f";

// Writes a JSON value the way Go prints one by default: {"b":[1,"x"],"a":null} becomes map[a:<nil>
// b:[1 x]]. Strings lose their quotes, so the result is for reading and can not be parsed back.
void AppendDefaultText(std::string& out, const webview::json::Value& v) {
  if (v.IsString()) {
    // The length is given because a JSON string may hold a zero character, at which a plain C
    // string would end.
    out.append(v.GetString(), v.GetStringLength());
  } else if (v.IsNull()) {
    out += "<nil>";
  } else if (v.IsArray()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.GetArray()) {
      if (!first) out += ' ';
      first = false;
      AppendDefaultText(out, e);
    }
    out += ']';
  } else if (v.IsObject()) {
    // The map puts the keys in order, so equal objects print alike whatever order the page sent.
    // Of a repeated key the last value stays. The pointers refer into the parsed document, which
    // outlives this call.
    std::map<std::string, const webview::json::Value*> sorted;
    for (const auto& m : v.GetObject())
      sorted[std::string(m.name.GetString(), m.name.GetStringLength())] = &m.value;
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : sorted) {
      if (!first) out += ' ';
      first = false;
      out += k + ":";
      AppendDefaultText(out, *e);
    }
    out += ']';
  } else {
    out += webview::json::Serialize(v);
  }
}

}  // namespace

std::string DefaultText(const RawJson& value) {
  rapidjson::Document doc;
  // Text that does not parse is returned unchanged, so a log line is not lost because of its form.
  if (!webview::json::Parse(value.text, doc)) return value.text;
  std::string out;
  AppendDefaultText(out, doc);
  return out;
}

std::string PageText(std::string_view text) {
  // The page shows these texts as text, splitting the program's "<br>" into lines.
  return std::string(base::TrimBlanks(text, kSpaces));
}

WebView::WebView(std::unique_ptr<webview::WebView> window, std::string log_name, AppActions actions)
    : window_(std::move(window)), log_name_(std::move(log_name)), actions_(std::move(actions)) {
  // The injected script's console functions call the go_console bindings, so these are made before
  // the script is added.
  BindFirst();
  window_->Init(kInjectedScript);
}

WebView::~WebView() {
  Close();
}

// A binding that fails is logged and the rest go on: the window still opens, with that one
// function missing from the page.
template <typename F>
void WebView::BindLogged(std::string_view name, F f) {
  if (auto st = Bind(name, std::move(f)); !st) {
    plog::Error("webview: can not bind %s: %s", name, st.error().Message());
  }
}

// Refuses only when a password is set and nobody has logged in. Without a password, or before
// Attach has stored the parameters object, it passes. The bindings ask it at each call, not when
// they are made, so a login or a profile change takes effect at once.
base::Status WebView::Privileged() {
  if (parameters_ && parameters_->HasAdminPassword() && !logged_in_)
    return base::Fail(Err("administrator login required"));
  return {};
}

void WebView::BindFirst() {
  // Builds one handler per severity, so the three console functions share the same formatting.
  auto console = [](plog::Severity severity) {
    return [severity](Variadic<RawJson> args) {
      std::string list = "[";
      // Values are joined by blanks inside brackets. The injected script sends one array, so
      // ["a",1] is logged with two pairs of brackets, as [[a 1]].
      for (size_t i = 0; i < args.values.size(); ++i) {
        if (i) list += ' ';
        list += DefaultText(args.values[i]);
      }
      list += ']';
      plog::Level(severity, "[WEBVIEW] %v", list);
    };
  };
  BindLogged("go_console_error", console(2));
  BindLogged("go_console_warn", console(3));
  BindLogged("go_console_log", console(4));
  // Looks at the effective user, so a program that runs as root through its setuid bit reports
  // true as well.
  BindLogged("go_isElevated", [] { return bind_ret_bool{geteuid() == 0, ""}; });
  BindLogged("go_restartAsAdmin", [this]() -> base::Status {
    if (auto st = Privileged(); !st) return st;
    // An action that was not supplied is skipped and the page still gets success; its only error
    // here is a missing login.
    if (actions_.RestartAsAdmin) actions_.RestartAsAdmin();
    return {};
  });
  BindLogged("go_restartApplication", [this]() -> base::Status {
    if (auto st = Privileged(); !st) return st;
    if (actions_.RestartApplication) actions_.RestartApplication();
    return {};
  });
  BindLogged("go_restartServerWeb", [this]() -> base::Status {
    if (auto st = Privileged(); !st) return st;
    if (actions_.DoRestartServerWeb) actions_.DoRestartServerWeb();
    return {};
  });
  BindLogged("go_openEventLog", [this] { eventlog::OpenEventViewer(log_name_); });
}

// Second stage, to be run once after the constructor. The objects passed as pointers are not
// owned, and the bindings keep using them, so they must outlive the window. The order inside
// matters: the bindings made last copy pointers and use the updater, so both must be in place by
// then.
void WebView::Attach(ProcessJSONServer* product, DeviceManager* devices,
                     ParametersManager* parameters, MainProcess* main_process,
                     LogInOut* file_config, const Config& config, std::vector<std::string> ipaddr,
                     update::IUpdate* tray, update::Options update_options) {
  product_ = product;
  devices_ = devices;
  parameters_ = parameters;
  main_process_ = main_process;
  file_config_ = file_config;
  config_ = config;
  ipaddr_ = std::move(ipaddr);
  if (product_) connection_ = product_->CreateProcessConnection();
  // Takes over when there is no product hook or it returns nothing, so the instance bindings can
  // use connection_ without a null check.
  if (!connection_) connection_ = std::make_shared<process::ProcessCommandsClient>();
  update_ = std::make_unique<update::Updater>(*this, config_.ProductName, config_.Version, tray,
                                              std::move(update_options));
  if (devices_) devices_->SetWebView(this);
  // The main process gets the same connection that the page's clients are added to, not a copy, so
  // both sides see the same set.
  if (main_process_) main_process_->RegisterConnection(connection_);
  BindSecond();
}

void WebView::BindSecond() {
  BindDevice();
  BindRouting();
  BindParameters();
  BindAdministrator();
  BindInstances();
  BindPageServices();
  BindStatistics();
  BindPageState();
}

void WebView::BindDevice() {
  // The pointer is copied into the handlers here, at binding time; a later change of devices_
  // would not reach them.
  DeviceManager* dm = devices_;
  BindLogged("go_setUsedInstances", [this, dm](int count) -> base::Status {
    if (auto st = Privileged(); !st) return st;
    // The manager answers only yes or no, so the text shown to the page is made here.
    if (!dm->SetUsedInstances(count))
      return base::Fail(Err("Failed to configure the number of instances to use"));
    return {};
  });
  BindLogged("go_getAllIP", [this] { return ipaddr_; });
  BindLogged("go_getAllDevices", [dm] { return dm->GetAllDevices(); });
  BindLogged("go_getIONamingList", [dm] { return dm->GetIONamingList(); });
  BindLogged("go_getCurrentDevice", [dm] { return dm->GetCurrentDevice(); });
  BindLogged("go_getCurrentIONaming", [dm] { return dm->GetCurrentIONaming(); });
  BindLogged("go_updateDevicePort",
             [this, dm](uint32_t port, int instance) -> base::Result<uint32_t> {
               // The check gives a Status while this binding returns a Result, so the error is
               // wrapped again.
               if (auto st = Privileged(); !st) return base::Fail(st.error());
               return dm->UpdatePort(port, instance);
             });
  BindLogged("go_loadDevice", [this, dm](std::string name) -> base::Status {
    if (auto st = Privileged(); !st) return st;
    return dm->LoadDevice(name);
  });
  BindLogged("go_controlPanel", [this, dm]() -> base::Status {
    if (auto st = Privileged(); !st) return st;
    return dm->ControlPanel();
  });
  BindLogged("go_loadIONaming", [this, dm](std::string file) -> base::Status {
    if (auto st = Privileged(); !st) return st;
    return dm->LoadIONaming(file);
  });
  BindLogged("go_openIONamigDirectory", [dm] { return dm->OpenIONamingDirectory(); });
}

// Each change of the routing needs the login. Instance and channel numbers go on as the page sent
// them; their ranges are left to the device manager, whose error reaches the page.
void WebView::BindRouting() {
  DeviceManager* dm = devices_;
  BindLogged("go_removeInput", [this, dm](int inst) -> base::Status {
    if (auto st = Privileged(); !st) return st;
    return dm->RemoveInputFromInst(inst);
  });
  BindLogged("go_addInput", [this, dm](int inst, int input) -> base::Status {
    if (auto st = Privileged(); !st) return st;
    return dm->AddInputFromInst(inst, input);
  });
  BindLogged("go_removeOutput", [this, dm](int inst, int output) -> base::Status {
    if (auto st = Privileged(); !st) return st;
    plog::Verbose5("*** go_removeOutput %d %d", inst, output);
    return dm->RemoveOutputFromInst(inst, output);
  });
  BindLogged("go_addOutput", [this, dm](int inst, int output) -> base::Status {
    if (auto st = Privileged(); !st) return st;
    return dm->AddOutputFromInst(inst, output);
  });
  BindLogged("go_replaceOutput", [this, dm](int inst, int old_out, int new_out) -> base::Status {
    if (auto st = Privileged(); !st) return st;
    return dm->ReplaceOutputFromInst(inst, old_out, new_out);
  });
}

void WebView::BindParameters() {
  DeviceManager* dm = devices_;
  BindLogged("go_getAllParameters", [this, dm] {
    return bind_ret_parameters{parameters_->GetAllWebParameters(), dm->GetParameters(), ""};
  });
  BindLogged("go_getDeviceParameters", [dm] { return dm->GetParameters(); });
  // The application's half is stored first. If that fails, the device's half is not touched; if
  // only the device's half fails, the first stays stored.
  BindLogged("go_setAllParameters", [this, dm](RawJson web, RawJson device) -> base::Status {
    if (auto st = Privileged(); !st) return st;
    if (auto st = parameters_->SetAllWebParameters(web); !st) return st;
    return dm->SetParameters(device);
  });
  BindLogged("go_reloadDriver", [this, dm]() -> base::Status {
    if (auto st = Privileged(); !st) return st;
    (void)dm->ReloadDriver();
    return {};
  });
}

void WebView::BindAdministrator() {
  // With no password set yet the check passes, which is how the first one can be created. Changing
  // an existing one needs the login.
  BindLogged("go_setupAdmin", [this](std::string password) -> base::Status {
    if (auto st = Privileged(); !st) return st;
    if (auto st = main_process_->SetupAdmin(password); !st) return st;
    // Without this, the page would be locked out by the password it has just set.
    logged_in_ = true;
    return {};
  });
  // Has no login check, being the way to log in. A wrong password returns before the flag is
  // touched, so it does not end a login that already holds.
  BindLogged("go_checkAdmin", [this](std::string password) -> base::Status {
    if (auto st = parameters_->CheckAdmin(password); !st) return st;
    logged_in_ = true;
    return {};
  });
}

void WebView::BindInstances() {
  BindLogged("go_setProcessorName", [this](int inst, std::string name) -> base::Status {
    if (name.empty()) return base::Fail(Err("SetProcessorName ProcessorName can not be empty"));
    // Must come before the cast: -1 turned into size_t would be a huge index instead of an error.
    if (inst < 0) return base::Fail(Err("GetClient invalid index"));
    auto client = connection_->GetClient(static_cast<size_t>(inst));
    if (!client) return base::Fail(client.error());
    auto st = (*client)->SetProcessorName(name);
    // The name is part of the instance's state: saved as a "set" of the page is.
    if (st && main_process_) main_process_->SaveInstance(inst);
    return st;
  });
  BindLogged("go_getProcessorName", [this](int inst) -> base::Result<std::string> {
    // A negative index takes the form of a failed lookup, so it and an unknown instance end in the
    // same error text below.
    auto client = inst < 0 ? base::Result<std::shared_ptr<commands::Client>>(
                                 base::Fail(Err("GetClient invalid index")))
                           : connection_->GetClient(static_cast<size_t>(inst));
    if (!client) return base::Fail(Err("GetProcessorName Invalid instance index"));
    return (*client)->GetProcessorName();
  });
  BindLogged("go_sendCommand", [this](int inst, std::string command) -> base::Result<std::string> {
    if (command.empty()) return base::Fail(Err("SendCommand Command can not be empty"));
    auto client = inst < 0 ? base::Result<std::shared_ptr<commands::Client>>(
                                 base::Fail(Err("GetClient invalid index")))
                           : connection_->GetClient(static_cast<size_t>(inst));
    if (!client) return base::Fail(Err("SendCommand Invalid instance index"));
    procloader::JsonAnswer answer = (*client)->SendCommand(command);
    // The answer itself says whether the command changed something worth saving, so plain queries
    // do not cause a save. The text goes to the page either way.
    if (answer.save && main_process_) main_process_->SaveInstance(inst);
    return answer.text;
  });
  BindLogged("go_newClient", [this](int inst) -> base::Status {
    if (inst < 0) return base::Fail(Err("NewClient invalid index"));
    auto client = main_process_->NewClient(inst);
    if (!client) return base::Fail(client.error());
    // The main process makes the client, but later calls look it up in connection_, so it has to
    // be added there under the same index.
    connection_->AddClient(static_cast<size_t>(inst), std::move(*client));
    return {};
  });
  BindLogged("go_closeClient", [this](int inst) -> base::Status {
    if (inst < 0) return base::Fail(Err("CloseClient invalid index"));
    return connection_->CloseClient(static_cast<size_t>(inst));
  });
}

void WebView::BindPageServices() {
  BindLogged("go_openDevice", [this](uint32_t port) -> base::Status {
    if (!actions_.OpenBrowser) return {};
    return actions_.OpenBrowser(base::Format("http://127.0.0.1:%d", port));
  });
  BindLogged("go_RegisterEvent", [this] { return RegisterEvent(); });
  BindLogged("go_updateLogInOut", [this](std::string profile) -> base::Status {
    if (!file_config_) return base::Fail(Err("account not found"));
    if (auto st = file_config_->UpdateLogInOut(profile); !st) return st;
    // Reached only when the profile change succeeded. Going to "live" ends the login, so
    // privileged calls need the password again; other profiles leave the flag as it is.
    if (profile == "live") logged_in_ = false;
    return {};
  });
}

// Errors are both logged and returned, so a failed reading reaches the page as an error and not as
// a row of zeros.
void WebView::BindStatistics() {
  DeviceManager* dm = devices_;
  BindLogged("go_GetComputeStats", [dm]() -> base::Result<bind_ret_stats> {
    auto s = dm->GetComputeStats_ms();
    if (!s) {
      plog::Error("*** go_GetComputeStats %s", s.error().Message());
      return base::Fail(s.error());
    }
    return FromDriver(*s);
  });
  BindLogged("go_GetSwitchStats", [dm]() -> base::Result<bind_ret_stats> {
    auto s = dm->GetSwitchStats_ms();
    if (!s) {
      plog::Error("*** go_GetSwitchStats %s", s.error().Message());
      return base::Fail(s.error());
    }
    return FromDriver(*s);
  });
  BindLogged("go_ResetStats", [dm]() -> base::Status {
    auto st = dm->ResetStats();
    if (!st) plog::Error("*** go_ResetStats %s", st.error().Message());
    return st;
  });
}

void WebView::BindPageState() {
  // A reload of the page sends another ready signal; the device task takes only the
  // first, so later ones are dropped rather than waited on.
  BindLogged("go_webview_ready", [this] { (void)ready_.TrySend(true); });
  // Uses the updater that Attach has already built; run earlier, this would dereference an empty
  // pointer.
  update::bind_update(*this, *update_);
  // Without a configuration object the theme is not stored but is still handed to the device task.
  BindLogged("go_setTheme", [this](std::string theme) {
    if (file_config_) file_config_->SetTheme(theme);
    // Only the latest theme matters: replace one the device task has not taken.
    while (!theme_.TrySend(theme)) (void)theme_.TryRecv();
  });
}

base::Status WebView::RegisterEvent() {
  // The page may ask again after a reload; an open log means it is already subscribed, and a
  // second subscription would show each event twice. An empty log name counts as success with
  // nothing to watch.
  if (evtlog_ || log_name_.empty()) return {};
  auto log = config_.EventLogPath.empty()
                 ? eventlog::EventLog::OpenLog(log_name_)
                 : eventlog::EventLog::OpenLog(log_name_, config_.EventLogPath);
  // evtlog_ stays empty here, so the next call from the page tries to open the log again.
  if (!log) {
    plog::Error("%s", log.error().Message());
    return base::Fail(log.error());
  }
  evtlog_ = std::move(*log);
  // Starts one minute back, so events written shortly before the page subscribed are shown as
  // well.
  auto st = evtlog_->Notify(std::chrono::system_clock::now() - std::chrono::minutes(1),
                            [this](const eventlog::EventRecord& r) {
                              // A record of level 2 with the text "disk full" and a line end
                              // becomes document.AddLog(2,"disk full"); the quoting keeps quotes
                              // and line breaks in the message from ending the script's string
                              // early.
                              const std::string script = base::Format(
                                  "document.AddLog(%d,%s);", r.Level.value,
                                  webview::json::QuoteString(base::TrimBlanks(r.Msg, kSpaces)));
                              Push(script);
                            });
  if (!st) plog::Error("%s", st.error().Message());
  return st;
}

// The script is moved into the dispatched function because it may run after this call has
// returned, when the caller's string is gone.
void WebView::Push(std::string script) {
  window_->Dispatch([w = window_.get(), s = std::move(script)] { w->Eval(s); });
}

// Like the three notices after it, this carries no data; it only tells the page what happened.
void WebView::ReloadDevice() {
  Push("document.ReloadDevice()");
}
void WebView::AsioReset() {
  Push("document.AsioReset()");
}
void WebView::UpdateRouting() {
  Push("document.UpdateRouting()");
}
void WebView::ReloadParameters() {
  Push("document.ReloadParameters()");
}
void WebView::Error(const std::string& text) {
  // The text is trimmed first and quoted after, so that the blanks are still real characters and
  // not escapes such as \n.
  Push("document.Error(" + webview::json::QuoteString(PageText(text)) + ");");
}
void WebView::ErrorStartDevice(const std::string& text) {
  Push("document.ErrorStartDevice(" + webview::json::QuoteString(PageText(text)) + ");");
}
void WebView::ServerWebStatus(const std::string& text, bool is_error) {
  // The page receives an object, for example {"Message":"running","IsError":false}. If the
  // encoding fails, nothing is sent, as half a script would only raise an error in the page.
  auto j = webview::json::Encode(WebStatus{text, is_error});
  if (j) Push("document.ServerWebStatus(" + *j + ");");
}

void WebView::Close() {
  // The log goes first because its callback pushes scripts through this object to the window;
  // closing it later could send an event to a window already destroyed.
  if (evtlog_) {
    evtlog_->Close();
    evtlog_.reset();
  }
  // The updater was built with a reference to this object, so it goes while the window still
  // exists.
  update_.reset();
  if (window_) {
    window_->Terminate();
    window_->Destroy();
  }
}

// Gives a window with the first stage only: the device, parameter and instance functions are
// missing until the caller runs Attach.
std::unique_ptr<WebView> newWebView(std::string log_name, AppActions actions,
                                    std::string data_folder) {
  return std::make_unique<WebView>(webview::NewWindow(false, nullptr, std::move(data_folder)),
                                   std::move(log_name), std::move(actions));
}

// Runs both stages and returns a fully bound window. The caller keeps ownership of the objects
// behind the pointers and must destroy the window before them.
std::unique_ptr<WebView> NewWebView(ProcessJSONServer* product, DeviceManager* devices,
                                    ParametersManager* parameters, MainProcess* main_process,
                                    LogInOut* file_config, const Config& config,
                                    std::vector<std::string> ipaddr, AppActions actions,
                                    update::IUpdate* tray, std::string data_folder) {
  auto w = newWebView(config.LogName, std::move(actions), std::move(data_folder));
  w->Attach(product, devices, parameters, main_process, file_config, config, std::move(ipaddr),
            tray);
  return w;
}

}  // namespace qor

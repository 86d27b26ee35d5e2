// The application's window object: the native window with the page bindings (`go_...`
// functions of the page), the injected script, and the pushes into the page
// (document.ReloadDevice() and the like) that any task may call.
// Bindings run on the window's thread, one at a time; pushes go through Dispatch. The
// privileged bindings (parameters, administrator, device, routing and restarts) refuse
// with "administrator login required" while an administrator password is set and the
// page has not logged in through go_checkAdmin.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/webview.h"
#include "qor/eventlog/eventlog.h"
#include "qor/update/update.h"
#include "qor/webview/hooks.h"
#include "tools/base/chan.h"

namespace qor {

// The injected script: GO_EMBEDED_APP and the console forwarders.
extern const char* const kInjectedScript;

class WebView final : public webview::WebView {
 public:
  // The window object over `window`, with the bindings that need nothing else
  // (console, elevation, restarts, event viewer) and the injected script.
  WebView(std::unique_ptr<webview::WebView> window, std::string log_name, AppActions actions);
  ~WebView() override;

  // The rest of the object and its bindings, in their order (NewWebView).
  void Attach(ProcessJSONServer* product, DeviceManager* devices, ParametersManager* parameters,
              MainProcess* main_process, LogInOut* file_config, const Config& config,
              std::vector<std::string> ipaddr, update::IUpdate* tray,
              update::Options update_options = {});

  // Pushes; any task.
  void ReloadDevice();
  void AsioReset();
  void UpdateRouting();
  void ReloadParameters();
  void Error(const std::string& text);
  void ErrorStartDevice(const std::string& text);
  void ServerWebStatus(const std::string& text, bool is_error);

  // One value per page start; buffered so that a page reload never blocks the window.
  base::Chan<bool>& IsReady() { return ready_; }
  // Theme names for the device task; the latest waits when nobody takes it.
  base::Chan<std::string>& GetUpdateTheme() { return theme_; }
  void SetFileConfig(LogInOut* file_config) { file_config_ = file_config; }
  std::shared_ptr<process::ProcessConnection> Connection() { return connection_; }

  // Closes the event-log reader, stops the update checks, ends and releases the window.
  void Close();

  // webview::WebView
  void Run() override { window_->Run(); }
  void Terminate() override { window_->Terminate(); }
  void Destroy() override { window_->Destroy(); }
  webview::NativeWindow* Window() override { return window_->Window(); }
  void Navigate(std::string_view url) override { window_->Navigate(url); }
  void SetHtml(std::string_view html) override { window_->SetHtml(html); }
  void SetTitle(std::string_view title) override { window_->SetTitle(title); }
  void SetSize(int w, int h, webview::Hint hint) override { window_->SetSize(w, h, hint); }
  void Init(std::string_view script) override { window_->Init(script); }
  void Eval(std::string_view script) override { window_->Eval(script); }
  void Dispatch(std::function<void()> fn) override { window_->Dispatch(std::move(fn)); }
  base::Status BindCaller(std::string_view name, webview::Caller caller) override {
    return window_->BindCaller(name, std::move(caller));
  }

 private:
  base::Status Privileged();
  void Push(std::string script);
  // Bind, with a failure logged: the page then lacks that one function.
  template <typename F>
  void BindLogged(std::string_view name, F f);
  void BindFirst();
  // The bindings that need the attached objects, step by step in this order.
  void BindSecond();
  // The device, its ports, naming files and instance count.
  void BindDevice();
  // The routing of inputs and outputs to instances.
  void BindRouting();
  // The web and device parameters and the driver reload.
  void BindParameters();
  // The administrator password and the login.
  void BindAdministrator();
  // The processing instances: their names, commands and clients.
  void BindInstances();
  // The browser, the event log and the login profile.
  void BindPageServices();
  // The timing statistics of the audio path.
  void BindStatistics();
  // The page's ready signal, the update checks and the theme.
  void BindPageState();
  base::Status RegisterEvent();

  std::unique_ptr<webview::WebView> window_;
  std::string log_name_;
  AppActions actions_;
  ProcessJSONServer* product_ = nullptr;
  DeviceManager* devices_ = nullptr;
  ParametersManager* parameters_ = nullptr;
  MainProcess* main_process_ = nullptr;
  LogInOut* file_config_ = nullptr;
  Config config_;
  std::vector<std::string> ipaddr_;
  std::shared_ptr<process::ProcessConnection> connection_;
  std::unique_ptr<eventlog::EventLog> evtlog_;
  std::unique_ptr<update::Updater> update_;
  base::Chan<bool> ready_{1};
  base::Chan<std::string> theme_{1};
  bool logged_in_ = false;  // window's thread
};

// newWebView: the window (no developer tools, no parent) with the first bindings; the
// browser data in `data_folder` when given (else as webview::DataFolder says).
std::unique_ptr<WebView> newWebView(std::string log_name, AppActions actions,
                                    std::string data_folder = {});
// NewWebView: newWebView with the Config's event-log name, then the rest.
std::unique_ptr<WebView> NewWebView(ProcessJSONServer* product, DeviceManager* devices,
                                    ParametersManager* parameters, MainProcess* main_process,
                                    LogInOut* file_config, const Config& config,
                                    std::vector<std::string> ipaddr, AppActions actions,
                                    update::IUpdate* tray, std::string data_folder = {});

// The text form of a JSON value in a console line: texts bare, lists in brackets with
// blanks between the elements, objects as map[key:value ...] by key, null as <nil>.
std::string DefaultText(const RawJson& value);
// Text with surrounding white space removed. The page inserts it as text (never as
// HTML) and turns the program's own "<br>" into line breaks.
std::string PageText(std::string_view text);

}  // namespace qor

// The adapters through which the main loop hands its objects to the modules that use
// them: the device manager, the parameters manager, the main-process object and the
// configuration file as the window object sees them; the product descriptor as the web
// servers see it; the command handlers of the web socket; the window as the tray, the
// restarts and the configuration see it. Each adapter is a thin call into its object,
// on the caller's thread.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "qor/config/config.h"
#include "qor/devices/mainprocess.h"
#include "qor/devices/manager.h"
#include "qor/devices/processinfo.h"
#include "qor/mainloop/application.h"
#include "qor/mainloop/devicetask.h"
#include "qor/parameters/parameters.h"
#include "qor/product.h"
#include "qor/web/wsprotocol.h"
#include "qor/webview/hooks.h"
#include "qor/webview/webview.h"

namespace qor::mainloop {

// Gives the window object access to the device manager. Most calls go straight through; those that
// change type, such as the JSON parameters, the current device and the timing arrays, are
// converted in the source file. Only a reference is held, so the device manager must outlive this
// adapter.
class DeviceManagerHook final : public qor::DeviceManager {
 public:
  explicit DeviceManagerHook(devices::DriverDeviceManager& dm) : dm_(dm) {}
  void SetWebView(qor::WebView* window) override;
  // The bool is the device manager's own answer, passed back unchanged; the adapter does not check
  // the count.
  bool SetUsedInstances(int count) override { return dm_.SetUsedInstances(count); }
  std::vector<std::string> GetAllDevices() override { return dm_.GetAllDevices(); }
  std::vector<std::string> GetIONamingList() override { return dm_.GetIONamingList(); }
  std::string GetCurrentIONaming() override { return dm_.GetCurrentIONaming(); }
  base::Result<qor::Bind_ret_currentdevice> GetCurrentDevice() override;
  base::Result<uint32_t> UpdatePort(uint32_t port, int instance) override;
  base::Status LoadDevice(const std::string& name) override { return dm_.LoadDevice(name); }
  base::Status ControlPanel() override { return dm_.ControlPanel(); }
  base::Status LoadIONaming(const std::string& file) override { return dm_.LoadIONaming(file); }
  base::Status OpenIONamingDirectory() override { return dm_.OpenIONamingDirectory(); }
  base::Status RemoveInputFromInst(int instance) override {
    return dm_.RemoveInputFromInst(instance);
  }
  base::Status AddInputFromInst(int instance, int input) override {
    return dm_.AddInputFromInst(instance, input);
  }
  base::Status RemoveOutputFromInst(int instance, int output) override {
    return dm_.RemoveOutputFromInst(instance, output);
  }
  base::Status AddOutputFromInst(int instance, int output) override {
    return dm_.AddOutputFromInst(instance, output);
  }
  base::Status ReplaceOutputFromInst(int instance, int old_output, int new_output) override {
    return dm_.ReplaceOutputFromInst(instance, old_output, new_output);
  }
  // Parameters travel as JSON text in both directions, so the window side needs no knowledge of
  // devices::DeviceParameters.
  RawJson GetParameters() override;
  base::Status SetParameters(const RawJson& device_parameters) override;
  base::Status ReloadDriver() override { return dm_.ReloadDriver(); }
  base::Result<StatsMs> GetComputeStats_ms() override;
  base::Result<StatsMs> GetSwitchStats_ms() override;
  base::Status ResetStats() override;

 private:
  devices::DriverDeviceManager& dm_;
};

// Gives the window object access to the parameters manager, which must outlive it. The two
// web-parameter calls convert to and from JSON text, while the two password calls are forwarded as
// they are and leave the decision to the manager.
class ParametersHook final : public qor::ParametersManager {
 public:
  explicit ParametersHook(parameters::ParametersManager& pm) : pm_(pm) {}
  RawJson GetAllWebParameters() override;
  base::Status SetAllWebParameters(const RawJson& web_parameters) override;
  base::Status CheckAdmin(const std::string& password) override { return pm_.CheckAdmin(password); }
  bool HasAdminPassword() override { return pm_.HasAdminPassword(); }

 private:
  parameters::ParametersManager& pm_;
};

// Gives the window object access to the main process and, unlike the purely forwarding adapters,
// keeps state: it owns a share of each connection registered through it. The main process must
// outlive this adapter, because the destructor still calls it to unregister them.
class MainProcessHook final : public qor::MainProcess {
 public:
  explicit MainProcessHook(devices::MainProcess& mp) : mp_(mp) {}
  ~MainProcessHook() override;
  base::Status SetupAdmin(const std::string& password) override { return mp_.SetupAdmin(password); }
  base::Result<std::shared_ptr<commands::Client>> NewClient(int instance) override;
  // The interface returns nothing, so the outcome of the save is dropped here and the caller
  // cannot learn it.
  void SaveInstance(int instance) override { (void)mp_.SaveInstance(instance); }
  void RegisterConnection(std::shared_ptr<process::ProcessConnection> connection) override;

 private:
  devices::MainProcess& mp_;
  // Guards connections_ alone. RegisterConnection calls the main process before taking it, whereas
  // the destructor holds it during the unregister calls.
  std::mutex mu_;
  // Entries are added on registration and leave only when the adapter is destroyed, so a
  // connection lives at least that long even if its creator lets go of it.
  std::list<std::shared_ptr<process::ProcessConnection>> connections_;
};

// Lets the window object change the user's settings in the configuration file. It refers to the
// same FileConfig from which Qormain reads the theme for its servers, so a change made here is
// seen there.
class FileConfigHook final : public qor::LogInOut {
 public:
  explicit FileConfigHook(qor::FileConfig& fc) : fc_(fc) {}
  base::Status UpdateLogInOut(const std::string& profile) override {
    return fc_.UpdateLogInOut(profile);
  }
  void SetTheme(const std::string& theme) override;

 private:
  qor::FileConfig& fc_;
};

// The product's hooks for the window and for the web sockets.
class ProductHook final : public qor::ProcessJSONServer,
                          public qor::ProductInfo,
                          public qor::WsCommandHandler {
 public:
  // Shares ownership of the descriptor and looks up its optional JSON interface once, by
  // dynamic_cast; json_ is null when the product does not implement it.
  explicit ProductHook(std::shared_ptr<process::ProcessInfo> info);
  // ProcessJSONServer of the window
  std::shared_ptr<process::ProcessConnection> CreateProcessConnection() override;
  // ProductInfo of the servers
  std::string GetShortName() const override { return info_->GetShortName(); }
  std::string GetVersion() const override { return info_->GetVersion(); }
  std::vector<qor::Top> GetTop() const override;
  std::vector<qor::Vu> GetVu() const override;
  std::vector<qor::Button> GetButton() const override;
  std::string GetJSONVars() const override { return info_->GetJSONVars(); }
  // The product's command hook, after the device manager's.
  WsHandlerResult Handle(std::stop_token stop, process::ProcessConnection& conn,
                         std::string_view cmd, std::string_view data) override;

  // Returns a non-owning pointer that may be null and is valid only while the descriptor is alive.
  process::ProcessJSONServer* Json() const { return json_; }

 private:
  // Must stay declared before json_: members are initialised in declaration order, and json_ is
  // computed from this one.
  std::shared_ptr<process::ProcessInfo> info_;
  process::ProcessJSONServer* json_;
};

// Each web-socket connection's client table, registered with the main-process object.
class ConnectionHost final : public qor::WsConnectionHost {
 public:
  // Neither the descriptor nor the main process is owned, so both must outlive the host. Qormain
  // takes them from its configuration, which spans the whole run.
  ConnectionHost(process::ProcessJSONServer* json, devices::MainProcess& mp)
      : json_(json), mp_(mp) {}
  // Ownership goes to the caller, unlike the window's connections, which are shared and kept by
  // MainProcessHook.
  std::unique_ptr<process::ProcessConnection> CreateProcessConnection() override {
    return json_->CreateProcessConnection();
  }
  void RegisterConnection(process::ProcessConnection* conn) override {
    mp_.RegisterConnection(conn);
  }
  // The main process is given a bare pointer on registration, so the owner has to call this before
  // it destroys the connection.
  void UnregisterConnection(process::ProcessConnection* conn) override {
    mp_.UnregisterConnection(conn);
  }

 private:
  process::ProcessJSONServer* json_;
  devices::MainProcess& mp_;
};

// The device manager's commands of the web socket.
class DeviceCommands final : public qor::WsCommandHandler {
 public:
  explicit DeviceCommands(devices::DriverDeviceManager& dm) : dm_(dm) {}
  WsHandlerResult Handle(std::stop_token stop, process::ProcessConnection& conn,
                         std::string_view cmd, std::string_view data) override;

 private:
  devices::DriverDeviceManager& dm_;
};

// Answers the web servers' login questions through the manager's socket-specific calls, which are
// separate from the CheckAdmin and HasAdminPassword that ParametersHook forwards for the window. A
// change to one pair does not reach the other by way of these adapters.
class AdminHook final : public qor::AdminGate {
 public:
  explicit AdminHook(parameters::ParametersManager& pm) : pm_(pm) {}
  bool LoginRequired() const override { return pm_.SocketLoginRequired(); }
  base::Status CheckAdmin(std::string_view password) const override {
    return pm_.CheckSocketAdmin(password);
  }

 private:
  parameters::ParametersManager& pm_;
};

// The start-with-the-session entries for the product descriptor.
class AutorunHook final : public process::Autorun {
 public:
  base::Status CreateAutorun(std::string_view name, std::string_view device) override {
    return autorun_.CreateAutorun(name, device);
  }
  base::Status DeleteAutorun(std::string_view name) override {
    return autorun_.DeleteAutorun(name);
  }
  bool HasAutoRun(std::string_view name) override { return autorun_.HasAutoRun(name); }

 private:
  // Held by value, so this adapter depends on no other object's lifetime.
  parameters::Autorun autorun_;
};

// The window object as the device task tells it.
class WebViewTaskHook final : public TaskWindow {
 public:
  // DeviceTask runs on a thread of its own while the window's loop runs on the thread of Qormain,
  // so these calls can arrive during that loop. The window must stay alive until the task's thread
  // has been joined.
  explicit WebViewTaskHook(qor::WebView& wb) : wb_(wb) {}
  void ReloadDevice() override { wb_.ReloadDevice(); }
  void AsioReset() override { wb_.AsioReset(); }
  void UpdateRouting() override { wb_.UpdateRouting(); }
  void ReloadParameters() override { wb_.ReloadParameters(); }
  void ErrorStartDevice(const std::string& text) override { wb_.ErrorStartDevice(text); }
  void ServerWebStatus(const std::string& text, bool is_error) override {
    wb_.ServerWebStatus(text, is_error);
  }
  // Returns the window's own channel by reference, so the task and the window side meet on one
  // object; Qormain also sends on it when there is no display.
  base::Chan<bool>& IsReady() override { return wb_.IsReady(); }
  base::Chan<std::string>& GetUpdateTheme() override { return wb_.GetUpdateTheme(); }

 private:
  qor::WebView& wb_;
};

// The native window as the configuration file and the tray see it.
class WindowHook final : public qor::ConfigWindow, public qor::AppWindow {
 public:
  // One object serves two users: the configuration file places the window and follows its changes,
  // and the application shows, hides and ends it. The native handle is fetched from wb_ at each
  // call, so the adapter must not be used once the window object is gone.
  explicit WindowHook(qor::WebView& wb) : wb_(wb) {}
  // ConfigWindow
  void SetWindowPosSize(int32_t left, int32_t top, int32_t width, int32_t height) override;
  void MaximizeWindow() override;
  void RestoreWindow() override;
  void HandleWindowSizePos(std::function<void(int32_t, int32_t)> size,
                           std::function<void(int32_t, int32_t)> position,
                           std::function<void(int32_t)> maximize) override;
  // AppWindow
  void ShowWindow() override;
  void HideWindow() override;
  void SetForegroundWindow() override;
  void CloseWindow() override;
  void SetMinimizeOnClose(bool on) override;
  void HandleWindowHideOnClose(std::function<void()> on_close) override;
  // Goes to the window object, the same call that RequestEnd makes, whereas CloseWindow acts on
  // the native handle through windowstools.
  void Terminate() override { wb_.Terminate(); }

 private:
  qor::WebView& wb_;
};

}  // namespace qor::mainloop

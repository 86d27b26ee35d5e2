// What the window object needs of the rest of the application: the device manager, the
// parameters manager, the main-process object, the configuration file, the product's
// JSON server and the application's restart and shell actions. The program entry hands
// the real objects over; records that belong to those modules cross as JSON text.
// Every call comes from the window's thread (the page bindings).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/json.h"
#include "process/commands/commands.h"
#include "qor/process/process.h"
#include "tools/base/error.h"

namespace qor {

using webview::json::RawJson;

class WebView;

// The driver's timing statistics in milliseconds, in the driver's order.
struct StatsMs {
  double min = 0, max = 0, avg = 0, dev = 0, period = 0, total = 0;
};

// The page's view of the current device; `Param` is the device's DeviceParameters and
// `Instances` its WebDeviceInstance list, as their own JSON.
struct Bind_ret_currentdevice {
  std::string Name;
  RawJson Param;
  int MaxInstances = 0;
  int UsedInstances = 0;
  std::vector<std::string> Inputs, Outputs;
  std::vector<int> AvailableOutputs;
  RawJson Instances{"[]"};
  static constexpr auto kJsonFields = std::make_tuple(
      webview::json::F("Name", &Bind_ret_currentdevice::Name),
      webview::json::F("Param", &Bind_ret_currentdevice::Param),
      webview::json::F("MaxInstances", &Bind_ret_currentdevice::MaxInstances),
      webview::json::F("UsedInstances", &Bind_ret_currentdevice::UsedInstances),
      webview::json::F("Inputs", &Bind_ret_currentdevice::Inputs),
      webview::json::F("Outputs", &Bind_ret_currentdevice::Outputs),
      webview::json::F("AvailableOutputs", &Bind_ret_currentdevice::AvailableOutputs),
      webview::json::F("Instances", &Bind_ret_currentdevice::Instances));
};

// The device manager (DriverDeviceManager) as the page bindings use it.
class DeviceManager {
 public:
  virtual ~DeviceManager() = default;
  virtual void SetWebView(WebView* window) = 0;
  virtual bool SetUsedInstances(int count) = 0;  // false: refused
  virtual std::vector<std::string> GetAllDevices() = 0;
  virtual std::vector<std::string> GetIONamingList() = 0;
  virtual std::string GetCurrentIONaming() = 0;
  // The current device's record (Name, Param, counts, group names, free outputs,
  // instance slots).
  virtual base::Result<Bind_ret_currentdevice> GetCurrentDevice() = 0;
  virtual base::Result<uint32_t> UpdatePort(uint32_t port, int instance) = 0;
  virtual base::Status LoadDevice(const std::string& name) = 0;
  virtual base::Status ControlPanel() = 0;
  virtual base::Status LoadIONaming(const std::string& file) = 0;
  virtual base::Status OpenIONamingDirectory() = 0;
  virtual base::Status RemoveInputFromInst(int instance) = 0;
  virtual base::Status AddInputFromInst(int instance, int input) = 0;
  virtual base::Status RemoveOutputFromInst(int instance, int output) = 0;
  virtual base::Status AddOutputFromInst(int instance, int output) = 0;
  virtual base::Status ReplaceOutputFromInst(int instance, int old_output, int new_output) = 0;
  virtual RawJson GetParameters() = 0;  // DeviceParameters
  virtual base::Status SetParameters(const RawJson& device_parameters) = 0;
  virtual base::Status ReloadDriver() = 0;
  // The current device's statistics (zeros while it is not open); the error is that of
  // GetCurrentDevice.
  virtual base::Result<StatsMs> GetComputeStats_ms() = 0;
  virtual base::Result<StatsMs> GetSwitchStats_ms() = 0;
  // Resets the driver's statistics when the device is open.
  virtual base::Status ResetStats() = 0;
};

// The application parameters.
class ParametersManager {
 public:
  virtual ~ParametersManager() = default;
  virtual RawJson GetAllWebParameters() = 0;  // WebParameters
  virtual base::Status SetAllWebParameters(const RawJson& web_parameters) = 0;
  virtual base::Status CheckAdmin(const std::string& password) = 0;
  virtual bool HasAdminPassword() = 0;
};

// The main-process object: instances and their clients.
class MainProcess {
 public:
  virtual ~MainProcess() = default;
  virtual base::Status SetupAdmin(const std::string& password) = 0;
  virtual base::Result<std::shared_ptr<commands::Client>> NewClient(int instance) = 0;
  virtual void SaveInstance(int instance) = 0;
  virtual void RegisterConnection(std::shared_ptr<process::ProcessConnection> connection) = 0;
};

// The configuration file as the window uses it (window profiles and the theme).
class LogInOut {
 public:
  virtual ~LogInOut() = default;
  virtual base::Status UpdateLogInOut(const std::string& profile) = 0;
  virtual void SetTheme(const std::string& theme) = 0;
};

// The product's JSON server hook.
class ProcessJSONServer {
 public:
  virtual ~ProcessJSONServer() = default;
  virtual std::shared_ptr<process::ProcessConnection> CreateProcessConnection() = 0;
};

// The application's own actions behind the first bindings; unset ones do nothing.
struct AppActions {
  std::function<void()> RestartAsAdmin;
  std::function<void()> RestartApplication;
  // Hands the restart signal to the device task; must not wait for ever.
  std::function<void()> DoRestartServerWeb;
  // Opens `url` in the default browser.
  std::function<base::Status(const std::string& url)> OpenBrowser;
};

// What the window takes of the main loop's start record.
struct Config {
  std::string ProductName;   // "R7.ZQ QOR"
  std::string LogName;       // the event source, "R7.ZQ.asio"
  std::string Version;       // "2.0.1"
  std::string EventLogPath;  // empty: the program's event log
};

}  // namespace qor

// The device manager: runs the processing on one ASIO device at a time. A start loads and
// configures the driver, reads or creates the device's registry records (instance slots,
// channel groups from the naming files, routing), negotiates the frames per chunk, starts the
// instances through MainProcess, applies the routing and starts the driver. It also stops,
// asks the device task for restarts, edits the routing while the audio runs, and serves the
// page's device commands.
// Threads: Start and Stop run on the device task; everything else on the window's main thread
// or on web-socket tasks. One mutex guards all of the manager's fields; it is held for a whole
// start or stop (so a query waits for a start to finish, a few seconds at most) but never
// across a hand-over to another task: a routing edit's DoUpdateRouting never waits (room for
// one value, the newest wins), and device commands that talk to an instance hold only
// MainProcess's instance lock.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"
#include "qor/devices/mainprocess.h"
#include "qor/devices/naming.h"
#include "qor/devices/processinfo.h"
#include "qor/devices/records.h"
#include "qor/goasio/goasio.h"
#include "tools/base/chan.h"

namespace devices {

using Signal = base::Chan<std::any>;

// The base error of a start that failed because the device's naming file or folder can not
// be written (a full or read-only disk), recognised with IsError through any wrapping.
const base::Error& ErrConfigNotWritten();

class DriverDeviceManager {
 public:
  // Reads the installed drivers; touches no registry key.
  DriverDeviceManager(std::shared_ptr<process::ProcessInfo> info,
                      std::shared_ptr<MainProcess> mainprocess);
  ~DriverDeviceManager();
  DriverDeviceManager(const DriverDeviceManager&) = delete;
  DriverDeviceManager& operator=(const DriverDeviceManager&) = delete;

  // The window's native handle, handed to the driver; without a window a non-null
  // placeholder.
  void SetWebView(void* native_handle);

  // Device task. Chooses the device when none is chosen yet (the given installed driver, else
  // the stored current one) and loads it; nothing when no device is chosen.
  base::Status Start(std::string_view name);
  // Device task. Closes the driver and the instances when a device is open. Never fails.
  base::Status Stop();

  // Asks the device task to stop and start the device again, without waiting: one value is
  // put into DoResetDriver when it has room. It is not a driver reset: the driver's Reset
  // stays for the driver's own reset requests.
  base::Status ReloadDriver();
  // Chooses an installed driver for the next start and asks for the restart.
  base::Status LoadDevice(std::string_view name);
  // The device whose driver the last start loaded (empty before any); LoadDevice changes
  // GetDeviceName at once, this only with the next start.
  std::string GetLoadedDeviceName();
  // false for n <= 0 or n > the instances the driver allows; otherwise stores the count and
  // asks for the restart.
  bool SetUsedInstances(int n);

  int GetMaxInstances();
  int GetUsedInstances();
  int GetDevicesCount();
  std::vector<std::string> GetAllDevices();
  std::string GetDeviceName();
  bool IsOpen();
  base::Status ControlPanel();
  // Moves slot i's instance web server to `port` and stores the port.
  base::Status UpdatePort(uint32_t port, int i);

  // Signals for the device task: the driver's Reset and DoUpdateRouting (null before the
  // first driver load), and DoResetDriver (room for one value).
  std::shared_ptr<Signal> GetReset();
  std::shared_ptr<Signal> GetUpdateRouting();
  std::shared_ptr<Signal> GetResetDriver() const { return doResetDriver_; }

  // Device records.
  base::Status setCurrentDevice();
  base::Result<std::string> GetCurrentDeviceName();
  base::Status SetParameters(const DeviceParameters& p);
  DeviceParameters GetParameters();
  Bind_ret_currentdevice GetCurrentDevice();
  std::vector<WebDeviceInstance> GetWebDeviceInstance();
  std::array<double, 6> GetComputeStats_ms();
  std::array<double, 6> GetSwitchStats_ms();
  void ResetStats();

  // Naming files.
  std::string GetCurrentIONaming();
  std::vector<std::string> GetIONamingList();
  base::Status LoadIONaming(std::string_view name);
  base::Status OpenIONamingDirectory();
  std::vector<std::string> GetIOInputsName();
  std::vector<std::string> GetIOOutputsName();
  std::vector<std::string> GetDriverInputsName();
  std::vector<std::string> GetDriverOutputsName();
  // The naming folder of the current device (empty before a device is loaded).
  base::Result<std::string> NamingFolder();

  // Routing edits: each changes the slot, the registry and the engine, then tells the device
  // task through DoUpdateRouting without waiting for it.
  std::vector<int> GetDriverIOAvailableOutputsIdx();
  base::Status AddInputFromInst(int inst, int group);
  base::Status RemoveInputFromInst(int inst);
  base::Status AddOutputFromInst(int inst, int group);
  base::Status RemoveOutputFromInst(int inst, int group);
  base::Status ReplaceOutputFromInst(int inst, int old_group, int new_group);
  // The engine's active routing: the driver input feeding an instance channel (-1 none), and
  // the (instance, channel) feeding a driver output ((-1, -1) none).
  int32_t EngineInputRouting(int32_t instance, int32_t channel);
  std::pair<int32_t, int32_t> EngineOutputRouting(int32_t output);

  // The six device commands of the web socket; handled is false for any other name.
  CommandResult AnalyzeJSON(std::stop_token ctx, process::ProcessConnection& conn,
                            std::string_view cmd, std::string_view data);

 private:
  class Device;

  base::Status loadDriverLocked();
  void StopLocked();
  void ReloadDriverLocked();
  base::Result<registry::Key> OpenDevicesKey(bool create);
  std::string DevicesPath() const;

  base::Status readDeviceLocked(const registry::Key& devices);
  base::Status createDevicesLocked();
  base::Status createDeviceLocked(const registry::Key& devices);
  base::Status createInstancesLocked(const registry::Key& device_key);
  base::Status readInstancesLocked(const registry::Key& device_key);
  base::Status SaveInstancesLocked();
  void CloseSlotsLocked();

  base::Result<std::string> NamingFolderLocked();
  base::Status initDriverIOLocked();
  base::Status createDriverIOLocked(const std::string& folder, bool write);
  base::Status readDriverIOLocked(const std::string& file, const std::string& folder,
                                  const std::vector<std::string>& files);
  std::string GetCurrentIONamingLocked();

  std::string RoutingKeyName() const;
  base::Status readRoutingLocked(const registry::Key& device_key);
  base::Status createRoutingLocked(const registry::Key& device_key);
  base::Status createRoutingInputsLocked(const registry::Key& routing);
  base::Status createRoutingOutputsLocked(const registry::Key& routing);
  base::Status readRoutingInputsLocked(const registry::Key& routing);
  base::Status readRoutingOutputsLocked(const registry::Key& routing);
  void saveRoutingInputsLocked();
  void saveRoutingOutputsLocked();
  void updateRoutingLocked();
  // Applies the edited routing in the engine and tells the device task.
  void updateRoutingLiveLocked();
  base::Status CheckSlotLocked(int inst);
  template <typename Edit>
  base::Status EditRouting(int inst, Edit&& edit);

  Bind_ret_currentdevice CurrentDeviceLocked();

  const std::shared_ptr<process::ProcessInfo> info_;
  const std::shared_ptr<MainProcess> mainprocess_;
  const std::vector<std::string> deviceName_;
  const std::string product_;
  const std::string productname_;
  const std::shared_ptr<Signal> doResetDriver_;

  std::mutex mu_;  // guards everything below
  void* webview_ = nullptr;
  bool warnedUnknown_ = false;  // the device named at the start is not one of deviceName_
  std::string loadedName_;      // the device of the last driver load
  std::unique_ptr<Device> device_;
  std::vector<std::string> inputsList_, outputsList_;
  std::vector<int> outputsAvailableList_;
  driverIONaming naming_;
  std::vector<std::string> ioNamingList_;
  registry::Key key_device_, key_routing_;
};

}  // namespace devices

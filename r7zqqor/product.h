// The product descriptor of "R7.ZQ": names, version and web ports of the product, the
// controls that the page draws for each processing instance, the values the page polls, the
// hooks around a device start and stop, and the per-device start-with-the-session entry.
// Made once by the program entry; getters may run on any task, InitDevice on the device task
// or a page binding, Start and Stop on the device task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qor/devices/processinfo.h"

namespace r7zqqor {

class Process_R7 final : public process::ProcessInfo,
                         public process::ProcessDevice,
                         public process::ProcessJSONServer,
                         public process::ProcessInitWebView {
 public:
  // `library_name` is the bound processing library's name (GetName of its Process), which
  // never changes once bound; `autorun` keeps the start-with-the-session entries (null: none
  // is kept); `on_device`, when given (the tray), receives the device name at each
  // InitDevice for its tooltip; `first_instance_port`, when not 0, is the web port that a
  // new device gives its first instance (the next instances take the following ports)
  // instead of the product's 51001.
  Process_R7(std::string library_name, std::shared_ptr<process::Autorun> autorun,
             std::function<void(const std::string&)> on_device = {},
             unsigned first_instance_port = 0);

  // ProcessInfo
  base::Status CreateAutorun() override;
  base::Status DeleteAutorun() override;
  std::vector<process::Button> GetButton() override;
  std::vector<process::ButtonsDisplay> GetButtonsDisplay() override;
  unsigned GetHTTPport() override {
    return first_instance_port_ != 0 ? first_instance_port_ : 51001;
  }
  std::string GetJSONVars() override;
  std::string GetLongName() override;
  std::string GetShortName() override;
  std::string GetTitle() override;
  std::vector<process::Top> GetTop() override;
  std::string GetVersion() override { return "2.0.1"; }
  std::vector<process::Vu> GetVu() override;
  unsigned GetWebHTTPport() override { return 51000; }
  bool HasAutoRun() override;

  // ProcessDevice
  void InitDevice(std::string_view device_name, int used_instances,
                  const registry::Key& device_key) override;
  void Start() override;
  void Stop() override;
  bool DeviceLoaded();

  // ProcessJSONServer: this product has no commands of its own.
  process::CommandResult AnalyzeJSON(std::stop_token ctx, process::ProcessConnection& conn,
                                     std::string_view cmd, std::string_view data) override;
  std::unique_ptr<process::ProcessConnection> CreateProcessConnection() override;

  // ProcessInitWebView: nothing to do for this product.
  void InitWebView(void*) override {}

  // The same text as GetTitle.
  std::string GetName() { return GetTitle(); }
  // GetName, a blank and the device name, each run of characters other than letters,
  // digits and "_" replaced by one "_": the entry's value name, one per device.
  std::string getAutorunName();

 private:
  const std::string library_name_;
  std::shared_ptr<process::Autorun> autorun_;
  std::function<void(const std::string&)> on_device_;
  const unsigned first_instance_port_;

  std::mutex mutex_;  // guards every field below
  registry::Key key_device_;
  std::string devicename_;
  int usedinst_ = 0;
  bool device_loaded_ = false;
};

// The first instance's web port that `text`, the value of KELMOR_INSTANCE_PORT, names: a
// new device's first instance takes it and the next ones the ports after it (a second copy
// of a program on another configuration folder; tests run side by side). 0 (null, empty, or
// not a port from 1 to 65535) keeps the product's own.
unsigned FirstInstancePort(const char* text);

// A connection's table of command clients.
class Process_R7Connection final : public process::ProcessConnection {
 public:
  void AddClient(size_t index, std::shared_ptr<commands::Client> client) override {
    clients_.AddClient(index, std::move(client));
  }
  void CloseAllClient() override { clients_.CloseAllClient(); }
  base::Status CloseClient(size_t index) override { return clients_.CloseClient(index); }
  base::Result<std::shared_ptr<commands::Client>> GetClient(size_t index) override {
    return clients_.GetClient(index);
  }
  size_t GetClientCount() override { return clients_.GetClientCount(); }
  void SetClientCount(size_t count) override { clients_.SetClientCount(count); }

 private:
  process::ProcessCommandsClient clients_;
};

}  // namespace r7zqqor

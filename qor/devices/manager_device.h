// The device manager's one device record, shared by its source files.
#pragma once

#include "qor/devices/manager.h"

namespace devices {

// The one device record.
class DriverDeviceManager::Device final : public DeviceBase {
 public:
  std::string name;
  goasio::Driver driver;
  int usedinst = 0;
  int maxinst = 0;
  bool isopen = false;
  bool slotsHeld = false;
  std::vector<DeviceInstance> Instances;
  DeviceParameters param;

  void AddDriveInstance(void* native) override {
    if (isopen) driver.AddInstance(native);
  }
  const std::vector<DeviceInstance>& GetDeviceInstances() const override { return Instances; }
  std::string GetName() const override { return name; }
};

}  // namespace devices

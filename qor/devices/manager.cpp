/*
 * Keeps one audio device loaded: it picks the driver, sizes it to the processing library, restores
 * the device's records from the registry and sets the instances and the driver running. Start
 * leads to loadDriverLocked, which fills device_ from stored keys through readDeviceLocked or from
 * defaults through createDeviceLocked. Methods ending in Locked expect mu_ to be held, since the
 * mutex can not be taken twice. A change that needs a restart stores the new choice and signals
 * doResetDriver_; the next Start picks the choice up.
 */
#include "qor/devices/manager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/winregistry/winregistry.h"
#include "qor/devices/manager_device.h"
#include "tools/base/format.h"
#include "tools/base/strings.h"
#include "tools/plog/log.h"

namespace devices {

namespace {

constexpr uint32_t kKeyAccess = registry::KEY_READ | registry::KEY_WRITE;

// Turns a slot's index, counted from 0, into the name of its subkey, counted from 1 and padded to
// four digits: index 0 gives INSTANCE#0001, index 11 gives INSTANCE#0012.
std::string SlotValueName(size_t i) {
  return base::Format("INSTANCE#%4.4d", static_cast<int64_t>(i + 1));
}

std::array<double, 6> Zeros() {
  return {0, 0, 0, 0, 0, 0};
}

}  // namespace

const base::Error& ErrConfigNotWritten() {
  static const base::Error e = base::Error::New("the device's configuration can not be written");
  return e;
}

// Members are initialised in the order the class declares them, so product_ and productname_ can
// read info_ and mainprocess_, while the parameters are already moved from. The list is sorted in
// its initialiser because deviceName_ is const.
DriverDeviceManager::DriverDeviceManager(std::shared_ptr<process::ProcessInfo> info,
                                         std::shared_ptr<MainProcess> mainprocess)
    : info_(std::move(info)),
      mainprocess_(std::move(mainprocess)),
      deviceName_([] {
        auto list = goasio::DeviceList();
        std::sort(list.begin(), list.end());
        return list;
      }()),
      product_(info_->GetShortName()),
      productname_(mainprocess_->GetProductName()),
      doResetDriver_(std::make_shared<Signal>(1)),
      device_(std::make_unique<Device>()) {
  device_->param = DeviceParameters::Defaults(*info_);
}

// StopLocked does nothing unless isopen is set, and a load that failed halfway can leave a loaded
// driver with isopen still false, so the driver is closed here in any case.
DriverDeviceManager::~DriverDeviceManager() {
  std::lock_guard lock(mu_);
  StopLocked();
  device_->driver.Close();
}

void DriverDeviceManager::SetWebView(void* native_handle) {
  std::lock_guard lock(mu_);
  webview_ = native_handle;
}

// ---- start, stop, reload ----

base::Status DriverDeviceManager::Start(std::string_view name) {
  std::lock_guard lock(mu_);
  // The name passed in counts only while no device is chosen; a restart keeps the one chosen
  // earlier or by LoadDevice.
  if (device_->name.empty()) {
    if (!name.empty()) {
      // An unknown name does not fall back to the stored device: the name stays empty and Start
      // returns success with nothing loaded.
      if (std::find(deviceName_.begin(), deviceName_.end(), name) != deviceName_.end()) {
        device_->name = std::string(name);
      } else if (!warnedUnknown_) {
        // Names are matched as written: "-e jack" is no device.
        warnedUnknown_ = true;
        std::string names;
        for (const std::string& d : deviceName_)
          names += (names.empty() ? "\"" : ", \"") + d + "\"";
        plog::Warning("Device \"%s\" not found; the devices are: %s", name, names);
      }
    } else {
      auto key = OpenDevicesKey(false);
      if (key) {
        if (auto cur = key->GetStringValue("Current"); cur) device_->name = cur->text;
      }
    }
  }
  if (device_->name.empty()) return {};
  return loadDriverLocked();
}

// An error before isopen is set leaves the driver to the Close near the top of the next load; an
// error after it leaves the whole device to StopLocked.
base::Status DriverDeviceManager::loadDriverLocked() {
  Device& d = *device_;
  // Checked before the stop, so this error leaves a running device as it is.
  if (webview_ == nullptr) return base::Fail(base::Error::New("webview invalid"));
  StopLocked();
  d.driver.Close();
  loadedName_ = d.name;
  ioNamingList_.clear();
  inputsList_.clear();
  outputsList_.clear();

  // This also creates the devices key when it is missing, so on a first run the open further down
  // normally finds it and readDeviceLocked creates the device. A failure is only logged.
  if (auto st = setCurrentDevice(); !st) plog::Error("%s", st.error().Message());

  procloader::Process& lib = mainprocess_->Process();
  if (auto st = d.driver.Load(d.name, webview_, lib.GetProcessAudio_Planar_Native(),
                              lib.GetAudioConvertFrom_Native(), lib.GetAudioConvertTo_Native());
      !st) {
    return base::Fail(base::Error::Wrap(
        st.error(),
        base::Format("Failed to load ASIO device \"%s\"\n%s", d.name, st.error().Message())));
  }
  const uint32_t inCh = lib.GetChannelCount() * lib.GetAudioInputCount();
  const uint32_t outCh = lib.GetChannelCount() * lib.GetAudioOutputCount();
  if (inCh == 0 || outCh == 0) {
    return base::Fail(base::Error::New(
        base::Format("Failed to configure ASIO device \"%s\"\n(%s)", d.name,
                     "the processing library has no input or no output channels")));
  }
  if (auto st = d.driver.Configure(lib.GetSampleRate(), inCh, outCh); !st) {
    return base::Fail(
        base::Error::Wrap(st.error(), base::Format("Failed to configure ASIO device \"%s\"\n(%s)",
                                                   d.name, st.error().Message())));
  }
  const int perIn = d.driver.GetInstanceChannelIn();
  const int perOut = d.driver.GetInstanceChannelOut();
  // The side that fits fewer whole instances decides: 16 inputs at 2 each allow 8, 10 outputs at 4
  // each allow 2, so maxinst is 2. The test keeps a zero out of the division.
  d.maxinst = perIn > 0 && perOut > 0
                  ? std::min(d.driver.ChannelIn() / perIn, d.driver.ChannelOut() / perOut)
                  : 0;
  inputsList_ = d.driver.GetInputsName();
  outputsList_ = d.driver.GetOutputsName();

  if (auto devices = OpenDevicesKey(false); devices) {
    if (auto st = readDeviceLocked(*devices); !st) {
      plog::Error("%s", st.error().Message());
      return base::Fail(
          base::Error::Wrap(st.error(), base::Format("Device \"%s\" not read", d.name)));
    }
  } else if (auto st = createDevicesLocked(); !st) {
    return base::Fail(
        base::Error::Wrap(st.error(), base::Format("Device \"%s\" not found", d.name)));
  }

  // Set before the instances start, because StopLocked returns early without it: if a step below
  // fails, the next stop still closes the driver, stops the instances and closes the slots.
  d.isopen = true;
  if (auto st = setCurrentDevice(); !st) plog::Error("%s", st.error().Message());

  const int32_t size = d.driver.GetSize();
  if (size <= 0) {
    plog::Error("Bad driver size in frames: %d", size);
    return base::Fail(base::Error::New(
        base::Format("Failed to load ASIO device \"%s\"<br>(Bad driver size in frames)", d.name)));
  }
  const uint32_t frames =
      NegotiateFrames(size, lib.GetPossibleChunkSizeInFrames(), lib.GetChunkSizeInFrames());

  // The driver starts last, so that its first audio block finds the instances running and the
  // routing applied.
  if (auto st = mainprocess_->Start(d, d.usedinst, frames); !st) return st;
  updateRoutingLocked();
  if (auto st = d.driver.Start(frames); !st) return st;
  return {};
}

// Closes the driver first, because it drives the processing that mainprocess_ then stops. The
// name, counts and parameters in device_ stay, so a later Start loads the same device again.
void DriverDeviceManager::StopLocked() {
  Device& d = *device_;
  if (!d.isopen) return;
  d.driver.Close();
  d.isopen = false;
  mainprocess_->Stop();
  CloseSlotsLocked();
}

// slotsHeld is kept apart from the list because a device with maxinst 0 has had its slots read and
// still has an empty list.
void DriverDeviceManager::CloseSlotsLocked() {
  for (auto& slot : device_->Instances) slot.Close();
  device_->Instances.clear();
  device_->slotsHeld = false;
}

base::Status DriverDeviceManager::Stop() {
  std::lock_guard lock(mu_);
  StopLocked();
  return {};
}

// At most one restart waits. A refused TrySend is ignored, because the waiting restart reads the
// newest choice anyway: two quick LoadDevice calls can end in one restart with the second name.
void DriverDeviceManager::ReloadDriverLocked() {
  // A reset that the driver asked for is on its way already.
  if (auto reset = device_->driver.Reset(); reset && reset->Closed()) return;
  (void)doResetDriver_->TrySend(std::any{});
}

base::Status DriverDeviceManager::ReloadDriver() {
  std::lock_guard lock(mu_);
  ReloadDriverLocked();
  return {};
}

base::Status DriverDeviceManager::LoadDevice(std::string_view name) {
  std::lock_guard lock(mu_);
  if (std::find(deviceName_.begin(), deviceName_.end(), name) == deviceName_.end())
    return base::Fail(base::Error::New(base::Format("Device \"%s\" not found", name)));
  device_->name = std::string(name);
  ReloadDriverLocked();
  return {};
}

std::string DriverDeviceManager::GetLoadedDeviceName() {
  std::lock_guard lock(mu_);
  return loadedName_;
}

bool DriverDeviceManager::SetUsedInstances(int n) {
  std::lock_guard lock(mu_);
  // Accepts 1 to maxinst, the range readInstancesLocked accepts from the registry. usedinst keeps
  // its old value until the restart reads the stored count back.
  if (n <= 0 || n > device_->maxinst) return false;
  if (key_device_.IsOpen()) (void)key_device_.SetDWordValue("Instances", static_cast<uint32_t>(n));
  ReloadDriverLocked();
  return true;
}

int DriverDeviceManager::GetMaxInstances() {
  std::lock_guard lock(mu_);
  return device_->maxinst;
}

int DriverDeviceManager::GetUsedInstances() {
  std::lock_guard lock(mu_);
  return device_->usedinst;
}

// Needs no lock: deviceName_ is const and filled by the constructor.
int DriverDeviceManager::GetDevicesCount() {
  return static_cast<int>(deviceName_.size());
}

std::vector<std::string> DriverDeviceManager::GetAllDevices() {
  return deviceName_;
}

std::string DriverDeviceManager::GetDeviceName() {
  std::lock_guard lock(mu_);
  return device_->name;
}

bool DriverDeviceManager::IsOpen() {
  std::lock_guard lock(mu_);
  return device_->isopen;
}

base::Status DriverDeviceManager::ControlPanel() {
  std::lock_guard lock(mu_);
  if (!device_->driver.IsOpen()) return base::Fail(base::Error::New("No device"));
  return device_->driver.ControlPanel();
}

base::Status DriverDeviceManager::UpdatePort(uint32_t port, int i) {
  std::lock_guard lock(mu_);
  auto& slots = device_->Instances;
  if (!device_->slotsHeld) return base::Fail(base::Error::New("No device instances"));
  if (i < 0 || static_cast<size_t>(i) >= slots.size())
    return base::Fail(base::Error::New("Invalid instance index"));
  // The instance's web server moves first: if it can not, the slot and the registry keep the old
  // port. When only the Save fails, the new port stays in use and the caller gets the error.
  if (auto st = mainprocess_->UpdatePort(port, i); !st) return st;
  slots[static_cast<size_t>(i)].HttpPort = port;
  return slots[static_cast<size_t>(i)].Save();
}

std::shared_ptr<Signal> DriverDeviceManager::GetReset() {
  std::lock_guard lock(mu_);
  return device_->driver.Reset();
}

std::shared_ptr<Signal> DriverDeviceManager::GetUpdateRouting() {
  std::lock_guard lock(mu_);
  return device_->driver.DoUpdateRouting();
}

// ---- device records ----

std::string DriverDeviceManager::DevicesPath() const {
  return "SOFTWARE\\KELMOR\\" + SafeComponent(product_) + ".asio\\devices";
}

base::Result<registry::Key> DriverDeviceManager::OpenDevicesKey(bool create) {
  const registry::Key root = registry::Key::CurrentUser();
  if (!create) return root.Open(DevicesPath(), kKeyAccess);
  auto made = root.Create(DevicesPath(), kKeyAccess);
  if (!made) return base::Fail(made.error());
  return made->key;
}

// Takes no lock although it reads device_->name, because loadDriverLocked calls it with mu_ held.
// The devices key is created only when it can not be opened.
base::Status DriverDeviceManager::setCurrentDevice() {
  auto key = OpenDevicesKey(false);
  if (!key) key = OpenDevicesKey(true);
  if (!key) {
    plog::Error("Failed to create key SOFTWARE\\KELMOR\\%s.asio\\devices %s", product_,
                key.error().Message());
    return base::Fail(key.error());
  }
  if (auto st = key->SetStringValue("Current", device_->name); !st) {
    plog::Error("Failed to create key SOFTWARE\\KELMOR\\%s.asio\\devices SetStringValue%s",
                product_, st.error().Message());
    return st;
  }
  return {};
}

base::Result<std::string> DriverDeviceManager::GetCurrentDeviceName() {
  auto key = OpenDevicesKey(false);
  if (!key) return base::Fail(key.error());
  auto cur = key->GetStringValue("Current");
  if (!cur) return base::Fail(cur.error());
  return cur->text;
}

// Looks for the device's key and hands over to createDeviceLocked when there is none. The
// instances are read before InitDevice, which is given the usedinst they set.
base::Status DriverDeviceManager::readDeviceLocked(const registry::Key& devices) {
  auto names = devices.ReadSubKeyNames();
  if (!names) return base::Fail(names.error());
  const std::string keyName = SafeComponent(device_->name);
  // The store ignores the case of key names, so a name that differs only in case is this
  // device's own key: read it rather than overwrite it with defaults.
  const auto it = std::find_if(names->begin(), names->end(), [&](const std::string& n) {
    return base::EqualFoldAscii(n, keyName);
  });
  if (it == names->end()) return createDeviceLocked(devices);
  auto key = devices.Open(*it, kKeyAccess);
  if (!key) return base::Fail(key.error());
  key_device_ = *key;
  if (auto st = readInstancesLocked(key_device_); !st) return st;
  if (auto st = readRoutingLocked(key_device_); !st) return st;
  if (auto* pd = dynamic_cast<process::ProcessDevice*>(info_.get()))
    pd->InitDevice(device_->name, device_->usedinst, key_device_);
  DeviceParameters p = DeviceParameters::Defaults(*info_);
  if (p.Load(key_device_, *info_)) {
    device_->param = std::move(p);
  } else {
    // A failed Load may have filled p in part, so the defaults are built afresh.
    device_->param = DeviceParameters::Defaults(*info_);
  }
  return {};
}

base::Status DriverDeviceManager::createDevicesLocked() {
  auto key = OpenDevicesKey(true);
  if (!key) {
    plog::Error("Failed to create key SOFTWARE\\KELMOR\\%s.asio\\devices %s", product_,
                key.error().Message());
    return base::Fail(key.error());
  }
  return createDeviceLocked(*key);
}

base::Status DriverDeviceManager::createDeviceLocked(const registry::Key& devices) {
  auto made = devices.Create(SafeComponent(device_->name), kKeyAccess);
  if (!made) {
    plog::Error("Failed to create key SOFTWARE\\KELMOR\\%s.asio\\devices\\%s %s", product_,
                device_->name, made.error().Message());
    return base::Fail(made.error());
  }
  key_device_ = made->key;
  if (auto st = createInstancesLocked(key_device_); !st) return st;
  if (auto st = createRoutingLocked(key_device_); !st) return st;
  if (auto* pd = dynamic_cast<process::ProcessDevice*>(info_.get()))
    pd->InitDevice(device_->name, device_->usedinst, key_device_);
  device_->param = DeviceParameters::Defaults(*info_);
  return {};
}

base::Status DriverDeviceManager::createInstancesLocked(const registry::Key& device_key) {
  Device& d = *device_;
  // At most 6 instances are used at first, but slots are made up to maxinst: with maxinst 10 there
  // are 10 slots and usedinst is 6. Raising the count later finds its slots ready.
  d.usedinst = std::min(d.maxinst, 6);
  (void)device_key.SetDWordValue("Instances", static_cast<uint32_t>(d.usedinst));
  CloseSlotsLocked();
  d.slotsHeld = true;
  for (int i = 1; i <= d.maxinst; ++i) {
    auto key = device_key.Create(SlotValueName(static_cast<size_t>(i - 1)), kKeyAccess);
    if (!key) return base::Fail(key.error());
    DeviceInstance slot;
    slot.UUID = NewUUID();
    // Ports follow the slot number: with a first port of 8000, slot 1 gets 8000 and slot 3 gets
    // 8002.
    slot.HttpPort = info_->GetHTTPport() + static_cast<uint32_t>(i - 1);
    slot.reg_key = key->key;
    d.Instances.push_back(std::move(slot));
  }
  (void)SaveInstancesLocked();
  return {};
}

base::Status DriverDeviceManager::readInstancesLocked(const registry::Key& device_key) {
  Device& d = *device_;
  auto stored = device_key.GetIntegerValue("Instances");
  // A count that is missing, 0 or above maxinst is replaced by the default and stored: with
  // maxinst 8, a stored 12 becomes 6, while a stored 7 is kept.
  if (!stored || stored->value == 0 || stored->value > static_cast<uint64_t>(d.maxinst)) {
    d.usedinst = std::min(d.maxinst, 6);
    (void)device_key.SetDWordValue("Instances", static_cast<uint32_t>(d.usedinst));
  } else {
    d.usedinst = static_cast<int>(stored->value);
  }
  CloseSlotsLocked();
  d.slotsHeld = true;
  for (int i = 1; i <= d.maxinst; ++i) {
    const std::string name = SlotValueName(static_cast<size_t>(i - 1));
    DeviceInstance slot;
    slot.UUID = NewUUID();
    auto key = device_key.Open(name, kKeyAccess);
    if (key) {
      slot.reg_key = *key;
      // A slot whose port never reached the disk (it was full when the device was made)
      // takes the port a new device gives it, written once the load has read the rest.
      const auto stored_port = slot.reg_key.GetIntegerValue("HttpPort");
      // Settled before the load, because afterwards the slot's HttpPort alone may not tell a
      // missing value from a stored one. Other read errors do not count as a missing port.
      const bool port_missing =
          !stored_port && IsError(stored_port.error(), registry::ErrNotExist());
      if (auto st = winregistry::load(slot.reg_key, &slot);
          !st && IsError(st.error(), registry::ErrDamaged())) {
        // A damaged slot reads as a missing one: the port a new device gives it, written
        // again once the damaged file is out of the way.
        auto aside = slot.reg_key.KeepDamagedAside();
        plog::Error("Instance key %d is damaged (%s); %s; it starts on its defaults", i,
                    st.error().Message(),
                    aside ? "kept aside as " + *aside
                          : "could not keep it aside: " + aside.error().Message());
        // The failed load may have filled some fields, so the slot begins anew; the reset also
        // drops its key, which is set again before Save needs it.
        slot = DeviceInstance();
        slot.UUID = NewUUID();
        slot.reg_key = *key;
        slot.HttpPort = info_->GetHTTPport() + static_cast<uint32_t>(i - 1);
        (void)slot.Save();
      } else if (!st) {
        // Any other error ends the whole read, so a slot that merely could not be read is not
        // overwritten with defaults.
        plog::Error("%s", st.error().Message());
        return st;
      } else if (port_missing) {
        slot.HttpPort = info_->GetHTTPport() + static_cast<uint32_t>(i - 1);
        if (auto saved = slot.Save(); saved) {
          plog::Warning("Instance %d: no web port was stored; it takes %d", i, slot.HttpPort);
        } else {
          plog::Error("Instance %d: web port %d not stored (%s)", i, slot.HttpPort,
                      saved.error().Message());
        }
      }
    } else if (IsError(key.error(), registry::ErrNotExist())) {
      auto made = device_key.Create(name, kKeyAccess);
      if (!made) {
        plog::Error("Failed to create instance key %d: %s", i, made.error().Message());
        return base::Fail(made.error());
      }
      slot.reg_key = made->key;
      // A re-created slot gets the port that a new device would give it.
      slot.HttpPort = info_->GetHTTPport() + static_cast<uint32_t>(i - 1);
      (void)slot.Save();
    } else {
      plog::Error("Failed to open instance key %d: %s", i, key.error().Message());
    }
    // Added even when its key could not be opened, so that slot i stays at index i - 1 of the
    // list.
    d.Instances.push_back(std::move(slot));
  }
  return {};
}

base::Status DriverDeviceManager::SaveInstancesLocked() {
  for (const auto& slot : device_->Instances) {
    if (auto st = slot.Save(); !st) {
      plog::Error("%s", st.error().Message());
      return st;
    }
  }
  return {};
}

base::Status DriverDeviceManager::SetParameters(const DeviceParameters& p) {
  std::lock_guard lock(mu_);
  // Only the members listed here are taken from p; the rest of the held parameters stay. The
  // change holds in memory even when Save then fails.
  DeviceParameters& held = device_->param;
  held.WebHTTPPort = p.WebHTTPPort;
  held.WebHTTPInterface = p.WebHTTPInterface;
  held.WebHTTPEnable = p.WebHTTPEnable;
  held.AllowPresetChange = p.AllowPresetChange;
  held.AutoRun = p.AutoRun;
  // The held list fixes the number of buttons: with 4 held and 6 given, the first 4 are copied;
  // with 2 given, the last 2 held stay.
  for (size_t i = 0; i < std::min(held.DisplayButtons.size(), p.DisplayButtons.size()); ++i)
    held.DisplayButtons[i] = p.DisplayButtons[i];
  return held.Save(key_device_, *info_);
}

DeviceParameters DriverDeviceManager::GetParameters() {
  std::lock_guard lock(mu_);
  return device_->param;
}

std::vector<WebDeviceInstance> DriverDeviceManager::GetWebDeviceInstance() {
  std::lock_guard lock(mu_);
  return CurrentDeviceLocked().Instances;
}

// Gathers a copy under the lock, so the caller can use it after the lock is gone. Instances holds
// the slots up to MaxInstances, not just the used ones.
Bind_ret_currentdevice DriverDeviceManager::CurrentDeviceLocked() {
  const Device& d = *device_;
  Bind_ret_currentdevice r;
  r.Name = d.name;
  r.Param = d.param;
  r.MaxInstances = d.maxinst;
  r.UsedInstances = d.usedinst;
  for (const auto& g : naming_.Inputs) r.Inputs.push_back(g.Name);
  for (const auto& g : naming_.Outputs) r.Outputs.push_back(g.Name);
  r.AvailableOutputs = outputsAvailableList_;
  for (const auto& s : d.Instances)
    r.Instances.push_back({s.UUID, static_cast<uint32_t>(s.HttpPort), s.InputIdx, s.OutputsIdx});
  return r;
}

Bind_ret_currentdevice DriverDeviceManager::GetCurrentDevice() {
  std::lock_guard lock(mu_);
  return CurrentDeviceLocked();
}

std::array<double, 6> DriverDeviceManager::GetComputeStats_ms() {
  std::lock_guard lock(mu_);
  // Without an open device the driver is not asked, and six zeros take the place of its figures.
  return device_->isopen ? device_->driver.GetComputeStats_ms() : Zeros();
}

std::array<double, 6> DriverDeviceManager::GetSwitchStats_ms() {
  std::lock_guard lock(mu_);
  return device_->isopen ? device_->driver.GetSwitchStats_ms() : Zeros();
}

void DriverDeviceManager::ResetStats() {
  std::lock_guard lock(mu_);
  if (device_->isopen) device_->driver.ResetStats();
}

}  // namespace devices

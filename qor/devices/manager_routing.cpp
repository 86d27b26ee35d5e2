// The device manager's channel groups (naming files) and channel routing.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "qor/devices/manager.h"
#include "qor/devices/manager_device.h"
#include "tools/base/format.h"
#include "tools/plog/log.h"

// Decides which channel of the audio driver feeds which instance, and keeps that choice in three
// places: JSON naming files on disk, registry values, and the engine's routing table. Loading runs
// in a fixed order: the routing key is opened, a naming file fills naming_ with groups of
// channels, then the stored group numbers of the slots are read and checked against those groups.
// A live edit changes a slot, saves it, rebuilds the engine's inactive table and flips it. Methods
// whose name ends in Locked expect the caller to hold mu_, which guards this shared state.
extern char** environ;

namespace devices {

namespace fs = std::filesystem;

namespace {

// Write access is needed on the reading paths as well, because they store an empty value for a
// slot that has none.
constexpr uint32_t kKeyAccess = registry::KEY_READ | registry::KEY_WRITE;

// Slot indexes count from 0 but value names count from 1, padded to four digits: index 0 gives
// "INSTANCE#0001". The read and save methods share this name, so a change here would orphan the
// values already stored.
std::string SlotValueName(size_t i) {
  return base::Format("INSTANCE#%4.4d", static_cast<int64_t>(i + 1));
}

// Accepts a plain decimal number that fills the whole text: "7" passes, while "", "x", "7x", "-1"
// and a number too large for int fail. After a failure out may hold a negative number, so callers
// use it only when the result is true.
bool ParseIndex(std::string_view s, int& out) {
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// The comparison is case-sensitive, so "CAPS.JSON" does not end with ".json". The length test
// comes first because the subtraction would wrap around for a name shorter than the suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Cuts at the last dot, so "studio.json" gives "studio" and "a.b.json" gives "a.b"; a name without
// a dot is returned whole.
std::string WithoutExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

// ---- naming files ----

base::Result<std::string> DriverDeviceManager::NamingFolderLocked() {
  // The folder depends on the product, the device name and both channel counts, for example one
  // ending in "Devices/Software Test Driver/In4Out4". A driver that comes back with other channel
  // counts therefore gets a separate set of naming files.
  auto cfg = UserConfigDir();
  if (!cfg) return base::Fail(cfg.error());
  const std::string product = SafeFileName(productname_);
  if (product.empty()) return base::Fail(base::Error::New("empty product name"));
  return base::Format("%s/KELMOR/%s/Devices/%s/In%dOut%d", *cfg, product,
                      SafeComponent(device_->name), device_->driver.ChannelIn(),
                      device_->driver.ChannelOut());
}

base::Result<std::string> DriverDeviceManager::NamingFolder() {
  std::lock_guard lock(mu_);
  // The channel counts in the path come from the driver, so the public method refuses before it
  // asks a closed one.
  if (!device_->driver.IsOpen()) return base::Fail(base::Error::New("No device"));
  return NamingFolderLocked();
}

// Falls back to the default file name when the routing key is closed or the value cannot be read.
// The name returned may belong to a file that is gone; initDriverIOLocked checks that against the
// folder.
std::string DriverDeviceManager::GetCurrentIONamingLocked() {
  if (key_routing_.IsOpen()) {
    if (auto v = key_routing_.GetStringValue("Configuration"); v) return v->text;
  }
  return std::string(kDefaultNamingFile);
}

std::string DriverDeviceManager::GetCurrentIONaming() {
  std::lock_guard lock(mu_);
  return GetCurrentIONamingLocked();
}

// Builds the groups from the driver's own channels: with 4 inputs and 2 per instance they become
// "Input 1/2" and "Input 3/4". With write false the groups live in memory alone, and the caller
// has to set ioNamingList_ itself.
base::Status DriverDeviceManager::createDriverIOLocked(const std::string& folder, bool write) {
  Device& d = *device_;
  naming_.Inputs = BuildGroups(inputsList_, d.driver.ChannelIn(), d.driver.GetInstanceChannelIn());
  naming_.Outputs =
      BuildGroups(outputsList_, d.driver.ChannelOut(), d.driver.GetInstanceChannelOut());
  const std::string path = folder + "/" + std::string(kDefaultNamingFile);
  if (write) {
    // A failed write is returned to the caller, although naming_ already holds the new groups.
    // ioNamingList_ is replaced after this point, so it does not list a file that could not be
    // written.
    if (auto st = WriteFileAtomic(path, EncodeNamingFile(naming_)); !st) {
      const std::string msg = base::Format("Failed to create file %s (%s)",
                                           std::string(kDefaultNamingFile), st.error().Message());
      plog::Error("%s", msg);
      return base::Fail(base::Error::Wrap(ErrConfigNotWritten(), msg));
    }
    ioNamingList_ = {std::string(kDefaultNamingFile)};
  }
  plog::Info("Using the configuration \"default\"(%s)", path);
  return {};
}

// Works on a local copy until the file has been read and decoded. On failure naming_ and
// ioNamingList_ are unchanged, so the caller can go on to try another file.
base::Status DriverDeviceManager::readDriverIOLocked(const std::string& file,
                                                     const std::string& folder,
                                                     const std::vector<std::string>& files) {
  const std::string path = folder + "/" + file;
  auto text = ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto decoded = DecodeNamingFile(*text);
  if (!decoded) return base::Fail(decoded.error());
  // The file names channels by text, whereas the engine needs numbers. The indexes must be
  // resolved before the move into naming_, because updateRoutingLocked passes driverIndex straight
  // to the driver.
  ResolveDriverIndex(decoded->Inputs, inputsList_);
  ResolveDriverIndex(decoded->Outputs, outputsList_);
  naming_ = std::move(*decoded);
  auto dump = [](const char* title, const std::vector<ioNaming>& groups) {
    plog::Verbose5("%s", title);
    for (const auto& g : groups) {
      plog::Verbose5("\t%s", g.Name);
      for (size_t k = 0; k < g.List.size(); ++k)
        plog::Verbose5("\t\t%s (%d)", g.List[k], g.driverIndex[k]);
    }
  };
  dump("INPUTS:", naming_.Inputs);
  dump("OUTPUTS:", naming_.Outputs);
  plog::Info("Using the configuration \"%s\" (%s)", WithoutExtension(file), path);
  ioNamingList_ = files;
  return {};
}

// Chooses the naming file in this order: the configured one, then the default file, then groups
// built from the driver's channels. If the configured file is not the one used, the stored name is
// set back to the default.
base::Status DriverDeviceManager::initDriverIOLocked() {
  auto folder = NamingFolderLocked();
  if (!folder) {
    plog::Error("Failed to create directory %v", folder.error());
    return base::Fail(base::Error::Wrap(
        folder.error(), base::Format("Failed to create directory %v", folder.error())));
  }
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) {
    const std::string msg = base::Format("Failed to create directory %v", ec.message());
    plog::Error("%s", msg);
    return base::Fail(base::Error::Wrap(ErrConfigNotWritten(), msg));
  }
  // Only the folder's own files are listed: those are the ones that LoadIONaming reads.
  std::vector<std::string> files;
  // The error-code forms keep a filesystem fault from throwing. increment sets ec anew, so an
  // entry whose type cannot be read is skipped without ending the loop.
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(ec) && EndsWith(name, ".json")) files.push_back(name);
  }
  // Directory order is unspecified; sorting gives callers a stable list.
  std::sort(files.begin(), files.end());
  const std::string def(kDefaultNamingFile);
  const bool hasDefault = std::find(files.begin(), files.end(), def) != files.end();

  const std::string configured = GetCurrentIONamingLocked();
  plog::Info("Routing configuration : %s", configured);
  auto resetConfiguration = [&] {
    // The result is ignored on purpose: the groups are already usable, and a stale name leads to
    // the same fallback at the next start.
    if (key_routing_.IsOpen()) (void)key_routing_.SetStringValue("Configuration", def);
  };
  // A default.json that does not read keeps the operator's file: the default groups are
  // then used without writing it.
  auto useDefault = [&]() -> base::Status {
    if (hasDefault && readDriverIOLocked(def, *folder, files)) return {};
    if (hasDefault) {
      plog::Warning("File %s/%s can not be read, using the driver's channels", *folder, def);
      // createDriverIOLocked leaves the list alone when it does not write, so the files found in
      // the folder are recorded here.
      ioNamingList_ = files;
      return createDriverIOLocked(*folder, false);
    }
    return createDriverIOLocked(*folder, true);
  };

  // With no naming file at all there is nothing to choose from, so the default is written and its
  // name stored, whatever the registry said.
  if (files.empty()) {
    if (auto st = createDriverIOLocked(*folder, true); !st) return st;
    resetConfiguration();
    return {};
  }
  if (std::find(files.begin(), files.end(), configured) != files.end()) {
    // A configured file that exists but does not decode falls through to useDefault below, without
    // the warning for a missing file.
    if (readDriverIOLocked(configured, *folder, files)) return {};
  } else {
    plog::Warning("File %s%s%s does not exist, use default configuration", *folder, "/",
                  configured);
  }
  // The status is checked before the reset, so the operator's configured name survives when even
  // the default could not be set up.
  if (auto st = useDefault(); !st) return st;
  resetConfiguration();
  return {};
}

std::vector<std::string> DriverDeviceManager::GetIONamingList() {
  std::lock_guard lock(mu_);
  return ioNamingList_;
}

// Stores the chosen name and requests a reload; the file itself is read when initDriverIOLocked
// next runs. Until then naming_ still holds the previous groups.
base::Status DriverDeviceManager::LoadIONaming(std::string_view name) {
  std::lock_guard lock(mu_);
  // Requiring a name from the list refuses files in subfolders and path-like names before anything
  // is stored.
  if (std::find(ioNamingList_.begin(), ioNamingList_.end(), name) == ioNamingList_.end())
    return base::Fail(
        base::Error::New(base::Format("Cannot not found I/O naming \"%s\" file.", name)));
  if (key_routing_.IsOpen()) (void)key_routing_.SetStringValue("Configuration", name);
  ReloadDriverLocked();
  return {};
}

base::Status DriverDeviceManager::OpenIONamingDirectory() {
  std::string folder;
  {
    // The lock covers building the path and is released before the file manager starts, so waiting
    // for that program does not hold up other users of the manager.
    std::lock_guard lock(mu_);
    auto f = NamingFolderLocked();
    if (!f)
      return base::Fail(base::Error::New(base::Format("Failed to create directory %v", f.error())));
    folder = *f;
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    // ec can be clear although the path is not a directory, and then the text is made from the
    // path instead.
    const std::string why = ec ? ec.message() : "no such directory: " + folder;
    return base::Fail(base::Error::New(base::Format("Failed to open directory %v", why)));
  }
  // The file manager is started without a shell; its result is not ours to judge.
  char prog[] = "xdg-open";
  // argv takes pointers to mutable characters, hence a writable copy with its own terminating
  // zero. The path is passed as one argument, so spaces in a device name need no quoting.
  std::vector<char> arg(folder.begin(), folder.end());
  arg.push_back('\0');
  char* argv[] = {prog, arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) == 0) {
    int status = 0;
    // Waiting reaps the child, which would otherwise stay as a zombie; a signal that interrupts
    // the wait leads to another try.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return {};
}

// Returns the group names of the naming file, whose positions are the group numbers that
// AddInputFromInst takes. GetDriverInputsName returns the driver's own channel names instead.
std::vector<std::string> DriverDeviceManager::GetIOInputsName() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& g : naming_.Inputs) out.push_back(g.Name);
  return out;
}

std::vector<std::string> DriverDeviceManager::GetIOOutputsName() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& g : naming_.Outputs) out.push_back(g.Name);
  return out;
}

std::vector<std::string> DriverDeviceManager::GetDriverInputsName() {
  std::lock_guard lock(mu_);
  return inputsList_;
}

std::vector<std::string> DriverDeviceManager::GetDriverOutputsName() {
  std::lock_guard lock(mu_);
  return outputsList_;
}

// ---- routing records ----

std::string DriverDeviceManager::RoutingKeyName() const {
  // Gives "Routing\In4Out4" for a driver with 4 inputs and 4 outputs, so the group numbers stored
  // for one channel layout are not applied to another.
  return base::Format("Routing\\In%dOut%d", device_->driver.ChannelIn(),
                      device_->driver.ChannelOut());
}

// The order matters: initDriverIOLocked reads the file name through key_routing_, and the two
// reads after it check stored numbers against the groups it put into naming_. A missing key
// switches to createRoutingLocked, which gives the slots default groups.
base::Status DriverDeviceManager::readRoutingLocked(const registry::Key& device_key) {
  auto key = device_key.Open(RoutingKeyName(), kKeyAccess);
  if (!key) return createRoutingLocked(device_key);
  key_routing_ = *key;
  if (auto st = initDriverIOLocked(); !st) return st;
  if (auto st = readRoutingInputsLocked(key_routing_); !st) return st;
  return readRoutingOutputsLocked(key_routing_);
}

base::Status DriverDeviceManager::createRoutingLocked(const registry::Key& device_key) {
  auto key = device_key.Create(RoutingKeyName(), kKeyAccess);
  if (!key) return base::Fail(key.error());
  key_routing_ = key->key;
  if (auto st = initDriverIOLocked(); !st) return st;
  if (auto st = createRoutingInputsLocked(key_routing_); !st) return st;
  return createRoutingOutputsLocked(key_routing_);
}

// Gives slot i group i, so with two groups slot 0 gets 0 and slot 1 gets 1. The slots all receive
// the same key, since their values sit side by side under "Inputs".
base::Status DriverDeviceManager::createRoutingInputsLocked(const registry::Key& routing) {
  auto key = routing.Create("Inputs", kKeyAccess);
  if (!key) return base::Fail(key.error());
  auto& slots = device_->Instances;
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].key_routing_input = key->key;
    if (i < naming_.Inputs.size()) slots[i].InputIdx = static_cast<int>(i);
  }
  // Saving comes after the loop because saveRoutingInputsLocked skips any slot whose key is not
  // open.
  saveRoutingInputsLocked();
  return {};
}

base::Status DriverDeviceManager::createRoutingOutputsLocked(const registry::Key& routing) {
  auto key = routing.Create("Outputs", kKeyAccess);
  if (!key) return base::Fail(key.error());
  auto& slots = device_->Instances;
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].key_routing_output = key->key;
    // Old groups are cleared first; a slot beyond the last group ends with an empty list, meaning
    // it drives no output.
    slots[i].OutputsIdx.clear();
    if (i < naming_.Outputs.size()) slots[i].OutputsIdx.push_back(static_cast<int>(i));
  }
  saveRoutingOutputsLocked();
  return {};
}

base::Status DriverDeviceManager::readRoutingInputsLocked(const registry::Key& routing) {
  auto key = routing.Open("Inputs", kKeyAccess);
  if (!key) return createRoutingInputsLocked(routing);
  auto& slots = device_->Instances;
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].key_routing_input = *key;
    // Starting from -1 means that a missing, unreadable or unusable value leaves the slot without
    // an input. With two groups, a stored "9" also ends as -1.
    slots[i].InputIdx = -1;
    const std::string name = SlotValueName(i);
    auto v = key->GetStringValue(name);
    if (!v) {
      // A value that does not exist is created empty, so the slot is present in the registry from
      // now on. Other errors are logged and the stored value is not overwritten.
      if (IsError(v.error(), registry::ErrNotExist())) {
        (void)key->SetStringValue(name, "");
      } else {
        plog::Error("Input Configuration: failed to read for key %s", name);
      }
      continue;
    }
    int n = 0;
    if (ParseIndex(v->text, n) && static_cast<size_t>(n) < naming_.Inputs.size())
      slots[i].InputIdx = n;
  }
  return {};
}

base::Status DriverDeviceManager::readRoutingOutputsLocked(const registry::Key& routing) {
  auto key = routing.Open("Outputs", kKeyAccess);
  if (!key) return createRoutingOutputsLocked(routing);
  auto& slots = device_->Instances;
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].key_routing_output = *key;
    slots[i].OutputsIdx.clear();
    const std::string name = SlotValueName(i);
    auto v = key->GetStringValue(name);
    if (!v) {
      if (IsError(v.error(), registry::ErrNotExist())) {
        (void)key->SetStringValue(name, "");
      } else {
        plog::Error("Output Configuration: failed to read for key %s", name);
      }
      continue;
    }
    // Splits the text at each bar and drops the pieces that are no valid group. With two groups,
    // "1|x|7" becomes {1}: "x" does not parse and 7 is out of range.
    std::string_view rest = v->text;
    while (!rest.empty()) {
      const size_t bar = rest.find('|');
      const std::string_view piece = rest.substr(0, bar);
      int n = 0;
      if (ParseIndex(piece, n) && static_cast<size_t>(n) < naming_.Outputs.size())
        slots[i].OutputsIdx.push_back(n);
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
  }
  return {};
}

// Rewrites the slots that have an open key. No input is stored as empty text, which ParseIndex
// rejects at the next read, so the slot returns to -1. Write errors are ignored and do not stop a
// live edit.
void DriverDeviceManager::saveRoutingInputsLocked() {
  const auto& slots = device_->Instances;
  for (size_t i = 0; i < slots.size(); ++i) {
    const auto& s = slots[i];
    if (!s.key_routing_input.IsOpen()) continue;
    (void)s.key_routing_input.SetStringValue(
        SlotValueName(i), s.InputIdx < 0 ? std::string() : std::to_string(s.InputIdx));
  }
}

void DriverDeviceManager::saveRoutingOutputsLocked() {
  const auto& slots = device_->Instances;
  for (size_t i = 0; i < slots.size(); ++i) {
    const auto& s = slots[i];
    if (!s.key_routing_output.IsOpen()) continue;
    // Joins the groups with bars, the form readRoutingOutputsLocked splits: {0, 2} becomes "0|2"
    // and an empty list becomes empty text.
    std::string text;
    for (size_t k = 0; k < s.OutputsIdx.size(); ++k) {
      if (k) text += "|";
      text += std::to_string(s.OutputsIdx[k]);
    }
    (void)s.key_routing_output.SetStringValue(SlotValueName(i), text);
  }
}

// ---- routing in the engine ----

void DriverDeviceManager::updateRoutingLocked() {
  Device& d = *device_;
  if (!d.slotsHeld || !d.driver.IsOpen()) return;
  goasio::Driver& drv = d.driver;
  const auto& slots = d.Instances;
  const int running = drv.GetInstanceCount();
  const int chIn = drv.GetInstanceChannelIn();

  // The engine edits its inactive table, which holds the maps of two flips ago: copy the
  // active maps into it first, so that an entry that is refused or left alone below keeps
  // the routing that runs now.
  for (int i = 0; i < running; ++i) {
    for (int c = 0; c < chIn; ++c) (void)drv.ChangeInput(i, c, drv.GetInputRouting(i, c));
  }
  for (int o = 0; o < drv.ChannelOut(); ++o) {
    // A silent output reports a negative instance, and channel 0 is then passed in place of
    // whatever channel came with it.
    const auto [inst, ch] = drv.GetOutputRouting(o);
    (void)drv.ChangeOutput(o, inst, inst < 0 ? 0 : ch);
  }

  const int libChannels = static_cast<int>(mainprocess_->Process().GetChannelCount());
  for (int j = 0; j < d.usedinst && static_cast<size_t>(j) < slots.size(); ++j) {
    plog::Verbose5("*** INPUTS for INSTANCE#%4.4d", j + 1);
    const int g = slots[static_cast<size_t>(j)].InputIdx;
    // Covers both a slot without an input and a group number that the current naming file no
    // longer has. Its channels must be cleared explicitly, since the copy above has just put the
    // running routing there.
    if (g < 0 || static_cast<size_t>(g) >= naming_.Inputs.size()) {
      for (int k = 0; k < libChannels; ++k) {
        (void)drv.ChangeInput(j, k, -1);
        plog::Verbose5("\tINSTANCE#%4.4d does not use any input", j + 1);
      }
      continue;
    }
    const auto& index = naming_.Inputs[static_cast<size_t>(g)].driverIndex;
    // The position in the group is the instance's channel, and the value is the driver input. On a
    // 4-input stereo setup group 1 holds {2, 3}, so channel 0 takes input 2 and channel 1 takes
    // input 3.
    for (size_t k = 0; k < index.size(); ++k) {
      if (auto st = drv.ChangeInput(j, static_cast<int32_t>(k), index[k]); !st) {
        plog::Warning("INSTANCE#%4.4d channel %d can not use input \"%d\": %s", j + 1, k, index[k],
                      st.error().Message());
        continue;
      }
      plog::Verbose5("\tINSTANCE#%4.4d channel %d uses input \"%d\"", j + 1, k, index[k]);
    }
  }

  // Every driver output follows the routing, not only the first ones.
  for (size_t j = 0; j < outputsList_.size() && static_cast<int>(j) < drv.ChannelOut(); ++j) {
    const std::string& name = outputsList_[j];
    const int32_t out = static_cast<int32_t>(j);
    plog::Verbose5("*** OUTPUTS %s (%d)", name, j);
    int group = -1, pos = -1, inst = -1;
    // Looks the output up by its driver name; the first group that lists it wins, and its position
    // there becomes the instance's channel.
    for (size_t g = 0; g < naming_.Outputs.size() && group < 0; ++g) {
      const auto& list = naming_.Outputs[g].List;
      const auto it = std::find(list.begin(), list.end(), name);
      if (it != list.end()) {
        group = static_cast<int>(g);
        pos = static_cast<int>(it - list.begin());
      }
    }
    // The first slot holding the group wins, so when slots 0 and 1 both hold it, slot 0 plays. A
    // slot may be found here although no instance runs in it.
    for (size_t s = 0; group >= 0 && s < slots.size() && inst < 0; ++s) {
      const auto& held = slots[s].OutputsIdx;
      if (std::find(held.begin(), held.end(), group) != held.end()) inst = static_cast<int>(s);
    }
    if (inst < 0) {
      (void)drv.ChangeOutput(out, -1, 0);
      plog::Verbose5("\tOutput \"%s\" does not use any instances", name);
      continue;
    }
    if (auto st = drv.ChangeOutput(out, inst, pos); !st) {
      // The group's slot runs no instance (or the position lies beyond its channels): the
      // output is silent rather than left on an older routing.
      (void)drv.ChangeOutput(out, -1, 0);
      plog::Verbose5("\tOutput \"%s\" does not use any instances (INSTANCE#%4.4d not running)",
                     name, inst + 1);
      continue;
    }
    plog::Verbose5("\tOutput \"%s\" uses INSTANCE#%4.4d channel %d ", name, inst + 1, pos);
  }

  // Starts with all groups and strikes out those a slot holds. Slots that run no instance count
  // too: with 8 slots holding 8 groups and 6 instances running, no group is available.
  outputsAvailableList_.clear();
  for (size_t g = 0; g < naming_.Outputs.size(); ++g)
    outputsAvailableList_.push_back(static_cast<int>(g));
  for (const auto& s : slots) {
    for (int g : s.OutputsIdx) {
      const auto it = std::find(outputsAvailableList_.begin(), outputsAvailableList_.end(), g);
      if (it != outputsAvailableList_.end()) outputsAvailableList_.erase(it);
    }
  }
}

// The table must be complete before UpdateRouting makes it active, and the notification follows
// once the new routing is in force.
void DriverDeviceManager::updateRoutingLiveLocked() {
  updateRoutingLocked();
  if (!device_->driver.IsOpen()) return;
  device_->driver.UpdateRouting();
  device_->driver.NotifyRoutingUpdated();
}

// The range is the number of slots, which can exceed the number of running instances, so an idle
// slot can be edited as well.
base::Status DriverDeviceManager::CheckSlotLocked(int inst) {
  if (!device_->slotsHeld) return base::Fail(base::Error::New("No instance found"));
  if (inst < 0 || static_cast<size_t>(inst) >= device_->Instances.size())
    return base::Fail(base::Error::New("Invalid instance index"));
  return {};
}

// Common path of the routing edits: lock, check the slot, apply the edit, then update the engine.
// If edit fails, the engine is not touched. edit runs with mu_ held, so it has to use the Locked
// methods.
template <typename Edit>
base::Status DriverDeviceManager::EditRouting(int inst, Edit&& edit) {
  std::lock_guard lock(mu_);
  if (auto st = CheckSlotLocked(inst); !st) return st;
  if (auto st = edit(device_->Instances[static_cast<size_t>(inst)]); !st) return st;
  updateRoutingLiveLocked();
  return {};
}

// The list dates from the last run of updateRoutingLocked and is not computed here.
std::vector<int> DriverDeviceManager::GetDriverIOAvailableOutputsIdx() {
  std::lock_guard lock(mu_);
  return outputsAvailableList_;
}

base::Status DriverDeviceManager::AddInputFromInst(int inst, int group) {
  return EditRouting(inst, [&](DeviceInstance& s) -> base::Status {
    // A group outside the range is taken as "no input", so passing -1 has the same effect as
    // RemoveInputFromInst.
    s.InputIdx = group >= 0 && static_cast<size_t>(group) < naming_.Inputs.size() ? group : -1;
    saveRoutingInputsLocked();
    return {};
  });
}

base::Status DriverDeviceManager::RemoveInputFromInst(int inst) {
  return EditRouting(inst, [&](DeviceInstance& s) -> base::Status {
    s.InputIdx = -1;
    saveRoutingInputsLocked();
    return {};
  });
}

base::Status DriverDeviceManager::AddOutputFromInst(int inst, int group) {
  return EditRouting(inst, [&](DeviceInstance& s) -> base::Status {
    // A duplicate is refused before the slot changes, so neither the stored value nor the engine
    // routing moves.
    if (std::find(s.OutputsIdx.begin(), s.OutputsIdx.end(), group) != s.OutputsIdx.end()) {
      return base::Fail(base::Error::New(
          base::Format("Outputs %d already assigned to INSTANCE#%4.4d", group, inst + 1)));
    }
    s.OutputsIdx.push_back(group);
    // Sorting keeps the stored text independent of the order of edits: adding 2 and then 0 still
    // gives "0|2".
    std::sort(s.OutputsIdx.begin(), s.OutputsIdx.end());
    saveRoutingOutputsLocked();
    return {};
  });
}

base::Status DriverDeviceManager::RemoveOutputFromInst(int inst, int group) {
  {
    // This block logs a bad index and then releases mu_, because EditRouting takes the lock itself
    // and returns the actual error.
    std::lock_guard lock(mu_);
    if (device_->slotsHeld && (inst < 0 || static_cast<size_t>(inst) >= device_->Instances.size()))
      plog::Error("inst < 0 || inst >= len(d.device.Instances)");
  }
  return EditRouting(inst, [&](DeviceInstance& s) -> base::Status {
    // Removing a group that the slot does not hold still succeeds; the unchanged list is saved
    // again.
    const auto it = std::find(s.OutputsIdx.begin(), s.OutputsIdx.end(), group);
    if (it != s.OutputsIdx.end()) s.OutputsIdx.erase(it);
    saveRoutingOutputsLocked();
    return {};
  });
}

base::Status DriverDeviceManager::ReplaceOutputFromInst(int inst, int old_group, int new_group) {
  return EditRouting(inst, [&](DeviceInstance& s) -> base::Status {
    // An old_group that is not held is no error, and new_group is then simply added. There is no
    // duplicate check as in AddOutputFromInst: {0, 2} with old 5 and new 2 becomes {0, 2, 2}.
    const auto it = std::find(s.OutputsIdx.begin(), s.OutputsIdx.end(), old_group);
    if (it != s.OutputsIdx.end()) s.OutputsIdx.erase(it);
    s.OutputsIdx.push_back(new_group);
    std::sort(s.OutputsIdx.begin(), s.OutputsIdx.end());
    saveRoutingOutputsLocked();
    return {};
  });
}

// Reads the routing from the engine, not from the slots, so an edit the engine refused shows here.
// Without an open driver the answer is -1, as for an unrouted channel.
int32_t DriverDeviceManager::EngineInputRouting(int32_t instance, int32_t channel) {
  std::lock_guard lock(mu_);
  return device_->driver.IsOpen() ? device_->driver.GetInputRouting(instance, channel) : -1;
}

std::pair<int32_t, int32_t> DriverDeviceManager::EngineOutputRouting(int32_t output) {
  std::lock_guard lock(mu_);
  return device_->driver.IsOpen() ? device_->driver.GetOutputRouting(output)
                                  : std::pair<int32_t, int32_t>{-1, -1};
}

}  // namespace devices

// The device manager's records: a device's web parameters (stored in its registry key), its
// instance slots (one key each, only the port stored), the page's views of a slot and of the
// current device, their JSON forms, and the choice of frames per processing chunk.
// Plain values; the manager serialises their use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/winregistry/fields.h"
#include "qor/devices/processinfo.h"
#include "tools/base/error.h"

namespace devices {

struct DeviceParameters {
  std::vector<process::ButtonsDisplay> DisplayButtons;
  uint32_t WebHTTPPort = 0;
  std::string WebHTTPInterface;
  bool WebHTTPEnable = false;
  bool AllowPresetChange = false;
  bool AutoRun = false;  // mirrors the start-with-the-session entry; never stored

  // The defaults of a device without stored parameters (the remote server on 127.0.0.1).
  static DeviceParameters Defaults(process::ProcessInfo& info);
  // Stops at the first value that cannot be read and returns its error (the record may be
  // partly filled then); AutoRun is asked of the descriptor.
  base::Status Load(const registry::Key& key, process::ProcessInfo& info);
  // Writes the stored values in order, stopping at the first failure; then creates or
  // deletes the start-with-the-session entry as AutoRun says.
  base::Status Save(const registry::Key& key, process::ProcessInfo& info) const;

  friend bool operator==(const DeviceParameters&, const DeviceParameters&) = default;
};

struct DeviceInstance {
  std::string UUID;       // new whenever the slot is made or read; never stored
  uint64_t HttpPort = 0;  // stored as REG_QWORD; a REG_DWORD of older stores reads too
  registry::Key reg_key;
  registry::Key key_routing_input;
  registry::Key key_routing_output;
  int InputIdx = 0;
  std::vector<int> OutputsIdx;

  // Writes the slot (its HttpPort) into its instance key.
  base::Status Save() const;
  void Close() { reg_key.Close(); }

  static const auto& Fields() {
    static const auto table = reflect::MakeTable<DeviceInstance>(
        "DeviceInstance", reflect::Field("HttpPort", &DeviceInstance::HttpPort));
    return table;
  }
};

struct WebDeviceInstance {
  std::string UUID;
  uint32_t HttpPort = 0;
  int InputIdx = 0;
  std::vector<int> OutputsIdx;
  friend bool operator==(const WebDeviceInstance&, const WebDeviceInstance&) = default;
};

struct Bind_ret_currentdevice {
  std::string Name;
  DeviceParameters Param;
  int MaxInstances = 0;
  int UsedInstances = 0;
  std::vector<std::string> Inputs;
  std::vector<std::string> Outputs;
  std::vector<int> AvailableOutputs;
  std::vector<WebDeviceInstance> Instances;
};

// JSON forms with the members in record order; a list without entries is null.
std::string ToJson(const DeviceParameters& p);
std::string ToJson(const WebDeviceInstance& w);
std::string ToJson(const Bind_ret_currentdevice& d);
// Reads the members of DeviceParameters (names in any case); absent members keep their value.
base::Status FromJson(std::string_view json, DeviceParameters& p);

// A random UUID text.
std::string NewUUID();

// Frames per processing chunk for a driver buffer of `size` frames: an equal entry of
// `possible` (walked until the first larger one), else the last smaller entry that divides
// the size, else the first entry that is a whole multiple of it, else `fallback`.
uint32_t NegotiateFrames(int32_t size, const std::vector<uint32_t>& possible, uint32_t fallback);

}  // namespace devices

// The record behind an instance handle: what CreateInstance3 keeps for the instance's life
// (the host record, the option copy, the storage, the log header and name, the processing
// object) and what StartUpdate adds (the services wrapper and the drain timer); and the
// record behind a client handle.
// Control threads, one entry at a time per instance; ProcessAudio reads `processing` only.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "abi/kelmor_plugin.h"
#include "castplug/core/processing.h"
#include "castplug/host/hostio.h"
#include "castplug/host/options.h"
#include "castplug/jsoncmd/json_command.h"

struct PluginInstance {
  const PluginHostRecord* host = nullptr;
  castplug::OptionMap options;
  std::shared_ptr<castplug::CPreset_Provider> provider;
  std::string log_header;
  std::string name;
  std::shared_ptr<castplug::CHostIo> services;
  std::shared_ptr<castplug::HostTimer> drain_timer;
  std::unique_ptr<castplug::CCastplugProcessing> processing;
  std::atomic<bool> terminated{false};
};

// One JSON client of an instance: only the host knows it, and deletes it before the
// instance.
struct PluginClient {
  explicit PluginClient(PluginInstance& i) : instance(&i), json(i.processing.get()) {}
  PluginInstance* instance;
  castplug::JsonClient json;
};

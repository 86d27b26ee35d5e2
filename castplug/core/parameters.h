// The parameters object behind a PluginParameters handle: the instance options a host sets
// one by one before it creates an instance, and the host's storage when it gave one. Any
// thread for the options (the store locks itself); the provider is set and read by the
// host's control thread only.
#pragma once

#include <memory>

#include "abi/kelmor_plugin.h"
#include "castplug/host/options.h"

namespace castplug {
class CPreset_Provider;
}

struct PluginParameters {
  castplug::OptionMap options;
  std::shared_ptr<castplug::CPreset_Provider> provider;
};

// The parameters object behind a PluginParameters handle: the instance options a host sets
// one by one before it creates an instance. Any thread: the option store locks itself.
#pragma once

#include "castplug/host/options.h"
#include "castplug/include/kelmor_plugin.h"

struct PluginParameters {
  castplug::OptionMap options;
};

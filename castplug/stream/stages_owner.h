// What the stages objects and their stream outputs need of the processing object that owns
// them: the IO frame count, the current-stages pointer the audio thread reads once per
// chunk, the live settings and status records, the instance options, the six sub-plug-in
// audio sources, the tracing contexts and the castio binding. The processing object keeps
// one and outlives every stages object made for it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "castplug/host/castio_binding.h"
#include "castplug/host/options.h"
#include "castplug/metadata/source/metadata_source.h"
#include "castplug/settings/records.h"
#include "castplug/stream/trace.h"
#include "castplug/subplug/hosted_plugin.h"

namespace castplug {

class StreamStagesBase;
class CStreamOutput;

using PluginSourceTable = std::array<std::shared_ptr<CHostedPlugin>, 6>;

struct StagesOwner {
  uint32_t io_frames = 0;
  std::atomic<StreamStagesBase*> current_stages{nullptr};

  PluginSettings* settings = nullptr;
  LiveStatus* live_status = nullptr;
  const OptionMap* options = nullptr;
  metadata::MetadataOwner* metadata_owner = nullptr;
  // Entry j serves audio source j + 1; set while the instance is made, then only read.
  const PluginSourceTable* plugin_sources = nullptr;

  // The processing context (audio thread) and the provider each output's worker copies.
  ActivityStack trace;
  // Set by the host's tracing entry on a control thread, read when a worker starts.
  std::atomic<const TraceProvider*> second_provider{nullptr};
  std::string instance_name;
  std::string log_header;

  CastioBinding* castio = &Castio();
  // Body of each stream output's worker thread; none: outputs start no thread.
  std::function<void(CStreamOutput&)> stream_worker;
};

}  // namespace castplug

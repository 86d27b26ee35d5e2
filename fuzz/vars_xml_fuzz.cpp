// Parameter descriptions as sub-plug-ins hand them over: reading and completing, the schema
// check, and the merge into a base description (through the handle interface and through the
// instance's own merge), with merge options taken from the input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "castplug/subplug/vars/vars.h"
#include "castplug/subplug/varsmuxer/instance_vars.h"
#include "castplug/subplug/varsmuxer/varsmuxer.h"
#include "castplug/subplug/varsschema/base_vars.h"
#include "castplug/subplug/varsschema/validate.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr const char* kOptionKeys[] = {"NoPresetBar",  "NoStatusBar", "NoVuTable",
                                       "NoChannelBar", "NoOptions",   "TitlePrefix",
                                       "TitleSuffix",  "Flavor",      "WorkspaceID"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input in(data, size);
  const uint8_t pos = in.Byte();
  const uint8_t options = in.Byte();
  const std::string option_value(in.Piece('\0'));
  const std::string added(in.Piece('\0'));
  // A second document, when there is one, stands in for the base description.
  const std::string base =
      in.empty() ? std::string(castplug::BaseVarsXml()) : std::string(in.rest());

  for (const std::string* text : {&added, &base}) {
    auto process = castplug::vars::ReadProcess(*text);
    if (process) {
      (void)process->Initialize("fz1");
      (void)process->MarshalXML("", "  ");
    }
    std::string error;
    (void)castplug::ValidateVarsXml(*text, error);
  }

  const uintptr_t merger = MuxVarsCreate(base.c_str());
  const uintptr_t config = MuxConfigNew();
  MuxConfigSetPos(config, pos);
  std::vector<std::pair<std::string, std::string>> merge_options;
  for (size_t i = 0; i < std::size(kOptionKeys); ++i) {
    if ((options & (1u << (i % 8))) == 0) continue;
    MuxConfigAddOption(config, kOptionKeys[i], option_value.c_str());
    merge_options.emplace_back(kOptionKeys[i], option_value);
  }
  if (merger != 0) {
    if (MuxVarsAdd(merger, "fz1", added.c_str(), config) == 0) {
      if (MuxVarsError(merger) != nullptr) __builtin_trap();
      const char* merged = MuxVarsGet(merger);
      if (merged == nullptr) __builtin_trap();
      // A merged description reads again.
      if (!castplug::vars::ReadProcess(merged)) __builtin_trap();
    } else if (MuxVarsError(merger) == nullptr) {
      __builtin_trap();
    }
    MuxVarsDelete(merger);
  }
  MuxConfigDelete(config);

  castplug::HostedPluginVars plugin;
  plugin.name = "fz1";
  plugin.merge_options = merge_options;
  plugin.insert_position = pos;
  plugin.vars_xml = added;
  plugin.audio_inputs = options & 3;
  plugin.audio_outputs = (options >> 2) & 3;
  castplug::InstanceVars out;
  (void)castplug::MergePluginVars(base, std::span(&plugin, 1), out);
  return 0;
}

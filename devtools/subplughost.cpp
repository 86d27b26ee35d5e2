// subplughost: hosts sub-plug-ins the way a castplug instance does and prints what happens:
// the installation log, the hosted list and the six audio sources, the metadata variables,
// the auxiliary outputs, an "_info" exchange with each sub-plug-in and one chunk of audio
// through each source.
//   subplughost [--plugins 'kantar|x=ipsos'] [--nodefault] [--frames N] [-v]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "castplug/core/processing.h"
#include "castplug/host/hostio.h"
#include "castplug/host/log_bridge.h"
#include "castplug/subplug/plugin_json.h"
#include "castplug/subplug/plugin_registry.h"
#include "outside/pluginhost/plugin_host.h"

namespace {

// Indexed by severity, so the order is fixed and PrintLog's range check of 0 to 10 must match the
// eleven entries. The default of 4 in main is thus INFO, and -v raises it to 9, VERB5.
const char* kSeverity[] = {"NONE",  "FATAL", "ERROR", "WARN",  "INFO", "VERB",
                           "VERB2", "VERB3", "VERB4", "VERB5", "DEBUG"};

void PrintLog(int32_t severity, const char* text) {
  std::printf("  [%-5s] %s\n", severity >= 0 && severity <= 10 ? kSeverity[severity] : "?",
              text != nullptr ? text : "");
}

// Returns the exit code, so that main can print the help and leave in one statement.
int Usage() {
  std::fprintf(stderr,
               "usage: subplughost [--plugins 'kantar|x=ipsos'] [--nodefault] [--frames N] [-v]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugins;
  bool nodefault = false;
  uint32_t frames = 64;
  int severity = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that lacks its value, such as --plugins as the last argument, fails this test and
    // ends in Usage().
    if (arg == "--plugins" && i + 1 < argc) {
      plugins = argv[++i];
    } else if (arg == "--nodefault") {
      nodefault = true;
    } else if (arg == "--frames" && i + 1 < argc) {
      frames = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "-v") {
      severity = 9;
    } else {
      return Usage();
    }
  }

  // Installed before the instance is created, since the installation log is part of what the tool
  // shows.
  castplug::InstallHostLogCallback(&PrintLog);
  castplug::SetLogSeverity(severity);
  pluginhost::PluginHost host;

  castplug::InstanceParameters parameters;
  parameters.options.Set("LOG_HEADER", "[demo] ");
  // Without --plugins the option stays unset instead of being set to an empty text.
  if (!plugins.empty()) parameters.options.Set("KELMOR_PLUGINS", plugins);
  if (nodefault) parameters.options.Set("KELMOR_PLUGINS_NODEFAULT", "1");
  castplug::SubPluginCreationInfo info;
  // The same variable sizes the audio buffers further down; ProcessAudio is passed no frame count,
  // so the two must agree.
  info.frames = frames;
  info.texts = {"demo", "subplughost", "", ""};

  std::printf("installation (KELMOR_PLUGINS='%s', %u frames per chunk, sub-plug-ins from %s):\n",
              plugins.c_str(), frames, castplug::CastplugDirectory().c_str());
  auto processing = castplug::CreateProcessingWithPlugins(host.record(), parameters, info);
  if (!processing) {
    std::printf("instance creation failed\n");
    return 1;
  }

  std::printf("\nhosted sub-plug-ins:\n");
  for (const auto& plugin : processing->plugins()) {
    const PluginDescriptor& d = *plugin->descriptor();
    std::printf("  %-10s %s %s, interface %u, insert position %u, %u Hz\n", plugin->name.c_str(),
                d.name, d.version, d.abi_version, plugin->GetInsertPosition(), d.sample_rate);
  }
  std::printf("audio sources:\n  0 main\n");
  for (size_t i = 0; i < processing->PluginSources.size(); ++i) {
    const auto& source = processing->PluginSources[i];
    // Slot i is shown as source i + 1, because 0 is the main signal. A slot may be empty and then
    // prints a dash.
    std::printf("  %zu %s\n", i + 1, source ? source->name.c_str() : "-");
  }
  std::printf("position masks: all %u, input %u, output %u; instance description %zu bytes\n",
              processing->PluginPositionMask, processing->PluginInputPositionMask,
              processing->PluginOutputPositionMask, processing->instance_vars().size());

  std::printf("\nmetadata variables:\n");
  for (const auto& variable : processing->GetMetadataInfos()) {
    std::printf("  %-16s %s\n", variable.name.c_str(), variable.description.c_str());
  }
  std::printf("auxiliary outputs:\n");
  for (const auto& aux : processing->GetAuxOutputList()) {
    std::printf("  %-20s %s, %u Hz, %u channels\n", aux.name.c_str(), aux.text.c_str(),
                aux.sample_rate, aux.channel_count);
  }

  // Metadata for all, and one variable for the first sub-plug-in only.
  castplug::metadata::MetadataChanges metadata = {{"title", "Song"}, {"artist", "Band"}};
  if (!processing->plugins().empty()) {
    // The sub-plug-in's name and a dot in front of the key address the variable to that one alone.
    metadata.emplace(processing->plugins()[0]->name + ".station", "RADIO-1");
  }
  processing->SetMetadataMulti(metadata);

  std::printf("\n_info exchange:\n");
  castplug::JsonDocument null_value;
  for (const auto& plugin : processing->plugins()) {
    // Each exchange gets a client of its own, released at the end of the round.
    auto client = plugin->NewClient();
    castplug::PluginJsonAnswer answer =
        castplug::ExchangeJsonWithPlugin(*client, "_info", null_value);
    std::printf("  %-10s %s %s\n", plugin->name.c_str(), answer.ok ? "OK" : "ERROR",
                answer.text.c_str());
  }

  std::printf("\none chunk of a 0.1 signal through each source (sub-plug-ins at 48 kHz):\n");
  const size_t samples = static_cast<size_t>(frames) * 2;
  // aligned_alloc wants a size that is a multiple of the alignment, so the bytes are rounded up to
  // 64. For 64 frames, 128 floats take 512 bytes and stay so; for 65 frames, 520 bytes become 576.
  const size_t bytes = (samples * sizeof(float) + 63) / 64 * 64;
  auto* in = static_cast<float*>(std::aligned_alloc(64, bytes));
  auto* out = static_cast<float*>(std::aligned_alloc(64, bytes));
  for (size_t i = 0; i < samples; ++i) in[i] = 0.1f;
  for (size_t i = 0; i < processing->PluginSources.size(); ++i) {
    const auto& source = processing->PluginSources[i];
    // Skips empty slots and sources that do not run at 48 kHz.
    if (!source || source->descriptor()->sample_rate != 48000) continue;
    source->ProcessAudio(in, out, 4);
    double diff = 0;
    // Measures what the source changed, not its level: a silent output differs by 0.1 in every
    // sample and gives -20 dBFS.
    for (size_t s = 0; s < samples; ++s) diff += (out[s] - in[s]) * (out[s] - in[s]);
    const double rms = std::sqrt(diff / static_cast<double>(samples));
    // An unchanged output has an RMS of 0, whose logarithm is minus infinity; the floor of 1e-12
    // prints -240 instead.
    std::printf("  source %zu (%s): difference from the main signal %.1f dBFS RMS\n", i + 1,
                source->name.c_str(), 20 * std::log10(rms > 0 ? rms : 1e-12));
  }
  std::free(in);
  std::free(out);

  auto services = std::make_shared<castplug::CHostIo>(host.record(), host.context(), "[demo] ");
  // From here on the order matters: the update is started, stopped and terminated before the
  // sub-plug-ins are terminated and released.
  processing->StartPluginsUpdate(services);
  processing->StopPluginsUpdate();
  processing->TerminatePluginsUpdate();
  processing->TerminatePlugins();
  processing->ReleasePlugins();
  // Reset by hand, as the destructor would otherwise run at the end of main, after the libraries
  // are gone.
  processing.reset();
  services.reset();
  // Comes last, because no object may still call into a library's code once it is unloaded.
  castplug::UnloadPluginLibraries();
  std::printf("\ndone\n");
  return 0;
}

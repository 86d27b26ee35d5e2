/*
 * Loads a plug-in from a shared library and runs one of two commands on it. Both commands start
 * from the same loader, which yields the library handle and the plug-in's descriptor. The info
 * command calls the exported getters and prints the descriptor's fields and filled entries,
 * without creating an instance. The run command checks compatibility, creates an instance from the
 * given options, answers optional JSON lines, feeds it a generated tone and then takes it down
 * step by step. Results are exit codes: 0 for done, 1 when the plug-in fails to load, refuses the
 * host or creates no instance, 2 for wrong arguments.
 */
#include "outside/pluginhost/plughost_plugin.h"

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "abi/kelmor_plugin.h"
#include "outside/pluginhost/plugin_host.h"
#include "tools/base/utf.h"

namespace plughost {
namespace {

// The index is the position of the entry in the descriptor's pointer table, so the order must
// follow the table exactly. The "(reserved)" names at 28 and 45 hold places: dropping one would
// shift every later name by a slot.
constexpr const char* kSlotNames[47] = {"StaticInit",
                                        "StaticExit",
                                        "CheckCompatibility",
                                        "SetLoggerCallback",
                                        "SetLogSeverity",
                                        "NewParameters",
                                        "FreeParameters",
                                        "SetParameter",
                                        "GetParameter",
                                        "FreeParameterValue",
                                        "CreateInstance",
                                        "TerminateInstance",
                                        "DeleteInstance",
                                        "SetMetadata",
                                        "GetMetadataInfos",
                                        "FreeMetadataInfos",
                                        "StartUpdate",
                                        "StopUpdate",
                                        "GetStaticCapability",
                                        "ProcessAudio",
                                        "GetEstimatedDelay",
                                        "NewClient",
                                        "DeleteClient",
                                        "ProcessJson",
                                        "FreeJsonAnswer",
                                        "LoadState",
                                        "SaveState",
                                        "GetVarsXML",
                                        "(reserved)",
                                        "CreateInstance3",
                                        "GetPossibleChunkSizeInFrames",
                                        "GetProcessChunkFrames",
                                        "SetPresetManager",
                                        "SetMetadataMulti",
                                        "IsOperating",
                                        "TerminateUpdate",
                                        "SetTracingProvider",
                                        "SetTracingActivityProcess",
                                        "SetTracingActivitySecond",
                                        "GetAuxOutputInfos",
                                        "FreeAuxOutputInfos",
                                        "ActivateAuxiliaryAudioID",
                                        "IsActivatedAuxiliaryAudioID",
                                        "GetEstimatedDelayAuxiliaryAudioID",
                                        "GetInstanceVarsXML",
                                        "(reserved)",
                                        "QueryInstanceValue"};

// Filled by Load. The descriptor comes from the library behind the handle, which stays loaded for
// the rest of the process, so the pointer can be used until the command returns.
struct Loaded {
  void* handle = nullptr;
  const PluginDescriptor* d = nullptr;
};

// Returns true only with both members of `out` set. A library that opens but lacks the init
// symbol, or whose init returns null, ends in the same message and false.
bool Load(const char* path, Loaded& out) {
  // RTLD_NOW makes an unresolved symbol fail here with a message instead of at some later call;
  // RTLD_LOCAL keeps the plug-in's symbols from resolving those of libraries loaded afterwards.
  out.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (out.handle == nullptr) {
    std::fprintf(stderr, "plughost: cannot load %s: %s\n", path, dlerror());
    return false;
  }
  auto init = reinterpret_cast<PluginInitFn>(dlsym(out.handle, "KELMOR_Plugin_Init"));
  if (init == nullptr || (out.d = init()) == nullptr) {
    std::fprintf(stderr, "plughost: %s has no KELMOR_Plugin_Init\n", path);
    return false;
  }
  return true;
}

// Null when the library does not export the name, so callers test the result before calling it.
// Nothing checks the signature: T has to match what the plug-in defines.
template <typename T>
T Getter(void* handle, const char* name) {
  return reinterpret_cast<T>(dlsym(handle, name));
}

}  // namespace

// Prints what the exported getters say and what the descriptor says one after the other, so that a
// difference between the two can be seen. A missing name or version is printed as missing; the
// other getters are left out when absent.
int InfoCommand(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: plughost info <plugin.so>\n");
    return 2;
  }
  Loaded p;
  if (!Load(argv[2], p)) return 1;
  auto name = Getter<const char* (*)()>(p.handle, "KELMOR_Plugin_GetName");
  auto version = Getter<const char* (*)()>(p.handle, "KELMOR_Plugin_GetVersion");
  auto flags = Getter<uint16_t (*)()>(p.handle, "KELMOR_Plugin_GetFlags");
  auto position = Getter<uint8_t (*)()>(p.handle, "KELMOR_Plugin_GetInsertPosition");
  auto channels = Getter<uint32_t (*)()>(p.handle, "KELMOR_Plugin_GetChannelCount");
  auto inputs = Getter<uint32_t (*)()>(p.handle, "KELMOR_Plugin_GetAudioInputCount");
  auto outputs = Getter<uint32_t (*)()>(p.handle, "KELMOR_Plugin_GetAudioOutputCount");
  auto rate = Getter<uint32_t (*)()>(p.handle, "KELMOR_Plugin_GetSampleRate");
  std::printf("getters:\n");
  std::printf("  name: %s\n", name ? name() : "(missing)");
  std::printf("  version: %s\n", version ? version() : "(missing)");
  if (flags) std::printf("  flags: 0x%x\n", flags());
  if (position) std::printf("  insert position: %u\n", position());
  if (channels) std::printf("  channels: %u\n", channels());
  if (inputs) std::printf("  audio inputs: %u\n", inputs());
  if (outputs) std::printf("  audio outputs: %u\n", outputs());
  if (rate) std::printf("  sample rate: %u\n", rate());
  const PluginDescriptor& d = *p.d;
  std::printf("descriptor:\n  size: %u\n  abi version: %u\n  version code: 0x%llx\n", d.size,
              d.abi_version, static_cast<unsigned long long>(d.version_code));
  std::printf("  default chunk frames: %u\n", d.default_chunk_frames);
  std::printf("  flags:%s%s%s%s%s\n", d.flags & PLUGIN_FLAG_LIVE ? " live" : "",
              d.flags & PLUGIN_FLAG_FILE ? " file" : "",
              d.flags & PLUGIN_FLAG_ANY_RATE_MULTIPLE ? " rate-multiple" : "",
              d.flags & PLUGIN_FLAG_ANY_CHANNELS ? " any-channels" : "",
              d.flags & PLUGIN_FLAG_NEEDS_PRESETS ? " needs-presets" : "");
  std::printf("entries:\n");
  // The entries are read as a plain array of pointers that begins 56 bytes into the descriptor.
  // With 8-byte pointers slot i lies at 56 + 8 * i, so ProcessAudio, slot 19, is at 208. This
  // count of 47, the offset and kSlotNames must change together with the descriptor.
  auto slots = reinterpret_cast<void* const*>(reinterpret_cast<const char*>(&d) + 56);
  int filled = 0;
  for (int i = 0; i < 47; ++i) {
    const bool set = slots[i] != nullptr;
    filled += set ? 1 : 0;
    std::printf("  %2d %-34s %s\n", i, kSlotNames[i], set ? "filled" : "empty");
  }
  std::printf("filled: %d of 47\n", filled);
  return 0;
}

// Parses all arguments before it loads anything, so a usage error never runs plug-in code. After
// that the order of the calls is the life of an instance, and each early return undoes with
// StaticExit what StaticInit began.
int RunCommand(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: plughost run <plugin.so> [--seconds S] [--fast] [--frames N] "
                 "[--storage DIR] [--option NAME=VALUE]... [--json FILE|-]\n");
    return 2;
  }
  double seconds = 10;
  bool fast = false;
  uint32_t frames = 64;
  std::string storage;
  std::string json;
  std::vector<std::pair<std::string, std::string>> options;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the value after the current option and moves `i` past it, so the loop does not read
    // the value as an option. It leaves the process with 2 when there is none, since a lambda can
    // not return from RunCommand.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "plughost: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--seconds") {
      // Text that is no number gives 0 seconds, which feeds no chunks but still goes through
      // creation and teardown.
      seconds = std::atof(next().c_str());
    } else if (arg == "--fast") {
      fast = true;
    } else if (arg == "--frames") {
      frames = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
    } else if (arg == "--storage") {
      storage = next();
    } else if (arg == "--json") {
      json = next();
    } else if (arg == "--option") {
      const std::string kv = next();
      // Splits at the first '=' only: "key=a=b" becomes the name "key" with the value "a=b".
      // Without any '=' the whole text is the name and the value is empty.
      const size_t eq = kv.find('=');
      options.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
    } else {
      std::fprintf(stderr, "plughost: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }

  Loaded p;
  if (!Load(argv[2], p)) return 1;
  const PluginDescriptor& d = *p.d;
  // The host must outlive the instance, because its destructor expects the service objects to be
  // gone. The instance is deleted before this function returns, and only then does the host go out
  // of scope.
  pluginhost::PluginHost host;
  // The logger goes in before StaticInit, so that messages from the initialisation are already
  // printed.
  d.SetLoggerCallback(&pluginhost::HostLog);
  d.SetLogSeverity(5);
  if (d.StaticInit() == 0) std::fprintf(stderr, "plughost: StaticInit failed\n");
  if (d.CheckCompatibility(host.record()) == 0) {
    std::fprintf(stderr, "plughost: the plug-in refuses this host\n");
    d.StaticExit();
    return 1;
  }
  PluginParameters* parameters = d.NewParameters();
  for (const auto& [name, value] : options) d.SetParameter(parameters, name.c_str(), value.c_str());
  // Kept in a variable because the pointer handed to CreateInstance3 has to stay valid during the
  // call. Without --storage the plug-in gets null, not an empty path.
  const std::u16string path = base::Utf8ToUtf16(storage);
  PluginInstance* instance =
      d.CreateInstance3(host.record(), "plughost", "plughost", "", "",
                        storage.empty() ? nullptr : path.c_str(), parameters, frames);
  // Freed right after the creation and before its result is looked at, so the failing path
  // releases the parameters too.
  d.FreeParameters(parameters);
  if (instance == nullptr) {
    std::fprintf(stderr, "plughost: CreateInstance3 failed\n");
    d.StaticExit();
    return 1;
  }
  std::printf("instance created, %u frames per chunk\n", d.GetProcessChunkFrames(instance));
  // As a host does before running: the stored state first, so that the save when the
  // instance is deleted keeps it instead of writing the defaults over it.
  if (d.LoadState != nullptr) std::printf("state loaded: %d\n", d.LoadState(instance));
  d.StartUpdate(instance, host.context());

  if (!json.empty()) {
    PluginClient* client = d.NewClient(instance);
    if (client == nullptr) {
      std::printf("no JSON client\n");
    } else {
      std::ifstream file;
      std::istream* in = &std::cin;
      if (json != "-") {
        file.open(json);
        in = &file;
      }
      std::string line;
      // One request per line, with empty lines skipped. The whole input is answered before the
      // first audio chunk is fed, so with "-" the tone starts only once standard input has ended.
      while (std::getline(*in, line)) {
        if (line.empty()) continue;
        char* answer = d.ProcessJson(client, line.c_str(), nullptr);
        std::printf("%s\n", answer != nullptr ? answer : "(no answer)");
        // The answer was allocated by the plug-in, so it goes back through the plug-in's own entry
        // and not through free().
        d.FreeJsonAnswer(answer);
      }
      d.DeleteClient(client);
    }
  }

  // A 1 kHz tone at -12 dBFS, in 64-byte aligned chunks.
  const size_t values = 2 * static_cast<size_t>(frames);
  // aligned_alloc wants a size that is a multiple of the alignment, so the byte count is rounded
  // up to 64. 64 frames need 512 bytes and stay at 512; 50 frames need 400 and get 448.
  const size_t bytes = (values * sizeof(float) + 63) / 64 * 64;
  std::unique_ptr<float, decltype(&std::free)> in(
      static_cast<float*>(std::aligned_alloc(64, bytes)), &std::free);
  std::unique_ptr<float, decltype(&std::free)> out(
      static_cast<float*>(std::aligned_alloc(64, bytes)), &std::free);
  // Only whole chunks are fed: 10 seconds at 64 frames make 7500, and a fraction of a chunk at the
  // end is dropped.
  const uint64_t chunks = static_cast<uint64_t>(seconds * 48000.0 / frames);
  const auto start = std::chrono::steady_clock::now();
  uint64_t position = 0;
  for (uint64_t c = 0; c < chunks; ++c) {
    // The position runs on across chunks, so the sine has no jump at a chunk boundary. Both
    // channels get the same value, interleaved.
    for (uint32_t f = 0; f < frames; ++f, ++position) {
      const float v =
          0.25f * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(position) / 48000.0);
      in.get()[2 * f] = v;
      in.get()[2 * f + 1] = v;
    }
    d.ProcessAudio(instance, in.get(), out.get(), 0);
    if (!fast) {
      // The deadline is counted from the start and not from the last wake, so late wakes do not
      // add up. Multiplying before dividing keeps the rounding from adding up as well: at 64
      // frames the first deadline is 1,333,333 ns and the third is exactly 4,000,000 ns.
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<int64_t>(
                                                (c + 1) * frames * 1'000'000'000ULL / 48000)));
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fed %llu chunks (%.1f s of audio) in %.2f s, operating %d\n",
              static_cast<unsigned long long>(chunks), chunks * frames / 48000.0, elapsed,
              d.IsOperating(instance));

  // The teardown order matters: updates end first, then the instance is terminated and deleted,
  // and StaticExit comes last because no instance may be left by then. IsOperating was asked
  // above, while the instance still existed.
  d.StopUpdate(instance);
  d.TerminateUpdate(instance);
  d.TerminateInstance(instance);
  d.DeleteInstance(instance);
  d.StaticExit();
  std::printf("instance deleted\n");
  return 0;
}

}  // namespace plughost

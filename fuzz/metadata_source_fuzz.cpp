// Metadata as automation systems send it, framed into documents for the script engine in each
// input mode: a TCP client's run of packets (with the document wait running out between them,
// or not), a polled file's reads and a polled URL's answers, each with the shipped XML, JSON
// and line scripts. Each input runs on a fresh source over host services whose timers, reads
// and requests the harness drives.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "castplug/metadata/source/metadata_routing.h"
#include "castplug/metadata/source/metadata_source.h"
#include "castplug/metadata/source/source_test_support.h"
#include "fuzz/fuzz_support.h"

namespace castplug::metadata {
namespace {

constexpr const char* kScriptFiles[] = {"xml_now_playing.lua", "json_now_playing.lua",
                                        "line_artist_title.lua"};
std::string scripts[3];

class Owner final : public MetadataOwner {
 public:
  const OptionMap& Options() const override { return options; }
  void SetNamedVariable(const std::string& key, const std::string& value) override {
    castplug::metadata::SetNamedVariable(values, targets, key.c_str(), value.c_str());
  }
  void RemoveNamedVariable(const std::string& key) override {
    castplug::metadata::RemoveNamedVariable(values, targets, key.c_str());
  }
  OptionMap options;
  MetadataValues values;
  MetadataTargets targets;
  MetadataSettings settings;
  MetadataStatus status;
};

// Packets of the run: a length byte, then that many bytes (fewer at the end).
std::string_view NextPacket(fuzzing::Input& in) {
  const uint8_t length = in.Byte();
  const std::string_view rest = in.rest();
  const std::string_view packet = rest.substr(0, length);
  for (size_t i = 0; i < packet.size(); ++i) in.Byte();
  return packet;
}

// A file reader whose reads the harness completes with the input's bytes.
class ManualReader final : public HostFileReader {
 public:
  ManualReader() : HostFileReader(nullptr, "") {}
  void Read(const std::filesystem::path&, FileReadCompletion completion) override {
    completions.push_back(std::move(completion));
  }
  void SetCredentials(const std::string&, const std::string&) override {}
  void SetNetworkPath(uint8_t) override {}
  std::vector<FileReadCompletion> completions;
};

class Io final : public testing::ManualIo {
 public:
  std::shared_ptr<HostFileReader> CreateFileReader() override {
    reader = std::make_shared<ManualReader>();
    return reader;
  }
  std::shared_ptr<ManualReader> reader;
};

void FireTimers(testing::ManualIo& io) {
  for (const auto& timer : io.LiveTimers()) timer->Fire();
}

}  // namespace
}  // namespace castplug::metadata

using namespace castplug::metadata;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (size_t i = 0; i < std::size(kScriptFiles); ++i) {
    std::ifstream in(std::filesystem::path(METADATA_SCRIPTS) / kScriptFiles[i], std::ios::binary);
    scripts[i].assign(std::istreambuf_iterator<char>(in), {});
    if (scripts[i].empty()) std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input in(data, size);
  const uint8_t mode = in.Byte();
  const uint8_t waits = in.Byte();

  auto io = std::make_shared<Io>();
  Owner owner;
  owner.options.Set("Metadata_no_auto_path", "yes");
  MetadataSource source(&owner, &owner.settings, &owner.status);
  source.Start(io);
  owner.settings.on = true;
  owner.settings.script = scripts[mode % 3];
  const bool url = (mode & 0x10) != 0;
  const bool file = !url && (mode & 0x40) != 0;
  castplug::MetadataSettings applied;
  if (file) {
    owner.settings.metamode = kMetamodeFile;
    owner.settings.path = "/nonexistent/now_playing.txt";
    owner.settings.polltime = 1;
  } else if (url) {
    owner.settings.metamode = kMetamodeUrl;
    owner.settings.path = "http://127.0.0.1:9/now";
    owner.settings.polltime = 1;
  } else {
    owner.settings.metamode = 99;  // no input of its own: the harness is the TCP client
  }
  source.ConfigureSource(applied, true);

  if (file) {
    // The file is read at the start and at each poll, whole: each read is one document.
    size_t done = 0;
    for (size_t n = 0; !in.empty() && n < 16; ++n) {
      if (!io->reader) break;
      if (io->reader->completions.size() == done) FireTimers(*io);
      if (io->reader->completions.size() == done) break;
      const std::string body(NextPacket(in));
      const bool ok = ((waits >> (n % 8)) & 1) == 0;
      io->reader->completions[done++](ok, ok ? body : std::string(), ok ? "" : "read failed");
    }
  } else if (url) {
    // Each answer of the poll is one document; the first request is sent at the start.
    auto request = io->LastRequest();
    if (!request) __builtin_trap();
    for (size_t n = 0; !in.empty() && n < 16; ++n) {
      const std::string_view body = NextPacket(in);
      const int32_t code = (waits >> (n % 8)) & 1 ? 200 : 503;
      request->Complete(n, 0, code, std::string(body));
      FireTimers(*io);
      if (request->sends.size() != n + 2) break;
    }
  } else {
    source.OnInput(InputEvent::Start, "client");
    for (int n = 0; !in.empty() && n < 64; ++n) {
      source.OnInput(InputEvent::Data, NextPacket(in));
      if ((waits >> (n % 8)) & 1) FireTimers(*io);
    }
    if ((mode & 0x20) == 0) source.OnInput(InputEvent::End, "");
  }
  (void)source.UpdateMetadata(owner.values);
  (void)source.IsAdBreak();
  source.FillStatus(owner.settings);
  source.Stop();
  return 0;
}

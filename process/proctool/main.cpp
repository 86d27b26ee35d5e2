// proctool: loads a processing library or a plug-in library and prints its facts, runs
// an instance of a processing library over a WAV or raw float file, or sends one JSON
// command to an instance.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "process/commands/commands.h"
#include "process/procloader/procloader.h"
#include "process/proctool/wav.h"
#include "tools/plog/log.h"

namespace {

// A library named with its extension is given to the loader without it.
std::string LibraryOf(const std::string& path) {
  // "a/libx.so" becomes "a/libx"; a path without the extension, or one that is just ".so", passes
  // unchanged.
  return path.size() > 3 && path.ends_with(".so") ? path.substr(0, path.size() - 3) : path;
}

// Returns 1 so that a command can print its error and end with the exit code in a single return
// statement. Errors go to stderr, which leaves stdout to the results.
int Report(const base::Error& err) {
  std::fprintf(stderr, "proctool: %s\n", err.Message().c_str());
  return 1;
}

// The library gets the severity that plog has at this moment, so main must call plog::Init before
// any command runs.
base::Result<std::unique_ptr<procloader::Process>> LoadProcess(const std::string& path,
                                                               const std::string& prefix) {
  auto p = procloader::Load(procloader::Config{"proctool", LibraryOf(path), prefix, ""});
  if (!p) return p;
  (*p)->RegisterLogger(procloader::NewLevelLogger());
  (*p)->SetLogSeverity(plog::GetSeverity());
  return p;
}

// The defaults mean "not given": empty storage selects a directory under the system's temporary
// path, and 0 frames selects the library's own chunk size.
struct InstanceOptions {
  std::string storage;
  uint32_t frames = 0;
  bool file_mode = false;
};

base::Result<std::unique_ptr<procloader::Instance>> MakeInstance(procloader::Process& p,
                                                                 const InstanceOptions& o) {
  auto params = p.NewParameters();
  if (!params) return base::Fail(params.error());
  const std::filesystem::path storage = o.storage.empty()
                                            ? std::filesystem::temp_directory_path() / "proctool"
                                            : std::filesystem::path(o.storage);
  std::error_code ec;
  // The error_code overload does not throw, so the path goes on to the library whether or not the
  // directory could be made.
  std::filesystem::create_directories(storage, ec);
  (*params)->Set("STATE_FILENAME", (storage / "state.json").string());
  // Set only on request; otherwise the parameter is left out altogether rather than set to "0".
  if (o.file_mode) (*params)->Set("FILE_MODE", "1");
  const uint32_t frames = o.frames ? o.frames : p.GetChunkSizeInFrames();
  auto inst = p.CreateInstance2(**params, storage.string(), 0, frames);
  (*params)->Close();
  // The parameters are closed by now on success and on failure alike, and a creation error passes
  // to the caller unchanged.
  return inst;
}

// Turns a missing getter into text instead of a failure, so one absent export does not stop the
// rest of the listing: 2 prints as "2", an error as "absent (...)" with its message.
template <typename T>
std::string Value(const base::Result<T>& v) {
  return v ? std::to_string(*v) : "absent (" + v.error().Message() + ")";
}

// Reads everything from the loaded library alone; no instance is made, so no storage directory is
// needed.
int Info(const std::string& path, const std::string& prefix) {
  auto p = LoadProcess(path, prefix);
  if (!p) return Report(p.error());
  auto& proc = **p;
  std::string frames;
  for (uint32_t f : proc.GetPossibleChunkSizeInFrames()) {
    // The separator goes before each size but the first: 64 and 128 become "64 128".
    frames += (frames.empty() ? "" : " ") + std::to_string(f);
  }
  std::printf("library:        %s\n", proc.GetLibraryPath().c_str());
  std::printf("version:        %s\n", proc.GetVersion().c_str());
  std::printf("sample rate:    %u\n", proc.GetSampleRate());
  std::printf("channels:       %u\n", proc.GetChannelCount());
  std::printf("audio inputs:   %u\n", proc.GetAudioInputCount());
  std::printf("audio outputs:  %u\n", proc.GetAudioOutputCount());
  std::printf("chunk frames:   %u (possible: %s)\n", proc.GetChunkSizeInFrames(), frames.c_str());
  std::printf("web server:     %s\n", proc.HasWebServer() ? "yes" : "no");
  return 0;
}

int Plugin(const std::string& path) {
  auto p = procloader::LoadPlugin(procloader::PluginConfig{"proctool", LibraryOf(path), ""});
  if (!p) return Report(p.error());
  auto& plug = **p;
  std::printf("name:            %s\n", plug.GetName().c_str());
  std::printf("version:         %s\n", plug.GetVersion().c_str());
  std::printf("flags:           %s\n", Value(plug.GetFlags()).c_str());
  std::printf("channels:        %s\n", Value(plug.GetChannelCount()).c_str());
  std::printf("audio inputs:    %s\n", Value(plug.GetAudioInputCount()).c_str());
  std::printf("audio outputs:   %s\n", Value(plug.GetAudioOutputCount()).c_str());
  std::printf("sample rate:     %s\n", Value(plug.GetSampleRate()).c_str());
  std::printf("insert position: %s\n", Value(plug.GetInsertPosition()).c_str());
  return 0;
}

// Input is opened and checked before the instance and the output are created, so a refused input
// leaves an existing output file untouched. Later failures can leave a partial output behind.
int Run(const std::string& path, const std::string& prefix, const InstanceOptions& o,
        const std::string& in, const std::string& out, bool raw_out) {
  auto p = LoadProcess(path, prefix);
  if (!p) return Report(p.error());
  auto src = proctool::FloatSource::Open(in);
  if (!src) return Report(src.error());
  const auto format = (*src)->Format();
  // Raw files report 0 channels and skip both checks. For a WAV, a different channel count is
  // fatal, as with 1 channel against a library of 2, because the samples are interleaved; a
  // different sample rate only gives a warning.
  if (format.channels != 0 && format.channels != (*p)->GetChannelCount()) {
    return Report(base::Error::New(base::Format("%s has %d channels, the library processes %d", in,
                                                format.channels, (*p)->GetChannelCount())));
  }
  if (format.sample_rate != 0 && format.sample_rate != (*p)->GetSampleRate()) {
    plog::Warning("%s runs at %d Hz, the library at %d Hz", in, format.sample_rate,
                  (*p)->GetSampleRate());
  }
  auto inst = MakeInstance(**p, o);
  if (!inst) return Report(inst.error());
  // The output takes the library's channels and rate, not those of the input. The ending is
  // compared exactly, so "x.WAV" gets raw floats, and --raw wins over any name.
  auto sink = proctool::FloatSink::Create(
      out, !raw_out && out.ends_with(".wav"),
      proctool::AudioFormat{(*p)->GetChannelCount(), (*p)->GetSampleRate()});
  if (!sink) return Report(sink.error());
  auto st = (*inst)->ProcessAudio(**src, **sink);
  if (!st) return Report(st.error());
  // Finish must be checked: buffered samples and the WAV header may reach the disk only here, so a
  // write error can show up as late as this.
  if (auto fin = (*sink)->Finish(); !fin) return Report(fin.error());
  (*inst)->Close();
  return 0;
}

int Command(const std::string& path, const std::string& prefix, const InstanceOptions& o,
            const std::string& json) {
  auto p = LoadProcess(path, prefix);
  if (!p) return Report(p.error());
  auto inst = MakeInstance(**p, o);
  if (!inst) return Report(inst.error());
  auto client = commands::NewClient(**inst);
  if (!client) return Report(client.error());
  const auto answer = (*client)->SendCommand(json);
  std::printf("%s\n", answer.text.c_str());
  // The answer may ask for a save, which has to happen while the instance is still open. The
  // notice goes to stderr so that stdout holds only the answer.
  if (answer.save) {
    std::fprintf(stderr, "proctool: the library asks to save the state\n");
    if (auto st = (*inst)->SaveState(); !st) return Report(st.error());
  }
  (*client)->Close();
  (*inst)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Loads a processing or plug-in library: facts, a run over audio, a command."};
  // Exactly one subcommand is required, which lets the last return of main stand for "cmd" without
  // a test.
  app.require_subcommand(1);
  int verbose = 0;
  app.add_flag("-v", verbose, "more log output (repeatable)");
  // This value is the default shown in the help, so it must be set before capture_default_str is
  // called.
  std::string prefix = "varnor7_";
  std::string library, in, out, json;
  bool raw_out = false;
  InstanceOptions o;

  // The subcommands bind their options to the same variables. They do not clash because only one
  // subcommand runs per call.
  auto add_library = [&](CLI::App* sub) {
    sub->add_option("library", library, "library file (.so)")->required();
  };
  auto add_instance = [&](CLI::App* sub) {
    sub->add_option("--prefix", prefix, "export prefix")->capture_default_str();
    sub->add_option("--storage", o.storage, "storage directory of the instance");
    sub->add_option("--frames", o.frames, "frames per chunk (default: the library's)");
    sub->add_flag("--file-mode", o.file_mode, "set FILE_MODE");
  };
  auto* info = app.add_subcommand("info", "print a processing library's facts");
  add_library(info);
  info->add_option("--prefix", prefix, "export prefix")->capture_default_str();
  auto* plugin = app.add_subcommand("plugin", "print a plug-in library's facts");
  add_library(plugin);
  auto* run = app.add_subcommand("run", "process a WAV or raw float file");
  add_library(run);
  add_instance(run);
  run->add_option("--in", in, "input: WAV, or raw interleaved 32-bit floats")->required();
  run->add_option("--out", out, "output: WAV of 32-bit floats when it ends in .wav")->required();
  run->add_flag("--raw", raw_out, "write raw floats whatever the name");
  auto* cmd = app.add_subcommand("cmd", "send one JSON command to a new instance");
  add_library(cmd);
  add_instance(cmd);
  cmd->add_option("json", json, "the JSON command")->required();

  // On a parse error or a help request this macro returns from main, so nothing below runs without
  // the required options.
  CLI11_PARSE(app, argc, argv);
  // Each -v raises the level by one: given twice, it makes 6.
  plog::Init(4 + verbose);

  if (*info) return Info(library, prefix);
  if (*plugin) return Plugin(library);
  if (*run) return Run(library, prefix, o, in, out, raw_out);
  return Command(library, prefix, o, json);
}

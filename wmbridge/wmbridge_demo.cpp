// Drives both embedders through wmbridge.so: a second of generated audio
// through the live embedder, then a generated WAV file through the file
// embedder. Prints every event; exits non-zero when a call fails.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "outside/snap/embedder_core.h"
#include "wmbridge/wmbridge.h"

namespace {

// RunLive selects the second name in this list, so the two have to be changed together.
constexpr const char* kLicence = "101:Demo One,102:Demo Two";

// `user` is the run's name, "live" or "file". The values are cast to long to match %ld.
intptr_t PrintEvent(void* user, intptr_t event, intptr_t value, intptr_t text) {
  std::printf("[%s] event %ld value %ld: %s\n", static_cast<const char*>(user),
              static_cast<long>(event), static_cast<long>(value),
              reinterpret_cast<const char*>(text));
  return 0;
}

// The precision limits printing to `length` characters, so the text need not end in a null; printf
// expects that precision as an int.
intptr_t PrintReport(void* user, intptr_t status, intptr_t text, intptr_t length) {
  std::printf("[%s] report (status %ld):\n%.*s", static_cast<const char*>(user),
              static_cast<long>(status), static_cast<int>(length),
              reinterpret_cast<const char*>(text));
  return 0;
}

// Returns true on 0, so calls can be chained with && and stop at the first failure.
bool Check(const char* what, int32_t code) {
  if (code != 0) std::fprintf(stderr, "%s failed with code %d\n", what, code);
  return code == 0;
}

// Makes interleaved stereo with the same sample left and right. Frame 0 is 0; frame 1 is 8000 *
// sin(0.0576), about 460.5, cut to 460 and stored at indices 2 and 3.
std::vector<int16_t> Tone(int frames) {
  std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    auto v = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * i / 48000.0));
    samples[2 * static_cast<size_t>(i)] = samples[2 * static_cast<size_t>(i) + 1] = v;
  }
  return samples;
}

bool RunLive() {
  EmbedderHandle* h = nullptr;
  // An array rather than a literal, since the user pointer is not const; it outlives the embedder,
  // whose events print it.
  char name[] = "live";
  if (!Check("create live",
             WmBridge_CreateSnapLiveAudioEmbedder(reinterpret_cast<intptr_t>(kLicence), 48000,
                                                  PrintEvent, PrintReport, name, &h))) {
    return false;
  }
  std::vector<int16_t> in = Tone(48000), out(in.size());
  // The settings are made before Initialize, and the first failure skips the rest.
  bool ok = Check("channel", WmBridge_SetChannelName(h, "Demo Two")) &&
            Check("bits", WmBridge_SetBitsPerSample(h, 16)) &&
            Check("channels", WmBridge_SetChannels(h, 2)) &&
            Check("metadata", WmBridge_AddMetadata(h, "title", "Demo")) &&
            Check("initialize", WmBridge_Initialize(h));
  // Ten buffers of 4800 frames: one second.
  for (int i = 0; ok && i < 10; ++i) {
    // 4800 stereo frames are 9600 samples, so the last buffer, i = 9, starts at 86400 and ends at
    // 96000, the vector's size.
    ok = Check("audio",
               WmBridge_AddAudioBuffer(h, in.data() + i * 9600, out.data() + i * 9600, 4800));
  }
  ok = ok && Check("report", WmBridge_SendReport(h, "demo")) &&
       Check("finalize", WmBridge_Finalize(h, 0));
  // Destroy stands left of && so that it runs even after an earlier failure.
  ok = Check("destroy live", WmBridge_DestroySnapLiveAudioEmbedder(&h)) && ok;
  // The run passes only if the embedder returned each sample unchanged.
  return ok && in == out;
}

bool RunFile(const std::filesystem::path& dir) {
  std::string input = (dir / "input.wav").string(), output = (dir / "output.wav").string();
  std::vector<int16_t> tone = Tone(48000);
  // Written before the embedder exists, so a failure here leaves nothing to destroy.
  if (!snap::WriteWavFile(input, {48000, 16, 2, false}, tone.data(), 48000)) return false;
  EmbedderHandle* h = nullptr;
  char name[] = "file";
  if (!Check("create file",
             WmBridge_CreateSnapFileAudioEmbedder(reinterpret_cast<intptr_t>(kLicence), 48000,
                                                  PrintEvent, PrintReport, name, &h))) {
    return false;
  }
  // No audio is pushed here: the embedder is given file names instead, and the report is requested
  // after finalize.
  bool ok = Check("input", WmBridge_SetInputFileName(h, input.c_str())) &&
            Check("record", WmBridge_EnableRecord(h, output.c_str())) &&
            Check("content id", WmBridge_SetUniqueContentId(h, "DEMO-1")) &&
            Check("initialize", WmBridge_Initialize(h)) &&
            Check("finalize", WmBridge_Finalize(h, 0)) &&
            Check("report", WmBridge_SendReport(h, "demo"));
  ok = Check("destroy file", WmBridge_DestroySnapFileAudioEmbedder(&h)) && ok;
  return ok;
}

}  // namespace

int main() {
  // The file version is empty when the file SDK is not available, and RunFile will then fail at
  // its create call.
  std::printf("live SDK: %s\nfile SDK: %s\n", WmBridge_GetVersion(), WmBridge_File_GetVersion());
  // The process id keeps demos running at the same time in separate folders.
  auto dir = std::filesystem::temp_directory_path() / ("wmbridge_demo_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  bool ok = RunLive() && RunFile(dir);
  // Runs whether or not the demo succeeded, so the generated files are not kept.
  std::filesystem::remove_all(dir);
  std::printf("%s\n", ok ? "done" : "FAILED");
  return ok ? 0 : 1;
}

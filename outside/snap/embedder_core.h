// Parts shared by the stand-in live and file embedders: the licence's channel
// list, the settings that every embedder reports, and WAV file reading and
// writing. Internal to the SDK libraries; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "abi/snap_common.h"
#include "tools/wav/wav.h"

namespace snap {

// Watermark channels named by a licence: "id:name" entries separated by commas.
class ChannelList {
 public:
  // Empty when the licence is null, empty or malformed.
  static std::optional<ChannelList> FromLicence(const char* licence);

  AUDIOSDK_Error Names(const char* const** names, int32_t* count) const;
  AUDIOSDK_Error Ids(const int32_t** ids, int32_t* count) const;
  AUDIOSDK_Error Select(const char* name);
  const std::string& Selected() const { return names_[selected_]; }

 private:
  std::vector<std::string> names_;
  std::vector<const char*> name_ptrs_;
  std::vector<int32_t> ids_;
  size_t selected_ = 0;
};

// Settings common to both embedders, and the report built from them.
struct CommonSettings {
  int64_t affinity = 0;
  int32_t priority = 0;
  std::string record_path;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::map<std::string, std::string> extra;  // embedder-specific report lines

  // Lines "key=value", in a fixed order, ending with a newline.
  std::string Report(const ChannelList& channels, const char* comment) const;
};

bool ValidSampleRate(intptr_t rate);

// A PCM WAV file: 16/24/32-bit integer or 32-bit float samples.
struct WavFormat {
  int32_t sample_rate = 0;
  int32_t bits = 0;
  int32_t channels = 0;
  bool is_float = false;
  int32_t BytesPerFrame() const { return bits / 8 * channels; }
};

// Reads the header of a WAV file and leaves the file at the first data byte.
class WavReader {
 public:
  // false when the file cannot be opened or is not a PCM WAV file.
  bool Open(const std::string& path);
  const WavFormat& Format() const { return format_; }
  // Frames not yet read.
  int64_t Frames() const {
    const int64_t frame = format_.BytesPerFrame();
    return frame > 0 ? static_cast<int64_t>(reader_.Remaining()) / frame : 0;
  }
  // Reads up to `frames` frames; the number of frames read.
  int64_t Read(void* buffer, int64_t frames);

 private:
  wav::Reader reader_;
  WavFormat format_;
};

// Writes a WAV file; the sizes in the header are written by Close.
class WavWriter {
 public:
  bool Open(const std::string& path, const WavFormat& format);
  bool Write(const void* data, int64_t frames);
  bool Close();
  bool IsOpen() const { return writer_.IsOpen(); }

 private:
  wav::Writer writer_;
  WavFormat format_;
};

// Writes `format`'s header and the sample bytes; used by tests and the demo.
bool WriteWavFile(const std::string& path, const WavFormat& format, const void* data,
                  int64_t frames);

}  // namespace snap

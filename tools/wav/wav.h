// WAV files: reading (PCM 16/24/32-bit or 32-bit float, WAVE_FORMAT_EXTENSIBLE included) and
// writing with the sizes patched in on close. Used by the software driver, proctool and the
// outside stand-ins, so it depends on the standard library only. Objects are not thread-safe;
// every call does blocking file I/O.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace wav {

struct Format {
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t bits = 0;      // per sample: 16, 24 or 32
  bool is_float = false;  // 32-bit IEEE float samples when true
  uint32_t BytesPerSample() const { return bits / 8; }
  uint32_t BytesPerFrame() const { return bits / 8 * channels; }
};

// PCM 16, 24 or 32 bits or 32-bit float, with at least one channel and a sample rate.
bool Supported(const Format& format);

// Why a file was refused.
enum class Fault {
  kOpen,         // the file can not be opened (errno tells why)
  kNotWave,      // no RIFF/WAVE header
  kBadFmt,       // the fmt chunk is short, cut off or describes no audio
  kUnsupported,  // a sample format other than the ones Supported accepts
  kDataBeforeFmt,
  kTruncated,  // a chunk before the data runs past the end of the file
  kNoData,     // the file ends before a data chunk
};

// The text for `fault`, e.g. "not a WAVE file".
const char* FaultText(Fault fault);

// One little-endian sample of `format` as a float: integers scaled to [-1, 1).
float DecodeSample(const unsigned char* sample, const Format& format);

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads a WAV file's chunks up to the data; unknown chunks are skipped. The data is the
// first data chunk, cut down to whole frames.
class Reader {
 public:
  // Reads the header; the file is then at the first sample.
  std::expected<void, Fault> Open(const std::string& path);
  // The same on a file opened by the caller, read from its start; the reader owns it.
  std::expected<void, Fault> Open(File file);

  const Format& format() const { return format_; }
  // Bytes of sample data as the header declares them, in whole frames.
  uint64_t DataBytes() const { return data_bytes_; }
  uint64_t Frames() const { return data_bytes_ / format_.BytesPerFrame(); }
  // True when the data chunk declares more bytes than the file holds.
  bool Truncated() const { return truncated_; }
  // Data bytes not yet read.
  uint64_t Remaining() const { return remaining_; }

  // Raw sample bytes, whole frames only; the number of frames read (fewer at the end).
  size_t ReadFrames(void* buffer, size_t frames);
  // Decoded samples, interleaved; the number of samples read (fewer at the end).
  size_t ReadSamples(std::span<float> out);

 private:
  std::expected<void, Fault> ReadHeader();

  File file_;
  Format format_;
  uint64_t data_bytes_ = 0;
  uint64_t remaining_ = 0;
  bool truncated_ = false;
  std::vector<unsigned char> raw_;
};

struct Audio {
  Format format;
  std::vector<float> samples;  // interleaved, whole frames
  bool truncated = false;      // the data chunk was cut off; samples holds what was there
};

// A whole file as floats.
std::expected<Audio, Fault> ReadFile(const std::string& path);

// Writes a WAV file: a 44-byte header, the sample bytes, and on Close the sizes (and the
// pad byte that an odd-sized data chunk needs).
class Writer {
 public:
  ~Writer();
  // False (errno set) when the file can not be created or written, or `format` is not
  // Supported.
  bool Open(const std::string& path, const Format& format);
  // Appends raw little-endian sample bytes; false once any write has failed.
  bool Write(const void* data, size_t bytes);
  // Patches the header and closes the file; false when any write or the close failed.
  bool Close();
  bool IsOpen() const { return file_ != nullptr; }
  uint64_t DataBytes() const { return data_bytes_; }

 private:
  std::FILE* file_ = nullptr;
  Format format_;
  uint64_t data_bytes_ = 0;
  bool failed_ = false;
};

}  // namespace wav

/*
 * Reads WAVE files as raw frames or as floats, and writes them with a plain 44-byte header.
 * Opening a Reader walks the chunks up to the data chunk and leaves the file positioned on the
 * first sample; the read calls then move that position and the remaining byte count forward
 * together. ReadFile wraps this to load a whole file as floats. A Writer puts down a header with
 * zero sizes first, appends bytes as given, and fills in the real sizes on Close, so its file must
 * be seekable.
 */
#include "tools/wav/wav.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace wav {
namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
// Of an extensible fmt chunk only the sub-format's tag (at 24) matters here.
constexpr size_t kFmtBytesRead = 26;
// 12 bytes of RIFF and WAVE tags, 24 of fmt chunk (8 + 16) and 8 of data chunk header.
constexpr size_t kHeaderBytes = 44;

// Built byte by byte, so neither the host's byte order nor the alignment of p matters. Widening
// before the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
uint32_t Le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// The RIFF size leaves out its own 8-byte tag and size, hence 44 - 8 = 36. The pad byte counts
// there but not in the data size: 3 data bytes give 40 and 3.
void Header(unsigned char (&h)[kHeaderBytes], const Format& f, uint64_t data_bytes, uint64_t pad) {
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, static_cast<uint32_t>(36 + data_bytes + pad));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, f.is_float ? kTagFloat : kTagPcm);
  Put16(h + 22, f.channels);
  Put32(h + 24, f.sample_rate);
  Put32(h + 28, f.sample_rate * f.BytesPerFrame());
  Put16(h + 32, f.BytesPerFrame());
  Put16(h + 34, f.bits);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, static_cast<uint32_t>(data_bytes));
}

}  // namespace

bool Supported(const Format& f) {
  const bool bits_ok = f.is_float ? f.bits == 32 : (f.bits == 16 || f.bits == 24 || f.bits == 32);
  return bits_ok && f.channels >= 1 && f.sample_rate > 0;
}

const char* FaultText(Fault fault) {
  switch (fault) {
    case Fault::kOpen:
      return "can not open";
    case Fault::kNotWave:
      return "not a WAVE file";
    case Fault::kBadFmt:
      return "bad fmt chunk";
    case Fault::kUnsupported:
      return "only PCM 16, 24 or 32 bits and 32-bit float are read";
    case Fault::kDataBeforeFmt:
      return "data before fmt";
    case Fault::kTruncated:
      return "truncated chunk";
    case Fault::kNoData:
      return "no data chunk";
  }
  return "bad WAVE file";
}

// Integers scale by their negative full scale: 16-bit -32768 gives -1.0 and 32767 about 0.99997.
// The largest 32-bit values round to 1.0 as a float. Float samples pass through unclamped.
float DecodeSample(const unsigned char* p, const Format& f) {
  if (f.is_float) {
    const uint32_t u = Le32(p);
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
  }
  switch (f.bits) {
    case 16:
      return static_cast<float>(static_cast<int16_t>(Le16(p)) / 32768.0);
    case 24: {
      uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
      // Copies the 24-bit sign into the top byte: 0xFFFFFF becomes -1, not 16777215.
      if (u & 0x800000u) u |= 0xff000000u;
      return static_cast<float>(static_cast<int32_t>(u) / 8388608.0);
    }
    case 32:
      return static_cast<float>(static_cast<int32_t>(Le32(p)) / 2147483648.0);
    default:
      return 0.0f;
  }
}

std::expected<void, Fault> Reader::Open(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::unexpected(Fault::kOpen);
  return Open(std::move(f));
}

std::expected<void, Fault> Reader::Open(File file) {
  file_ = std::move(file);
  format_ = {};
  data_bytes_ = remaining_ = 0;
  truncated_ = false;
  auto result = ReadHeader();
  // Without a file the read calls return 0, whatever part of the format was already parsed.
  if (!result) file_.reset();
  return result;
}

std::expected<void, Fault> Reader::ReadHeader() {
  std::FILE* f = file_.get();
  // Chunk sizes are checked against the file's size, so that a garbled size neither
  // allocates nor seeks far past the end.
  uint64_t file_size = std::numeric_limits<uint64_t>::max();
  // If the size can't be found it stays at the maximum, and every chunk then counts as fitting.
  if (fseeko(f, 0, SEEK_END) == 0) {
    const off_t end = ftello(f);
    if (end >= 0) file_size = static_cast<uint64_t>(end);
  }
  if (fseeko(f, 0, SEEK_SET) != 0) return std::unexpected(Fault::kNotWave);
  unsigned char riff[12];
  if (std::fread(riff, 1, 12, f) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::unexpected(Fault::kNotWave);
  }
  uint64_t pos = 12;
  bool have_fmt = false;
  for (;;) {
    unsigned char chunk[8];
    if (std::fread(chunk, 1, 8, f) != 8) return std::unexpected(Fault::kNoData);
    pos += 8;
    const uint32_t size = Le32(chunk + 4);
    // The min keeps the subtraction from wrapping when pos is already past the end.
    const bool fits = size <= file_size - std::min(pos, file_size);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) return std::unexpected(Fault::kDataBeforeFmt);
      // A data chunk running past the end of the file is accepted and only flagged; the reads stop
      // where the bytes do.
      truncated_ = !fits;
      // Drops a partial last frame: with 4-byte frames, 1003 bytes become 1000. have_fmt means the
      // format passed Supported.
      data_bytes_ = remaining_ = size - size % format_.BytesPerFrame();
      return {};
    }
    uint32_t skip = size;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[kFmtBytesRead] = {};
      const size_t want = std::min<size_t>(size, sizeof fmt);
      if (size < 16 || !fits || std::fread(fmt, 1, want, f) != want) {
        return std::unexpected(Fault::kBadFmt);
      }
      uint16_t tag = Le16(fmt);
      if (tag == kTagExtensible && size >= 26) tag = Le16(fmt + 24);
      format_.channels = Le16(fmt + 2);
      format_.sample_rate = Le32(fmt + 4);
      format_.bits = Le16(fmt + 14);
      format_.is_float = tag == kTagFloat;
      if (format_.channels == 0 || format_.sample_rate == 0) {
        return std::unexpected(Fault::kBadFmt);
      }
      if ((tag != kTagPcm && tag != kTagFloat) || !Supported(format_)) {
        return std::unexpected(Fault::kUnsupported);
      }
      have_fmt = true;
      // Only the unread rest is skipped: a 40-byte fmt chunk has 26 bytes read and 14 left.
      skip = static_cast<uint32_t>(size - want);
    } else if (!fits) {
      return std::unexpected(Fault::kTruncated);
    }
    // Chunks start at even offsets, so an odd size is followed by a pad byte that the size leaves
    // out.
    if (fseeko(f, static_cast<off_t>(skip) + (size & 1), SEEK_CUR) != 0) {
      return std::unexpected(Fault::kTruncated);
    }
    pos += uint64_t{size} + (size & 1);
  }
}

size_t Reader::ReadFrames(void* buffer, size_t frames) {
  if (!file_ || format_.BytesPerFrame() == 0) return 0;
  const size_t frame_bytes = format_.BytesPerFrame();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(frames, remaining_ / frame_bytes));
  const size_t got = std::fread(buffer, frame_bytes, want, file_.get());
  // A short read ends the stream for good: later calls return 0.
  remaining_ = got < want ? 0 : remaining_ - got * frame_bytes;
  return got;
}

// Counts single samples, not frames, so a call can stop inside a frame; read whole frames before
// switching to ReadFrames. raw_ is kept between calls to reuse its memory.
size_t Reader::ReadSamples(std::span<float> out) {
  if (!file_ || format_.BytesPerSample() == 0) return 0;
  const size_t sample_bytes = format_.BytesPerSample();
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(out.size(), remaining_ / sample_bytes));
  raw_.resize(want * sample_bytes);
  const size_t got = std::fread(raw_.data(), sample_bytes, want, file_.get());
  remaining_ = got < want ? 0 : remaining_ - got * sample_bytes;
  for (size_t i = 0; i < got; ++i) out[i] = DecodeSample(raw_.data() + i * sample_bytes, format_);
  return got;
}

std::expected<Audio, Fault> ReadFile(const std::string& path) {
  Reader reader;
  if (auto opened = reader.Open(path); !opened) return std::unexpected(opened.error());
  Audio audio;
  audio.format = reader.format();
  audio.truncated = reader.Truncated();
  // In blocks rather than by the declared size, which a cut-off file does not hold.
  constexpr size_t kBlock = 1 << 16;
  for (;;) {
    const size_t at = audio.samples.size();
    audio.samples.resize(at + kBlock);
    const size_t got = reader.ReadSamples(std::span(audio.samples).subspan(at));
    audio.samples.resize(at + got);
    // Data of exactly 65536 samples takes a second pass, which reads 0 and ends the loop.
    if (got < kBlock) break;
  }
  // A cut-off file can end inside a frame; 7 stereo samples are trimmed to 6.
  audio.samples.resize(audio.samples.size() - audio.samples.size() % audio.format.channels);
  return audio;
}

// The result of Close is lost here; call it directly to learn whether the file was completed.
Writer::~Writer() {
  Close();
}

bool Writer::Open(const std::string& path, const Format& format) {
  Close();
  if (!Supported(format)) {
    errno = EINVAL;
    return false;
  }
  format_ = format;
  data_bytes_ = 0;
  failed_ = false;
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  unsigned char h[kHeaderBytes];
  // Holds the place of the final header, so that samples start at byte 44.
  Header(h, format_, 0, 0);
  failed_ = std::fwrite(h, 1, sizeof h, file_) != sizeof h;
  return !failed_;
}

// The bytes must already be in the file's sample layout. A failure sticks: later calls and Close
// also return false.
bool Writer::Write(const void* data, size_t bytes) {
  if (file_ == nullptr) return false;
  if (std::fwrite(data, 1, bytes, file_) != bytes) failed_ = true;
  data_bytes_ += bytes;
  return !failed_;
}

bool Writer::Close() {
  if (file_ == nullptr) return !failed_;
  const uint64_t pad = data_bytes_ & 1;
  // The RIFF size is 32 bits: a larger file would get a header that lies about it.
  if (36 + data_bytes_ + pad > std::numeric_limits<uint32_t>::max()) {
    errno = EFBIG;
    failed_ = true;
  }
  // Must come before the seek, while the position is still at the end of the data.
  if (pad && std::fputc(0, file_) == EOF) failed_ = true;
  unsigned char h[kHeaderBytes];
  Header(h, format_, data_bytes_, pad);
  if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof h, file_) != sizeof h) {
    failed_ = true;
  }
  // Closing flushes buffered bytes, so a full disk may show up only here.
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace wav

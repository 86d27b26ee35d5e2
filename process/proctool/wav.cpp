#include "process/proctool/wav.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/base/format.h"

namespace proctool {

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

uint32_t Le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const unsigned char* p) {
  return uint16_t(p[0] | p[1] << 8);
}

base::Error IoError(const std::string& what, const std::string& path) {
  return base::Error::New(base::Format("%s %s: %s", what, path, std::strerror(errno)));
}

class Source final : public FloatSource {
 public:
  Source(File f, AudioFormat format, int bits, bool is_float, uint64_t remaining)
      : f_(std::move(f)), format_(format), bits_(bits), float_(is_float), remaining_(remaining) {}

  AudioFormat Format() const override { return format_; }

  size_t Read(std::span<std::byte> buf, bool& failed) override {
    const size_t in_bytes = static_cast<size_t>(bits_ / 8);
    const size_t want = std::min<uint64_t>(buf.size() / sizeof(float), remaining_ / in_bytes);
    if (want == 0) {
      failed = true;
      return 0;
    }
    raw_.resize(want * in_bytes);
    const size_t got = std::fread(raw_.data(), in_bytes, want, f_.get());
    remaining_ -= got * in_bytes;
    if (got < want) failed = true;
    for (size_t i = 0; i < got; ++i) {
      const unsigned char* p = raw_.data() + i * in_bytes;
      float v;
      if (float_ && bits_ == 32) {
        const uint32_t u = Le32(p);
        std::memcpy(&v, &u, sizeof v);
      } else if (bits_ == 16) {
        v = static_cast<float>(static_cast<int16_t>(Le16(p))) / 32768.0f;
      } else if (bits_ == 24) {
        const int32_t s = static_cast<int32_t>((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) |
                                               (uint32_t(p[2]) << 24)) >>
                          8;
        v = static_cast<float>(s) / 8388608.0f;
      } else {
        v = static_cast<float>(static_cast<double>(static_cast<int32_t>(Le32(p))) / 2147483648.0);
      }
      std::memcpy(buf.data() + i * sizeof(float), &v, sizeof v);
    }
    return got * sizeof(float);
  }

 private:
  File f_;
  AudioFormat format_;
  int bits_;
  bool float_;
  uint64_t remaining_;
  std::vector<unsigned char> raw_;
};

base::Result<std::unique_ptr<FloatSource>> OpenWav(File f, const std::string& path) {
  const auto bad = [&](const char* why) {
    return base::Fail(base::Error::New(base::Format("%s: %s", path, why)));
  };
  unsigned char hdr[12];
  if (std::fread(hdr, 1, 12, f.get()) != 12 || std::memcmp(hdr + 8, "WAVE", 4) != 0) {
    return bad("not a WAVE file");
  }
  AudioFormat format;
  int bits = 0;
  bool is_float = false;
  for (;;) {
    unsigned char ch[8];
    if (std::fread(ch, 1, 8, f.get()) != 8) return bad("no data chunk");
    const uint32_t size = Le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      std::vector<unsigned char> fmt(size);
      if (size < 16 || std::fread(fmt.data(), 1, size, f.get()) != size)
        return bad("bad fmt chunk");
      uint16_t tag = Le16(fmt.data());
      if (tag == 0xFFFE && size >= 26) tag = Le16(fmt.data() + 24);
      format.channels = Le16(fmt.data() + 2);
      format.sample_rate = Le32(fmt.data() + 4);
      bits = Le16(fmt.data() + 14);
      is_float = tag == 3;
      if (!(tag == 1 && (bits == 16 || bits == 24 || bits == 32)) && !(is_float && bits == 32)) {
        return bad("only PCM 16, 24 or 32 bits and 32-bit float are read");
      }
      if (size % 2) std::fgetc(f.get());
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (bits == 0) return bad("data before fmt");
      return std::unique_ptr<FloatSource>(
          std::make_unique<Source>(std::move(f), format, bits, is_float, size));
    } else if (std::fseek(f.get(), long(size + size % 2), SEEK_CUR) != 0) {
      return bad("truncated chunk");
    }
  }
}

class Sink final : public FloatSink {
 public:
  Sink(File f, std::string path, bool wav, AudioFormat format)
      : f_(std::move(f)), path_(std::move(path)), wav_(wav), format_(format) {}

  bool Write(std::span<const std::byte> data) override {
    if (std::fwrite(data.data(), 1, data.size(), f_.get()) != data.size()) return false;
    bytes_ += data.size();
    return true;
  }

  base::Status Finish() override {
    if (wav_) {
      if (std::fseek(f_.get(), 0, SEEK_SET) != 0 || !WriteHeader()) {
        return base::Fail(IoError("can not write", path_));
      }
    }
    if (std::fflush(f_.get()) != 0) return base::Fail(IoError("can not write", path_));
    return {};
  }

  bool WriteHeader() {
    unsigned char h[44];
    auto put32 = [&](int at, uint32_t v) {
      for (int i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    auto put16 = [&](int at, uint32_t v) {
      h[at] = static_cast<unsigned char>(v);
      h[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    std::memcpy(h, "RIFF", 4);
    put32(4, static_cast<uint32_t>(36 + bytes_));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 3);
    put16(22, format_.channels);
    put32(24, format_.sample_rate);
    put32(28, format_.sample_rate * format_.channels * 4);
    put16(32, format_.channels * 4);
    put16(34, 32);
    std::memcpy(h + 36, "data", 4);
    put32(40, static_cast<uint32_t>(bytes_));
    return std::fwrite(h, 1, sizeof h, f_.get()) == sizeof h;
  }

 private:
  File f_;
  std::string path_;
  bool wav_;
  AudioFormat format_;
  uint64_t bytes_ = 0;
};

class RawSource final : public FloatSource {
 public:
  explicit RawSource(File f) : f_(std::move(f)) {}
  AudioFormat Format() const override { return {}; }
  size_t Read(std::span<std::byte> buf, bool& failed) override {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f_.get());
    if (n < buf.size()) failed = true;
    return n;
  }

 private:
  File f_;
};

}  // namespace

base::Result<std::unique_ptr<FloatSource>> FloatSource::Open(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return base::Fail(IoError("can not open", path));
  char magic[4] = {};
  const size_t n = std::fread(magic, 1, 4, f.get());
  std::rewind(f.get());
  if (n == 4 && std::memcmp(magic, "RIFF", 4) == 0) {
    std::fseek(f.get(), 0, SEEK_SET);
    return OpenWav(std::move(f), path);
  }
  return std::unique_ptr<FloatSource>(std::make_unique<RawSource>(std::move(f)));
}

base::Result<std::unique_ptr<FloatSink>> FloatSink::Create(const std::string& path, bool wav,
                                                           AudioFormat format) {
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) return base::Fail(IoError("can not create", path));
  auto sink = std::make_unique<Sink>(std::move(f), path, wav, format);
  if (wav && !sink->WriteHeader()) return base::Fail(IoError("can not write", path));
  return std::unique_ptr<FloatSink>(std::move(sink));
}

}  // namespace proctool

/*
 * Reads audio files as streams of floats and writes such streams back, through a WAV reader and
 * writer or as plain bytes through stdio. FloatSource::Open and FloatSink::Create pick the class
 * and return it behind its interface, so callers need not know the file type. On the reading side
 * the failed flag marks the end of the data as well as an error. On the writing side the output
 * counts as complete only after Finish has succeeded.
 */
#include "process/proctool/wav.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/base/format.h"
#include "tools/wav/wav.h"

namespace proctool {

namespace {

// Reads errno, so it must be called right after the failed operation, before another call can
// change it.
base::Error IoError(const std::string& what, const std::string& path) {
  return base::Error::New(base::Format("%s %s: %s", what, path, std::strerror(errno)));
}

class Source final : public FloatSource {
 public:
  explicit Source(wav::Reader reader) : reader_(std::move(reader)) {}

  AudioFormat Format() const override {
    return {reader_.format().channels, reader_.format().sample_rate};
  }

  // Counts in samples, not frames: 20 bytes left of 16-bit audio are 10 samples. With room for 8
  // floats, reads then give 8, then 2, and only the third returns 0 and sets failed.
  size_t Read(std::span<std::byte> buf, bool& failed) override {
    const size_t want = std::min<uint64_t>(buf.size() / sizeof(float),
                                           reader_.Remaining() / reader_.format().BytesPerSample());
    if (want == 0) {
      failed = true;
      return 0;
    }
    // Samples are decoded here and then copied as bytes, since the caller's byte buffer need not
    // be aligned for floats. The vector is kept between reads to reuse its memory.
    samples_.resize(want);
    const size_t got = reader_.ReadSamples(samples_);
    if (got < want) failed = true;
    std::memcpy(buf.data(), samples_.data(), got * sizeof(float));
    return got * sizeof(float);
  }

 private:
  wav::Reader reader_;
  std::vector<float> samples_;
};

class Sink final : public FloatSink {
 public:
  explicit Sink(std::string path) : path_(std::move(path)) {}

  base::Status Open(AudioFormat format) {
    if (!writer_.Open(path_, {format.channels, format.sample_rate, 32, true})) {
      // A writer that is open despite the failure did create the file, so the fault lies in
      // writing to it.
      return base::Fail(IoError(writer_.IsOpen() ? "can not write" : "can not create", path_));
    }
    return {};
  }

  bool Write(std::span<const std::byte> data) override {
    return writer_.Write(data.data(), data.size());
  }

  base::Status Finish() override {
    if (!writer_.Close()) return base::Fail(IoError("can not write", path_));
    return {};
  }

 private:
  std::string path_;
  wav::Writer writer_;
};

class RawSource final : public FloatSource {
 public:
  explicit RawSource(wav::File f) : f_(std::move(f)) {}
  AudioFormat Format() const override { return {}; }
  // A short read sets failed even when it delivered bytes, so the caller must use the returned
  // count before acting on the flag.
  size_t Read(std::span<std::byte> buf, bool& failed) override {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f_.get());
    if (n < buf.size()) failed = true;
    return n;
  }

 private:
  wav::File f_;
};

class RawSink final : public FloatSink {
 public:
  RawSink(wav::File f, std::string path) : f_(std::move(f)), path_(std::move(path)) {}

  bool Write(std::span<const std::byte> data) override {
    return std::fwrite(data.data(), 1, data.size(), f_.get()) == data.size();
  }

  base::Status Finish() override {
    // fwrite may only have filled the stdio buffer; flushing brings out a late error such as a
    // full disk.
    if (std::fflush(f_.get()) != 0) return base::Fail(IoError("can not write", path_));
    return {};
  }

 private:
  wav::File f_;
  std::string path_;
};

}  // namespace

base::Result<std::unique_ptr<FloatSource>> FloatSource::Open(const std::string& path) {
  wav::File f(std::fopen(path.c_str(), "rb"));
  if (!f) return base::Fail(IoError("can not open", path));
  char magic[4] = {};
  const size_t n = std::fread(magic, 1, 4, f.get());
  // Without the rewind a raw file would lose its first float to the header check. A file that
  // starts with RIFF but does not parse is an error and is not retried as raw.
  std::rewind(f.get());
  if (n == 4 && std::memcmp(magic, "RIFF", 4) == 0) {
    wav::Reader reader;
    if (auto opened = reader.Open(std::move(f)); !opened) {
      return base::Fail(
          base::Error::New(base::Format("%s: %s", path, wav::FaultText(opened.error()))));
    }
    return std::unique_ptr<FloatSource>(std::make_unique<Source>(std::move(reader)));
  }
  return std::unique_ptr<FloatSource>(std::make_unique<RawSource>(std::move(f)));
}

base::Result<std::unique_ptr<FloatSink>> FloatSink::Create(const std::string& path, bool wav,
                                                           AudioFormat format) {
  if (wav) {
    auto sink = std::make_unique<Sink>(path);
    if (auto opened = sink->Open(format); !opened) return base::Fail(opened.error());
    return std::unique_ptr<FloatSink>(std::move(sink));
  }
  wav::File f(std::fopen(path.c_str(), "wb"));
  if (!f) return base::Fail(IoError("can not create", path));
  return std::unique_ptr<FloatSink>(std::make_unique<RawSink>(std::move(f), path));
}

}  // namespace proctool

/*
 * Tests the WAV reader and writer from both sides: files the Writer made are read back, and files
 * built byte by byte here are given to the Reader. Add, Add16 and Add32 append fields, Fmt and
 * Chunk make chunks of them, and Riff joins the chunks behind a file header. The fixture keeps the
 * files in a temporary directory. A chunk's declared size can differ from the bytes that follow,
 * which is how the cut-off and oversized files are made.
 */
#include "tools/wav/wav.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace wav {
namespace {

using Bytes = std::vector<unsigned char>;

// Gives each test a fresh directory, so fixed names such as "bad.wav" can be reused without one
// test touching another's files.
class WavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/wav_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string WriteBytes(const std::string& name, const Bytes& b) const {
    const std::string path = Path(name);
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file is closed before the caller opens the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
  }
  static Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

void Add(Bytes& b, const char* tag) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(tag[i]));
}
// Low byte first whatever the host's byte order: 48000 (0xBB80) is stored as 80 BB 00 00.
void Add32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void Add16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
uint32_t At32(const Bytes& b, size_t p) {
  // Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 0x80 or
  // more would be shifted into the sign bit.
  return uint32_t{b[p]} | uint32_t{b[p + 1]} << 8 | uint32_t{b[p + 2]} << 16 |
         uint32_t{b[p + 3]} << 24;
}

// A fmt chunk of 16 bytes (or the 40 of WAVE_FORMAT_EXTENSIBLE with `sub` as sub-format).
Bytes Fmt(uint16_t tag, uint32_t channels, uint32_t rate, uint32_t bits, uint16_t sub = 0) {
  Bytes b;
  Add(b, "fmt ");
  Add32(b, tag == 0xFFFE ? 40 : 16);
  Add16(b, tag);
  Add16(b, channels);
  Add32(b, rate);
  Add32(b, rate * channels * bits / 8);
  Add16(b, channels * bits / 8);
  Add16(b, bits);
  if (tag == 0xFFFE) {
    // 22 counts the bytes after this field: 2 of valid bits, 4 of channel mask and 16 of GUID.
    // With the 16 plain bytes and this field itself that makes the 40 declared above.
    Add16(b, 22);
    Add16(b, bits);
    Add32(b, 3);
    Add16(b, sub);
    // The sub-format code is the GUID's first two bytes. The other 14 stay zero, unlike in a real
    // file, so these tests need a reader that decides by the code alone.
    b.resize(b.size() + 14);  // the rest of the GUID
  }
  return b;
}

// The declared size is separate from the body so that a test can promise more bytes than follow.
// No pad byte is added; a test with an odd body appends its own.
Bytes Chunk(const char* tag, const Bytes& body, uint32_t declared) {
  Bytes b;
  Add(b, tag);
  Add32(b, declared);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes Chunk(const char* tag, const Bytes& body) {
  return Chunk(tag, body, static_cast<uint32_t>(body.size()));
}

Bytes Riff(const std::vector<Bytes>& chunks) {
  Bytes b;
  Add(b, "RIFF");
  Add32(b, 0);
  Add(b, "WAVE");
  for (const Bytes& c : chunks) b.insert(b.end(), c.begin(), c.end());
  // The RIFF size leaves out the tag and the size field itself, so a file without chunks declares
  // 4, the length of "WAVE".
  const uint32_t size = static_cast<uint32_t>(b.size() - 8);
  std::memcpy(b.data() + 4, &size, 4);
  return b;
}

TEST_F(WavTest, WritesAndReadsBackEachFormat) {
  // The values are worked by hand: 00 C0 is 0xC000, or -16384, and -16384 / 32768 = -0.5. The
  // float bytes 00 00 40 3F are 0x3F400000, the IEEE pattern of 0.75.
  struct Case {
    Format format;
    Bytes sample;  // the first sample's bytes
    float value;   // and its value
  } cases[] = {
      {{1, 44100, 16, false}, {0x00, 0xC0}, -0.5f},
      {{2, 48000, 16, false}, {0x00, 0x20}, 0.25f},
      {{1, 48000, 24, false}, {0x00, 0x00, 0x80}, -1.0f},
      {{2, 96000, 24, false}, {0x00, 0x00, 0x40}, 0.5f},
      {{2, 48000, 32, false}, {0x00, 0x00, 0x00, 0xC0}, -0.5f},
      {{1, 48000, 32, true}, {0x00, 0x00, 0x40, 0x3F}, 0.75f},
      {{2, 44100, 32, true}, {0x00, 0x00, 0x80, 0xBF}, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.format.bits << " bits, " << c.format.channels
                                      << " channels, float " << c.format.is_float);
    const size_t frames = 5;
    Bytes data(frames * c.format.BytesPerFrame());
    // Neighbouring bytes differ, so swapped or shifted bytes show up in the comparison below. The
    // pattern wraps at 256: byte 37 would be 260 and is stored as 4.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
    std::copy(c.sample.begin(), c.sample.end(), data.begin());
    const std::string path = Path("roundtrip.wav");
    Writer w;
    ASSERT_TRUE(w.Open(path, c.format));
    ASSERT_TRUE(w.Write(data.data(), data.size()));
    ASSERT_TRUE(w.Close());

    Reader r;
    ASSERT_TRUE(r.Open(path).has_value());
    EXPECT_EQ(r.format().channels, c.format.channels);
    EXPECT_EQ(r.format().sample_rate, c.format.sample_rate);
    EXPECT_EQ(r.format().bits, c.format.bits);
    EXPECT_EQ(r.format().is_float, c.format.is_float);
    EXPECT_EQ(r.Frames(), frames);
    EXPECT_FALSE(r.Truncated());
    Bytes back(data.size() + 8);
    EXPECT_EQ(r.ReadFrames(back.data(), frames + 2), frames);
    back.resize(data.size());
    EXPECT_EQ(back, data);
    EXPECT_EQ(r.ReadFrames(back.data(), 1), 0u);

    auto audio = ReadFile(path);
    ASSERT_TRUE(audio.has_value());
    ASSERT_EQ(audio->samples.size(), frames * c.format.channels);
    EXPECT_EQ(audio->samples[0], c.value);
    // The second sample has no hand-worked value, so it is checked against DecodeSample on the
    // same bytes.
    EXPECT_EQ(audio->samples[1], DecodeSample(data.data() + c.format.BytesPerSample(), c.format));
  }
}

// Integers are divided by 2^(bits - 1), so the lowest code gives exactly -1 and the highest stays
// one step below 1. The row FF FF FF gives -1 / 8388608 only if the sign is extended from bit 23.
TEST_F(WavTest, DecodesIntegersToTheUnitRange) {
  struct Case {
    uint32_t bits;
    Bytes sample;
    double value;
  } cases[] = {
      {16, {0xFF, 0x7F}, 32767 / 32768.0},
      {16, {0x00, 0x80}, -1.0},
      {24, {0xFF, 0xFF, 0x7F}, 8388607 / 8388608.0},
      {24, {0xFF, 0xFF, 0xFF}, -1 / 8388608.0},
      {32, {0x00, 0x00, 0x00, 0x80}, -1.0},
      {32, {0x01, 0x00, 0x00, 0x00}, 1 / 2147483648.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeSample(c.sample.data(), {1, 48000, c.bits, false}), static_cast<float>(c.value))
        << c.bits;
  }
}

TEST_F(WavTest, SkipsUnknownAndOddSizedChunks) {
  const Bytes data = {0x00, 0x40, 0x00, 0xC0};
  // An odd "LIST" chunk is followed by its pad byte; the reader must step over both.
  Bytes list = Chunk("LIST", {'I', 'N', 'F'});
  // The declared size stays 3. A reader that missed this byte would take 00 'f' 'm' 't' for the
  // next tag.
  list.push_back(0);
  const std::string path = WriteBytes(
      "odd.wav",
      Riff({list, Fmt(1, 2, 48000, 16), Chunk("fact", {1, 0, 0, 0}), Chunk("data", data)}));
  auto audio = ReadFile(path);
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->format.channels, 2u);
  EXPECT_EQ(audio->samples, (std::vector<float>{0.5f, -0.5f}));
}

TEST_F(WavTest, ReadsExtensibleFormat) {
  // As a float this is 0x3F000000, or 0.5; taken for a 32-bit integer it would give about 0.49, so
  // the value also proves that sub-format 3 was honoured.
  const Bytes data = {0x00, 0x00, 0x00, 0x3F};
  auto audio =
      ReadFile(WriteBytes("ext.wav", Riff({Fmt(0xFFFE, 1, 48000, 32, 3), Chunk("data", data)})));
  ASSERT_TRUE(audio.has_value());
  EXPECT_TRUE(audio->format.is_float);
  EXPECT_EQ(audio->samples, std::vector<float>{0.5f});
}

TEST_F(WavTest, CutsDataToWholeFrames) {
  // Stereo 16-bit: 6 bytes are one frame and half of the next.
  auto audio = ReadFile(WriteBytes(
      "partial.wav", Riff({Fmt(1, 2, 48000, 16), Chunk("data", {0, 0x40, 0, 0x40, 0, 0x40})})));
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->samples.size(), 2u);
}

TEST_F(WavTest, ReportsACutOffDataChunk) {
  const std::string path =
      WriteBytes("cut.wav", Riff({Fmt(1, 1, 48000, 16), Chunk("data", {0, 0x40, 0, 0x20}, 1000)}));
  Reader r;
  ASSERT_TRUE(r.Open(path).has_value());
  EXPECT_TRUE(r.Truncated());
  EXPECT_EQ(r.DataBytes(), 1000u);
  std::vector<float> out(10);
  EXPECT_EQ(r.ReadSamples(out), 2u);
  // The short read must bring this to 0, not leave the 996 bytes that were declared but do not
  // exist, so that a loop on Remaining can end.
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_EQ(r.ReadSamples(out), 0u);
  auto audio = ReadFile(path);
  ASSERT_TRUE(audio.has_value());
  EXPECT_TRUE(audio->truncated);
  EXPECT_EQ(audio->samples, (std::vector<float>{0.5f, 0.25f}));
}

TEST_F(WavTest, RefusesBrokenFiles) {
  const Bytes data = Chunk("data", {0, 0});
  Bytes short_fmt = Chunk("fmt ", {1, 0, 1, 0});
  Bytes cut_fmt = Fmt(1, 1, 48000, 16);
  // The chunk still declares 16 bytes but only 12 are left. The fault must be kBadFmt, not the
  // kTruncated of other chunks that are cut short.
  cut_fmt.resize(cut_fmt.size() - 4);
  // In the "huge chunk" row the LIST body starts at offset 44. In 32 bits 44 + 0xFFFFFFF0 wraps to
  // 28, back inside the fmt chunk, so the row catches an end offset computed that way.
  struct Case {
    const char* name;
    Bytes file;
    Fault fault;
    const char* text;
  } cases[] = {
      {"empty", {}, Fault::kNotWave, "not a WAVE file"},
      {"rifx", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, Fault::kNotWave,
       "not a WAVE file"},
      {"avi", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, Fault::kNotWave,
       "not a WAVE file"},
      {"no chunks", Riff({}), Fault::kNoData, "no data chunk"},
      {"fmt only", Riff({Fmt(1, 1, 48000, 16)}), Fault::kNoData, "no data chunk"},
      {"data first", Riff({data, Fmt(1, 1, 48000, 16)}), Fault::kDataBeforeFmt, "data before fmt"},
      {"short fmt", Riff({short_fmt, data}), Fault::kBadFmt, "bad fmt chunk"},
      {"cut fmt", Riff({cut_fmt}), Fault::kBadFmt, "bad fmt chunk"},
      {"no channels", Riff({Fmt(1, 0, 48000, 16), data}), Fault::kBadFmt, "bad fmt chunk"},
      {"no rate", Riff({Fmt(1, 1, 0, 16), data}), Fault::kBadFmt, "bad fmt chunk"},
      {"8 bits", Riff({Fmt(1, 1, 48000, 8), data}), Fault::kUnsupported,
       "only PCM 16, 24 or 32 bits and 32-bit float are read"},
      {"float 64", Riff({Fmt(3, 1, 48000, 64), data}), Fault::kUnsupported,
       "only PCM 16, 24 or 32 bits and 32-bit float are read"},
      {"a-law", Riff({Fmt(6, 1, 48000, 16), data}), Fault::kUnsupported,
       "only PCM 16, 24 or 32 bits and 32-bit float are read"},
      {"extensible a-law", Riff({Fmt(0xFFFE, 1, 48000, 16, 6), data}), Fault::kUnsupported,
       "only PCM 16, 24 or 32 bits and 32-bit float are read"},
      {"huge chunk", Riff({Fmt(1, 1, 48000, 16), Chunk("LIST", {1, 2}, 0xFFFFFFF0u), data}),
       Fault::kTruncated, "truncated chunk"},
  };
  for (const Case& c : cases) {
    Reader r;
    auto opened = r.Open(WriteBytes("bad.wav", c.file));
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.fault) << c.name;
    EXPECT_STREQ(FaultText(opened.error()), c.text) << c.name;
    std::vector<float> out(4);
    EXPECT_EQ(r.ReadSamples(out), 0u) << c.name;
  }
  Reader missing;
  // Cleared first so that the ENOENT below must come from this Open.
  errno = 0;
  EXPECT_EQ(missing.Open(Path("none.wav")).error(), Fault::kOpen);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(WavTest, WriterPatchesSizesAndPadsOddData) {
  const std::string path = Path("out.wav");
  Writer w;
  ASSERT_TRUE(w.Open(path, {1, 48000, 24, false}));
  EXPECT_TRUE(w.IsOpen());
  // Before Close the header still says nothing was written.
  std::fflush(nullptr);
  // The stream is private to the Writer, so the test had to flush every open output stream to see
  // the header on disk. The 36 is the 44-byte header less its first 8 bytes.
  Bytes before = ReadBytes(path);
  ASSERT_EQ(before.size(), 44u);
  EXPECT_EQ(At32(before, 4), 36u);
  EXPECT_EQ(At32(before, 40), 0u);
  const unsigned char frames[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_TRUE(w.Write(frames, 6));
  ASSERT_TRUE(w.Write(frames + 6, 3));
  EXPECT_EQ(w.DataBytes(), 9u);
  ASSERT_TRUE(w.Close());
  EXPECT_FALSE(w.IsOpen());

  const Bytes b = ReadBytes(path);
  // 9 data bytes are odd, so one pad byte follows. The RIFF size counts it (46), while the data
  // size does not (9).
  ASSERT_EQ(b.size(), 44u + 9 + 1);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(At32(b, 4), 36u + 9 + 1);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(At32(b, 16), 16u);
  EXPECT_EQ(b[20] | b[21] << 8, 1);  // PCM
  EXPECT_EQ(b[22] | b[23] << 8, 1);
  EXPECT_EQ(At32(b, 24), 48000u);
  EXPECT_EQ(At32(b, 28), 48000u * 3);
  EXPECT_EQ(b[32] | b[33] << 8, 3);
  EXPECT_EQ(b[34] | b[35] << 8, 24);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(At32(b, 40), 9u);
  EXPECT_EQ(b[53], 0);

  Reader r;
  ASSERT_TRUE(r.Open(path).has_value());
  EXPECT_EQ(r.Frames(), 3u);
}

TEST_F(WavTest, WriterRefusesWhatItCanNotWrite) {
  Writer w;
  errno = 0;
  EXPECT_FALSE(w.Open(Path("bad.wav"), {2, 48000, 8, false}));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(w.Open(Path("bad.wav"), {0, 48000, 16, false}));
  EXPECT_FALSE(w.Open(Path("bad.wav"), {2, 48000, 16, true}));
  EXPECT_FALSE(w.Open(Path("no/such/folder.wav"), {2, 48000, 16, false}));
  EXPECT_FALSE(w.IsOpen());
  EXPECT_FALSE(w.Write("ab", 2));
}

TEST_F(WavTest, WriterReportsAFailedWrite) {
  // /dev/full is the Linux device on which writes fail with ENOSPC. Without it the test fails
  // rather than passing without having checked anything.
  if (access("/dev/full", W_OK) != 0) GTEST_FAIL() << "/dev/full is needed";
  Writer w;
  ASSERT_TRUE(w.Open("/dev/full", {1, 48000, 16, false}));  // buffered: the header fits
  // 65536 bytes exceed the usual stdio buffer, so the block reaches the device within Write; a
  // small one could sit in the buffer until Close.
  std::vector<unsigned char> block(1 << 16);
  EXPECT_FALSE(w.Write(block.data(), block.size()));
  EXPECT_FALSE(w.Close());
}

}  // namespace
}  // namespace wav

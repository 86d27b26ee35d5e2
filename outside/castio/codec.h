// The encoders of castio's streams: what each `encoder` value offers (rates, channel modes,
// bit-rate range) and the libavcodec encoder that turns float blocks into packets. Called
// by a stream object on its worker thread; an Encoder is not shared between threads.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace castio {

// castio's encoder codes: the values of the settings' `encoder` enumeration.
enum EncoderCode : uint32_t {
  kMp3 = 0,
  kAac = 1,
  kHeAac = 2,
  kHeAacV2 = 3,
  kOpus = 4,
  kVorbis = 5,
  kFlac = 6,
  kMp2 = 7,
  kS16Be = 8,
  kS16Le = 9,
  kS24Be = 10,
  kS24Le = 11,
  kS32Be = 12,
  kS32Le = 13,
  kF32Be = 14,
  kF32Le = 15,
  kSmpte302m = 16,
  kEncoderCount = 17,
};

// Channel-mode bits as ChannelModes reports them.
inline constexpr uint32_t kModeMono = 0x2;
inline constexpr uint32_t kModeStereo = 0x4;
inline constexpr uint32_t kModeJoint = 0x8;

// Bit set of the encoder codes that have a working encoder in this build (HE-AAC and
// HE-AAC v2 have none).
uint32_t AvailableEncoders();
uint32_t ChannelModesOf(uint32_t encoder);
// Bit set of castio's sample-rate values (1..9) the encoder takes at all.
uint32_t RatesOf(uint32_t encoder);
// Bit-rate range in bits per second for the channel count and rate in Hz; at a rate the
// encoder does not take, its range over the rates it takes (0, 0 without an encoder).
uint32_t MinBitrateOf(uint32_t encoder, uint32_t channels, uint32_t rate);
uint32_t MaxBitrateOf(uint32_t encoder, uint32_t channels, uint32_t rate);
// Sample-rate values usable at that bit rate.
uint32_t RatesFor(uint32_t encoder, uint32_t channels, uint32_t bitrate);
// The rate in Hz to use when the setting is Auto.
uint32_t PickRate(uint32_t encoder, uint32_t channels, uint32_t bitrate);
// True when the encoder takes the two planes apart (Encode's l and r).
bool PlanarInput(uint32_t encoder);
const char* EncoderName(uint32_t encoder);

struct EncoderSettings {
  uint32_t encoder = kMp3;
  uint32_t rate = 48000;
  uint32_t channels = 2;
  uint32_t bitrate = 128000;
  uint32_t channel_mode = 1;  // 0 mono, 1 stereo, 2 joint
  bool highquality = true;
  bool bitreservoir = true;
  uint32_t cutoff = 0;
};

// One open libavcodec encoder with a staging frame, so that Write takes any number of
// frames and hands out whole packets.
class Encoder {
 public:
  using PacketFn = std::function<bool(AVPacket*)>;
  Encoder() = default;
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  bool Open(const EncoderSettings& settings, std::string& error);
  const AVCodecContext* Context() const { return ctx_; }
  const EncoderSettings& Settings() const { return settings_; }
  // Frames per encoder frame (a good block for the caller).
  uint32_t BlockSize() const { return block_; }
  // `a` interleaved stereo, or `l` and `r` planes when `planar`; `out` gets each packet
  // and returns false to stop.
  bool Write(const float* a, const float* l, const float* r, uint32_t count, bool planar,
             const PacketFn& out, std::string& error);
  // Flushes the encoder: every frame written comes out. A codec that takes a short last
  // frame gets one (its packets then say how much of it is real); others get it padded
  // with silence.
  bool Flush(const PacketFn& out, std::string& error);
  // Keeps the last `frames` frames written, for Tail.
  void KeepTail(uint32_t frames);
  // The frames kept (up to the count of KeepTail), interleaved left and right, oldest first.
  std::vector<float> Tail() const;
  // Before any other Write: encodes `count` interleaved frames that lie before the stream's
  // start (their time stamps are negative), for the decoder to discard.
  bool Prime(const float* interleaved, uint32_t count, const PacketFn& out, std::string& error);

 private:
  bool SendFrame(AVFrame* frame, const PacketFn& out, std::string& error);
  // `n` frames from both sides (every `stride`-th float) into the staging frame at `at`.
  void Put(uint32_t at, const float* left, const float* right, size_t stride, uint32_t n);

  EncoderSettings settings_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  uint32_t block_ = 0;
  uint32_t filled_ = 0;
  int64_t pts_ = 0;
  bool clip_float_ = false;
  std::vector<float> silence_;  // two blocks of zeros: a missing side, the flush padding
  std::vector<float> mono_;     // one block of the mean of both sides
  std::vector<float> tail_;     // ring of interleaved frames; empty when none are kept
  uint64_t written_ = 0;        // frames written, the priming ones included
};

// Sets or clears the copyright bit in every MPEG audio frame header of an MP3/MP2 packet.
void SetMpegCopyright(uint8_t* data, size_t size, bool on);
// The 7-byte ADTS header of an AAC-LC packet of `payload` bytes.
void MakeAdtsHeader(uint8_t* header, size_t payload, uint32_t rate, uint32_t channels,
                    bool copyright_start);

std::string AvError(int code);

}  // namespace castio

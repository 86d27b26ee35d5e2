/*
 * Answers what each encoder code can do from one static table, and turns float audio into packets
 * through libavcodec. The rate and bit-rate queries combine the table with per-codec limits, and
 * Open checks its settings against the same table. Write copies input of any length into a staging
 * frame, and each full frame goes through SendFrame, which hands the resulting packets to the
 * caller's callback. Open comes first; KeepTail follows it, because Open clears the ring; then an
 * optional Prime, the Writes and finally Flush. The two functions at the end work on raw MPEG
 * audio and ADTS headers and need no encoder.
 */
#include "outside/castio/codec.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace castio {
namespace {

// The index is castio's sample-rate value and the bit number in every rate mask. The order is
// ascending, which PickRate relies on to find the highest usable rate.
constexpr uint32_t kRateHz[10] = {0, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
// Bits 1 to 9; bit 0 stays clear because slot 0 of kRateHz is no rate.
constexpr uint32_t kAllRates = 0x3fe;

struct CodecRow {
  const char* av_name;  // null: no encoder in this build
  uint32_t modes;
  // Bit v stands for kRateHz[v]: 0x3f0 has bits 4 to 9 set, so 16000 to 48000 Hz.
  uint32_t rates;
  uint32_t pcm_bits;  // fixed bit rate per channel and sample; 0 for compressed codecs
  // Only reported to callers through PlanarInput; the sample format itself is chosen in Open from
  // the codec's own list.
  bool planar;
  // In Hz, not an index into kRateHz.
  uint32_t preferred_rate;
};

// Indexed by EncoderCode, so the rows must keep the order of that enumeration; a code without an
// encoder still needs its placeholder row, or the later ones would shift.
const CodecRow kCodecs[kEncoderCount] = {
    {"libmp3lame", kModeMono | kModeStereo | kModeJoint, kAllRates, 0, true, 44100},
    {"aac", kModeMono | kModeStereo, kAllRates, 0, true, 44100},
    {nullptr, 0, 0, 0, false, 0},  // HE-AAC: no encoder in Debian main
    {nullptr, 0, 0, 0, false, 0},  // HE-AAC v2
    {"libopus", kModeMono | kModeStereo, 0x25a, 0, false, 48000},  // 8k 12k 16k 24k 48k
    {"libvorbis", kModeMono | kModeStereo, kAllRates, 0, true, 44100},
    {"flac", kModeMono | kModeStereo, kAllRates, 0, false, 44100},
    {"mp2", kModeMono | kModeStereo, 0x3f0, 0, false, 44100},  // 16k .. 48k
    {"pcm_s16be", kModeMono | kModeStereo, kAllRates, 16, false, 48000},
    {"pcm_s16le", kModeMono | kModeStereo, kAllRates, 16, false, 48000},
    {"pcm_s24be", kModeMono | kModeStereo, kAllRates, 24, false, 48000},
    {"pcm_s24le", kModeMono | kModeStereo, kAllRates, 24, false, 48000},
    {"pcm_s32be", kModeMono | kModeStereo, kAllRates, 32, false, 48000},
    {"pcm_s32le", kModeMono | kModeStereo, kAllRates, 32, false, 48000},
    {"pcm_f32be", kModeMono | kModeStereo, kAllRates, 32, false, 48000},
    {"pcm_f32le", kModeMono | kModeStereo, kAllRates, 32, false, 48000},
    // AES3 in 302M: 24-bit samples plus 4 bits of framing per channel.
    {"s302m", kModeStereo, 0x200, 28, false, 48000},
};

// Null covers both an unknown code and a placeholder row, so callers need one check. A row does
// not prove that the linked FFmpeg has the encoder; AvailableEncoders and Open look that up.
const CodecRow* Row(uint32_t encoder) {
  if (encoder >= kEncoderCount || kCodecs[encoder].av_name == nullptr) return nullptr;
  return &kCodecs[encoder];
}

// Takes Hz and finds the matching bit. A rate outside the table is refused, and so is 0, since the
// search starts at index 1.
bool TakesRate(const CodecRow& row, uint32_t rate) {
  for (uint32_t v = 1; v < 10; ++v) {
    if (kRateHz[v] == rate) return (row.rates >> v) & 1;
  }
  return false;
}

// "8000, 12000 or 48000 Hz".
std::string RatesText(uint32_t rates) {
  std::vector<std::string> names;
  for (uint32_t v = 1; v < 10; ++v) {
    if ((rates >> v) & 1) names.push_back(std::to_string(kRateHz[v]));
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with "or"; a single rate gets no separator, as in "48000 Hz".
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text + " Hz";
}

}  // namespace

std::string AvError(int code) {
  // av_strerror writes a generic text for codes it does not know, so its result needs no check.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

uint32_t AvailableEncoders() {
  uint32_t mask = 0;
  for (uint32_t e = 0; e < kEncoderCount; ++e) {
    // The table alone is not enough: FFmpeg can be built without external libraries such as
    // libmp3lame, so each name is looked up at run time.
    if (Row(e) != nullptr && avcodec_find_encoder_by_name(kCodecs[e].av_name) != nullptr) {
      mask |= 1u << e;
    }
  }
  return mask;
}

uint32_t ChannelModesOf(uint32_t encoder) {
  const CodecRow* row = Row(encoder);
  return row != nullptr ? row->modes : 0;
}

uint32_t RatesOf(uint32_t encoder) {
  const CodecRow* row = Row(encoder);
  return row != nullptr ? row->rates : 0;
}

bool PlanarInput(uint32_t encoder) {
  const CodecRow* row = Row(encoder);
  return row != nullptr && row->planar;
}

const char* EncoderName(uint32_t encoder) {
  const CodecRow* row = Row(encoder);
  // Never null, so the result can go straight into a message.
  return row != nullptr ? row->av_name : "none";
}

namespace {

// The limits at a rate the encoder takes; 0, 0 at any other.
uint32_t MinAtRate(uint32_t encoder, uint32_t channels, uint32_t rate) {
  const CodecRow* row = Row(encoder);
  if (row == nullptr || !TakesRate(*row, rate)) return 0;
  // Zero channels count as mono and more than two as stereo, in MaxAtRate as well.
  channels = std::clamp(channels, 1u, 2u);
  // Minimum and maximum are equal here: 48000 Hz stereo at 16 bits is 48000 * 2 * 16 = 1536000
  // bit/s.
  if (row->pcm_bits != 0) return rate * channels * row->pcm_bits;
  switch (encoder) {
    case kMp3:
      // From 32000 Hz up MP3 is MPEG-1, whose lowest Layer III rate is 32 kbit/s; the lower
      // sampling rates use the MPEG-2 tables, which start at 8.
      return rate >= 32000 ? 32000 : 8000;
    case kMp2:
      return rate >= 32000 ? (channels == 1 ? 32000 : 64000) : 8000;
    case kAac:
      return 8000 * channels;
    case kOpus:
      return 6000 * channels;
    case kVorbis:
      return (rate >= 32000 ? 32000 : 12000) * channels;
    case kFlac:
      return 8000;
    default:
      return 0;
  }
}

uint32_t MaxAtRate(uint32_t encoder, uint32_t channels, uint32_t rate) {
  const CodecRow* row = Row(encoder);
  if (row == nullptr || !TakesRate(*row, rate)) return 0;
  channels = std::clamp(channels, 1u, 2u);
  if (row->pcm_bits != 0) return rate * channels * row->pcm_bits;
  switch (encoder) {
    case kMp3:
      // Three steps for MPEG-1, MPEG-2 (16000 to 24000 Hz) and the MPEG-2.5 rates below them.
      return rate >= 32000 ? 320000 : rate >= 16000 ? 160000 : 64000;
    case kMp2:
      return rate >= 32000 ? (channels == 1 ? 192000 : 384000) : 160000;
    case kAac:
      // Six bits per sample and channel up to a cap: 22050 Hz gives 132300 per channel, while
      // 32000 Hz would give 192000 and is held at 160000.
      return std::min(6 * rate, 160000u) * channels;
    case kOpus:
      return 256000 * channels;
    case kVorbis:
      return std::min(rate * 5, 240000u) * channels;
    case kFlac:
      // The size of uncompressed 24-bit audio serves as the upper bound.
      return rate * channels * 24;
    default:
      return 0;
  }
}

// The range at `rate`; at a rate the encoder does not take, the range over the rates it
// takes: what the operator may choose once the rate is one of those.
std::pair<uint32_t, uint32_t> BitrateRange(uint32_t encoder, uint32_t channels, uint32_t rate) {
  const CodecRow* row = Row(encoder);
  if (row == nullptr) return {0, 0};
  if (TakesRate(*row, rate)) {
    return {MinAtRate(encoder, channels, rate), MaxAtRate(encoder, channels, rate)};
  }
  // Widest span over the rates taken: MP3 at 96000 Hz, which it does not take, reports 8000 to
  // 320000.
  uint32_t min = 0, max = 0;
  for (uint32_t v = 1; v < 10; ++v) {
    if (!((row->rates >> v) & 1)) continue;
    const uint32_t lo = MinAtRate(encoder, channels, kRateHz[v]);
    // A min of 0 means that no rate has been seen yet; the lower limit at a rate the encoder takes
    // is above 0.
    if (min == 0 || lo < min) min = lo;
    max = std::max(max, MaxAtRate(encoder, channels, kRateHz[v]));
  }
  return {min, max};
}

}  // namespace

uint32_t MinBitrateOf(uint32_t encoder, uint32_t channels, uint32_t rate) {
  return BitrateRange(encoder, channels, rate).first;
}

uint32_t MaxBitrateOf(uint32_t encoder, uint32_t channels, uint32_t rate) {
  return BitrateRange(encoder, channels, rate).second;
}

uint32_t RatesFor(uint32_t encoder, uint32_t channels, uint32_t bitrate) {
  uint32_t mask = 0;
  for (uint32_t v = 1; v < 10; ++v) {
    const uint32_t lo = MinAtRate(encoder, channels, kRateHz[v]);
    const uint32_t hi = MaxAtRate(encoder, channels, kRateHz[v]);
    // A zero maximum marks a rate the encoder does not take, or no encoder at all, so Row below
    // can not return null.
    if (hi == 0) continue;
    // PCM and FLAC take every rate at their own bit rate.
    const bool fixed = Row(encoder)->pcm_bits != 0 || encoder == kFlac;
    // For example, stereo MP3 at 192000 bit/s fits only 32000, 44100 and 48000 Hz, bits 7 to 9,
    // which gives 0x380.
    if (fixed || (bitrate >= lo && bitrate <= hi)) mask |= 1u << v;
  }
  return mask;
}

uint32_t PickRate(uint32_t encoder, uint32_t channels, uint32_t bitrate) {
  const CodecRow* row = Row(encoder);
  if (row == nullptr) return 48000;
  const uint32_t usable = RatesFor(encoder, channels, bitrate);
  for (uint32_t v = 1; v < 10; ++v) {
    // The preferred rate wins whenever the bit rate allows it, even if a higher one is usable.
    if (kRateHz[v] == row->preferred_rate && ((usable >> v) & 1)) return row->preferred_rate;
  }
  // Otherwise the highest usable rate: MP3 at 24000 bit/s is below the minimum at 44100 Hz and
  // ends at 24000 Hz.
  for (uint32_t v = 9; v >= 1; --v) {
    if ((usable >> v) & 1) return kRateHz[v];
  }
  // No rate fits the bit rate; the result is still a rate that the encoder takes.
  return row->preferred_rate;
}

// Does not flush: frames still staged or held in the codec are lost unless Flush ran before. The
// free functions accept null, so an Encoder that was never opened can be destroyed too.
Encoder::~Encoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

// May be called again on the same object: the previous encoder is dropped without a flush, and
// time stamps, staging position and tail start afresh.
bool Encoder::Open(const EncoderSettings& s, std::string& error) {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
  filled_ = 0;
  pts_ = 0;
  written_ = 0;
  tail_.clear();
  settings_ = s;
  const CodecRow* row = Row(s.encoder);
  if (row == nullptr) {
    error = "encoder " + std::to_string(s.encoder) + " is not available";
    return false;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(row->av_name);
  if (codec == nullptr) {
    error = std::string("no encoder ") + row->av_name + " in this FFmpeg";
    return false;
  }
  if (!TakesRate(*row, s.rate)) {
    error = std::string(row->av_name) + " does not take " + std::to_string(s.rate) +
            " Hz; it takes " + RatesText(row->rates);
    return false;
  }
  // The 302M row has no mono bit, for example, so one channel is refused there.
  if ((s.channels == 1 && !(row->modes & kModeMono)) ||
      (s.channels == 2 && !(row->modes & (kModeStereo | kModeJoint)))) {
    error =
        std::string(row->av_name) + " does not take " + std::to_string(s.channels) + " channels";
    return false;
  }
  ctx_ = avcodec_alloc_context3(codec);
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (ctx_ == nullptr || packet_ == nullptr || frame_ == nullptr) {
    error = "out of memory";
    return false;
  }
  // The codec's float format when it has one (the blocks are floats: no conversion on
  // either side), else its first integer format that the staging code writes.
  ctx_->sample_fmt = AV_SAMPLE_FMT_NONE;
  // The search goes on past an integer format, since a float format later in the list still takes
  // precedence.
  for (const AVSampleFormat* f = codec->sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE;
       ++f) {
    if (*f == AV_SAMPLE_FMT_FLT || *f == AV_SAMPLE_FMT_FLTP) {
      ctx_->sample_fmt = *f;
      break;
    }
    if (ctx_->sample_fmt == AV_SAMPLE_FMT_NONE &&
        (*f == AV_SAMPLE_FMT_S16 || *f == AV_SAMPLE_FMT_S16P || *f == AV_SAMPLE_FMT_S32 ||
         *f == AV_SAMPLE_FMT_S32P)) {
      ctx_->sample_fmt = *f;
    }
  }
  // MP3 took integers before it took floats: it keeps their range.
  clip_float_ = s.encoder == kMp3;
  // Overrides the search: the 24-bit samples set below need a 32-bit container.
  if (s.encoder == kSmpte302m) ctx_->sample_fmt = AV_SAMPLE_FMT_S32;
  if (ctx_->sample_fmt == AV_SAMPLE_FMT_NONE) {
    error = std::string(row->av_name) + ": no usable sample format";
    return false;
  }
  if (s.encoder == kSmpte302m || s.encoder == kS24Be || s.encoder == kS24Le) {
    ctx_->bits_per_raw_sample = 24;
  }
  ctx_->sample_rate = static_cast<int>(s.rate);
  av_channel_layout_default(&ctx_->ch_layout, static_cast<int>(s.channels));
  // One tick per sample frame, so pts_ can simply count frames.
  ctx_->time_base = AVRational{1, static_cast<int>(s.rate)};
  // The rate of PCM and FLAC follows from the audio itself, so the bitrate setting is not passed
  // on for them.
  if (row->pcm_bits == 0 && s.encoder != kFlac) ctx_->bit_rate = s.bitrate;
  ctx_->cutoff = static_cast<int>(s.cutoff);
  // Codec headers go into the context's extradata, where a muxer reads them through Context().
  ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // avcodec_open2 refuses encoders marked experimental without this, the 302M one among them.
  ctx_->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  AVDictionary* options = nullptr;
  switch (s.encoder) {
    case kMp3:
      av_dict_set(&options, "joint_stereo", s.channel_mode == 2 ? "1" : "0", 0);
      av_dict_set(&options, "reservoir", s.bitreservoir ? "1" : "0", 0);
      // The scale runs opposite to FLAC's below: for LAME a lower level means better quality and
      // more work.
      ctx_->compression_level = s.highquality ? 2 : 5;
      break;
    case kFlac:
      ctx_->compression_level = s.highquality ? 8 : 5;
      break;
    case kOpus:
      av_dict_set(&options, "application", "audio", 0);
      av_dict_set(&options, "vbr", "off", 0);  // a stream's bit rate is what was set
      break;
    default:
      break;
  }
  const int rc = avcodec_open2(ctx_, codec, &options);
  // avcodec_open2 leaves the options it did not recognise in the dictionary, so it has to be freed
  // on success and failure alike.
  av_dict_free(&options);
  if (rc < 0) {
    error = std::string("can not open ") + row->av_name + ": " + AvError(rc);
    // With the context gone, a later Write reports that the encoder is not open.
    avcodec_free_context(&ctx_);
    return false;
  }
  // Known only after opening. Codecs without a fixed frame size, such as PCM, report 0 and get
  // blocks of 1024.
  block_ = ctx_->frame_size > 0 ? static_cast<uint32_t>(ctx_->frame_size) : 1024;
  frame_->nb_samples = static_cast<int>(block_);
  frame_->format = ctx_->sample_fmt;
  frame_->sample_rate = ctx_->sample_rate;
  av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
  if (av_frame_get_buffer(frame_, 0) < 0) {
    error = "out of memory";
    return false;
  }
  // Two floats per frame, because Write may read it with a stride of 2.
  silence_.assign(size_t(block_) * 2, 0.0f);
  mono_.assign(block_, 0.0f);
  return true;
}

namespace {

// One channel of a span: `n` values from `src` (every `stride`-th float) into the staging
// frame, at value `at` of plane `c` (planar) or of interleaved slot `c` of `channels`.
// Straight loops over whole spans, so that the compiler vectorises the common cases.
template <typename T, typename Convert>
void Store(AVFrame* frame, bool planar, int channels, int c, uint32_t at, const float* src,
           size_t stride, uint32_t n, Convert convert) {
  if (planar) {
    T* out = reinterpret_cast<T*>(frame->data[c]) + at;
    for (uint32_t i = 0; i < n; ++i) out[i] = convert(src[i * stride]);
  } else {
    // With two channels, frame 100 of the right side lands at index 100 * 2 + 1 = 201.
    T* out = reinterpret_cast<T*>(frame->data[0]) + size_t(at) * size_t(channels) + size_t(c);
    for (uint32_t i = 0; i < n; ++i) out[size_t(i) * size_t(channels)] = convert(src[i * stride]);
  }
}

inline float Clip(float v) {
  // std::fmin returns its other argument for a NaN, so a NaN becomes 1.0 and the integer
  // conversions get a finite number.
  return std::fmax(-1.0f, std::fmin(1.0f, v));
}

}  // namespace

// The caller keeps at + n within block_, the size of both the staging frame and mono_.
void Encoder::Put(uint32_t at, const float* left, const float* right, size_t stride, uint32_t n) {
  const int channels = settings_.channels == 1 ? 1 : 2;
  const float* sources[2] = {left, right};
  if (channels == 1) {
    // Mono takes the mean of both sides.
    float* mix = mono_.data();
    // A missing side arrives as silence and so halves the level: 0.8 on the left alone becomes
    // 0.4.
    for (uint32_t i = 0; i < n; ++i) mix[i] = 0.5f * (left[i * stride] + right[i * stride]);
    sources[0] = mix;
    stride = 1;
  }
  const AVSampleFormat format = ctx_->sample_fmt;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  for (int c = 0; c < channels; ++c) {
    const float* src = sources[c];
    switch (format) {
      case AV_SAMPLE_FMT_FLT:
      case AV_SAMPLE_FMT_FLTP:
        if (clip_float_) {
          Store<float>(frame_, planar, channels, c, at, src, stride, n, Clip);
        } else {
          Store<float>(frame_, planar, channels, c, at, src, stride, n, [](float v) { return v; });
        }
        break;
      case AV_SAMPLE_FMT_S16:
      case AV_SAMPLE_FMT_S16P:
        Store<int16_t>(frame_, planar, channels, c, at, src, stride, n, [](float v) {
          return static_cast<int16_t>(std::lrint(Clip(v) * 32767.0f));
        });
        break;
      case AV_SAMPLE_FMT_S32:
      case AV_SAMPLE_FMT_S32P:
        Store<int32_t>(frame_, planar, channels, c, at, src, stride, n, [](float v) {
          // Computed in double: a float can not hold 2147483647 and would round it up to
          // 2147483648, which overflows at full scale.
          return static_cast<int32_t>(std::llrint(double(Clip(v)) * 2147483647.0));
        });
        break;
      default:
        break;
    }
  }
}

// A null frame starts draining the encoder. A false return with error untouched means that the
// callback asked to stop.
bool Encoder::SendFrame(AVFrame* frame, const PacketFn& out, std::string& error) {
  int rc = avcodec_send_frame(ctx_, frame);
  if (rc < 0) {
    error = "encode: " + AvError(rc);
    return false;
  }
  // Takes packets until the encoder wants input again, so that the next send is not turned away
  // with EAGAIN; one frame may yield none or several.
  for (;;) {
    rc = avcodec_receive_packet(ctx_, packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) {
      error = "encode: " + AvError(rc);
      return false;
    }
    const bool ok = out(packet_);
    // The packet is reused, so its data is the callback's only for the duration of the call.
    av_packet_unref(packet_);
    if (!ok) return false;
  }
}

bool Encoder::Write(const float* a, const float* l, const float* r, uint32_t count, bool planar,
                    const PacketFn& out, std::string& error) {
  if (ctx_ == nullptr) {
    error = "encoder not open";
    return false;
  }
  const float* left = planar ? l : a;
  const float* right = planar ? r : (a != nullptr ? a + 1 : nullptr);
  const size_t stride = planar ? 1 : 2;
  uint32_t done = 0;
  while (done < count) {
    // The encoder may still hold a reference to the last frame sent; this gives the staging frame
    // its own buffer before anything is overwritten.
    if (filled_ == 0 && av_frame_make_writable(frame_) < 0) {
      error = "out of memory";
      return false;
    }
    // With a block of 1152 and 1000 frames staged, 400 new ones are split into 152, which complete
    // the frame, and 248 for the next.
    const uint32_t n = std::min(count - done, block_ - filled_);
    // A missing side is silence (the silence holds a block at either stride).
    const float* lp = left != nullptr ? left + size_t(done) * stride : silence_.data();
    const float* rp = right != nullptr ? right + size_t(done) * stride : silence_.data();
    if (!tail_.empty()) {
      const uint64_t kept = tail_.size() / 2;
      for (uint32_t i = 0; i < n; ++i) {
        // The slot follows from the running count, so no separate ring position is needed: with 4
        // frames kept and 6 written, the next goes to slot 2, floats 4 and 5.
        const size_t at = 2 * ((written_ + i) % kept);
        tail_[at] = lp[i * stride];
        tail_[at + 1] = rp[i * stride];
      }
    }
    written_ += n;
    Put(filled_, lp, rp, stride, n);
    done += n;
    filled_ += n;
    if (filled_ == block_) {
      frame_->nb_samples = static_cast<int>(block_);
      frame_->pts = pts_;
      pts_ += block_;
      // Reset before sending, so the staging frame counts as empty even when SendFrame fails; the
      // rest of the input is then not taken.
      filled_ = 0;
      if (!SendFrame(frame_, out, error)) return false;
    }
  }
  return true;
}

bool Encoder::Flush(const PacketFn& out, std::string& error) {
  if (ctx_ == nullptr) return true;
  if (filled_ > 0) {
    // With 300 of 1152 frames staged, a codec with either capability gets a frame of 300; any
    // other gets 852 frames of silence appended.
    if (ctx_->codec->capabilities &
        (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) {
      frame_->nb_samples = static_cast<int>(filled_);
    } else {
      // Pad the partial frame with silence: these encoders take only whole frames.
      Put(filled_, silence_.data(), silence_.data(), 1, block_ - filled_);
      frame_->nb_samples = static_cast<int>(block_);
    }
    frame_->pts = pts_;
    pts_ += frame_->nb_samples;
    filled_ = 0;
    if (!SendFrame(frame_, out, error)) return false;
  }
  // Draining is final: the codec takes no further frames until Open is called again. This runs
  // even with nothing staged, since encoders hold back delayed packets.
  return SendFrame(nullptr, out, error);
}

// Call it before the first Write: written_ is not reset, so after a later call Tail would count
// the ring's initial zeros as audio. Zero frames turns the ring off.
void Encoder::KeepTail(uint32_t frames) {
  tail_.assign(2 * size_t(frames), 0.0f);
}

std::vector<float> Encoder::Tail() const {
  const uint64_t kept = tail_.size() / 2;
  const uint64_t count = std::min(kept, written_);
  std::vector<float> out;
  out.reserve(2 * count);
  // With 4 frames kept and 6 written, this visits frames 2 to 5 in slots 2, 3, 0, 1. Without a
  // ring count is 0, so the modulo by zero is never reached.
  for (uint64_t i = written_ - count; i < written_; ++i) {
    out.push_back(tail_[2 * (i % kept)]);
    out.push_back(tail_[2 * (i % kept) + 1]);
  }
  return out;
}

bool Encoder::Prime(const float* interleaved, uint32_t count, const PacketFn& out,
                    std::string& error) {
  // Puts the first real frame at time 0. The count need not be whole blocks: with 2000 frames and
  // a block of 1152, packets start at -2000 and -848, the second holding 848 priming frames and
  // 304 real ones.
  pts_ = -static_cast<int64_t>(count);
  return Write(interleaved, nullptr, nullptr, count, false, out, error);
}

// Steps from header to header by the frame length each one implies, and stops at the first bytes
// that are no usable header, leaving the rest unchanged.
void SetMpegCopyright(uint8_t* data, size_t size, bool on) {
  // In kbit/s by the header's bit-rate index. The zeros at both ends, free format and the invalid
  // index, give no length and end the walk.
  static const uint16_t kL2V1[16] = {0,   32,  48,  56,  64,  80,  96,  112,
                                     128, 160, 192, 224, 256, 320, 384, 0};
  static const uint16_t kL3V1[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                     112, 128, 160, 192, 224, 256, 320, 0};
  static const uint16_t kV2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  // Rows follow the header's version field: MPEG-2.5, reserved, MPEG-2, MPEG-1.
  static const uint32_t kRates[4][3] = {
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  size_t pos = 0;
  while (pos + 4 <= size) {
    const uint8_t* p = data + pos;
    if (p[0] != 0xff || (p[1] & 0xe0) != 0xe0) return;
    const uint32_t version = (p[1] >> 3) & 3;
    const uint32_t layer = (p[1] >> 1) & 3;
    const uint32_t br_index = p[2] >> 4;
    const uint32_t sr_index = (p[2] >> 2) & 3;
    const uint32_t padding = (p[2] >> 1) & 1;
    // In the layer field 1 means Layer III and 2 means Layer II.
    if (version == 1 || sr_index == 3 || (layer != 1 && layer != 2)) return;
    const uint16_t* table = version == 3 ? (layer == 2 ? kL2V1 : kL3V1) : kV2;
    const uint32_t bitrate = table[br_index] * 1000u;
    const uint32_t rate = kRates[version][sr_index];
    if (bitrate == 0 || rate == 0) return;
    // Layer III below MPEG-1 has 576 samples per frame instead of 1152, hence half the factor.
    const uint32_t factor = (layer == 1 && version != 3) ? 72 : 144;
    // 128 kbit/s at 44100 Hz gives 144 * 128000 / 44100 = 417 bytes, or 418 with padding.
    const size_t length = factor * bitrate / rate + padding;
    data[pos + 3] = static_cast<uint8_t>(on ? (p[3] | 0x08) : (p[3] & ~0x08));
    pos += length;
  }
}

void MakeAdtsHeader(uint8_t* h, size_t payload, uint32_t rate, uint32_t channels,
                    bool copyright_start) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  // Index 4, 44100 Hz, stays in place for a rate that is not in the table.
  uint32_t sr = 4;
  for (uint32_t i = 0; i < 13; ++i) {
    if (kRates[i] == rate) sr = i;
  }
  // The length field counts the header too and has 13 bits, so a payload may be at most 8184
  // bytes.
  const size_t length = payload + 7;
  h[0] = 0xff;
  h[1] = 0xf1;                                                                 // MPEG-4, no CRC
  h[2] = static_cast<uint8_t>((1u << 6) | (sr << 2) | ((channels >> 2) & 1));  // AAC LC
  h[3] = static_cast<uint8_t>(((channels & 3) << 6) | (copyright_start ? 0x04 : 0) |
                              ((length >> 11) & 3));
  // The length is spread over three bytes: 407 puts 0 in h[3], 50 here and its low three bits, 7,
  // at the top of h[5].
  h[4] = static_cast<uint8_t>((length >> 3) & 0xff);
  h[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1f);
  // Together with the low five bits of h[5] this sets the buffer fullness to all ones, the mark
  // for variable rate; the last two bits, 0, mean one AAC frame per header.
  h[6] = 0xfc;
}

}  // namespace castio

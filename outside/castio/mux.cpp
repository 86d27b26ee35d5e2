/*
 * Muxes one stream of encoded packets at a time through a libavformat output context. OpenStream
 * sends the muxed bytes to a sink function, while OpenFile lets libavformat open the URL; both
 * finish the previous context and then go through Start, which sets the stream up and writes the
 * header unless it is to wait for the first packet. Write rescales and sends packets, and Finish
 * writes the trailer and frees the context. RtpSdp stands apart and uses a short-lived context of
 * its own to describe a stream.
 */
#include "outside/castio/mux.h"

#include <cerrno>

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <thread>

#include "outside/castio/codec.h"

namespace castio {
namespace {

// A local send error of a datagram socket that may pass: the datagram is lost, the socket
// still works.
bool TransientSendError(int rc) {
  for (int e :
       {EPERM, EACCES, ENOBUFS, ENETUNREACH, EHOSTUNREACH, ENETDOWN, EHOSTDOWN, ECONNREFUSED}) {
    if (rc == AVERROR(e)) return true;
  }
  return false;
}

}  // namespace

// Finishes with no play-out, so a caller whose receiver needs the extra time must call Finish
// itself first.
Muxer::~Muxer() {
  Finish();
}

// libavformat's write callback. The first refusal by the sink sticks: later calls fail without
// asking it again, and Finish leaves the trailer out. Only bytes the sink took are counted.
int Muxer::WriteBytes(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<Muxer*>(opaque);
  if (self->sink_failed_ || !self->sink_(data, static_cast<size_t>(size))) {
    self->sink_failed_ = true;
    return AVERROR(EIO);
  }
  self->emitted_ += static_cast<uint64_t>(size);
  return size;
}

bool Muxer::OpenStream(const char* format, const AVCodecContext* codec, ByteFn sink,
                       std::string& error, const MuxLink& link) {
  Finish();
  sink_ = std::move(sink);
  sink_failed_ = false;
  emitted_ = 0;
  header_bytes_ = 0;
  int rc = avformat_alloc_output_context2(&ctx_, nullptr, format, nullptr);
  if (rc < 0 || ctx_ == nullptr) {
    error = std::string("no muxer ") + format + ": " + AvError(rc);
    return false;
  }
  constexpr int kBufferSize = 4096;
  // The buffer must come from av_malloc, because libavformat may replace it while muxing; Finish
  // therefore frees pb->buffer and not this pointer.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  ctx_->pb = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &Muxer::WriteBytes, nullptr);
  if (ctx_->pb == nullptr) {
    av_free(buffer);
    error = "out of memory";
    return false;
  }
  // A sink can not go back, so the muxer must not try to patch earlier bytes. Flushing per packet
  // keeps a packet from waiting until the 4096 bytes are full, and the custom-I/O flag tells
  // Finish which way to release pb.
  ctx_->pb->seekable = 0;
  ctx_->flags |= AVFMT_FLAG_FLUSH_PACKETS | AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* options = nullptr;
  if (std::string(format) == "mp3") {
    av_dict_set(&options, "write_xing", "0", 0);
    av_dict_set(&options, "id3v2_version", "0", 0);
  } else if (std::string(format) == "matroska") {
    av_dict_set(&options, "live", "1", 0);
  } else if (std::string(format) == "ogg") {
    // In microseconds: a page is closed after about a quarter of a second, which bounds the audio
    // held back in the muxer.
    av_dict_set(&options, "page_duration", "250000", 0);
    av_dict_set(&options, "serial_offset", std::to_string(link.serial).c_str(), 0);
  }
  if (link.header_at_first_packet) {
    // Start sets the stream up; the first Write writes the header with these options.
    header_options_ = options;
    // Ownership has moved to header_options_, so the free below gets null; the first Write or
    // Finish releases the dictionary.
    options = nullptr;
  }
  const bool ok = Start(codec, link.header_at_first_packet ? nullptr : &options, error, link);
  av_dict_free(&options);
  return ok;
}

// Works only between an open that postponed the header and the first Write; otherwise it does
// nothing. An empty title passes null, which removes a tag set earlier.
void Muxer::SetTitle(const std::string& title) {
  if (stream_ == nullptr || header_written_) return;
  av_dict_set(&stream_->metadata, "title", title.empty() ? nullptr : title.c_str(), 0);
}

int Muxer::Interrupted(void* opaque) {
  auto* self = static_cast<Muxer*>(opaque);
  return self->interrupt_ && self->interrupt_() ? 1 : 0;
}

// The interrupt function is stored before Start, since Start may already connect. Options that
// libavformat did not use stay in the caller's dictionary, which the caller frees.
bool Muxer::OpenFile(const char* format, const std::string& url, const AVCodecContext* codec,
                     AVDictionary** options, std::string& error, InterruptFn interrupt) {
  Finish();
  interrupt_ = std::move(interrupt);
  int rc = avformat_alloc_output_context2(&ctx_, nullptr, format, url.c_str());
  if (rc < 0 || ctx_ == nullptr) {
    error = std::string("no muxer ") + format + ": " + AvError(rc);
    return false;
  }
  ctx_->interrupt_callback = AVIOInterruptCB{&Muxer::Interrupted, this};
  ctx_->io_open = &Muxer::OpenNamed;
  return Start(codec, options, error);
}

// libavformat's own opener logs every file a muxer opens besides its output at INFO (the
// HLS muxer: each segment and each playlist rewrite); this one opens the same way, quietly.
int Muxer::OpenNamed(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                     AVDictionary** options) {
  // Passing the context's interrupt callback on lets the caller stop a wait on these files too.
  return avio_open2(pb, url, flags, &s->interrupt_callback, options);
}

std::string RtpSdp(const std::string& url, const AVCodecContext* codec, uint32_t payload_type,
                   const std::string& name, std::string& error) {
  AVFormatContext* ctx = nullptr;
  int rc = avformat_alloc_output_context2(&ctx, nullptr, "rtp", url.c_str());
  if (rc < 0 || ctx == nullptr) {
    error = "no rtp muxer: " + AvError(rc);
    return {};
  }
  std::string sdp;
  AVStream* st = avformat_new_stream(ctx, nullptr);
  if (st != nullptr && avcodec_parameters_from_context(st->codecpar, codec) >= 0) {
    if (payload_type > 0) av_opt_set_int(ctx->priv_data, "payload_type", payload_type, 0);
    std::string title;
    // Control characters are dropped, so "a\nb" becomes "ab" and a name can not begin an SDP line
    // of its own.
    for (char c : name) {
      if (c >= ' ' && c != 0x7f) title += c;
    }
    if (!title.empty()) av_dict_set(&ctx->metadata, "title", title.c_str(), 0);
    char text[4096] = {};
    rc = av_sdp_create(&ctx, 1, text, sizeof text);
    if (rc < 0) {
      error = "can not make the SDP: " + AvError(rc);
    } else {
      sdp = text;
    }
  } else {
    error = "out of memory";
  }
  avformat_free_context(ctx);
  return sdp;
}

bool Muxer::Start(const AVCodecContext* codec, AVDictionary** options, std::string& error,
                  const MuxLink& link) {
  stream_ = avformat_new_stream(ctx_, nullptr);
  if (stream_ == nullptr) {
    error = "out of memory";
    Finish();
    return false;
  }
  int rc = avcodec_parameters_from_context(stream_->codecpar, codec);
  if (rc < 0) {
    error = "codec parameters: " + AvError(rc);
    Finish();
    return false;
  }
  // This is only a wish: writing the header may change the stream's time base. codec_tb_ keeps the
  // encoder's, from which Write converts.
  stream_->time_base = codec->time_base;
  AVCodecParameters* par = stream_->codecpar;
  if (link.preroll > 0 && par->codec_id == AV_CODEC_ID_OPUS && par->extradata_size >= 19 &&
      std::memcmp(par->extradata, "OpusHead", 8) == 0 && par->sample_rate > 0) {
    // The Opus head's pre-skip counts at 48 kHz; the muxer's own count at the codec's rate.
    par->initial_padding += static_cast<int>(link.preroll);
    // With a pre-skip of 312 and a preroll of 960 frames at 24000 Hz, 960 * 48000 / 24000 = 1920
    // is added, giving 2232. The field has 16 bits, hence the cap.
    const uint32_t skip = AV_RL16(par->extradata + 10) +
                          link.preroll * 48000u / static_cast<uint32_t>(par->sample_rate);
    AV_WL16(par->extradata + 10, static_cast<uint16_t>(std::min<uint32_t>(skip, 0xffff)));
  }
  if (!link.title.empty()) av_dict_set(&stream_->metadata, "title", link.title.c_str(), 0);
  codec_tb_ = codec->time_base;
  // Skipped when OpenStream has set pb, and for formats flagged AVFMT_NOFILE, which do their own
  // opening.
  if (ctx_->pb == nullptr && !(ctx_->oformat->flags & AVFMT_NOFILE)) {
    rc = avio_open2(&ctx_->pb, ctx_->url, AVIO_FLAG_WRITE, &ctx_->interrupt_callback, options);
    if (rc < 0) {
      error = "can not open output: " + AvError(rc);
      Finish();
      return false;
    }
  }
  if (link.header_at_first_packet) return true;
  if (!WriteHeader(options, error)) {
    Finish();
    return false;
  }
  return true;
}

bool Muxer::WriteHeader(AVDictionary** options, std::string& error) {
  const int rc = avformat_write_header(ctx_, options);
  if (rc < 0) {
    error = "can not write the stream header: " + AvError(rc);
    return false;
  }
  header_written_ = true;
  header_bytes_ = emitted_;
  return true;
}

// The packet's timestamps are changed in place, so the same packet must not be written twice. From
// 1/48000 to a stream base of 1/1000, a pts of 960 becomes 20.
bool Muxer::Write(AVPacket* packet, std::string& error) {
  if (ctx_ == nullptr) {
    error = "muxer not open";
    return false;
  }
  if (!header_written_) {
    const bool ok = WriteHeader(&header_options_, error);
    av_dict_free(&header_options_);
    if (!ok) return false;
  }
  packet->stream_index = 0;
  av_packet_rescale_ts(packet, codec_tb_, stream_->time_base);
  const int rc = av_write_frame(ctx_, packet);
  if (rc < 0) {
    // The I/O context keeps its error until it is cleared, which would fail the following writes
    // as well. The caller sees success and learns of the loss from DroppedWrites.
    if (drop_datagrams_ && ctx_->pb != nullptr && TransientSendError(rc)) {
      ctx_->pb->error = 0;  // the datagrams are gone; the next ones go out
      ++dropped_writes_;
      drop_error_ = AvError(rc);
      return true;
    }
    error = "send: " + AvError(rc);
    return false;
  }
  return true;
}

void Muxer::Finish(std::chrono::milliseconds play_out) {
  av_dict_free(&header_options_);
  if (ctx_ == nullptr) return;
  // A trailer may only follow a written header, and is pointless once the sink has refused bytes.
  const bool trailer = header_written_ && !sink_failed_ && av_write_trailer(ctx_) >= 0;
  header_written_ = false;
  if (trailer && play_out.count() > 0 && ctx_->pb != nullptr && ctx_->pb->error >= 0) {
    std::this_thread::sleep_for(play_out);
  }
  if (ctx_->flags & AVFMT_FLAG_CUSTOM_IO) {
    if (ctx_->pb != nullptr) {
      // avio_context_free does not free the buffer, so it goes first, while pb still points to it.
      av_freep(&ctx_->pb->buffer);
      avio_context_free(&ctx_->pb);
    }
  } else if (ctx_->pb != nullptr && !(ctx_->oformat->flags & AVFMT_NOFILE)) {
    avio_closep(&ctx_->pb);
  }
  avformat_free_context(ctx_);
  ctx_ = nullptr;
  stream_ = nullptr;
}

}  // namespace castio

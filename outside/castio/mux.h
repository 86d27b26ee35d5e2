// Muxing of encoded packets: into a byte stream that a sink sends (MP3/MP2 frames, ADTS,
// Ogg, Matroska) or into files that libavformat writes itself (HLS). One Muxer per
// connection; worker thread only.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace castio {

// How one byte stream (one link of a chained Ogg stream) begins.
struct MuxLink {
  // When not empty: goes into the stream's own tags (Ogg comments).
  std::string title;
  // The first Ogg serial number, distinct for each link of a chained Ogg stream.
  uint32_t serial = 0;
  // The header waits for the first packet, so that a title set until then is in it.
  bool header_at_first_packet = false;
  // Frames at the codec's rate that the encoder was given before the link's first frame,
  // for the decoder to discard: added to an Opus stream's pre-skip.
  uint32_t preroll = 0;
};

class Muxer {
 public:
  // Receives the muxed bytes; returns false when they could not be taken.
  using ByteFn = std::function<bool(const uint8_t*, size_t)>;
  Muxer() = default;
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Byte-stream mode: `format` is a libavformat muxer name.
  bool OpenStream(const char* format, const AVCodecContext* codec, ByteFn sink, std::string& error,
                  const MuxLink& link = {});
  // The title of a header not written yet.
  void SetTitle(const std::string& title);
  bool HeaderWritten() const { return header_written_; }
  // Bytes handed to the sink up to the end of the header.
  uint64_t HeaderBytes() const { return header_bytes_; }
  // File mode: libavformat opens `url` (and the files it names) itself. `interrupt`, when
  // set, is asked while libavformat waits (connecting, sending); true stops the wait.
  using InterruptFn = std::function<bool()>;
  bool OpenFile(const char* format, const std::string& url, const AVCodecContext* codec,
                AVDictionary** options, std::string& error, InterruptFn interrupt = {});
  bool Write(AVPacket* packet, std::string& error);
  // File mode over datagrams (UDP, RTP): a local send error that passes (a firewall's
  // EPERM, a missing route, a full buffer) loses the datagrams of that write, as the network
  // would, instead of failing the stream.
  void DropFailedDatagrams(bool on) { drop_datagrams_ = on; }
  // Writes whose datagrams were lost so far, and the last one's error.
  uint64_t DroppedWrites() const { return dropped_writes_; }
  const std::string& DropError() const { return drop_error_; }
  // Writes the trailer and releases everything; safe to call twice. A live protocol whose
  // receiver holds packets back for a fixed delay (SRT) is kept open `play_out` after a
  // trailer that went out, so that its receiver plays the end before the connection closes.
  void Finish(std::chrono::milliseconds play_out = {});
  bool IsOpen() const { return ctx_ != nullptr; }

 private:
  static int WriteBytes(void* opaque, uint8_t* data, int size);
  static int Interrupted(void* opaque);
  static int OpenNamed(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                       AVDictionary** options);
  bool Start(const AVCodecContext* codec, AVDictionary** options, std::string& error,
             const MuxLink& link = {});
  bool WriteHeader(AVDictionary** options, std::string& error);

  AVFormatContext* ctx_ = nullptr;
  AVStream* stream_ = nullptr;
  AVRational codec_tb_{1, 48000};
  ByteFn sink_;
  InterruptFn interrupt_;
  bool sink_failed_ = false;
  bool header_written_ = false;
  uint64_t emitted_ = 0;
  uint64_t header_bytes_ = 0;
  AVDictionary* header_options_ = nullptr;  // kept for a header written at the first packet
  bool drop_datagrams_ = false;
  uint64_t dropped_writes_ = 0;
  std::string drop_error_;
};

// The SDP of a plain RTP stream to `url` (rtp://host:port) for the codec; `payload_type` 0
// lets libavformat choose. Empty with `error` when it can not be made.
// `name` is the session's name (one line).
std::string RtpSdp(const std::string& url, const AVCodecContext* codec, uint32_t payload_type,
                   const std::string& name, std::string& error);

}  // namespace castio

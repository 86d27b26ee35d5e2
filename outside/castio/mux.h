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

class Muxer {
 public:
  // Receives the muxed bytes; returns false when they could not be taken.
  using ByteFn = std::function<bool(const uint8_t*, size_t)>;
  Muxer() = default;
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Byte-stream mode: `format` is a libavformat muxer name.
  // `title`, when not empty, goes into the stream's own tags (Ogg comments); `serial` is
  // the first Ogg serial number, distinct for each link of a chained Ogg stream.
  bool OpenStream(const char* format, const AVCodecContext* codec, ByteFn sink, std::string& error,
                  const std::string& title = {}, uint32_t serial = 0);
  // File mode: libavformat opens `url` (and the files it names) itself. `interrupt`, when
  // set, is asked while libavformat waits (connecting, sending); true stops the wait.
  using InterruptFn = std::function<bool()>;
  bool OpenFile(const char* format, const std::string& url, const AVCodecContext* codec,
                AVDictionary** options, std::string& error, InterruptFn interrupt = {});
  bool Write(AVPacket* packet, std::string& error);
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
             const std::string& title = {});

  AVFormatContext* ctx_ = nullptr;
  AVStream* stream_ = nullptr;
  AVRational codec_tb_{1, 48000};
  ByteFn sink_;
  InterruptFn interrupt_;
  bool sink_failed_ = false;
  bool header_written_ = false;
};

// The SDP of a plain RTP stream to `url` (rtp://host:port) for the codec; `payload_type` 0
// lets libavformat choose. Empty with `error` when it can not be made.
// `name` is the session's name (one line).
std::string RtpSdp(const std::string& url, const AVCodecContext* codec, uint32_t payload_type,
                   const std::string& name, std::string& error);

}  // namespace castio

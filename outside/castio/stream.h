// A castio stream object: one protocol, one encoder, one connection at a time. The
// stream's worker thread calls every operation except SendText, which its metadata
// thread may call while the worker encodes; the status getters may be called from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "outside/castio/castio_internal.h"
#include "outside/castio/codec.h"
#include "outside/castio/mux.h"
#include "outside/castio/net.h"
#include "outside/castio/sink.h"
#include "outside/castio/upload.h"

namespace castio {

// castio's protocol codes: the `protocol` setting's index plus 1.
enum ProtocolCode : uint32_t {
  kIcecast2x = 1,
  kIcecast20 = 2,
  kShoutcast = 3,
  kShoutcastV1 = 4,
  kHlsFile = 11,
  kHlsSftp = 12,
  kHlsFtp = 13,
  kHlsSync = 14,
};

// kNet: the protocols that libavformat sends itself (net.h).
// kHlsUpload: HLS muxed locally and uploaded over FTP or SFTP (upload.h).
enum class Transport { kNone, kIcecast, kShoutcast, kHls, kFile, kNet, kHlsUpload };
Transport TransportOf(uint32_t protocol, const std::string& host);
// Bit set of the encoder codes the transport can carry (and that this build has).
uint32_t EncodersFor(Transport transport, uint32_t protocol = 0);
// The 27 StreamShow flags of the transport.
void ShowFlagsFor(Transport transport, uint32_t protocol, uint8_t* flags);
// The title carried for a metadata text: the metadata document's compact song, or artist
// " - " title, or title; a text that is not a document is the title itself.
std::string TitleOf(const char* text);

// The send queue of a byte sink, in bytes, for a stream of `bits_per_second` (at least
// 16000 bytes count as a second): past `soft`, two seconds of audio, the network does not
// keep up (net overload); past `hard`, eight, Encode waits until it drains.
struct SendQueueLimits {
  size_t soft = 0;
  size_t hard = 0;
};
SendQueueLimits SendQueueLimitsFor(uint32_t bits_per_second);

class StreamObject final : public Object {
 public:
  StreamObject(uint32_t protocol, std::string name);
  ~StreamObject() override;

  bool Open(uint32_t encoder);
  bool IsOpen() const { return open_; }
  int64_t Apply(const CastioStreamConfig& config);
  // A stream whose connection failed is ready to connect again once it is asked whether
  // it is prepared (the worker asks before each new attempt).
  bool IsPrepared();
  // Blocks until connected, failed or cancelled; `cb` is called with code 1 while waiting.
  bool Connect(CastioEventCallback cb, void* user);
  void StartStream();
  void Close();
  int64_t Encode(const float* a, const float* l, const float* r, uint32_t count,
                 CastioEventCallback cb, void* user);
  int64_t SendText(const char* text);
  int32_t State() const { return state_.load(); }
  const char* ErrorText() const { return error_.c_str(); }
  void SetErrorText(const char* text);
  bool IsRunning() const { return running_.load(); }
  bool IsWaitingSync() const { return waiting_sync_.load(); }
  bool IsNetOverload() const { return overload_.load(); }
  bool IsPlanar() const { return PlanarInput(encoder_); }
  uint32_t Channels() const { return channels_; }
  uint32_t BlockSize() const;
  uint32_t Encoders() const;
  uint32_t Encoder() const { return encoder_; }
  // The encoder's rates and bit rates as this protocol allows them.
  uint32_t SampleRates(uint32_t channels, uint32_t bitrate) const;
  uint32_t PickSampleRate(uint32_t channels, uint32_t bitrate) const;
  uint32_t FecCaps() const;
  // The SDP of an RTP stream once configured; empty otherwise.
  const char* Sdp() const { return sdp_.c_str(); }
  void ShowFlags(uint8_t* flags) const;
  void SetCopyright(bool on) { copyright_.store(on); }
  void Marker(uint32_t tag, bool flag);
  void SetMasterProtocol(uint32_t protocol) { master_protocol_ = protocol; }
  // An HLS (sync) stream takes its connection from its group's master.
  bool NeedsMaster() const { return protocol == kHlsSync; }
  uint64_t Markers() const { return markers_.load(); }

  const uint32_t protocol;

 private:
  using Settings = ConnectSettings;

  void Fail(int32_t state, const std::string& text);
  bool Deliver(AVPacket* packet, std::string& error);
  bool OpenMuxer(std::string& error);
  bool ConnectNet(const Settings& s, CastioEventCallback cb, void* user);
  // The remote store and base name of an upload stream; false with `error`.
  // The end of an HLS stream's playlist (`end`: the stream ends; otherwise an upload is
  // only let go): ended with #EXT-X-ENDLIST unless the stream closed after a connection
  // error (the worker then makes it again), and an upload's final pass.
  void EndHls(bool end);
  bool RemoteOf(const Settings& s, RemoteParams& remote, std::string& base,
                std::string& error) const;
  ShoutParams Shout(const Settings& s) const;
  // The Ogg codecs over Icecast, whose titles go through Encode.
  bool InStreamTitles() const;
  // Takes the title that SendText left for Encode; false with `error` when the stream
  // broke.
  bool Retitle(std::string& error);
  // The protocol that carries the stream: an HLS (sync) stream goes where its master's HLS
  // goes (a folder, FTP or SFTP); any other stream, its own.
  uint32_t Carrier() const;
  Transport transport() const { return TransportOf(Carrier(), settings_.host); }

  uint32_t encoder_ = 0;
  uint32_t master_protocol_ = 0;
  bool open_ = false;
  bool prepared_ = false;
  std::atomic<int32_t> state_{kStateCreated};
  std::atomic<bool> running_{false};
  std::atomic<bool> waiting_sync_{false};
  std::atomic<bool> overload_{false};
  std::atomic<bool> copyright_{false};
  std::atomic<uint64_t> markers_{0};
  std::string error_;
  std::string sdp_;  // written by Apply only, before the status may read it
  // Writes to a network peer give up past this time.
  std::chrono::steady_clock::time_point write_deadline_{};
  bool connect_cancelled_ = false;
  std::chrono::milliseconds play_out_{0};  // of the connected network target
  uint32_t channels_ = 2;
  uint32_t rate_ = 48000;
  uint32_t bitrate_ = 128000;
  EncoderSettings encoder_settings_;
  mutable std::mutex settings_mutex_;  // settings_ between the worker and SendText
  Settings settings_;
  ShoutParams shout_params_;  // what a title update needs, made at Apply
  std::unique_ptr<castio::Encoder> encoder_obj_;
  Muxer muxer_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<HlsUploader> uploader_;
  // The HLS playlist's folder (an upload's staging folder) and base name, from the first
  // connection on; `hls_failed_`: the stream closed after a connection error.
  std::filesystem::path hls_folder_;
  std::string hls_base_;
  bool hls_failed_ = false;
  std::string sink_error_;
  AVPacket* adts_ = nullptr;
  // Ogg over Icecast: the title sent before the first audio packet goes into the stream's
  // header. Later ones start a new link of the chained stream at the next Encode (Opus,
  // FLAC) or go to the server as title updates (Vorbis).
  std::mutex title_mutex_;
  std::string next_title_;
  std::atomic<bool> retitle_{false};
  uint32_t ogg_serial_ = 0;
  std::unique_ptr<ShoutTitles> titles_;  // Vorbis: the connection's title updates
};

}  // namespace castio

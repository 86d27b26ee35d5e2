// A castio stream object: one protocol, one encoder, one connection at a time, through the
// transport that carries its protocol (transport.h). The stream's worker thread calls
// every operation except SendText, which its metadata thread may call while the worker
// encodes; the status getters may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "outside/castio/castio_internal.h"
#include "outside/castio/sink.h"
#include "outside/castio/transport.h"

namespace castio {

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
  int32_t State() const { return io_.state.load(); }
  const char* ErrorText() const { return io_.error.c_str(); }
  void SetErrorText(const char* text);
  bool IsRunning() const { return running_.load(); }
  bool IsWaitingSync() const { return waiting_sync_.load(); }
  bool IsNetOverload() const { return io_.overload.load(); }
  bool IsPlanar() const { return PlanarInput(io_.encoder); }
  uint32_t Channels() const { return io_.channels; }
  uint32_t BlockSize() const;
  uint32_t Encoders() const;
  uint32_t Encoder() const { return io_.encoder; }
  // The encoder's rates and bit rates as this protocol allows them.
  uint32_t SampleRates(uint32_t channels, uint32_t bitrate) const;
  uint32_t PickSampleRate(uint32_t channels, uint32_t bitrate) const;
  uint32_t FecCaps() const;
  // The SDP of an RTP stream once configured; empty otherwise.
  const char* Sdp() const { return sdp_.c_str(); }
  void ShowFlags(uint8_t* flags) const;
  void SetCopyright(bool on) { io_.copyright.store(on); }
  void Marker(uint32_t tag, bool flag);
  void SetMasterProtocol(uint32_t protocol);
  // An HLS (sync) stream takes its connection from its group's master.
  bool NeedsMaster() const { return protocol == kHlsSync; }
  uint64_t Markers() const { return markers_.load(); }

  const uint32_t protocol;

 private:
  // Makes the transport that carries the stream to its host, when that changes; the one
  // before lets its connection go.
  void SelectTransport();

  uint32_t master_protocol_ = 0;
  bool open_ = false;
  bool prepared_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> waiting_sync_{false};
  std::atomic<uint64_t> markers_{0};
  std::string sdp_;                    // written by Apply only, before the status may read it
  mutable std::mutex settings_mutex_;  // settings_ between the worker and SendText
  ConnectSettings settings_;
  StreamIo io_;
  const TransportEntry* entry_ = nullptr;
  // Replaced by the worker only; SendText holds on to the one it took.
  mutable std::mutex transport_mutex_;
  std::shared_ptr<Transport> transport_;
};

}  // namespace castio

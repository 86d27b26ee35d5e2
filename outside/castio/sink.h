// The byte-stream transports: a sink takes the muxed bytes of one connection. Icecast and
// Shoutcast go through libshout (sink_shout.cpp), the file sink writes under a configured
// folder (sink_file.cpp); SinkTransport (sink.cpp) connects, paces and closes either. HLS
// has no byte sink: libavformat writes its files (hls.cpp). Worker thread only, except
// ShoutUpdateTitle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "outside/castio/transport.h"

namespace castio {

class Sink {
 public:
  virtual ~Sink() = default;
  // Starts the connection; false with `error` when it can not even start.
  virtual bool Begin(std::string& error) = 0;
  // 1 connected, 0 still connecting, -1 failed (`error` says why).
  virtual int Poll(std::string& error) = 0;
  // Queues or writes the bytes; false when the connection failed.
  virtual bool Send(const uint8_t* data, size_t size, std::string& error) = 0;
  // Bytes waiting to go out.
  virtual size_t Queued() { return 0; }
  // Bytes that have gone out on the connection.
  virtual uint64_t Sent() { return 0; }
  // Pushes queued bytes on; false when the connection failed.
  virtual bool Flush(std::string&) { return true; }
  virtual void Close() {}
};

// The encoders whose byte stream (StreamFormat) a sink carries.
constexpr uint32_t kSinkEncoders = (1u << kMp3) | (1u << kAac) | (1u << kOpus) | (1u << kVorbis) |
                                   (1u << kFlac) | (1u << kMp2) | kPcmMask;

// The send queue of a byte sink, in bytes, for a stream of `bits_per_second` (at least
// 16000 bytes count as a second): past `soft`, two seconds of audio, the network does not
// keep up (net overload); past `hard`, eight, the audio is dropped until it drains below
// `soft` (a server that stopped reading neither holds up the encoding nor gets a backlog
// of minutes).
struct SendQueueLimits {
  size_t soft = 0;
  size_t hard = 0;
};
SendQueueLimits SendQueueLimitsFor(uint32_t bits_per_second);

// A transport whose connection is a sink: it connects the sink, muxes the stream into it,
// keeps its send queue in bounds and closes it.
class SinkTransport : public Transport {
 public:
  using Transport::Transport;

  bool Connect(StreamIo& io, const ConnectSettings& s, CastioEventCallback cb, void* user,
               std::string& peer) override;
  void Encoded(StreamIo& io, bool ok, std::string& error) override;
  bool Dropping(StreamIo& io) override;
  Paced Pace(StreamIo& io, std::string& error, CastioEventCallback cb, void* user) override;
  void Closed(StreamIo& io, bool was_connected) override;

 protected:
  // The sink for the settings; null after io.Fail when they do not make one.
  virtual std::unique_ptr<Sink> MakeSink(StreamIo& io, const ConnectSettings& s) = 0;
  // How the first link begins, once the sink is connected.
  virtual MuxLink FirstLink(StreamIo&, const ConnectSettings&) { return {}; }
  // The connection ends (or did not start).
  virtual void Dropped() {}
  // Hands muxed bytes to the sink.
  bool Send(const uint8_t* data, size_t size) { return sink_->Send(data, size, sink_error_); }

  std::unique_ptr<Sink> sink_;
  std::string sink_error_;  // what the sink reported when it failed

 private:
  // The queue's limits for the stream.
  static SendQueueLimits Limits(const StreamIo& io);
  // Sets the overload from the queue, logging each change.
  void Overload(StreamIo& io, size_t queued, const SendQueueLimits& limits);
  bool dropping_ = false;  // past the hard limit: the audio is dropped
};

// What a libshout source connection needs; a plain copy, so that a title update can run
// on another thread than the one that sends.
struct ShoutParams {
  bool icy = false;  // Shoutcast: ICY on the base port (libshout adds one)
  bool tls = false;
  std::string host;
  uint32_t port = 0;
  std::string mount;
  std::string user;
  std::string password;
  unsigned format = 0;  // SHOUT_FORMAT_*
  std::string name, description, genre, url;
  bool pubstream = false;
  uint32_t bitrate = 0;
  uint32_t rate = 0;
  uint32_t channels = 0;
};

std::unique_ptr<Sink> MakeShoutSink(const ShoutParams& params);
// Sends a title update for the mount; blocks for one short request to the server.
bool ShoutUpdateTitle(const ShoutParams& params, const std::string& title, std::string& error);

// The title updates of one connection, sent one after the other on a thread of their own
// once the stream's audio has gone out: icecast2 2.4 stalls an Ogg Vorbis mount for good
// when a title update reaches it before the mount's first audio page. A title still
// waiting is replaced by a newer one. `done` reports each update, on that thread.
class ShoutTitles {
 public:
  using DoneFn = std::function<void(const std::string& title, bool ok, const std::string& error)>;
  ShoutTitles(ShoutParams params, DoneFn done);
  // Titles still waiting are dropped; an update under way ends on its own.
  ~ShoutTitles();
  ShoutTitles(const ShoutTitles&) = delete;
  ShoutTitles& operator=(const ShoutTitles&) = delete;

  void Post(const std::string& title);
  // The audio has gone out: updates may go from now on.
  void AudioOut();
  bool audio_out() const { return audio_out_; }

 private:
  struct Shared;
  void StartLocked();
  std::shared_ptr<Shared> shared_;
  bool audio_out_ = false;  // the caller's view, kept on its thread
};
std::unique_ptr<Sink> MakeFileSink(const std::string& path);

// Resolves `name` (relative, no "..", no absolute path) under the folder `root`, making
// the folders between; the result is a path inside root, or empty with `error`.
// `unavailable`, when given, tells a root that is missing or a folder that could not be
// made (a share away for the moment) from a name that can never be used.
std::string PathUnderRoot(const std::string& root, const std::string& name, std::string& error,
                          bool* unavailable = nullptr);

}  // namespace castio

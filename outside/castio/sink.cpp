#include "outside/castio/sink.h"

#include <thread>

namespace castio {

using Clock = std::chrono::steady_clock;

bool SinkTransport::Connect(StreamIo& io, const ConnectSettings& s, CastioEventCallback cb,
                            void* user, std::string&) {
  std::unique_ptr<Sink> sink = MakeSink(io, s);
  if (sink == nullptr) return false;
  if (!io.StartConnecting()) return false;
  sink_ = std::move(sink);
  std::string error;
  if (!sink_->Begin(error)) {
    sink_.reset();
    io.Fail(kStateConnectError, error);
    return false;
  }
  const auto deadline = Clock::now() + kOwnConnectTimeout;
  for (;;) {
    const int polled = sink_->Poll(error);
    if (polled == 1) break;
    if (polled < 0) {
      sink_.reset();
      io.Fail(kStateConnectError, error);
      return false;
    }
    const bool cancel = cb != nullptr ? cb(user, 1, 0, 0) == 1 : false;
    if (cb == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (cancel || Clock::now() >= deadline) {
      sink_.reset();
      if (cancel) {
        io.Cancelled();
      } else {
        io.Fail(kStateConnectError, "connect time-out");
      }
      return false;
    }
  }
  sink_error_.clear();
  const MuxLink link = FirstLink(io, s);
  if (!io.muxer.OpenStream(
          StreamFormat(io.encoder), io.encoder_obj->Context(),
          [this](const uint8_t* data, size_t size) { return Send(data, size); }, error, link)) {
    Dropped();
    sink_.reset();
    io.Fail(sink_error_.empty() ? kStateConfigError : kStateConnectError,
            sink_error_.empty() ? error : sink_error_);
    return false;
  }
  return true;
}

void SinkTransport::Encoded(StreamIo&, bool ok, std::string& error) {
  if (!ok && !sink_error_.empty()) error = sink_error_;
}

SendQueueLimits SinkTransport::Limits(const StreamIo& io) {
  // FLAC and PCM send at their own rate, not at the configured one.
  const bool own_rate = io.encoder == kFlac || ((kPcmMask >> io.encoder) & 1);
  return SendQueueLimitsFor(own_rate ? MaxBitrateOf(io.encoder, io.channels, io.rate) : io.bitrate);
}

void SinkTransport::Overload(StreamIo& io, size_t queued, const SendQueueLimits& limits) {
  const bool overload = queued > limits.soft;
  if (overload != io.overload.load()) {
    Log(overload ? 3 : 4,
        "stream " + io.name +
            (overload ? ": net overload: " + std::to_string(queued / 1000) +
                            " kB wait to be sent, the server does not take the stream in time"
                      : ": the server takes the stream in time again"));
  }
  io.overload.store(overload);
  // Dropping goes on until the queue is back below the soft limit, so that a server that
  // reads again catches up instead of taking a block now and then.
  const bool dropping = dropping_ ? overload : queued > limits.hard;
  if (dropping && !dropping_) {
    Log(3, "stream " + io.name + ": the send queue is full: audio is dropped until it drains");
  }
  dropping_ = dropping;
}

bool SinkTransport::Dropping(StreamIo& io) {
  if (sink_ == nullptr) return false;
  std::string error;
  if (!sink_->Flush(error)) return false;  // the encode reports the failure
  Overload(io, sink_->Queued(), Limits(io));
  return dropping_;
}

Paced SinkTransport::Pace(StreamIo& io, std::string& error, CastioEventCallback, void*) {
  if (sink_ == nullptr) return Paced::kOk;
  if (!sink_->Flush(error)) return Paced::kBroken;
  Overload(io, sink_->Queued(), Limits(io));
  return Paced::kOk;
}

void SinkTransport::Closed(StreamIo&, bool) {
  Dropped();
  dropping_ = false;
  if (sink_ != nullptr) {
    std::string error;
    sink_->Flush(error);
    sink_->Close();
    sink_.reset();
  }
}

SendQueueLimits SendQueueLimitsFor(uint32_t bits_per_second) {
  const size_t second = std::max<size_t>(bits_per_second / 8, 16000);
  return {2 * second, 8 * second};
}

}  // namespace castio

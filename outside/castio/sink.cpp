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

Paced SinkTransport::Pace(StreamIo& io, std::string& error, CastioEventCallback cb, void* user) {
  if (sink_ == nullptr) return Paced::kOk;
  // FLAC and PCM send at their own rate, not at the configured one.
  const bool own_rate = io.encoder == kFlac || ((kPcmMask >> io.encoder) & 1);
  const SendQueueLimits limits =
      SendQueueLimitsFor(own_rate ? MaxBitrateOf(io.encoder, io.channels, io.rate) : io.bitrate);
  const size_t soft = limits.soft;
  const size_t hard = limits.hard;
  if (!sink_->Flush(error)) return Paced::kBroken;
  size_t queued = sink_->Queued();
  io.overload.store(queued > soft);
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (queued > hard) {
    const bool cancel = cb != nullptr ? cb(user, 1, queued, hard) == 1 : false;
    if (cb == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (cancel || (cb == nullptr && Clock::now() >= deadline)) return Paced::kGaveUp;
    if (!sink_->Flush(error)) return Paced::kBroken;
    queued = sink_->Queued();
  }
  return Paced::kOk;
}

void SinkTransport::Closed(StreamIo&, bool) {
  Dropped();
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

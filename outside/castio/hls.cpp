#include "outside/castio/hls.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "outside/castio/sink.h"
#include "outside/castio/upload.h"

namespace castio {

uint32_t HlsTransport::Encoders() const {
  return (1u << kMp3) | (1u << kAac) | (1u << kOpus) | (1u << kMp2) | (1u << kSmpte302m);
}

void HlsTransport::ShowFlags(uint8_t* f) const {
  f[kShowMount] = f[kShowFragment] = f[kShowMpegts] = 1;
}

bool HlsTransport::Connect(StreamIo& io, const ConnectSettings& s, CastioEventCallback, void*,
                           std::string&) {
  std::string path;
  if (!Target(io, s, path)) return false;
  if (!io.StartConnecting()) return false;
  AVDictionary* options = nullptr;
  char number[64];
  std::snprintf(number, sizeof number, "%.3f", s.fragment_time);
  av_dict_set(&options, "hls_time", number, 0);
  av_dict_set(&options, "hls_list_size", std::to_string(s.fragment_count).c_str(), 0);
  // Segment numbers go on across reconnects and restarts, so that a player never sees the
  // media sequence go back and no segment of an earlier run is overwritten.
  // A folder continues the playlist it finds there (the muxer then also deletes the old
  // run's segments as they leave it), and so does an upload that goes on in its staging
  // folder; a new upload stages in a new folder, so it starts from the clock, in
  // microseconds. Uploaded segments are deleted by the uploader, once they have left the
  // playlist. The muxer never ends the playlist: a close is no end for a player, the
  // stream's end is (End).
  std::string error_tidy;
  if (!TidyPlaylist(folder_, base_, false, error_tidy)) {
    av_dict_free(&options);
    io.Fail(kStateConnectError, error_tidy);
    return false;
  }
  BeforeOpen(&options);
  av_dict_set(&options, "hls_segment_filename", (path + "_%05d.ts").c_str(), 0);
  std::string ts = "pes_payload_size=0";
  if (!s.service_type.empty()) ts += ":mpegts_service_type=" + s.service_type;
  std::snprintf(number, sizeof number, ":pat_period=%.3f:sdt_period=%.3f", s.pat_period,
                s.sdt_period);
  ts += number;
  // The PCR period as set; without one the muxer derives it from a frame size that
  // the stream's parameters do not carry, and warns at every start.
  ts += ":pcr_period=" + std::to_string(s.pcr_period);
  av_dict_set(&options, "hls_segment_options", ts.c_str(), 0);
  std::string error;
  const bool ok =
      io.muxer.OpenFile("hls", path + ".m3u8", io.encoder_obj->Context(), &options, error);
  av_dict_free(&options);
  if (!ok) {
    io.Fail(kStateConnectError, error);
    return false;
  }
  failed_ = false;
  return true;
}

void HlsTransport::Closed(StreamIo& io, bool was_connected) {
  if (base_.empty()) return;
  // The playlist stays live (a run closed before any audio leaves no empty segment in it),
  // and an upload sends what the muxer wrote at its end on its own thread.
  failed_ = failed_ || io.state.load() == kStateConnectError;
  std::string error;
  if (was_connected && !TidyPlaylist(folder_, base_, false, error)) {
    Log(2, "stream " + io.name + ": HLS: " + error);
  }
  AfterClose(was_connected);
}

void HlsTransport::End(StreamIo& io, bool end) {
  if (base_.empty()) return;
  const bool object_goes = end;
  // After a connection error the stream is retried: its playlist is not at its end.
  end = end && !failed_;
  if (!object_goes || !HandOn(io, end)) {
    std::string error;
    if (end && !TidyPlaylist(folder_, base_, true, error)) {
      Log(2, "stream " + io.name + ": HLS: the playlist could not be ended: " + error);
    }
    LetGo(io, end);
  }
  folder_.clear();
  base_.clear();
  failed_ = false;
}

namespace {

// HLS into a folder of the host (an HLS (sync) stream's that of its master's folder).
class HlsFolderTransport final : public HlsTransport {
 public:
  using HlsTransport::HlsTransport;

 private:
  bool Target(StreamIo& io, const ConnectSettings& s, std::string& path) override {
    std::string error;
    bool unavailable = false;
    path = PathUnderRoot(s.host, s.mount, error, &unavailable);
    if (path.empty()) {
      // The configuration was accepted: an HLS folder that is away (a share remounting) is
      // a connection error, which the worker retries.
      io.Fail(unavailable ? kStateConnectError : kStateConfigError, error);
      return false;
    }
    folder_ = std::filesystem::path(path).parent_path();
    base_ = std::filesystem::path(path).filename().string();
    linger_seconds_ = std::max(s.fragment_time, 1.0);
    linger_frames_ = uint64_t(linger_seconds_ * io.rate);
    return true;
  }

  void BeforeOpen(AVDictionary** options) override {
    // After a pause of a segment's time or more (a silence stop), no reader still wants it.
    if (!lingering_.empty() && std::chrono::steady_clock::now() - lingering_since_ >=
                                   std::chrono::duration<double>(linger_seconds_)) {
      std::error_code ec;
      std::filesystem::remove(lingering_, ec);
    }
    Linger(RemoveUnlistedSegments(folder_, base_));
    av_dict_set(options, "hls_flags", "delete_segments+temp_file+append_list+omit_endlist", 0);
  }

  void AfterClose(bool was_connected) override {
    if (was_connected) Linger(RemoveUnlistedSegments(folder_, base_));
  }

  // The segment kept for slow readers goes once a segment's time of audio followed it, as
  // the muxer deletes the ones it knows of; the muxer of the next run does not know it.
  Paced Pace(StreamIo& io, std::string&, CastioEventCallback, void*) override {
    if (lingering_.empty()) return Paced::kOk;
    const uint64_t block = io.encoder_obj != nullptr ? io.encoder_obj->BlockSize() : 0;
    lingered_frames_ += block;
    if (lingered_frames_ >= linger_frames_) {
      std::error_code ec;
      std::filesystem::remove(lingering_, ec);
      lingering_.clear();
    }
    return Paced::kOk;
  }

  // At the end no reader comes back for a segment that left the list.
  void LetGo(StreamIo&, bool end) override {
    if (!end) return;
    RemoveUnlistedSegments(folder_, base_, false);
    lingering_.clear();
  }

  void Linger(const std::filesystem::path& kept) {
    lingering_ = kept;
    lingered_frames_ = 0;
    lingering_since_ = std::chrono::steady_clock::now();
  }

  std::filesystem::path lingering_;  // the previous run's segment kept past the list
  uint64_t lingered_frames_ = 0;     // audio encoded since it was kept
  double linger_seconds_ = 1.0;      // how long it stays: one segment
  uint64_t linger_frames_ = 48000;
  std::chrono::steady_clock::time_point lingering_since_{};
};

}  // namespace

const TransportEntry kHlsFolderTransport = {[](uint32_t protocol, const std::string&) {
                                              return protocol == kHlsFile || protocol == kHlsSync;
                                            },
                                            MakeTransport<HlsFolderTransport>};

}  // namespace castio

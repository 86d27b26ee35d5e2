#include "outside/castio/hls.h"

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
    return true;
  }

  void BeforeOpen(AVDictionary** options) override {
    RemoveUnlistedSegments(folder_, base_);
    av_dict_set(options, "hls_flags", "delete_segments+temp_file+append_list+omit_endlist", 0);
  }

  void AfterClose(bool was_connected) override {
    if (was_connected) RemoveUnlistedSegments(folder_, base_);
  }
};

}  // namespace

const TransportEntry kHlsFolderTransport = {[](uint32_t protocol, const std::string&) {
                                              return protocol == kHlsFile || protocol == kHlsSync;
                                            },
                                            MakeTransport<HlsFolderTransport>};

}  // namespace castio

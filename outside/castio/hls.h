// The HLS transports: libavformat's HLS muxer writes the playlist and its segments into a
// folder, a stream's own (hls.cpp) or the staging folder of an upload (upload.cpp). The
// playlist's upkeep between the muxer's runs and at the stream's end is here.
#pragma once

#include <filesystem>
#include <string>

#include "outside/castio/transport.h"

namespace castio {

class HlsTransport : public Transport {
 public:
  using Transport::Transport;

  uint32_t Encoders() const override;
  void ShowFlags(uint8_t* flags) const override;
  bool OwnAdts() const override { return true; }
  bool Connect(StreamIo& io, const ConnectSettings& s, CastioEventCallback cb, void* user,
               std::string& peer) override;
  void Closed(StreamIo& io, bool was_connected) override;
  // Ends the playlist with #EXT-X-ENDLIST (`end`: the stream object goes) unless the stream
  // closed after a connection error (the worker then makes it again); an upload is let go,
  // or, when the stream object goes, handed on to wait for a new one (HandOn).
  void End(StreamIo& io, bool end) override;

 protected:
  // The playlist's path without ".m3u8" for the settings; false after io.Fail. Sets
  // folder_ and base_.
  virtual bool Target(StreamIo& io, const ConnectSettings& s, std::string& path) = 0;
  // The playlist is tidy and the muxer about to open: its "hls_flags" and what goes with them.
  virtual void BeforeOpen(AVDictionary** options) = 0;
  // After a close, once the playlist is tidy.
  virtual void AfterClose(bool /*was_connected*/) {}
  // The stream ends or leaves the transport (`end`: it ends, not after a connection error).
  virtual void LetGo(StreamIo&, bool /*end*/) {}
  // The stream object goes: true when the transport handed its playlist on to wait for a
  // new stream object that takes it up (`end`: it ends it unless taken up), instead of
  // ending it here.
  virtual bool HandOn(StreamIo&, bool /*end*/) { return false; }

  // The playlist's folder (an upload's staging folder) and base name, from the first
  // connection on; `failed_`: the stream closed after a connection error.
  std::filesystem::path folder_;
  std::string base_;
  bool failed_ = false;
};

}  // namespace castio

// The network transports that libavformat carries for a stream object: which muxer and URL
// each protocol code gets (RTP, RTP/MPEG-TS with Pro-MPEG FEC, UDP, UDP/MPEG-TS, SRT,
// SRT/MPEG-TS, RTSP push, RTMP and its variants), with their options, and the SDP of an RTP
// stream. Pure functions of the settings; called by a stream object on its worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace castio {

// What a stream object keeps of the configuration record.
struct ConnectSettings {
  std::string host, mount, user, password, srcaddr, name, description, genre, url;
  std::string service_type, sshprivkey, known_hosts;
  bool pubstream = false;
  double fragment_time = 6.4;
  uint32_t fragment_count = 5;
  uint32_t payload_type = 0, payload_size = 0, ttl = 64;
  uint32_t feckind = 0, fecmode = 0, fec_row_d = 4, fec_col_l = 4;
  double pat_period = 0.5, sdt_period = 1.0;
  int64_t pcr_period = 10;
  uint32_t muxrate = 0;
  // MPEG-TS: the largest muxing delay; SRT: the receiver's latency. Seconds, as the
  // settings say; libavformat takes microseconds.
  double max_delay = 2.0;
  bool pes_data_align = true;
  uint32_t port = 0;
};

enum class NetKind { kNone, kRtp, kRtpTs, kUdp, kUdpTs, kSrt, kSrtTs, kRtsp, kRtmp };
NetKind NetKindOf(uint32_t protocol);
bool CarriesTs(NetKind kind);

// What libavformat opens: muxer, URL and options (protocol and muxer options in one list;
// avio takes the protocol's, the muxer the rest).
struct NetTarget {
  std::string format;
  std::string url;
  std::vector<std::pair<std::string, std::string>> options;
  bool fec = false;
  // How long the receiver holds packets back before it plays them (SRT's latency): the
  // connection stays open that long after the last packet, or the end is lost.
  std::chrono::milliseconds play_out{0};
};

// The target of a protocol code for an encoder; false with `error` (a configuration error:
// missing host or port, a pass-phrase of the wrong length, FEC that can not be made ...).
bool MakeNetTarget(uint32_t protocol, uint32_t encoder, const ConnectSettings& s, NetTarget& target,
                   std::string& error);

// Bit set of the encoder codes the protocol carries (before the build's own encoders).
uint32_t NetEncoders(NetKind kind);
// castio sample-rate values the protocol allows for the encoder (FLV takes MP3 at 44.1 kHz).
uint32_t NetRates(NetKind kind, uint32_t encoder);
// castio's FEC capability bits of the protocol: bit 19 (Pro-MPEG) for RTP/MPEG-TS.
uint32_t NetFecCaps(NetKind kind);

// A host as the operator types it (a name or an address, maybe after a scheme such as
// "rtspt://"): only name characters pass, so that no setting becomes part of a URL's
// options. `scheme` gets the scheme, if any.
bool CleanNetHost(const std::string& text, std::string& host, std::string& scheme,
                  std::string& error);

// The SDP that a receiver of an RTP/MPEG-TS stream needs.
std::string RtpTsSdp(const std::string& host, uint32_t port, uint32_t payload_type,
                     const std::string& name);

}  // namespace castio

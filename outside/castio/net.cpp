/*
 * Turns a protocol code and the connection settings into a target that libavformat can open, and
 * runs the connection to it. Small lookups tell which encoders, rates and FEC a kind of protocol
 * takes, and MakeNetTarget checks the settings and builds the muxer name, URL and options.
 * NetTransport uses it to validate and again to connect, then opens the result through the
 * stream's muxer. One interrupt function guards both phases: while connecting it asks the caller
 * and a connect deadline, afterwards a write deadline that Writing must keep renewing. The table
 * entry at the end offers the class for the codes that NetKindOf knows.
 */
#include "outside/castio/net.h"

extern "C" {
#include <libavformat/avio.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "outside/castio/codec.h"
#include "outside/castio/transport.h"

namespace castio {
namespace {

constexpr uint32_t kTsPacket = 188;
constexpr uint32_t kTsDatagram = 7 * kTsPacket;  // 1316: what fits an Ethernet frame
// The fixed RTP header, added to a payload size because the RTP protocol's pkt_size counts it.
constexpr uint32_t kRtpHeader = 12;
constexpr uint32_t kProMpeg = 2;  // feckind
constexpr uint32_t kFecProMpegCap = 0x80000;
constexpr uint32_t kRtspPort = 554;
constexpr uint32_t kMp2tPayloadType = 33;  // RTP's static payload type of MPEG-TS

// The RTMP family: each code's URL scheme and the port it takes when none is set.
struct RtmpVariant {
  ProtocolCode protocol;
  const char* scheme;
  uint32_t default_port;
};
// MakeNetTarget takes the scheme from here, and the port when the setting is 0. The variants
// tunnelled over HTTP use port 80, those over TLS 443.
constexpr RtmpVariant kRtmpVariants[] = {
    {kRtmp, "rtmp", 1935},   {kRtmpt, "rtmpt", 80},  {kRtmpe, "rtmpe", 1935},
    {kRtmpte, "rtmpte", 80}, {kRtmps, "rtmps", 443}, {kRtmpts, "rtmpts", 443},
};

// The RTMP variant of a code, null for any other code.
const RtmpVariant* RtmpVariantOf(uint32_t protocol) {
  for (const auto& v : kRtmpVariants) {
    if (v.protocol == protocol) return &v;
  }
  return nullptr;
}

// Encoder and rate sets are masks with one bit per code. The code must be below 32, as a wider
// shift is undefined.
uint32_t Bit(uint32_t e) {
  return 1u << e;
}

// Colon and brackets are there for IPv6 addresses. Characters such as '/', '?', '&' and '@' are
// refused, since they would end the host part of a URL; so is '%', and with it an IPv6 zone.
bool HostCharOk(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
}

// The slash separates application and stream; '?', '&' and '%' do not pass, so a mount can not
// start a query.
bool PathCharOk(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '/' || c == '~';
}

// A host as the operator types it: a name or an address, maybe with a scheme in front. Only
// name characters pass, so that no text of the setting becomes part of a URL's options.
bool CleanHost(std::string host, std::string& out, std::string& scheme, std::string& error) {
  const size_t at = host.find("://");
  if (at != std::string::npos) {
    scheme = host.substr(0, at);
    host = host.substr(at + 3);
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) {
    error = "a host is needed";
    return false;
  }
  for (char c : host) {
    if (!HostCharOk(c)) {
      error = "the host \"" + host + "\" has a character that is not allowed";
      return false;
    }
  }
  // A bare IPv6 address goes into brackets.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  out = host;
  return true;
}

// Leading slashes go, because the URL builder puts in its own: "/live/main" becomes "live/main". A
// mount of slashes alone counts as empty and is refused.
bool CleanPath(const std::string& mount, std::string& out, std::string& error) {
  std::string m = mount;
  while (!m.empty() && m.front() == '/') m.erase(0, 1);
  if (m.empty()) {
    error = "a mount (application/stream) is needed";
    return false;
  }
  for (char c : m) {
    if (!PathCharOk(c)) {
      error = "the mount \"" + mount + "\" has a character that is not allowed";
      return false;
    }
  }
  // Two dots in a row are refused anywhere, even inside a name such as "a..b".
  if (m.find("..") != std::string::npos) {
    error = "the mount \"" + mount + "\" may not hold \"..\"";
    return false;
  }
  out = m;
  return true;
}

// For the user and password within a URL, where a raw ':' or '@' would end the part too early:
// "p@s:1" becomes "p%40s%3A1".
std::string PercentEncode(const std::string& s) {
  std::string out;
  // The byte must be unsigned: a negative char would print as more than two hex digits and not fit
  // the buffer of four.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// Seconds as the microseconds FFmpeg's options take (at most INT_MAX of them).
std::string Micros(double seconds) {
  // 0.5 gives "500000"; a negative value gives "0", and 3000 seconds are held at 2147483647.
  const double us = std::clamp(seconds * 1e6, 0.0, 2147483647.0);
  return std::to_string(int64_t(std::llround(us)));
}

std::string Number(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

// The transport-stream options: PES per frame when aligned, the table and PCR periods, the
// mux rate (padding to a constant rate) and the muxing delay.
std::vector<std::pair<std::string, std::string>> TsOptions(const ConnectSettings& s) {
  std::vector<std::pair<std::string, std::string>> o;
  // Settings that are empty or zero here add no option, so libavformat's own default holds.
  if (!s.service_type.empty()) o.emplace_back("mpegts_service_type", s.service_type);
  if (s.pes_data_align) o.emplace_back("pes_payload_size", "0");
  // The table periods are seconds with three decimals, 0.1 becoming "0.100"; the PCR period is a
  // number of milliseconds.
  o.emplace_back("pat_period", Number(s.pat_period));
  o.emplace_back("sdt_period", Number(s.sdt_period));
  o.emplace_back("pcr_period", std::to_string(s.pcr_period));
  if (s.muxrate > 0) o.emplace_back("muxrate", std::to_string(s.muxrate));
  o.emplace_back("max_delay", Micros(s.max_delay));
  return o;
}

// A TS payload size in whole packets; 1316 bytes unless set.
uint32_t TsPayload(uint32_t payload_size) {
  if (payload_size == 0) return kTsDatagram;
  // Rounds down, since a transport-stream packet must not be split over two datagrams: 1000 gives
  // 5 * 188 = 940. A size under 188 would round to 0 and is raised to one packet.
  return std::max(kTsPacket, payload_size / kTsPacket * kTsPacket);
}

// The muxer for UDP or SRT without a transport stream. AAC needs ADTS headers for a receiver to
// find its frames, and Opus, Vorbis and FLAC travel in Ogg. The PCM formats have no header at all,
// so the receiver must know rate and channels beforehand. An encoder not listed gives an empty
// name.
const char* RawFormat(uint32_t encoder) {
  switch (encoder) {
    case kMp3:
      return "mp3";
    case kMp2:
      return "mp2";
    case kAac:
      return "adts";
    case kOpus:
    case kVorbis:
    case kFlac:
      return "ogg";
    case kS16Be:
      return "s16be";
    case kS16Le:
      return "s16le";
    case kS24Be:
      return "s24be";
    case kS24Le:
      return "s24le";
    case kS32Be:
      return "s32be";
    case kS32Le:
      return "s32le";
    case kF32Be:
      return "f32be";
    case kF32Le:
      return "f32le";
    default:
      return "";
  }
}

std::string UdpQuery(const ConnectSettings& s, uint32_t pkt_size) {
  std::string q = "?pkt_size=" + std::to_string(pkt_size) + "&ttl=" + std::to_string(s.ttl);
  return q;
}

// An empty setting passes and adds nothing. Otherwise the address meets the same rules as the
// host, but loses its brackets again, because it goes into an option and not a URL: "[::1]"
// becomes "::1".
bool CheckSrcaddr(const ConnectSettings& s, std::vector<std::pair<std::string, std::string>>& o,
                  std::string& error) {
  if (s.srcaddr.empty()) return true;
  std::string addr, scheme;
  if (!CleanHost(s.srcaddr, addr, scheme, error)) {
    error = "source address: " + error;
    return false;
  }
  if (addr.front() == '[') addr = addr.substr(1, addr.size() - 2);
  o.emplace_back("localaddr", addr);
  return true;
}

}  // namespace

// Offers the check outside the unnamed namespace, so that callers elsewhere accept the same hosts
// as MakeNetTarget.
bool CleanNetHost(const std::string& text, std::string& host, std::string& scheme,
                  std::string& error) {
  return CleanHost(text, host, scheme, error);
}

// The RTMP codes share one kind; their scheme and port are looked up again from the code. kNone
// marks a code that this transport does not serve.
NetKind NetKindOf(uint32_t protocol) {
  switch (protocol) {
    case kRtp:
      return NetKind::kRtp;
    case kRtpTs:
      return NetKind::kRtpTs;
    case kUdp:
      return NetKind::kUdp;
    case kUdpTs:
      return NetKind::kUdpTs;
    case kSrt:
      return NetKind::kSrt;
    case kSrtTs:
      return NetKind::kSrtTs;
    case kRtsp:
      return NetKind::kRtsp;
    default:
      return RtmpVariantOf(protocol) != nullptr ? NetKind::kRtmp : NetKind::kNone;
  }
}

bool CarriesTs(NetKind kind) {
  return kind == NetKind::kRtpTs || kind == NetKind::kUdpTs || kind == NetKind::kSrtTs;
}

// A mask with bit n set for encoder code n. Plain RTP and RTSP take only big-endian PCM, as RTP's
// linear audio is in network byte order; in a transport stream PCM goes as SMPTE 302M.
uint32_t NetEncoders(NetKind kind) {
  switch (kind) {
    case NetKind::kRtp:
    case NetKind::kRtsp:
      return Bit(kMp3) | Bit(kAac) | Bit(kOpus) | Bit(kMp2) | Bit(kS16Be) | Bit(kS24Be);
    case NetKind::kRtpTs:
    case NetKind::kUdpTs:
    case NetKind::kSrtTs:
      return Bit(kMp3) | Bit(kAac) | Bit(kOpus) | Bit(kMp2) | Bit(kSmpte302m);
    case NetKind::kUdp:
    case NetKind::kSrt:
      return Bit(kMp3) | Bit(kAac) | Bit(kOpus) | Bit(kVorbis) | Bit(kFlac) | Bit(kMp2) | kPcmMask;
    case NetKind::kRtmp:
      return Bit(kMp3) | Bit(kAac);
    case NetKind::kNone:
      break;
  }
  return 0;
}

uint32_t NetRates(NetKind kind, uint32_t encoder) {
  // FLV signals 5.5, 11, 22 and 44 kHz only; AAC carries its own rate.
  if (kind == NetKind::kRtmp && encoder == kMp3) return Bit(2) | Bit(5) | Bit(8);
  // Bits 1 to 9 are set and bit 0 is clear, so the rate codes 1 to 9 are allowed.
  return 0x3fe;
}

// Agrees with MakeNetTarget, which turns FEC on for RTP with a transport stream and for no other
// kind.
uint32_t NetFecCaps(NetKind kind) {
  return kind == NetKind::kRtpTs ? kFecProMpegCap : 0;
}

// Checks and builds in one pass without opening a connection, so it also serves as a pure check.
// On false `error` tells the reason, and the target may be half filled and must not be used.
bool MakeNetTarget(uint32_t protocol, uint32_t encoder, const ConnectSettings& s, NetTarget& t,
                   std::string& error) {
  t = NetTarget{};
  const NetKind kind = NetKindOf(protocol);
  if (kind == NetKind::kNone) {
    error = "protocol " + std::to_string(protocol) + " is not a network protocol";
    return false;
  }
  if (!((NetEncoders(kind) >> encoder) & 1)) {
    error = std::string("protocol ") + std::to_string(protocol) + " can not carry " +
            EncoderName(encoder);
    return false;
  }
  std::string host, scheme;
  if (!CleanHost(s.host, host, scheme, error)) return false;
  // Only RTMP and RTSP have a default port; for the other kinds 0 is an error. The variant lookup
  // can not give null here, because the RTMP kind itself came from it.
  uint32_t port = s.port;
  if (kind == NetKind::kRtmp && port == 0) port = RtmpVariantOf(protocol)->default_port;
  if (kind == NetKind::kRtsp && port == 0) port = kRtspPort;
  if (port == 0 || port > 65535) {
    error = "a port (1 to 65535) is needed";
    return false;
  }
  // Pro-MPEG FEC sends to port + 2 and port + 4.
  const bool fec = kind == NetKind::kRtpTs && s.feckind == kProMpeg;
  // A kind other than Pro-MPEG is an error only when a FEC mode is set and the protocol is RTP or
  // carries a transport stream; elsewhere the setting is ignored.
  if (s.feckind != kProMpeg && s.fecmode != 0 && (kind == NetKind::kRtp || CarriesTs(kind))) {
    error = "FEC kind " + std::to_string(s.feckind) + " is not available: only Pro-MPEG";
    return false;
  }
  if (s.feckind == kProMpeg && kind == NetKind::kRtp) {
    error = "Pro-MPEG FEC needs RTP/MPEG-TS (packets of one size)";
    return false;
  }
  if (fec) {
    // The highest port that works with FEC is 65531, whose last FEC port is 65535.
    if (port + 4 > 65535) {
      error = "the FEC ports (port + 2, port + 4) are out of range";
      return false;
    }
    // Both limits count: 20 columns by 5 rows make 100 and pass, while 20 by 6 make 120 and fail
    // although each number is in range.
    if (s.fec_col_l < 4 || s.fec_col_l > 20 || s.fec_row_d < 4 || s.fec_row_d > 20 ||
        s.fec_col_l * s.fec_row_d > 100) {
      error = "Pro-MPEG FEC takes 4 to 20 columns (L) and rows (D), at most 100 in all";
      return false;
    }
  }
  const std::string hostport = host + ":" + std::to_string(port);
  auto& o = t.options;
  switch (kind) {
    case NetKind::kUdp:
    case NetKind::kUdpTs: {
      const bool ts = kind == NetKind::kUdpTs;
      // A transport stream gets whole 188-byte packets; a raw stream takes the size as set. Both
      // fall back to 1316 bytes.
      const uint32_t pkt =
          ts ? TsPayload(s.payload_size) : (s.payload_size > 0 ? s.payload_size : kTsDatagram);
      t.format = ts ? "mpegts" : RawFormat(encoder);
      t.url = "udp://" + hostport + UdpQuery(s, pkt);
      if (!CheckSrcaddr(s, o, error)) return false;
      if (ts) {
        for (auto& kv : TsOptions(s)) o.push_back(kv);
        // Keeps the muxer from flushing after each frame, so that datagrams are filled with
        // several transport-stream packets instead of going out short.
        o.emplace_back("flush_packets", "0");
      }
      break;
    }
    case NetKind::kRtp:
    case NetKind::kRtpTs: {
      const bool ts = kind == NetKind::kRtpTs;
      const uint32_t payload = ts ? TsPayload(s.payload_size) : s.payload_size;
      t.format = ts ? "rtp_mpegts" : "rtp";
      t.url = "rtp://" + hostport + "?ttl=" + std::to_string(s.ttl);
      // 1316 bytes of payload become pkt_size=1328. Plain RTP without a set size leaves the choice
      // to libavformat.
      if (payload > 0) t.url += "&pkt_size=" + std::to_string(payload + kRtpHeader);
      if (!CheckSrcaddr(s, o, error)) return false;
      if (fec) {
        // Ten columns and five rows give "prompeg=l=10:d=5".
        o.emplace_back("fec", "prompeg=l=" + std::to_string(s.fec_col_l) +
                                  ":d=" + std::to_string(s.fec_row_d));
        t.fec = true;
      }
      if (ts) {
        std::string inner;
        // The rtp_mpegts muxer runs an MPEG-TS muxer inside and takes that one's options as a
        // single string, such as "pat_period=0.100:sdt_period=0.500". Set directly, they would not
        // reach it.
        for (auto& [k, v] : TsOptions(s)) inner += (inner.empty() ? "" : ":") + k + "=" + v;
        o.emplace_back("mpegts_muxer_options", inner);
        if (s.payload_type > 0) {
          o.emplace_back("rtp_muxer_options", "payload_type=" + std::to_string(s.payload_type));
        }
        o.emplace_back("flush_packets", "0");
      } else if (s.payload_type > 0) {
        o.emplace_back("payload_type", std::to_string(s.payload_type));
      }
      break;
    }
    case NetKind::kSrt:
    case NetKind::kSrtTs: {
      const bool ts = kind == NetKind::kSrtTs;
      // SRT itself sets these bounds. An empty pass-phrase is allowed and means no encryption.
      if (!s.password.empty() && (s.password.size() < 10 || s.password.size() > 79)) {
        error = "the SRT pass-phrase must have 10 to 79 characters";
        return false;
      }
      // A raw payload is capped at 1456 bytes, the most that SRT's live mode puts in a packet:
      // 1500 less the IP, UDP and SRT headers.
      const uint32_t pkt =
          ts ? TsPayload(s.payload_size)
             : (s.payload_size > 0 ? std::min(s.payload_size, 1456u) : kTsDatagram);
      t.format = ts ? "mpegts" : RawFormat(encoder);
      // The pass-phrase goes as an option, never into the URL that FFmpeg may log.
      t.url = "srt://" + hostport + "?mode=caller&transtype=live&pkt_size=" + std::to_string(pkt) +
              "&connect_timeout=5000&linger=2";
      // FFmpeg takes this latency in microseconds, so 0.5 seconds become latency=500000. Without a
      // set delay SRT keeps its default.
      if (s.max_delay > 0) {
        t.url += "&latency=" + Micros(s.max_delay);
      }
      // SRT's default latency is 120 ms; a margin covers the receiver's clock estimate.
      constexpr double kSrtDefaultLatencyMs = 120;
      // The time the connection stays open after the trailer. A delay of 0.5 seconds gives 500 +
      // 100 = 600 ms, an unset one 120 + 100 = 220 ms. The cap is the one Micros applies, in
      // milliseconds, so both follow the same latency.
      const double latency_ms =
          s.max_delay > 0 ? std::min(s.max_delay * 1000.0, 2147483.0) : kSrtDefaultLatencyMs;
      t.play_out = std::chrono::milliseconds(int64_t(latency_ms) + 100);
      if (!s.password.empty()) o.emplace_back("passphrase", s.password);
      if (ts) {
        for (auto& kv : TsOptions(s)) o.push_back(kv);
        o.emplace_back("flush_packets", "0");
      }
      break;
    }
    case NetKind::kRtsp: {
      std::string path;
      if (!CleanPath(s.mount, path, error)) return false;
      std::string auth;
      // Without a user no credentials are put in, even if a password is set.
      if (!s.user.empty()) auth = PercentEncode(s.user) + ":" + PercentEncode(s.password) + "@";
      t.format = "rtsp";
      t.url = "rtsp://" + auth + hostport + "/" + path;
      o.emplace_back("rtsp_transport", scheme == "rtspt" || scheme == "tcp" ? "tcp" : "udp");
      break;
    }
    case NetKind::kRtmp: {
      const std::string sch = RtmpVariantOf(protocol)->scheme;
      // Only a lookup by scheme; the "x" stands in for a host and is not contacted. Which RTMP
      // variants exist depends on how FFmpeg was built.
      if (avio_find_protocol_name((sch + "://x").c_str()) == nullptr) {
        error = sch + " is not available in this FFmpeg";
        return false;
      }
      std::string path;
      if (!CleanPath(s.mount, path, error)) return false;
      std::string auth;
      if (!s.user.empty()) auth = PercentEncode(s.user) + ":" + PercentEncode(s.password) + "@";
      t.format = "flv";
      t.url = sch + "://" + auth + hostport + "/" + path;
      // Duration and file size are known only at the end and would have to be patched into the
      // start, which a live connection does not allow.
      o.emplace_back("flvflags", "no_duration_filesize");
      break;
    }
    case NetKind::kNone:
      break;
  }
  return true;
}

// Written by hand, since the description of a transport stream does not depend on the codec
// inside. It repeats the trimming of scheme and slashes, but takes the brackets off, because an
// SDP address stands bare. It reports no error, so the host should have been validated before.
std::string RtpTsSdp(const std::string& host, uint32_t port, uint32_t payload_type,
                     const std::string& name) {
  std::string h = host;
  const size_t at = h.find("://");
  if (at != std::string::npos) h = h.substr(at + 3);
  while (!h.empty() && h.back() == '/') h.pop_back();
  if (!h.empty() && h.front() == '[') h = h.substr(1, h.size() - 2);
  // A colon means an IPv6 address; anything else, names included, is announced as IP4.
  const bool v6 = h.find(':') != std::string::npos;
  const uint32_t pt = payload_type > 0 ? payload_type : kMp2tPayloadType;
  std::string sdp = "v=0\r\n";
  sdp += std::string("o=- 0 0 IN ") + (v6 ? "IP6 " : "IP4 ") + h + "\r\n";
  std::string session;
  for (char c : name) {
    if (c >= ' ' && c != 0x7f) session += c;  // one line, whatever the stream's name holds
  }
  // The session line is mandatory in SDP, hence a fallback for a name with nothing printable.
  sdp += "s=" + (session.empty() ? std::string("castio") : session) + "\r\n";
  sdp += std::string("c=IN ") + (v6 ? "IP6 " : "IP4 ") + h + "\r\n";
  sdp += "t=0 0\r\n";
  // MPEG-TS is announced as video with a 90 kHz clock even when it holds only audio.
  sdp += "m=video " + std::to_string(port) + " RTP/AVP " + std::to_string(pt) + "\r\n";
  sdp += "a=rtpmap:" + std::to_string(pt) + " MP2T/90000\r\n";
  return sdp;
}

namespace {

using Clock = std::chrono::steady_clock;

// A network protocol that libavformat sends itself, to the target MakeNetTarget makes.
class NetTransport final : public Transport {
 public:
  NetTransport(uint32_t protocol, uint32_t carrier)
      : Transport(protocol, carrier), kind_(NetKindOf(protocol)) {}

  uint32_t Encoders() const override { return NetEncoders(kind_); }
  uint32_t Rates(uint32_t encoder) const override { return NetRates(kind_, encoder); }
  uint32_t FecCaps() const override { return NetFecCaps(kind_); }
  bool OwnAdts() const override { return CarriesTs(kind_); }
  // Sets only the flags that matter to the kind and leaves the others as they were, so the caller
  // passes a cleared array.
  void ShowFlags(uint8_t* f) const override {
    f[kShowPort] = 1;
    if (kind_ == NetKind::kRtsp || kind_ == NetKind::kRtmp) {
      f[kShowMount] = f[kShowUser] = f[kShowPassword] = 1;
    } else if (kind_ == NetKind::kSrt || kind_ == NetKind::kSrtTs) {
      // The password is the pass-phrase; max_delay is the latency.
      f[kShowPassword] = f[kShowPayloadSize] = f[kShowMpegts] = 1;
    } else {
      f[kShowPayloadSize] = f[kShowTtl] = f[kShowSrcaddr] = 1;
      f[kShowMpegts] = CarriesTs(kind_);
    }
    if (kind_ == NetKind::kRtp || kind_ == NetKind::kRtpTs) {
      f[kShowPayload] = f[kShowSdp] = 1;
      f[kShowRtpFec] = f[kShowFecRowCol] = kind_ == NetKind::kRtpTs;
    }
  }

  // The target is thrown away; Connect builds its own from the settings it is given.
  bool Validate(const StreamIo& io, const ConnectSettings& s, std::string& error) override {
    NetTarget target;
    return MakeNetTarget(protocol, io.encoder, s, target, error);
  }

  // Only the two RTP kinds have an SDP; for the others `sdp` stays untouched and the result is
  // true. Plain RTP reads the codec's parameters, so the encoder object must exist by now.
  bool Configure(const StreamIo& io, const ConnectSettings& s, std::string& sdp,
                 std::string& error) override {
    if (kind_ == NetKind::kRtpTs) {
      sdp = RtpTsSdp(s.host, s.port, s.payload_type, s.name);
    } else if (kind_ == NetKind::kRtp) {
      NetTarget target;
      MakeNetTarget(protocol, io.encoder, s, target, error);
      sdp = RtpSdp(target.url, io.encoder_obj->Context(), s.payload_type, s.name, error);
      if (sdp.empty()) return false;
    }
    return true;
  }

  bool Connect(StreamIo& io, const ConnectSettings& s, CastioEventCallback cb, void* user,
               std::string& peer) override {
    NetTarget target;
    std::string error;
    if (!MakeNetTarget(protocol, io.encoder, s, target, error)) {
      io.Fail(kStateConfigError, error);
      return false;
    }
    if (!io.StartConnecting()) return false;
    AVDictionary* options = nullptr;
    for (const auto& [key, value] : target.options)
      av_dict_set(&options, key.c_str(), value.c_str(), 0);
    // While connecting the caller may cancel; afterwards each write has its own deadline.
    connect_cancelled_ = false;
    const auto connect_deadline = Clock::now() + kOwnConnectTimeout;
    // The maximum marks the connecting phase for the interrupt function below, so it must be set
    // before OpenFile, also when an earlier connection left a deadline here.
    write_deadline_ = Clock::time_point::max();
    const bool ok =
        io.muxer.OpenFile(target.format.c_str(), target.url, io.encoder_obj->Context(), &options,
                          error, [this, cb, user, connect_deadline] {
                            // The muxer keeps this function after Connect returns and uses it for
                            // later writes, so this object must live as long as the open muxer.
                            // The caller's callback is asked only while connecting.
                            if (write_deadline_ != Clock::time_point::max())
                              return Clock::now() >= write_deadline_;
                            // The answer is kept, because OpenFile returns the same false for a
                            // cancel, a timeout and a network error. The flag lets a cancel be
                            // reported as such; the other two become a connect error.
                            if (cb != nullptr && cb(user, 0, 0, 0) == 1) connect_cancelled_ = true;
                            return connect_cancelled_ || Clock::now() >= connect_deadline;
                          });
    av_dict_free(&options);
    if (!ok) {
      io.muxer.Finish();
      if (connect_cancelled_) {
        io.Cancelled();
      } else {
        io.Fail(kStateConnectError, error);
      }
      return false;
    }
    // Switches the interrupt function to write deadlines. Left at the maximum, it would go on
    // checking the connect deadline and break off writes once that had passed.
    write_deadline_ = Clock::now() + kNetWriteTimeout;
    play_out_ = target.play_out;
    peer = target.url;
    // For SRT, RTSP and RTMP a failed send stays an error of the stream.
    const bool datagrams = kind_ == NetKind::kRtp || kind_ == NetKind::kRtpTs ||
                           kind_ == NetKind::kUdp || kind_ == NetKind::kUdpTs;
    io.muxer.DropFailedDatagrams(datagrams);
    // The muxer's count is not reset by opening, so losses of an earlier connection must be taken
    // as already seen.
    dropped_seen_ = io.muxer.DroppedWrites();
    dropping_ = false;
    return true;
  }

  // Lost datagrams are logged when they start and when they end (a second without a loss).
  void Encoded(StreamIo& io, bool ok, std::string&) override {
    // A failed stream is not looked at. With losses at 0.0 and 0.4 seconds one warning is logged,
    // and the all-clear comes with the first call from 1.4 seconds on that finds no new loss.
    if (!ok) return;
    const uint64_t dropped = io.muxer.DroppedWrites();
    const auto now = Clock::now();
    if (dropped != dropped_seen_) {
      dropped_seen_ = dropped;
      last_drop_ = now;
      if (!dropping_) {
        dropping_ = true;
        Log(3, "stream " + io.name + ": sending fails (" + io.muxer.DropError() +
                   "): datagrams are lost until it works again");
      }
    } else if (dropping_ && now - last_drop_ >= std::chrono::seconds(1)) {
      dropping_ = false;
      Log(4, "stream " + io.name + ": datagrams go out again");
    }
  }

  // Gives the next write the full timeout. Without it the deadline set at connect would expire and
  // the interrupt function would stop a healthy connection.
  void Writing() override { write_deadline_ = Clock::now() + kNetWriteTimeout; }
  std::chrono::milliseconds PlayOut() const override { return play_out_; }
  // Drops the wait of the target just closed, so that it does not carry over to a later finish.
  void Closed(StreamIo&, bool) override { play_out_ = {}; }

 private:
  const NetKind kind_;
  // Writes to the peer give up past this time.
  Clock::time_point write_deadline_{};
  bool connect_cancelled_ = false;
  std::chrono::milliseconds play_out_{0};  // of the connected target
  uint64_t dropped_seen_ = 0;              // the muxer's lost writes, as last looked at
  bool dropping_ = false;                  // datagrams are being lost
  Clock::time_point last_drop_{};
};

}  // namespace

// The first function claims the protocol codes that have a network kind and ignores the string;
// the second makes the transport.
const TransportEntry kNetTransport = {
    [](uint32_t protocol, const std::string&) { return NetKindOf(protocol) != NetKind::kNone; },
    MakeTransport<NetTransport>};

}  // namespace castio

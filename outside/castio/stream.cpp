#include "outside/castio/stream.h"

#include <shout/shout.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <thread>

#include "outside/castio/redact.h"

namespace castio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPcmMask = 0xff00;
// Audio before a title change that a new Opus link starts with, for the decoder to settle
// on and discard. 80 ms is the pre-roll an Opus decoder needs when it starts within a
// stream; shorter priming leaves an audible step at the link boundary.
constexpr uint32_t kOpusPrimeMs = 80;

uint32_t OpusPrimeFrames(uint32_t rate) {
  return rate / 1000 * kOpusPrimeMs;
}
constexpr auto kOwnConnectTimeout = std::chrono::seconds(15);
constexpr auto kNetWriteTimeout = std::chrono::seconds(5);

std::string Text(const char* s) {
  return s != nullptr ? s : "";
}

std::string Trim(std::string s) {
  const char* blanks = " \t\r\n";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Container of the byte stream for the encoder over Icecast, Shoutcast and the file sink.
const char* StreamFormat(uint32_t encoder) {
  switch (encoder) {
    case kMp3:
      return "mp3";
    case kMp2:
      return "mp2";
    case kOpus:
    case kVorbis:
    case kFlac:
      return "ogg";
    default:
      return "matroska";  // AAC and PCM: libshout has no content type of their own
  }
}

unsigned ShoutFormat(uint32_t encoder) {
  const std::string f = StreamFormat(encoder);
  if (f == "ogg") return SHOUT_FORMAT_OGG;
  if (f == "matroska") return SHOUT_FORMAT_MATROSKA;
  return SHOUT_FORMAT_MP3;
}

}  // namespace

Transport TransportOf(uint32_t protocol, const std::string& host) {
  switch (protocol) {
    case kIcecast2x:
    case kIcecast20:
    case kShoutcast:
    case kShoutcastV1:
      if (host.rfind("file://", 0) == 0) return Transport::kFile;
      return protocol <= kIcecast20 ? Transport::kIcecast : Transport::kShoutcast;
    case kHlsFile:
    case kHlsSync:
      return Transport::kHls;
    case kHlsSftp:
    case kHlsFtp:
      return Transport::kHlsUpload;
    default:
      return NetKindOf(protocol) != NetKind::kNone ? Transport::kNet : Transport::kNone;
  }
}

uint32_t EncodersFor(Transport t, uint32_t protocol) {
  uint32_t mask = 0;
  switch (t) {
    case Transport::kNet:
      mask = NetEncoders(NetKindOf(protocol));
      break;
    case Transport::kIcecast:
    case Transport::kFile:
      mask = (1u << kMp3) | (1u << kAac) | (1u << kOpus) | (1u << kVorbis) | (1u << kFlac) |
             (1u << kMp2) | kPcmMask;
      break;
    case Transport::kShoutcast:
      mask = (1u << kMp3) | (1u << kMp2);
      break;
    case Transport::kHls:
    case Transport::kHlsUpload:
      mask = (1u << kMp3) | (1u << kAac) | (1u << kOpus) | (1u << kMp2) | (1u << kSmpte302m);
      break;
    case Transport::kNone:
      break;
  }
  return mask & AvailableEncoders();
}

void ShowFlagsFor(Transport t, uint32_t protocol, uint8_t* f) {
  std::memset(f, 0, 27);
  enum {
    kEnable,
    kOn,
    kBitrate,
    kHost,
    kPort,
    kMount,
    kUser,
    kPassword,
    kHighquality,
    kPubstream,
    kName,
    kDescription,
    kUrl,
    kGenre,
    kFragment,
    kPayload,
    kPayloadSize,
    kTtl,
    kSdp,
    kSrcaddr,
    kSsh,
    kRtpFec,
    kFecRowCol,
    kMpegts,
    kBitreservoir,
    kCutoff,
    kAdbreakCopyright
  };
  f[kEnable] = f[kOn] = 1;
  if (t == Transport::kNone) return;
  f[kBitrate] = f[kHost] = f[kHighquality] = f[kBitreservoir] = f[kCutoff] = 1;
  f[kAdbreakCopyright] = 1;
  switch (t) {
    case Transport::kIcecast:
    case Transport::kShoutcast:
      f[kPort] = f[kPassword] = f[kPubstream] = f[kName] = f[kDescription] = f[kUrl] = f[kGenre] =
          1;
      f[kMount] = protocol != kShoutcastV1;
      f[kUser] = t == Transport::kIcecast;
      break;
    case Transport::kHls:
      f[kMount] = f[kFragment] = f[kMpegts] = 1;
      break;
    case Transport::kFile:
      f[kMount] = 1;
      break;
    case Transport::kHlsUpload:
      f[kPort] = f[kMount] = f[kUser] = f[kPassword] = f[kFragment] = f[kMpegts] = 1;
      f[kSsh] = protocol == kHlsSftp;
      break;
    case Transport::kNet: {
      const NetKind k = NetKindOf(protocol);
      f[kPort] = 1;
      if (k == NetKind::kRtsp || k == NetKind::kRtmp) {
        f[kMount] = f[kUser] = f[kPassword] = 1;
      } else if (k == NetKind::kSrt || k == NetKind::kSrtTs) {
        f[kPassword] = f[kPayloadSize] = f[kMpegts] = 1;  // pass-phrase; max_delay is latency
      } else {
        f[kPayloadSize] = f[kTtl] = f[kSrcaddr] = 1;
        f[kMpegts] = CarriesTs(k);
      }
      if (k == NetKind::kRtp || k == NetKind::kRtpTs) {
        f[kPayload] = f[kSdp] = 1;
        f[kRtpFec] = f[kFecRowCol] = k == NetKind::kRtpTs;
      }
      break;
    }
    case Transport::kNone:
      break;
  }
}

std::string TitleOf(const char* text) {
  const std::string s = Text(text);
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || s[first] != '<') return s;
  pugi::xml_document doc;
  if (!doc.load_string(s.c_str())) return {};
  const pugi::xml_node root = doc.child("metadata");
  const std::string compact = root.child_value("compact_song");
  if (!compact.empty()) return compact;
  const std::string artist = root.child_value("artist");
  const std::string title = root.child_value("title");
  if (!artist.empty() && !title.empty()) return artist + " - " + title;
  return !title.empty() ? title : artist;
}

SendQueueLimits SendQueueLimitsFor(uint32_t bits_per_second) {
  const size_t second = std::max<size_t>(bits_per_second / 8, 16000);
  return {2 * second, 8 * second};
}

StreamObject::StreamObject(uint32_t protocol_code, std::string stream_name)
    : Object(kStreamKind, std::move(stream_name)), protocol(protocol_code) {
  InstallFfmpegLog();
}

StreamObject::~StreamObject() {
  Close();
  EndHls(true);
  av_packet_free(&adts_);
  std::lock_guard lock(settings_mutex_);
  RemoveSecret(settings_.password);
  RemoveKeySecret(settings_.sshprivkey);
}

void StreamObject::Fail(int32_t state, const std::string& text) {
  state_.store(state);
  error_ = Redact(text);
  Log(2, "stream " + name + ": " + error_);
}

void StreamObject::SetErrorText(const char* text) {
  error_ = Redact(Text(text));
}

uint32_t StreamObject::Encoders() const {
  return EncodersFor(transport(), protocol);
}

uint32_t StreamObject::SampleRates(uint32_t channels, uint32_t bitrate) const {
  uint32_t rates = RatesFor(encoder_, channels, bitrate);
  if (transport() == Transport::kNet) rates &= NetRates(NetKindOf(protocol), encoder_);
  return rates;
}

uint32_t StreamObject::PickSampleRate(uint32_t channels, uint32_t bitrate) const {
  const uint32_t preferred = PickRate(encoder_, channels, bitrate);
  const uint32_t usable = SampleRates(channels, bitrate);
  if ((usable >> RateValue(preferred)) & 1) return preferred;
  for (uint32_t v = kRateValues - 1; v >= 1; --v) {
    if ((usable >> v) & 1) return RateHz(v);
  }
  return preferred;
}

uint32_t StreamObject::FecCaps() const {
  return transport() == Transport::kNet ? NetFecCaps(NetKindOf(protocol)) : 0;
}

void StreamObject::ShowFlags(uint8_t* flags) const {
  ShowFlagsFor(transport(), protocol, flags);
}

uint32_t StreamObject::BlockSize() const {
  if (encoder_obj_ != nullptr && encoder_obj_->Context() != nullptr) {
    return encoder_obj_->BlockSize();
  }
  return 1152;
}

bool StreamObject::Open(uint32_t encoder) {
  if (encoder >= kEncoderCount || !((AvailableEncoders() >> encoder) & 1)) {
    Fail(kStateConfigError, std::string("encoder ") + std::to_string(encoder) +
                                " is not available (no HE-AAC encoder in this build)");
    return false;
  }
  // The host is not known yet; the protocol's own transport decides.
  if (!((EncodersFor(TransportOf(protocol, {}), protocol) >> encoder) & 1)) {
    Fail(kStateConfigError, std::string("protocol ") + std::to_string(protocol) +
                                " can not carry encoder " + EncoderName(encoder));
    return false;
  }
  encoder_ = encoder;
  open_ = true;
  return true;
}

int64_t StreamObject::Apply(const CastioStreamConfig& c) {
  prepared_ = false;
  Settings s;
  s.host = Text(c.host);
  s.port = c.port;
  s.mount = Text(c.mount);
  s.user = Text(c.user);
  s.password = Text(c.password);
  s.srcaddr = Text(c.srcaddr);
  s.name = Text(c.name);
  s.description = Text(c.description);
  s.genre = Text(c.genre);
  s.url = Text(c.url);
  s.pubstream = c.pubstream != 0;
  s.fragment_time = c.fragment_time;
  s.fragment_count = c.fragment_count;
  // Two of the service-type texts arrive with a trailing blank.
  s.service_type = Trim(Text(c.service_type));
  s.sshprivkey = Text(c.sshprivkey);
  s.pat_period = c.pat_period;
  s.sdt_period = c.sdt_period;
  s.pcr_period = c.pcr_period;
  s.pes_data_align = c.pes_data_align != 0;
  s.payload_type = c.payload_type;
  s.payload_size = c.payload_size;
  s.ttl = c.ttl;
  s.feckind = c.feckind;
  s.fecmode = c.fecmode;
  s.fec_row_d = c.fec_row_d;
  s.fec_col_l = c.fec_col_l;
  s.muxrate = c.muxrate;
  s.max_delay = c.max_delay;
  // castio's own use of the first spare text: a known-hosts file for SFTP.
  s.known_hosts = Text(c.extra_text1);
  AddSecret(s.password);
  AddKeySecret(s.sshprivkey);
  // An upload to another place does not go on with the one before.
  if (uploader_ != nullptr && (s.host != settings_.host || s.port != settings_.port ||
                               s.mount != settings_.mount || s.user != settings_.user)) {
    EndHls(false);
  }
  {
    std::lock_guard lock(settings_mutex_);
    RemoveSecret(settings_.password);
    RemoveKeySecret(settings_.sshprivkey);
    settings_ = std::move(s);
  }
  if (transport() == Transport::kNone) {
    Fail(kStateConfigError,
         "protocol " + std::to_string(protocol) + " is not available in this castio");
    return 0;
  }
  if ((!open_ || c.encoder != encoder_) && !Open(c.encoder)) return 0;
  if (!((Encoders() >> encoder_) & 1)) {
    Fail(kStateConfigError, std::string("this sink can not carry ") + EncoderName(encoder_));
    return 0;
  }
  channels_ = c.channel_mode == 0 ? 1 : 2;
  rate_ = c.samplerate == 0 ? PickSampleRate(channels_, c.bitrate) : RateHz(c.samplerate);
  bitrate_ = c.bitrate;
  if (rate_ == 0) {
    Fail(kStateConfigError, "bad sample rate value " + std::to_string(c.samplerate));
    return 0;
  }
  if (transport() == Transport::kNet &&
      !((NetRates(NetKindOf(protocol), encoder_) >> RateValue(rate_)) & 1)) {
    Fail(kStateConfigError, std::string(EncoderName(encoder_)) + " at " + std::to_string(rate_) +
                                " Hz can not be sent over protocol " + std::to_string(protocol));
    return 0;
  }
  sdp_.clear();
  if (transport() == Transport::kHlsUpload) {
    RemoteParams remote;
    std::string base, why;
    std::lock_guard lock(settings_mutex_);
    if (!RemoteOf(settings_, remote, base, why)) {
      Fail(kStateConfigError, why);
      return 0;
    }
  }
  if (transport() == Transport::kNet) {
    NetTarget target;
    std::string why;
    Settings copy;
    {
      std::lock_guard lock(settings_mutex_);
      copy = settings_;
    }
    if (!MakeNetTarget(protocol, encoder_, copy, target, why)) {
      Fail(kStateConfigError, why);
      return 0;
    }
  }
  encoder_settings_ = EncoderSettings{
      encoder_, rate_, channels_, bitrate_, c.channel_mode, c.highquality != 0, c.bitreservoir != 0,
      c.cutoff};
  // The codec settings are checked here; the connection's (host, mount ...) at Connect.
  auto trial = std::make_unique<castio::Encoder>();
  std::string error;
  if (!trial->Open(encoder_settings_, error)) {
    Fail(kStateConfigError, error);
    return 0;
  }
  encoder_obj_ = std::move(trial);
  if (transport() == Transport::kNet) {
    const NetKind k = NetKindOf(protocol);
    std::lock_guard lock(settings_mutex_);
    if (k == NetKind::kRtpTs) {
      sdp_ = RtpTsSdp(settings_.host, settings_.port, settings_.payload_type, settings_.name);
    } else if (k == NetKind::kRtp) {
      NetTarget target;
      MakeNetTarget(protocol, encoder_, settings_, target, error);
      sdp_ = RtpSdp(target.url, encoder_obj_->Context(), settings_.payload_type, settings_.name,
                    error);
      if (sdp_.empty()) {
        Fail(kStateConfigError, error);
        return 0;
      }
    }
  }
  if (LogEnabled(5)) {
    std::lock_guard lock(settings_mutex_);
    // Names what is configured; the password and the key are never written.
    Log(5, "stream " + name + ": protocol " + std::to_string(protocol) + ", " +
               EncoderName(encoder_) + " " + std::to_string(bitrate_) + " b/s, " +
               std::to_string(rate_) + " Hz, " + std::to_string(channels_) + " channels, host " +
               settings_.host + ", mount " + settings_.mount + ", user \"" + settings_.user + "\"");
  }
  {
    std::lock_guard lock(settings_mutex_);
    shout_params_ = Shout(settings_);
  }
  prepared_ = true;
  state_.store(kStateReady);
  error_.clear();
  return 1;
}

uint32_t StreamObject::Carrier() const {
  const bool hls_master =
      master_protocol_ == kHlsFile || master_protocol_ == kHlsSftp || master_protocol_ == kHlsFtp;
  return protocol == kHlsSync && hls_master ? master_protocol_ : protocol;
}

bool StreamObject::IsPrepared() {
  int32_t expected = kStateConnectError;
  if (prepared_) state_.compare_exchange_strong(expected, kStateReady);
  return prepared_;
}

ShoutParams StreamObject::Shout(const Settings& s) const {
  ShoutParams p;
  p.icy = transport() == Transport::kShoutcast;
  std::string host = s.host;
  if (host.rfind("https://", 0) == 0) {
    p.tls = true;
    host = host.substr(8);
  } else if (host.rfind("http://", 0) == 0) {
    host = host.substr(7);
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  p.host = host;
  p.port = s.port;
  p.mount = s.mount;
  if (!p.icy && !p.mount.empty() && p.mount[0] != '/') p.mount = "/" + p.mount;
  if (p.icy) p.mount.clear();
  p.user = s.user.empty() ? "source" : s.user;
  p.password = s.password;
  // A Shoutcast 2 server takes a legacy source for stream id N as "password:#N".
  if (protocol == kShoutcast && !s.mount.empty() &&
      s.mount.find_first_not_of("0123456789") == std::string::npos) {
    p.password += ":#" + s.mount;
  }
  p.format = ShoutFormat(encoder_);
  p.name = s.name;
  p.description = s.description;
  p.genre = s.genre;
  p.url = s.url;
  p.pubstream = s.pubstream;
  p.bitrate = bitrate_;
  p.rate = rate_;
  p.channels = channels_;
  return p;
}

bool StreamObject::Connect(CastioEventCallback cb, void* user) {
  if (!prepared_) {
    Fail(kStateConfigError, "connect without configuration");
    return false;
  }
  if (running_ || waiting_sync_) return true;
  Settings s;
  {
    std::lock_guard lock(settings_mutex_);
    s = settings_;
  }
  const Transport t = transport();
  std::string error;
  // What an incomplete configuration lacks is reported now, as a configuration error.
  if ((t == Transport::kIcecast || t == Transport::kShoutcast) &&
      (s.host.empty() || s.port == 0 || s.port > 65535 ||
       (t == Transport::kIcecast && s.mount.empty()))) {
    Fail(kStateConfigError,
         t == Transport::kIcecast ? "host, port and mount are needed" : "host and port are needed");
    return false;
  }
  if (t == Transport::kNet) return ConnectNet(s, cb, user);
  std::string path;
  // An upload that goes on after a reconnect keeps its staging folder, its server and what
  // it knows there: the playlist carries on, and the segments of the earlier run are deleted
  // once they leave it.
  const bool upload_goes_on =
      t == Transport::kHlsUpload && uploader_ != nullptr && !uploader_->Broken();
  if (t == Transport::kHlsUpload && !upload_goes_on) {
    EndHls(false);
    RemoteParams remote;
    std::string base;
    if (!RemoteOf(s, remote, base, error)) {
      Fail(kStateConfigError, error);
      return false;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/castio-hls-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      Fail(kStateConnectError, "can not make a staging folder for the HLS upload");
      return false;
    }
    state_.store(kStateConnecting);
    error_.clear();
    auto store = Carrier() == kHlsFtp ? MakeFtpStore(remote) : MakeSftpStore(remote);
    // A server that refuses everything for longer than the playlist spans breaks the
    // stream, so that the worker connects again.
    const auto give_up = std::chrono::milliseconds(
        std::max<int64_t>(20000, int64_t(s.fragment_time * 1000.0) * s.fragment_count));
    // A step that takes longer than a segment lasts falls behind the stream.
    const auto lag =
        std::chrono::milliseconds(std::max<int64_t>(1000, int64_t(s.fragment_time * 1000.0)));
    uploader_ = std::make_unique<HlsUploader>(std::move(store), templ, base, lag, give_up);
    if (!uploader_->Start(error)) {
      uploader_.reset();
      Fail(kStateConnectError, error);
      return false;
    }
    hls_folder_ = templ;
    hls_base_ = base;
  }
  if (t == Transport::kHlsUpload) path = (hls_folder_ / hls_base_).string();
  if (t == Transport::kHls || t == Transport::kFile) {
    const std::string root = t == Transport::kFile ? s.host.substr(7) : s.host;
    bool unavailable = false;
    path = PathUnderRoot(root, s.mount, error, &unavailable);
    if (path.empty()) {
      // The configuration was accepted: an HLS folder that is away (a share remounting) is
      // a connection error, which the worker retries.
      Fail(t == Transport::kHls && unavailable ? kStateConnectError : kStateConfigError, error);
      return false;
    }
    if (t == Transport::kHls) {
      hls_folder_ = std::filesystem::path(path).parent_path();
      hls_base_ = std::filesystem::path(path).filename().string();
    }
  }
  state_.store(kStateConnecting);
  error_.clear();
  encoder_obj_ = std::make_unique<castio::Encoder>();
  if (!encoder_obj_->Open(encoder_settings_, error)) {
    Fail(kStateConfigError, error);
    return false;
  }
  if (t == Transport::kIcecast || t == Transport::kShoutcast || t == Transport::kFile) {
    sink_ = t == Transport::kFile ? MakeFileSink(path) : MakeShoutSink(Shout(s));
    if (!sink_->Begin(error)) {
      sink_.reset();
      Fail(kStateConnectError, error);
      return false;
    }
    const auto deadline = Clock::now() + kOwnConnectTimeout;
    for (;;) {
      const int polled = sink_->Poll(error);
      if (polled == 1) break;
      if (polled < 0) {
        sink_.reset();
        Fail(kStateConnectError, error);
        return false;
      }
      const bool cancel = cb != nullptr ? cb(user, 1, 0, 0) == 1 : false;
      if (cb == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (cancel || Clock::now() >= deadline) {
        sink_.reset();
        if (cancel) {
          state_.store(kStateReady);
          Log(5, "stream " + name + ": connection cancelled");
        } else {
          Fail(kStateConnectError, "connect time-out");
        }
        return false;
      }
    }
    sink_error_.clear();
    MuxLink link;
    if (InStreamTitles()) {
      // The first link's header waits for the audio, so that the title sent as the stream
      // starts is in it; Opus starts the later links from the audio it kept.
      link.header_at_first_packet = true;
      if (encoder_ == kOpus) encoder_obj_->KeepTail(OpusPrimeFrames(rate_));
      ++ogg_serial_;
      link.serial = ogg_serial_;
      std::lock_guard lock(title_mutex_);
      retitle_.store(true);  // the title known now (or by the first packet) goes in
    }
    if (t == Transport::kIcecast && encoder_ == kVorbis) {
      const std::string stream_name = name;
      titles_ = std::make_unique<ShoutTitles>(
          Shout(s), [stream_name](const std::string& title, bool ok, const std::string& e) {
            if (!ok) {
              Log(3, "stream " + stream_name + ": " + e);
            } else if (LogEnabled(5)) {
              Log(5, "stream " + stream_name + ": title \"" + title + "\"");
            }
          });
    }
    if (!muxer_.OpenStream(
            StreamFormat(encoder_), encoder_obj_->Context(),
            [this](const uint8_t* data, size_t size) {
              return sink_->Send(data, size, sink_error_);
            },
            error, link)) {
      titles_.reset();
      sink_.reset();
      Fail(sink_error_.empty() ? kStateConfigError : kStateConnectError,
           sink_error_.empty() ? error : sink_error_);
      return false;
    }
  } else {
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
    // stream's end is (EndHls).
    std::string error_tidy;
    if (!TidyPlaylist(hls_folder_, hls_base_, false, error_tidy)) {
      Fail(kStateConnectError, error_tidy);
      return false;
    }
    if (t == Transport::kHls) RemoveUnlistedSegments(hls_folder_, hls_base_);
    const bool fresh_upload = t == Transport::kHlsUpload && !upload_goes_on;
    av_dict_set(&options, "hls_flags",
                t == Transport::kHlsUpload ? (fresh_upload ? "temp_file+omit_endlist"
                                                           : "temp_file+omit_endlist+append_list")
                                           : "delete_segments+temp_file+append_list+omit_endlist",
                0);
    if (fresh_upload) av_dict_set(&options, "hls_start_number_source", "epoch_us", 0);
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
    const bool ok =
        muxer_.OpenFile("hls", path + ".m3u8", encoder_obj_->Context(), &options, error);
    av_dict_free(&options);
    if (!ok) {
      Fail(kStateConnectError, error);
      return false;
    }
    hls_failed_ = false;
  }
  overload_.store(false);
  waiting_sync_.store(true);
  state_.store(kStateWaitSync);
  Log(4, "stream " + name + ": connected");
  return true;
}

void StreamObject::EndHls(bool end) {
  if (hls_base_.empty()) return;
  // After a connection error the stream is retried: its playlist is not at its end.
  end = end && !hls_failed_;
  std::string error;
  if (end && !TidyPlaylist(hls_folder_, hls_base_, true, error)) {
    Log(2, "stream " + name + ": HLS: the playlist could not be ended: " + error);
  }
  if (uploader_ != nullptr) {
    if (!uploader_->Finish(error) && end) {
      Log(2, "stream " + name +
                 ": HLS upload: the final playlist did not reach the server: " + Redact(error));
    }
    uploader_.reset();
  }
  hls_folder_.clear();
  hls_base_.clear();
  hls_failed_ = false;
}

bool StreamObject::RemoteOf(const Settings& s, RemoteParams& remote, std::string& base,
                            std::string& error) const {
  std::string host, scheme;
  if (!CleanNetHost(s.host, host, scheme, error)) return false;
  remote.host = host;
  remote.port = s.port;
  if (remote.port > 65535) {
    error = "the port must be 0 to 65535";
    return false;
  }
  if (!SplitRemoteMount(s.mount, Carrier() == kHlsSftp, remote.folder, base, error)) return false;
  remote.user = s.user;
  remote.password = s.password;
  remote.private_key = s.sshprivkey;
  remote.known_hosts = s.known_hosts;
  return true;
}

bool StreamObject::ConnectNet(const Settings& s, CastioEventCallback cb, void* user) {
  NetTarget target;
  std::string error;
  if (!MakeNetTarget(protocol, encoder_, s, target, error)) {
    Fail(kStateConfigError, error);
    return false;
  }
  state_.store(kStateConnecting);
  error_.clear();
  encoder_obj_ = std::make_unique<castio::Encoder>();
  if (!encoder_obj_->Open(encoder_settings_, error)) {
    Fail(kStateConfigError, error);
    return false;
  }
  AVDictionary* options = nullptr;
  for (const auto& [key, value] : target.options)
    av_dict_set(&options, key.c_str(), value.c_str(), 0);
  // While connecting the caller may cancel; afterwards each write has its own deadline.
  connect_cancelled_ = false;
  const auto connect_deadline = Clock::now() + kOwnConnectTimeout;
  write_deadline_ = Clock::time_point::max();
  const bool ok = muxer_.OpenFile(target.format.c_str(), target.url, encoder_obj_->Context(),
                                  &options, error, [this, cb, user, connect_deadline] {
                                    if (write_deadline_ != Clock::time_point::max())
                                      return Clock::now() >= write_deadline_;
                                    if (cb != nullptr && cb(user, 0, 0, 0) == 1)
                                      connect_cancelled_ = true;
                                    return connect_cancelled_ || Clock::now() >= connect_deadline;
                                  });
  av_dict_free(&options);
  if (!ok) {
    muxer_.Finish();
    if (connect_cancelled_) {
      state_.store(kStateReady);
      Log(5, "stream " + name + ": connection cancelled");
    } else {
      Fail(kStateConnectError, error);
    }
    return false;
  }
  write_deadline_ = Clock::now() + kNetWriteTimeout;
  play_out_ = target.play_out;
  overload_.store(false);
  waiting_sync_.store(true);
  state_.store(kStateWaitSync);
  Log(4, "stream " + name + ": connected to " + target.url);
  return true;
}

void StreamObject::StartStream() {
  if (!waiting_sync_.exchange(false)) return;
  running_.store(true);
  state_.store(kStateRunning);
}

void StreamObject::Close() {
  const bool was_connected = muxer_.IsOpen();
  write_deadline_ = Clock::now() + kNetWriteTimeout;  // the tail and the trailer, bounded
  if (was_connected && state_.load() != kStateConnectError && encoder_obj_ != nullptr) {
    std::string error;
    encoder_obj_->Flush([&](AVPacket* p) { return Deliver(p, error); }, error);
  }
  // A stream closed after an error keeps nobody waiting; a healthy one lets its receiver
  // play the end (bounded: the write deadline caps every step of the close).
  const bool healthy = state_.load() == kStateRunning || state_.load() == kStateWaitSync;
  muxer_.Finish(healthy ? std::min(play_out_, std::chrono::milliseconds(2000))
                        : std::chrono::milliseconds(0));
  play_out_ = {};
  if (!hls_base_.empty()) {
    // The playlist stays live (a run closed before any audio leaves no empty segment in
    // it), and an upload sends what the muxer wrote at its end on its own thread.
    hls_failed_ = hls_failed_ || state_.load() == kStateConnectError;
    std::string error;
    if (was_connected && !TidyPlaylist(hls_folder_, hls_base_, false, error)) {
      Log(2, "stream " + name + ": HLS: " + error);
    }
    if (was_connected && uploader_ == nullptr) RemoveUnlistedSegments(hls_folder_, hls_base_);
    if (uploader_ != nullptr) uploader_->Nudge();
  }
  titles_.reset();
  if (sink_ != nullptr) {
    std::string error;
    sink_->Flush(error);
    sink_->Close();
    sink_.reset();
  }
  running_.store(false);
  waiting_sync_.store(false);
  overload_.store(false);
  if (prepared_ && state_.load() != kStateConfigError) state_.store(kStateReady);
  if (was_connected) Log(4, "stream " + name + ": closed");
}

bool StreamObject::Deliver(AVPacket* packet, std::string& error) {
  const bool copyright = copyright_.load(std::memory_order_relaxed);
  if (encoder_ == kMp3 || encoder_ == kMp2) {
    SetMpegCopyright(packet->data, static_cast<size_t>(packet->size), copyright);
  } else if (encoder_ == kAac &&
             (transport() == Transport::kHls || transport() == Transport::kHlsUpload ||
              (transport() == Transport::kNet && CarriesTs(NetKindOf(protocol))))) {
    // ADTS of our own, so that the copyright bit reaches the listener.
    if (adts_ == nullptr) adts_ = av_packet_alloc();
    av_packet_unref(adts_);
    if (adts_ == nullptr || av_new_packet(adts_, packet->size + 7) < 0) {
      error = "out of memory";
      return false;
    }
    MakeAdtsHeader(adts_->data, static_cast<size_t>(packet->size), rate_, channels_, copyright);
    std::memcpy(adts_->data + 7, packet->data, static_cast<size_t>(packet->size));
    av_packet_copy_props(adts_, packet);
    return muxer_.Write(adts_, error);
  }
  return muxer_.Write(packet, error);
}

int64_t StreamObject::Encode(const float* a, const float* l, const float* r, uint32_t count,
                             CastioEventCallback cb, void* user) {
  if (!running_.load() || encoder_obj_ == nullptr) return -1;
  std::string error;
  if (retitle_.load() && sink_ != nullptr && InStreamTitles() && !Retitle(error)) {
    running_.store(false);
    Fail(kStateConnectError, sink_error_.empty() ? error : sink_error_);
    return -1;
  }
  write_deadline_ = Clock::now() + kNetWriteTimeout;
  const bool ok = encoder_obj_->Write(
      a, l, r, count, IsPlanar(), [&](AVPacket* p) { return Deliver(p, error); }, error);
  // Title updates wait until the server has had the first audio page.
  if (ok && titles_ != nullptr && !titles_->audio_out() && muxer_.HeaderWritten() &&
      sink_->Sent() > muxer_.HeaderBytes()) {
    titles_->AudioOut();
  }
  if (!ok) {
    if (!sink_error_.empty()) error = sink_error_;
    running_.store(false);
    Fail(kStateConnectError, error);
    return -1;
  }
  if (uploader_ != nullptr) {
    // The uploader runs apart: a lagging server shows as net overload with its error, one
    // that keeps failing ends the connection.
    if (uploader_->Broken()) {
      running_.store(false);
      Fail(kStateConnectError, "HLS upload: " + uploader_->Error());
      return -1;
    }
    const bool lagging = uploader_->Lagging();
    overload_.store(lagging);
    if (lagging) {
      error_ = Redact("HLS upload: " + uploader_->Error());
    } else if (!error_.empty()) {
      error_.clear();
    }
    return 0;
  }
  if (sink_ == nullptr) return 0;
  // FLAC and PCM send at their own rate, not at the configured one.
  const bool own_rate = encoder_ == kFlac || ((kPcmMask >> encoder_) & 1);
  const SendQueueLimits limits =
      SendQueueLimitsFor(own_rate ? MaxBitrateOf(encoder_, channels_, rate_) : bitrate_);
  const size_t soft = limits.soft;
  const size_t hard = limits.hard;
  if (!sink_->Flush(error)) {
    running_.store(false);
    Fail(kStateConnectError, error);
    return -1;
  }
  size_t queued = sink_->Queued();
  overload_.store(queued > soft);
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (queued > hard) {
    const bool cancel = cb != nullptr ? cb(user, 1, queued, hard) == 1 : false;
    if (cb == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (cancel || (cb == nullptr && Clock::now() >= deadline)) return -2;
    if (!sink_->Flush(error)) {
      running_.store(false);
      Fail(kStateConnectError, error);
      return -1;
    }
    queued = sink_->Queued();
  }
  return 0;
}

int64_t StreamObject::SendText(const char* text) {
  const Transport t = transport();
  if (t != Transport::kIcecast && t != Transport::kShoutcast) return 0;
  if (std::string(StreamFormat(encoder_)) == "matroska") return 0;  // no title in the stream
  ShoutParams params;
  {
    std::lock_guard lock(settings_mutex_);
    params = shout_params_;
  }
  const std::string title = TitleOf(text);
  if (InStreamTitles()) {
    // Encode takes it: into the header while that is not written, else into a new link
    // (Opus, FLAC) or a title update once the audio has gone out (Vorbis).
    std::lock_guard lock(title_mutex_);
    next_title_ = title;
    retitle_.store(true);
    return 1;
  }
  std::string error;
  if (!ShoutUpdateTitle(params, title, error)) {
    Log(3, "stream " + name + ": " + error);
    return 0;
  }
  if (LogEnabled(5)) Log(5, "stream " + name + ": title \"" + title + "\"");
  return 1;
}

bool StreamObject::InStreamTitles() const {
  return transport() == Transport::kIcecast &&
         (encoder_ == kOpus || encoder_ == kFlac || encoder_ == kVorbis);
}

bool StreamObject::Retitle(std::string& error) {
  std::string title;
  {
    std::lock_guard lock(title_mutex_);
    title = next_title_;
    retitle_.store(false);
  }
  if (!muxer_.HeaderWritten()) {
    muxer_.SetTitle(title);
    return true;
  }
  if (encoder_ == kVorbis) {
    // The server rebuilds a Vorbis stream itself and keeps it seamless across its links.
    if (titles_ != nullptr) titles_->Post(title);
    return true;
  }
  const auto deliver = [&](AVPacket* p) { return Deliver(p, error); };
  const auto send = [this](const uint8_t* data, size_t size) {
    return sink_->Send(data, size, sink_error_);
  };
  MuxLink link;
  link.title = title;
  link.serial = ++ogg_serial_;
  if (encoder_ != kOpus) {
    // FLAC frames stand alone: the encoder goes on into the next link.
    muxer_.Finish();  // ends this link of the chain
    return muxer_.OpenStream(StreamFormat(encoder_), encoder_obj_->Context(), send, error, link);
  }
  // An Opus link ends with all of its audio (the encoder flushed, the padding trimmed) and
  // the next one starts with a new encoder, primed with the audio before the change: the
  // decoder discards that through the pre-skip, so no sample goes missing or comes twice,
  // and it meets the first new sample with the state the real audio gave it.
  const std::vector<float> tail = encoder_obj_->Tail();
  if (!encoder_obj_->Flush(deliver, error)) return false;
  muxer_.Finish();
  auto next = std::make_unique<castio::Encoder>();
  if (!next->Open(encoder_settings_, error)) return false;
  next->KeepTail(OpusPrimeFrames(rate_));
  link.preroll = static_cast<uint32_t>(tail.size() / 2);
  if (!muxer_.OpenStream(StreamFormat(encoder_), next->Context(), send, error, link)) return false;
  encoder_obj_ = std::move(next);
  return encoder_obj_->Prime(tail.data(), link.preroll, deliver, error);
}

void StreamObject::Marker(uint32_t tag, bool flag) {
  markers_.fetch_add(1);
  if (LogEnabled(6)) {
    Log(6, "stream " + name + ": marker " + std::to_string(tag & 1) + (flag ? " in" : " at start"));
  }
}

}  // namespace castio

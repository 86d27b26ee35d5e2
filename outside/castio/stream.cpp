#include "outside/castio/stream.h"

#include <cstring>

#include "outside/castio/redact.h"
#include "tools/base/strings.h"

namespace castio {
namespace {

std::string Text(const char* s) {
  return s != nullptr ? s : "";
}

// The encoders a transport carries that this build has.
uint32_t Carried(const Transport* transport) {
  return transport != nullptr ? transport->Encoders() & AvailableEncoders() : 0;
}

}  // namespace

StreamObject::StreamObject(uint32_t protocol_code, std::string stream_name)
    : Object(kStreamKind, std::move(stream_name)), protocol(protocol_code), io_(name) {
  InstallFfmpegLog();
  SelectTransport();
}

StreamObject::~StreamObject() {
  Close();
  if (transport_ != nullptr) transport_->End(io_, true);
  std::lock_guard lock(settings_mutex_);
  RemoveSecret(settings_.password);
  RemoveKeySecret(settings_.sshprivkey);
}

void StreamObject::SelectTransport() {
  const uint32_t carrier = CarrierOf(protocol, master_protocol_);
  const TransportEntry* entry = FindTransport(carrier, settings_.host);
  if (entry == entry_ && (transport_ == nullptr || transport_->carrier == carrier)) return;
  // The connection goes with the transport that made it.
  if (io_.muxer.IsOpen()) Close();
  if (transport_ != nullptr) transport_->End(io_, false);
  std::shared_ptr<Transport> next;
  if (entry != nullptr) next = entry->make(protocol, carrier);
  io_.own_adts = next != nullptr && next->OwnAdts();
  entry_ = entry;
  std::lock_guard lock(transport_mutex_);
  transport_ = std::move(next);
}

void StreamObject::SetMasterProtocol(uint32_t master) {
  master_protocol_ = master;
  SelectTransport();
}

void StreamObject::SetErrorText(const char* text) {
  io_.error = Redact(Text(text));
}

uint32_t StreamObject::Encoders() const {
  return Carried(transport_.get());
}

uint32_t StreamObject::SampleRates(uint32_t channels, uint32_t bitrate) const {
  uint32_t rates = RatesFor(io_.encoder, channels, bitrate);
  if (transport_ != nullptr) rates &= transport_->Rates(io_.encoder);
  return rates;
}

uint32_t StreamObject::PickSampleRate(uint32_t channels, uint32_t bitrate) const {
  const uint32_t preferred = PickRate(io_.encoder, channels, bitrate);
  const uint32_t usable = SampleRates(channels, bitrate);
  if ((usable >> RateValue(preferred)) & 1) return preferred;
  for (uint32_t v = kRateValues - 1; v >= 1; --v) {
    if ((usable >> v) & 1) return RateHz(v);
  }
  return preferred;
}

uint32_t StreamObject::FecCaps() const {
  return transport_ != nullptr ? transport_->FecCaps() : 0;
}

void StreamObject::ShowFlags(uint8_t* f) const {
  std::memset(f, 0, kShowFlagCount);
  f[kShowEnable] = f[kShowOn] = 1;
  if (transport_ == nullptr) return;
  f[kShowBitrate] = f[kShowHost] = f[kShowHighquality] = f[kShowBitreservoir] = f[kShowCutoff] = 1;
  f[kShowAdbreakCopyright] = 1;
  transport_->ShowFlags(f);
}

uint32_t StreamObject::BlockSize() const {
  if (io_.encoder_obj != nullptr && io_.encoder_obj->Context() != nullptr) {
    return io_.encoder_obj->BlockSize();
  }
  return 1152;
}

bool StreamObject::Open(uint32_t encoder) {
  if (encoder >= kEncoderCount || !((AvailableEncoders() >> encoder) & 1)) {
    io_.Fail(kStateConfigError, std::string("encoder ") + std::to_string(encoder) +
                                    " is not available (no HE-AAC encoder in this build)");
    return false;
  }
  // The host is not known yet; the protocol's own transport decides.
  const TransportEntry* own = FindTransport(protocol, {});
  if (own == nullptr || !((Carried(own->make(protocol, protocol).get()) >> encoder) & 1)) {
    io_.Fail(kStateConfigError, std::string("protocol ") + std::to_string(protocol) +
                                    " can not carry encoder " + EncoderName(encoder));
    return false;
  }
  io_.encoder = encoder;
  open_ = true;
  return true;
}

int64_t StreamObject::Apply(const CastioStreamConfig& c) {
  prepared_ = false;
  ConnectSettings s;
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
  s.service_type = std::string(base::TrimBlanks(Text(c.service_type)));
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
  if (transport_ != nullptr) transport_->Reconfigure(io_, settings_, s);
  {
    std::lock_guard lock(settings_mutex_);
    RemoveSecret(settings_.password);
    RemoveKeySecret(settings_.sshprivkey);
    settings_ = std::move(s);
  }
  SelectTransport();
  if (transport_ == nullptr) {
    io_.Fail(kStateConfigError,
             "protocol " + std::to_string(protocol) + " is not available in this castio");
    return 0;
  }
  if ((!open_ || c.encoder != io_.encoder) && !Open(c.encoder)) return 0;
  if (!((Encoders() >> io_.encoder) & 1)) {
    io_.Fail(kStateConfigError, std::string("this sink can not carry ") + EncoderName(io_.encoder));
    return 0;
  }
  io_.channels = c.channel_mode == 0 ? 1 : 2;
  io_.rate = c.samplerate == 0 ? PickSampleRate(io_.channels, c.bitrate) : RateHz(c.samplerate);
  io_.bitrate = c.bitrate;
  if (io_.rate == 0) {
    io_.Fail(kStateConfigError, "bad sample rate value " + std::to_string(c.samplerate));
    return 0;
  }
  if (!((transport_->Rates(io_.encoder) >> RateValue(io_.rate)) & 1)) {
    io_.Fail(kStateConfigError,
             std::string(EncoderName(io_.encoder)) + " at " + std::to_string(io_.rate) +
                 " Hz can not be sent over protocol " + std::to_string(protocol));
    return 0;
  }
  sdp_.clear();
  ConnectSettings applied;
  {
    std::lock_guard lock(settings_mutex_);
    applied = settings_;
  }
  std::string error;
  if (!transport_->Validate(io_, applied, error)) {
    io_.Fail(kStateConfigError, error);
    return 0;
  }
  io_.encoder_settings =
      EncoderSettings{io_.encoder,    io_.rate,           io_.channels,        io_.bitrate,
                      c.channel_mode, c.highquality != 0, c.bitreservoir != 0, c.cutoff};
  // The codec settings are checked here; the connection's (host, mount ...) at Connect.
  auto trial = std::make_unique<castio::Encoder>();
  if (!trial->Open(io_.encoder_settings, error)) {
    io_.Fail(kStateConfigError, error);
    return 0;
  }
  io_.encoder_obj = std::move(trial);
  if (!transport_->Configure(io_, applied, sdp_, error)) {
    io_.Fail(kStateConfigError, error);
    return 0;
  }
  if (LogEnabled(5)) {
    // Names what is configured; the password and the key are never written.
    Log(5, "stream " + name + ": protocol " + std::to_string(protocol) + ", " +
               EncoderName(io_.encoder) + " " + std::to_string(io_.bitrate) + " b/s, " +
               std::to_string(io_.rate) + " Hz, " + std::to_string(io_.channels) +
               " channels, host " + applied.host + ", mount " + applied.mount + ", user \"" +
               applied.user + "\"");
  }
  prepared_ = true;
  io_.state.store(kStateReady);
  io_.error.clear();
  return 1;
}

bool StreamObject::IsPrepared() {
  int32_t expected = kStateConnectError;
  if (prepared_) io_.state.compare_exchange_strong(expected, kStateReady);
  return prepared_;
}

bool StreamObject::Connect(CastioEventCallback cb, void* user) {
  if (!prepared_ || transport_ == nullptr) {
    io_.Fail(kStateConfigError, "connect without configuration");
    return false;
  }
  if (running_ || waiting_sync_) return true;
  ConnectSettings s;
  {
    std::lock_guard lock(settings_mutex_);
    s = settings_;
  }
  std::string peer;
  if (!transport_->Connect(io_, s, cb, user, peer)) return false;
  io_.overload.store(false);
  waiting_sync_.store(true);
  io_.state.store(kStateWaitSync);
  Log(4, "stream " + name + ": connected" + (peer.empty() ? "" : " to " + peer));
  return true;
}

void StreamObject::StartStream() {
  if (!waiting_sync_.exchange(false)) return;
  running_.store(true);
  io_.state.store(kStateRunning);
}

void StreamObject::Close() {
  const bool was_connected = io_.muxer.IsOpen();
  if (transport_ != nullptr) transport_->Writing();  // the tail and the trailer, bounded
  if (was_connected && io_.state.load() != kStateConnectError && io_.encoder_obj != nullptr) {
    std::string error;
    io_.encoder_obj->Flush([&](AVPacket* p) { return io_.Deliver(p, error); }, error);
  }
  // A stream closed after an error keeps nobody waiting; a healthy one lets its receiver
  // play the end (bounded: the write deadline caps every step of the close).
  const bool healthy = io_.state.load() == kStateRunning || io_.state.load() == kStateWaitSync;
  const std::chrono::milliseconds play_out =
      transport_ != nullptr ? transport_->PlayOut() : std::chrono::milliseconds(0);
  io_.muxer.Finish(healthy ? std::min(play_out, std::chrono::milliseconds(2000))
                           : std::chrono::milliseconds(0));
  if (transport_ != nullptr) transport_->Closed(io_, was_connected);
  running_.store(false);
  waiting_sync_.store(false);
  io_.overload.store(false);
  if (prepared_ && io_.state.load() != kStateConfigError) io_.state.store(kStateReady);
  if (was_connected) Log(4, "stream " + name + ": closed");
}

int64_t StreamObject::Encode(const float* a, const float* l, const float* r, uint32_t count,
                             CastioEventCallback cb, void* user) {
  if (!running_.load() || io_.encoder_obj == nullptr) return -1;
  std::string error;
  if (!transport_->BeforeEncode(io_, error)) {
    running_.store(false);
    io_.Fail(kStateConnectError, error);
    return -1;
  }
  if (transport_->Dropping(io_)) return 0;
  transport_->Writing();
  const bool ok = io_.encoder_obj->Write(
      a, l, r, count, IsPlanar(), [&](AVPacket* p) { return io_.Deliver(p, error); }, error);
  transport_->Encoded(io_, ok, error);
  if (ok) {
    switch (transport_->Pace(io_, error, cb, user)) {
      case Paced::kOk:
        return 0;
      case Paced::kGaveUp:
        return -2;
      case Paced::kBroken:
        break;
    }
  }
  running_.store(false);
  io_.Fail(kStateConnectError, error);
  return -1;
}

int64_t StreamObject::SendText(const char* text) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(transport_mutex_);
    transport = transport_;
  }
  return transport != nullptr ? transport->SendText(io_, text) : 0;
}

void StreamObject::Marker(uint32_t tag, bool flag) {
  markers_.fetch_add(1);
  if (LogEnabled(6)) {
    Log(6, "stream " + name + ": marker " + std::to_string(tag & 1) + (flag ? " in" : " at start"));
  }
}

}  // namespace castio

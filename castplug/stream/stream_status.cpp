/*
 * Turns the condition of one stream output into the record that status readers see.
 * FormatStreamStatus combines the settings, the output's atomic flags, the stream's own answers
 * and the processor's meters, then publishes the finished record through the output. The record
 * and the reporter persist between calls: error texts, the SDP and the last time text are carried
 * over unless a branch replaces them. State changes are logged as they are stored, so a steady
 * state produces no repeated lines.
 */
#include "castplug/stream/stream_status.h"

#include <cstdio>

#include "castplug/host/log_bridge.h"
#include "castplug/stream/stereo_helper.h"

namespace castplug {

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int32_t kInfo = 4;
constexpr int32_t kCastioCreated = 1;  // made and opened, not configured yet

void TakeShowFlags(StreamShow& show, const uint8_t* f) {
  // The position in this table is the flag's index in the byte array, so reordering entries
  // silently reassigns flags. The assertion below guards only the count.
  bool* members[] = {&show.enable,       &show.on,          &show.bitrate,
                     &show.host,         &show.port,        &show.mount,
                     &show.user,         &show.password,    &show.highquality,
                     &show.pubstream,    &show.name,        &show.description,
                     &show.url,          &show.genre,       &show.fragment,
                     &show.payload,      &show.payloadsize, &show.ttl,
                     &show.sdp,          &show.srcaddr,     &show.ssh,
                     &show.rtpfec,       &show.fecrowcol,   &show.mpegts,
                     &show.bitreservoir, &show.cutoff,      &show.adbreak_copyright};
  static_assert(sizeof(members) / sizeof(members[0]) == 27);
  for (int i = 0; i < 27; ++i) *members[i] = f[i] != 0;
}

std::string Text(const char* s) {
  return s != nullptr ? s : "";
}

}  // namespace

// Any value without a case, kStreamOff included, reads "Off". The results are string literals, so
// callers may keep the pointer.
const char* StreamStatusName(int32_t state) {
  switch (state) {
    case kStreamConfigError:
      return "Config Error";
    case kStreamError:
      return "Error";
    case kStreamConnecting:
      return "Connecting";
    case kStreamRunning:
      return "Running";
    case kStreamNetOverload:
      return "Net Overload";
    case kStreamWaitSync:
      return "Wait Sync";
    case kStreamResync:
      return "Resync";
    case kStreamAudioDrops:
      return "Audio Drops";
    case kStreamStoppedNoAudio:
      return "Stopped (No Audio)";
    case kStreamRunningNoAudio:
      return "Running (No Audio)";
    default:
      return "Off";
  }
}

// Expects a non-negative count; the caller clamps. 93784 s is one day plus 7384 s and gives "1d
// 02:03:04" with the day padded to three places.
std::string ConnectedTimeText(int64_t s) {
  const int64_t days = s / 86400;
  // Day 1000 is still printed in full; the short form starts at 1001.
  if (days >= 1001) return ">1000 days";
  char text[32];
  const int hours = static_cast<int>((s / 3600) % 24);
  const int minutes = static_cast<int>((s / 60) % 60);
  const int seconds = static_cast<int>(s % 60);
  if (days >= 1) {
    std::snprintf(text, sizeof text, "%3lldd %02d:%02d:%02d", static_cast<long long>(days), hours,
                  minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", hours, minutes, seconds);
  }
  return text;
}

void LogStreamStatusChange(StatusReporter& r, int32_t state) {
  StreamStatus& s = r.status->status;
  // The record holds the previous state until here, so it must not be assigned before this call or
  // the change would go unnoticed. The new state is stored even when the log level suppresses the
  // message.
  if (s.status == state) return;
  s.status = state;
  if (MainLogEnabled(kInfo)) {
    WriteMainLog(kInfo, __LINE__,
                 r.output->name + ": Status changed to " + StreamStatusName(state));
  }
}

void FormatStreamStatus(StatusReporter& r, bool refresh) {
  StreamOutputStatus& w = *r.status;
  StreamStatus& s = w.status;
  const bool has_stream = r.stream != nullptr && static_cast<bool>(*r.stream);
  // Null without a stream, so every branch that asks the stream must come after the has_stream
  // test in the chain below.
  const CastioApi* api = has_stream ? r.stream->api : nullptr;
  CastioHandle h = has_stream ? r.stream->handle : nullptr;
  const int64_t now = r.clock->Now();

  if (refresh && has_stream) {
    uint8_t flags[27] = {};
    api->GetShowFlags(h, flags);
    TakeShowFlags(s.show, flags);
  }
  // Fetched once and then kept, as long as the text is not empty.
  if (has_stream && s.show.sdp && s.sdp.empty()) s.sdp = Text(api->GetSdp(h));

  CStreamOutput& out = *r.output;
  // The starting values describe a failure. A branch that leaves led or error alone therefore
  // reports one, as the stop for missing audio does.
  int32_t state = kStreamError;
  int32_t led = kLedError;
  bool error = true;
  auto set_text = [&](const char* text) { s.error_string = text; };
  // Unlike set_text, this fills only an empty text, so an earlier failure message stays visible
  // while the stream connects again.
  auto default_text = [&](const char* text) {
    if (s.error_string.empty()) s.error_string = text;
  };
  // The first match wins, so the order is the priority: switched off hides everything else, and
  // the output's own stop and resync flags outrank whatever the stream reports.
  if (!r.settings->on) {
    state = kStreamOff;
    led = kLedOff;
    error = false;
    s.error_string.clear();
  } else if (out.fifoSlot.no_audio_stop.load()) {
    state = kStreamStoppedNoAudio;
    set_text("No Audio stopped");
  } else if (out.resyncRequested.load()) {
    state = kStreamResync;
    set_text("Resynch requested");
  } else if (!has_stream) {
    // Before its first creation the stream is on its way up; a failed creation, or the
    // moment between a failed stream and its retry, keeps the failure.
    if (!r.failing) {
      state = kStreamConnecting;
      default_text("Connecting...");
    }
  } else if (api->IsNetOverload(h)) {
    state = kStreamNetOverload;
    led = kLedWarning;
    set_text("Net overload");
  } else if (api->IsRunning(h)) {
    // Zero means no overflow was recorded. Otherwise drops are shown for one second after the
    // recorded time, then the state returns to running.
    const int64_t overflow = out.fifoSlot.overflow_time.load();
    // A running stream is not an error even with a warning LED, whereas overload and waiting for
    // sync keep the error flag set.
    error = false;
    if (out.fifoSlot.no_audio.load()) {
      state = kStreamRunningNoAudio;
      led = kLedWarning;
      set_text("No Audio");
    } else if (overflow != 0 && overflow > now - kSecondNs) {
      state = kStreamAudioDrops;
      led = kLedWarning;
      set_text("Audio drops");
    } else {
      state = kStreamRunning;
      led = kLedOk;
      // Reaching normal running is what finally removes a failure text kept through the retries.
      s.error_string.clear();
    }
  } else if (api->IsWaitingSync(h)) {
    state = kStreamWaitSync;
    led = kLedWarning;
    set_text("Waiting synch...");
  } else {
    const int32_t cs = api->GetState(h);
    if (cs == 6) {
      state = kStreamResync;
      led = kLedWarning;
      default_text("Waiting synch...");
    } else if ((cs == kCastioCreated || cs == 2 || cs == 3) && r.failing) {
      // A retry: the failure stands until the stream runs, with the stream's own text where
      // it has one (the worker hands it "connect time-out" after a cancelled connection).
      state = kStreamError;
      const std::string text = Text(api->GetErrorText(h));
      // An empty answer must not wipe out the reason for the earlier failure.
      if (!text.empty()) s.error_string = text;
    } else if (cs == kCastioCreated || cs == 2 || cs == 3) {
      state = kStreamConnecting;
      default_text("Connecting...");
    } else if (cs == 7) {
      state = kStreamConfigError;
      // The stream's text replaces the old one first; the default then steps in only if that text
      // is empty.
      s.error_string = Text(api->GetErrorText(h));
      default_text("Configuration error");
    } else {
      state = kStreamError;
      s.error_string = Text(api->GetErrorText(h));
    }
  }
  LogStreamStatusChange(r, state);
  s.error = error;
  s.led = led;

  // Without a processor the meter values of the last call remain in the record.
  if (r.processor != nullptr) {
    const auto levels = r.processor->GetLevels();
    // GetLevels and GetGains both return the two hold positions first, then the two peaks.
    s.vu.hold = {levels[0], levels[1]};
    s.vu.pk = {levels[2], levels[3]};
    const auto gains = r.processor->GetGains();
    s.process.hold = {gains[0], gains[1]};
    s.process.pk = {gains[2], gains[3]};
  }

  // Zero stands for not connected, so the time text is cleared and no elapsed time is computed.
  if (r.connected_since != 0) {
    const int64_t seconds = (now - r.connected_since) / kSecondNs;
    // The text is formatted again only when the whole second changes, however often this runs.
    if (seconds != r.last_seconds) {
      r.last_seconds = seconds;
      r.last_text = ConnectedTimeText(seconds < 0 ? 0 : seconds);
    }
    s.connected_time = r.last_text;
  } else {
    s.connected_time.clear();
    // No elapsed second equals -1 on a new connection, so second 0 is formatted and the old
    // connection's text is not shown.
    r.last_seconds = -1;
  }
  // An error or warning text takes precedence; the connected time appears only when there is none.
  s.information = !s.error_string.empty() ? s.error_string : s.connected_time;

  if (has_stream) {
    uint32_t rate = api->SampleRateHz(static_cast<uint32_t>(r.settings->samplerate));
    // With Auto the setting names no rate; the one the stream was prepared with counts.
    if (rate == 0 && s.sampleratevu > 0) {
      rate = api->SampleRateHz(static_cast<uint32_t>(s.sampleratevu));
    }
    const uint32_t channels = api->GetChannelCount(h);
    // Integer division by 1000 drops the remainder: 128000 becomes 128.
    s.bitrate_min = static_cast<int32_t>(api->GetMinBitrate(h, channels, rate) / 1000u);
    s.bitrate_max = static_cast<int32_t>(api->GetMaxBitrate(h, channels, rate) / 1000u);
  } else {
    // With no stream to ask, a fixed range is reported.
    s.bitrate_min = 1;
    s.bitrate_max = 576;
  }
  // Publishing comes last and copies the record under the status lock, so readers get a complete
  // one and never a half-updated mix.
  out.PublishStatus(w);
}

}  // namespace castplug

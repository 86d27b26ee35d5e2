// The stand-in live embedder: passes each buffer through unchanged, counts the
// frames and raises a segment event for every second of embedded audio.
#include <cstring>
#include <string>

#include "abi/snap_live_sdk.h"
#include "outside/snap/embedder_core.h"

namespace KantarMedia {
namespace {

// Works without a thread of its own: the caller pushes buffers through AddAudioBuffer, and the
// listener is called from inside the caller's own calls. Initialize opens a session and End closes
// it; initialized_ marks the time between, during which format, channel and recording path are
// fixed. The object can be initialised again after a session.
class LiveEmbedder final : public ISnapLiveAudioEmbedder, public ISnapLiveAudioFormat {
 public:
  // The channel list is moved because it holds pointers into its own strings.
  LiveEmbedder(IEmbedderListener* listener, snap::ChannelList channels, int32_t sample_rate,
               bool online, std::string server)
      : listener_(listener),
        channels_(std::move(channels)),
        sample_rate_(sample_rate),
        online_(online),
        server_(std::move(server)) {}

  bool Busy() const { return initialized_; }

  AUDIOSDK_Error SetBitsPerSample(int32_t bits) override {
    // The frame size follows from the format, so a change in mid-session would misread the
    // caller's buffers and break the open recording.
    if (initialized_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    if (bits != 16 && bits != 24 && bits != 32) return AUDIOSDK_ERROR_FORMAT;
    bits_ = bits;
    return AUDIOSDK_OK;
  }
  AUDIOSDK_Error SetChannels(int32_t channels) override {
    if (initialized_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    if (channels < 1 || channels > 8) return AUDIOSDK_ERROR_FORMAT;
    channel_count_ = channels;
    return AUDIOSDK_OK;
  }

  AUDIOSDK_Error GetAudioFormat(ISnapLiveAudioFormat** format) override {
    // The format interface is this same object, so it lives exactly as long as the embedder and is
    // not deleted separately.
    if (format == nullptr) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
    *format = this;
    return AUDIOSDK_OK;
  }
  AUDIOSDK_Error GetChannelNameList(const char* const** names, int32_t* count) override {
    return channels_.Names(names, count);
  }
  AUDIOSDK_Error GetChannelNameIDList(const int32_t** ids, int32_t* count) override {
    return channels_.Ids(ids, count);
  }
  AUDIOSDK_Error SetChannelName(const char* name) override {
    // Fixed during a session, because segment and timecode events carry the selected name.
    if (initialized_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    return channels_.Select(name);
  }

  AUDIOSDK_Error Initialize() override {
    if (initialized_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    // Opened before any state changes, so a path that can not be opened leaves the embedder
    // uninitialised and the call can be repeated.
    if (!settings_.record_path.empty() && !recorder_.Open(settings_.record_path, WavFormatOf())) {
      return AUDIOSDK_ERROR_FILE;
    }
    initialized_ = true;
    // Frame and segment counts start again together; a stale segment number would hold back events
    // until the new count caught up.
    frames_ = 0;
    segment_ = 0;
    std::string text = "rate=" + std::to_string(sample_rate_) + " bits=" + std::to_string(bits_) +
                       " channels=" + std::to_string(channel_count_) +
                       " channel=" + channels_.Selected();
    listener_->OnEvent(kSnapEventInitialized, sample_rate_, text.c_str());
    return AUDIOSDK_OK;
  }

  AUDIOSDK_Error Finalize() override {
    // Online embedders must end with the overload that takes an option; offline ones use this
    // form, which passes 0 and so raises no final report.
    if (online_) return AUDIOSDK_ERROR_NOT_SUPPORTED;
    return End(0);
  }
  AUDIOSDK_Error Finalize(intptr_t option) override {
    if (!online_) return AUDIOSDK_ERROR_NOT_SUPPORTED;
    return End(option);
  }

  // Passes one buffer through, records it if asked, then counts it. The output must have room for
  // as many bytes as the input, and the format set before Initialize decides how many that is.
  AUDIOSDK_Error AddAudioBuffer(const void* input, void* output, int32_t frames) override {
    if (!initialized_) return AUDIOSDK_ERROR_NOT_INITIALIZED;
    // Null pointers are accepted only together with a count of zero.
    if (frames < 0 || (frames > 0 && (input == nullptr || output == nullptr))) {
      return AUDIOSDK_ERROR_INVALID_ARGUMENT;
    }
    // Widened before multiplying. With 24-bit stereo a frame has 6 bytes, so 480 frames are 2880
    // bytes.
    size_t bytes = static_cast<size_t>(frames) * static_cast<size_t>(WavFormatOf().BytesPerFrame());
    // Input and output may be the same buffer or overlap, which memcpy would not allow.
    std::memmove(output, input, bytes);
    // On a failed write the output already holds the audio, but the frames are not counted and no
    // segment event is raised.
    if (recorder_.IsOpen() && !recorder_.Write(output, frames)) return AUDIOSDK_ERROR_FILE;
    frames_ += frames;
    // A loop, because one buffer may complete several seconds: 100000 frames at 48000 Hz raise
    // segments 1 and 2, and the third follows at 144000. The rate must not be zero or the loop
    // would not end; Create ensures that.
    while (frames_ >= (segment_ + 1) * sample_rate_) {
      ++segment_;
      listener_->OnEvent(kSnapEventSegment, static_cast<intptr_t>(segment_),
                         channels_.Selected().c_str());
    }
    return AUDIOSDK_OK;
  }

  AUDIOSDK_Error EnableRecord(const char* path) override {
    // The recording is opened by Initialize, so a path set later could not take effect in that
    // session. Null turns recording off.
    if (initialized_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    settings_.record_path = path != nullptr ? path : "";
    return AUDIOSDK_OK;
  }
  AUDIOSDK_Error SetThreadCPUAffinity(uint64_t mask) override {
    // Affinity and priority are kept for the report only, which is why they may change during a
    // session.
    settings_.affinity = static_cast<int64_t>(mask);
    return AUDIOSDK_OK;
  }
  AUDIOSDK_Error SetThreadPriority(int32_t priority) override {
    // The same range as in the file embedder; a refused value leaves the earlier one in place.
    if (priority < -15 || priority > 15) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
    settings_.priority = priority;
    return AUDIOSDK_OK;
  }
  AUDIOSDK_Error AddMetadata(const char* key, const char* value) override {
    // An empty value is allowed, an empty key is not. Repeated keys are kept as separate lines.
    if (key == nullptr || *key == '\0' || value == nullptr) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
    settings_.metadata.emplace_back(key, value);
    return AUDIOSDK_OK;
  }
  AUDIOSDK_Error SendReport(const char* comment) override {
    // Allowed in any state; outside a session it shows the counts of the last one.
    Report(0, comment);
    return AUDIOSDK_OK;
  }
  // Stores the timecode for the report and tells the listener. The frame and segment counts are
  // left alone, so segment events keep their rhythm.
  AUDIOSDK_Error ResynchronizeTimecode(int64_t timecode) override {
    if (!initialized_) return AUDIOSDK_ERROR_NOT_INITIALIZED;
    if (timecode < 0) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
    timecode_ = timecode;
    listener_->OnEvent(kSnapEventTimecode, static_cast<intptr_t>(timecode),
                       channels_.Selected().c_str());
    return AUDIOSDK_OK;
  }

 private:
  // Built on each use from the current settings. Samples of 32 bits are taken as float, those of
  // 16 and 24 bits as integers.
  snap::WavFormat WavFormatOf() const { return {sample_rate_, bits_, channel_count_, bits_ == 32}; }

  // Ends the session on the caller's thread. A recording that fails to close does not cut this
  // short: the event and any report still go out, and the error is returned last.
  AUDIOSDK_Error End(intptr_t option) {
    if (!initialized_) return AUDIOSDK_ERROR_NOT_INITIALIZED;
    // Cleared before the listener is called, so from inside the final event the embedder already
    // counts as idle.
    initialized_ = false;
    bool recorded = recorder_.Close();
    // Must come before Report, which prints it.
    finalize_option_ = option;
    listener_->OnEvent(kSnapEventFinalized, static_cast<intptr_t>(frames_),
                       channels_.Selected().c_str());
    // Adds a "comment=final" line that sets this report apart from those of SendReport.
    if (option != 0) Report(0, "final");
    return recorded ? AUDIOSDK_OK : AUDIOSDK_ERROR_FILE;
  }

  // Works on a copy of the settings and hands out a pointer to a local string, so the listener
  // must copy the text before it returns. The length leaves out the terminating null.
  void Report(intptr_t status, const char* comment) {
    snap::CommonSettings s = settings_;
    s.extra = {{"kind", "live"},
               {"online", online_ ? "1" : "0"},
               {"server", server_},
               {"rate", std::to_string(sample_rate_)},
               {"bits", std::to_string(bits_)},
               {"channels", std::to_string(channel_count_)},
               {"frames", std::to_string(frames_)},
               {"timecode", std::to_string(timecode_)},
               {"finalize", std::to_string(finalize_option_)}};
    std::string text = s.Report(channels_, comment);
    listener_->OnReport(status, text.c_str(), static_cast<intptr_t>(text.size()));
  }

  // Not owned; it must outlive the embedder.
  IEmbedderListener* listener_;
  snap::ChannelList channels_;
  int32_t sample_rate_;
  bool online_;
  std::string server_;
  // Defaults that let a caller go straight to Initialize: 16-bit stereo, unless the format
  // interface says otherwise.
  int32_t bits_ = 16;
  int32_t channel_count_ = 2;
  bool initialized_ = false;
  int64_t frames_ = 0;
  // Whole seconds already announced; the next event is due at (segment_ + 1) * sample_rate_
  // frames.
  int64_t segment_ = 0;
  int64_t timecode_ = 0;
  intptr_t finalize_option_ = 0;
  snap::CommonSettings settings_;
  // Open only during a session that has a recording path.
  snap::WavWriter recorder_;
};

// Common to both creation functions; writes the output pointer only when every check has passed.
AUDIOSDK_Error Create(IEmbedderListener* listener, ISnapLiveAudioEmbedder** embedder,
                      const char* licence, intptr_t sample_rate, bool online, const char* server,
                      const char* channel) {
  if (listener == nullptr || embedder == nullptr) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  auto channels = snap::ChannelList::FromLicence(licence);
  if (!channels) return AUDIOSDK_ERROR_LICENCE;
  // Zero is refused here, unlike in the file embedder: there is no file header to take the rate
  // from.
  if (!snap::ValidSampleRate(sample_rate)) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  if (online && (server == nullptr || *server == '\0')) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  // A name the licence does not list is an error; a null or empty one keeps the first channel.
  if (channel != nullptr && *channel != '\0' && channels->Select(channel) != AUDIOSDK_OK) {
    return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  }
  *embedder = new LiveEmbedder(listener, std::move(*channels), static_cast<int32_t>(sample_rate),
                               online, server != nullptr ? server : "");
  return AUDIOSDK_OK;
}

}  // namespace
}  // namespace KantarMedia

using KantarMedia::IEmbedderListener;
using KantarMedia::ISnapLiveAudioEmbedder;

extern "C" {

AUDIOSDK_Error KantarMedia_CreateSnapLiveAudioEmbedder(const char* licence, intptr_t sample_rate,
                                                       IEmbedderListener* listener,
                                                       ISnapLiveAudioEmbedder** embedder,
                                                       void* reserved) {
  // The reserved argument must be null. This form passes no server and no channel name.
  if (reserved != nullptr) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  return KantarMedia::Create(listener, embedder, licence, sample_rate, false, nullptr, nullptr);
}

AUDIOSDK_Error KantarMedia_CreateOnlineSnapLiveAudioEmbedder(
    IEmbedderListener* listener, ISnapLiveAudioEmbedder** embedder, const char* server,
    const char* licence, int32_t sample_rate, const char* channel) {
  // Same checks as the offline form, and the server name must not be empty as well. It is only
  // stored and reported here; no connection is opened.
  return KantarMedia::Create(listener, embedder, licence, sample_rate, true, server, channel);
}

AUDIOSDK_Error KantarMedia_DestroySnapLiveAudioEmbedder(ISnapLiveAudioEmbedder** embedder) {
  if (embedder == nullptr || *embedder == nullptr) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  // Deletes through the concrete type, so the pointer must come from one of the two creation
  // functions above.
  auto* live = static_cast<KantarMedia::LiveEmbedder*>(*embedder);
  // An open session must be ended with Finalize first, which also completes the header of the
  // recording.
  if (live->Busy()) return AUDIOSDK_ERROR_BUSY;
  delete live;
  *embedder = nullptr;
  return AUDIOSDK_OK;
}

const char* KantarMedia_GetVersion() {
  return "SNAP live embedder 1.0.0";
}

}  // extern "C"

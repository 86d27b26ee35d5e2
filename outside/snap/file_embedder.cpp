// The stand-in file embedder: Initialize opens the input WAV file and starts a
// worker that passes its audio through to the recorded output file, raising
// progress events on the worker thread; Finalize joins it and reports.
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "abi/snap_file_sdk.h"
#include "outside/snap/embedder_core.h"

namespace KantarMedia {
namespace {

// Frames per read, about 85 ms at 48000 Hz. A smaller value means more progress events.
constexpr int64_t kBlockFrames = 4096;

// One object serves as both the embedder and its format interface. The caller's thread sets it up
// and calls Initialize, the worker runs through the whole file, and Finalize collects the result.
// running_ marks that span, and the setters for what the worker or the format check uses are
// refused during it. After Finalize the same object can be initialised again.
class FileEmbedder final : public ISnapFileAudioEmbedder, public ISnapFileAudioFormat {
 public:
  // The channel list is moved, not copied, because it holds pointers into its own strings.
  FileEmbedder(IEmbedderListener* listener, snap::ChannelList channels, int32_t sample_rate,
               bool online, std::string server)
      : listener_(listener),
        channels_(std::move(channels)),
        sample_rate_(sample_rate),
        online_(online),
        server_(std::move(server)) {}

  ~FileEmbedder() {
    // Destroying a joinable std::thread ends the program, so the worker must be joined first. This
    // waits until the file has been read to its end.
    if (worker_.joinable()) worker_.join();
  }

  // Stays true after the worker has finished, until Finalize is called.
  bool Busy() const { return running_; }

  // Format interface.
  AUDIOSDK_Error SetBitsPerSample(int32_t bits) override {
    // Format setters only state what the input file must have; Initialize compares them with its
    // header. The value 0, meaning no demand, is the initial state and can not be set again here.
    if (running_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    if (bits != 16 && bits != 24 && bits != 32) return AUDIOSDK_ERROR_FORMAT;
    bits_ = bits;
    return AUDIOSDK_OK;
  }
  AUDIOSDK_Error SetChannels(int32_t channels) override {
    if (running_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    if (channels < 1 || channels > 8) return AUDIOSDK_ERROR_FORMAT;
    channel_count_ = channels;
    return AUDIOSDK_OK;
  }
  AUDIOSDK_Error SetFileOffset(int64_t frames) override {
    if (running_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    if (frames < 0) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
    offset_ = frames;
    return AUDIOSDK_OK;
  }
  AUDIOSDK_Error SetUniqueContentId(const char* id) override { return SetText(content_id_, id); }
  AUDIOSDK_Error SetMetadataFilePath(const char* path) override {
    return SetText(metadata_path_, path);
  }
  AUDIOSDK_Error SetFileDuration(int64_t milliseconds) override {
    if (running_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    if (milliseconds < 0) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
    duration_ms_ = milliseconds;
    return AUDIOSDK_OK;
  }

  // Embedder.
  AUDIOSDK_Error GetAudioFormat(ISnapFileAudioFormat** format) override {
    // The returned interface is this same object: it goes away with the embedder and must not be
    // deleted by itself.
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
    // The worker does not use the selection, but the reports name it, so it is fixed for the
    // length of a run.
    if (running_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    return channels_.Select(name);
  }

  // Works on local reader and writer objects until every check has passed, so a failed call leaves
  // the state of the embedder as it was and may be repeated after correcting the settings.
  AUDIOSDK_Error Initialize() override {
    if (running_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    if (input_.empty()) return AUDIOSDK_ERROR_FILE;
    auto reader = std::make_unique<snap::WavReader>();
    if (!reader->Open(input_)) return AUDIOSDK_ERROR_FILE;
    const snap::WavFormat& f = reader->Format();
    // Zero accepts whatever the file has. With 24 bits demanded and a 16-bit file the call fails;
    // with no demand the file's own format is taken.
    if ((bits_ != 0 && bits_ != f.bits) || (channel_count_ != 0 && channel_count_ != f.channels) ||
        (sample_rate_ != 0 && sample_rate_ != f.sample_rate)) {
      return AUDIOSDK_ERROR_FORMAT;
    }
    // An offset equal to the number of frames still passes; one frame more is refused.
    if (offset_ > reader->Frames()) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
    auto writer = std::make_unique<snap::WavWriter>();
    // Opened after the input checks, so a rejected input does not touch the recording path. With
    // no path the writer stays closed and the worker only reads and counts.
    if (!settings_.record_path.empty() && !writer->Open(settings_.record_path, f)) {
      return AUDIOSDK_ERROR_FILE;
    }
    // f refers into the reader, which the worker takes over below; the copy is what Run and the
    // reports use.
    format_ = f;
    total_frames_ = reader->Frames();
    // Reset here because the object may have completed an earlier run.
    frames_done_ = 0;
    result_ = AUDIOSDK_OK;
    // Set before the listener is called, so a setter called from the event is already refused.
    running_ = true;
    std::string text = "rate=" + std::to_string(f.sample_rate) + " bits=" + std::to_string(f.bits) +
                       " channels=" + std::to_string(f.channels) +
                       " channel=" + channels_.Selected();
    // Raised on the caller's thread before the worker starts, so it comes ahead of every progress
    // event of this run.
    listener_->OnEvent(kSnapEventInitialized, f.sample_rate, text.c_str());
    // The worker owns the reader and the writer from here on. The lambda also holds this, so the
    // embedder must not go away before the join.
    worker_ = std::thread(
        [this, r = std::move(reader), w = std::move(writer)]() mutable { Run(*r, *w); });
    return AUDIOSDK_OK;
  }

  // The two overloads split by kind: this one serves embedders created offline, the one with an
  // option those created online. The wrong one returns an error and leaves the run going.
  AUDIOSDK_Error Finalize() override {
    if (online_) return AUDIOSDK_ERROR_NOT_SUPPORTED;
    return End(0);
  }
  AUDIOSDK_Error Finalize(intptr_t option) override {
    if (!online_) return AUDIOSDK_ERROR_NOT_SUPPORTED;
    return End(option);
  }

  // Audio comes from the input file alone, so buffers are refused in any state.
  AUDIOSDK_Error AddAudioBuffer(const void*, void*, int32_t) override {
    return AUDIOSDK_ERROR_NOT_SUPPORTED;
  }
  AUDIOSDK_Error EnableRecord(const char* path) override {
    return SetText(settings_.record_path, path);
  }
  AUDIOSDK_Error SetThreadCPUAffinity(uint64_t mask) override {
    if (running_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    // Kept for the report only; no thread is changed. The report prints it as a signed number, so
    // a mask with its top bit set shows as negative.
    settings_.affinity = static_cast<int64_t>(mask);
    return AUDIOSDK_OK;
  }
  AUDIOSDK_Error SetThreadPriority(int32_t priority) override {
    if (running_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    if (priority < -15 || priority > 15) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
    settings_.priority = priority;
    return AUDIOSDK_OK;
  }
  AUDIOSDK_Error AddMetadata(const char* key, const char* value) override {
    if (key == nullptr || *key == '\0' || value == nullptr) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
    // Accepted during a run as well, since the worker does not read the metadata. A repeated key
    // adds a second line.
    settings_.metadata.emplace_back(key, value);
    return AUDIOSDK_OK;
  }
  // Can be called before, during or after a run. The text lives in a local string, so the listener
  // must copy what it wants to keep.
  AUDIOSDK_Error SendReport(const char* comment) override {
    std::string text = ReportText(comment);
    listener_->OnReport(report_status_, text.c_str(), static_cast<intptr_t>(text.size()));
    return AUDIOSDK_OK;
  }
  AUDIOSDK_Error SetReportPath(const char* path) override { return SetText(report_path_, path); }
  AUDIOSDK_Error SetInputFileName(const char* path) override { return SetText(input_, path); }
  AUDIOSDK_Error SetReportStatus(int32_t status) override {
    // Passed on to the listener with each report and written as its "status" line.
    report_status_ = status;
    return AUDIOSDK_OK;
  }

 private:
  // Shared by the text setters; null clears the field. The worker hands input_ and the record path
  // to the listener as raw pointers, so they must not change during a run.
  AUDIOSDK_Error SetText(std::string& field, const char* text) {
    if (running_) return AUDIOSDK_ERROR_ALREADY_INITIALIZED;
    field = text != nullptr ? text : "";
    return AUDIOSDK_OK;
  }

  // Worker thread: reads the input block by block and writes the output.
  void Run(snap::WavReader& reader, snap::WavWriter& writer) {
    // Sized from the file's own format: 16-bit stereo has 4 bytes a frame, which gives 16384
    // bytes.
    std::vector<unsigned char> block(static_cast<size_t>(kBlockFrames * format_.BytesPerFrame()));
    AUDIOSDK_Error result = AUDIOSDK_OK;
    int64_t done = 0;
    while (true) {
      int64_t got = reader.Read(block.data(), kBlockFrames);
      // Ends the loop both at the end of the data and when nothing more can be read; the total
      // checked after the loop tells the two apart.
      if (got <= 0) break;
      // A failed write is remembered but does not stop the loop, so progress still runs to the end
      // of the input.
      if (writer.IsOpen() && !writer.Write(block.data(), got)) result = AUDIOSDK_ERROR_FILE;
      done += got;
      frames_done_ = done;
      // Carries the running total, not the block size: 10000 frames read in full blocks give 4096,
      // 8192 and 10000.
      listener_->OnEvent(kSnapEventProgress, static_cast<intptr_t>(done), input_.c_str());
    }
    // Catches an input that ended before the number of frames its header promised.
    if (done != total_frames_) result = AUDIOSDK_ERROR_FILE;
    // Close writes the sizes into the header, so its failure spoils the recording even when every
    // write succeeded.
    if (writer.IsOpen() && !writer.Close()) result = AUDIOSDK_ERROR_FILE;
    // Stored before the last event; End reads it after the join, which makes this plain write
    // visible there.
    result_ = result;
    listener_->OnEvent(kSnapEventFileDone, static_cast<intptr_t>(done),
                       settings_.record_path.c_str());
  }

  // Ends a run and blocks until the worker is done. It must not be called from the progress or
  // file-done events, which run on the worker: a thread can not join itself.
  AUDIOSDK_Error End(intptr_t option) {
    if (!running_) return AUDIOSDK_ERROR_NOT_INITIALIZED;
    worker_.join();
    // Cleared only after the join, so setters and destruction stay refused while the worker may
    // still use the fields.
    running_ = false;
    // Set before the text is built, which includes it.
    finalize_option_ = option;
    AUDIOSDK_Error result = result_;
    std::string text = ReportText(nullptr);
    if (!report_path_.empty()) {
      std::ofstream out(report_path_, std::ios::binary | std::ios::trunc);
      out << text;
      // Closing flushes the buffered text, so the stream is tested afterwards; a full disk may
      // show up only here.
      out.close();
      if (!out) result = AUDIOSDK_ERROR_FILE;
    }
    listener_->OnEvent(kSnapEventFinalized, static_cast<intptr_t>(frames_done_.load()),
                       channels_.Selected().c_str());
    // Only the online form can pass a nonzero option, so an offline Finalize writes the report
    // file, if one is set, but does not call OnReport.
    if (option != 0) {
      listener_->OnReport(report_status_, text.c_str(), static_cast<intptr_t>(text.size()));
    }
    return result;
  }

  // Fills a copy of the settings, so the extra lines do not pile up in settings_.
  std::string ReportText(const char* comment) const {
    snap::CommonSettings s = settings_;
    s.extra = {
        {"kind", "file"},
        {"online", online_ ? "1" : "0"},
        {"server", server_},
        {"input", input_},
        {"bits", std::to_string(format_.bits != 0 ? format_.bits : bits_)},
        {"channels", std::to_string(format_.channels != 0 ? format_.channels : channel_count_)},
        {"frames", std::to_string(frames_done_.load())},
        {"offset", std::to_string(offset_)},
        {"duration", std::to_string(duration_ms_)},
        {"content_id", content_id_},
        {"metadata_file", metadata_path_},
        {"status", std::to_string(report_status_)},
        {"finalize", std::to_string(finalize_option_)}};
    return s.Report(channels_, comment);
  }

  // Not owned: it must outlive the embedder, and it is called from both the caller's thread and
  // the worker.
  IEmbedderListener* listener_;
  snap::ChannelList channels_;
  // 0 accepts the rate of the input file.
  int32_t sample_rate_;
  bool online_;
  std::string server_;
  int32_t bits_ = 0;
  int32_t channel_count_ = 0;
  int64_t offset_ = 0;
  int64_t duration_ms_ = 0;
  std::string content_id_;
  std::string metadata_path_;
  std::string report_path_;
  std::string input_;
  int32_t report_status_ = 0;
  intptr_t finalize_option_ = 0;
  snap::CommonSettings settings_;

  // Between Initialize and Finalize only the worker writes these.
  snap::WavFormat format_;
  // Taken from the header at Initialize; the worker compares its own count with it.
  int64_t total_frames_ = 0;
  // Atomic because a report may read it while the worker is counting.
  std::atomic<int64_t> frames_done_{0};
  AUDIOSDK_Error result_ = AUDIOSDK_OK;
  // Written by Initialize and End, not by the worker.
  bool running_ = false;
  std::thread worker_;
};

// Common to both creation functions. The licence is checked before the rate, so with both wrong
// the caller gets the licence error. The output pointer is written only on success.
AUDIOSDK_Error Create(IEmbedderListener* listener, ISnapFileAudioEmbedder** embedder,
                      const char* licence, intptr_t sample_rate, bool online, const char* server,
                      const char* channel) {
  if (listener == nullptr || embedder == nullptr) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  auto channels = snap::ChannelList::FromLicence(licence);
  if (!channels) return AUDIOSDK_ERROR_LICENCE;
  // Checked at full width, before the cast to 32 bits could cut a large value down to a valid one.
  if (sample_rate != 0 && !snap::ValidSampleRate(sample_rate)) {
    return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  }
  if (online && (server == nullptr || *server == '\0')) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  // A null or empty name keeps the first channel of the licence.
  if (channel != nullptr && *channel != '\0' && channels->Select(channel) != AUDIOSDK_OK) {
    return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  }
  *embedder = new FileEmbedder(listener, std::move(*channels), static_cast<int32_t>(sample_rate),
                               online, server != nullptr ? server : "");
  return AUDIOSDK_OK;
}

}  // namespace

AUDIOSDK_Error CreateOnlineSnapFileAudioEmbedder(IEmbedderListener* listener,
                                                 ISnapFileAudioEmbedder** embedder,
                                                 const char* server, const char* licence,
                                                 int32_t sample_rate, const char* channel) {
  return Create(listener, embedder, licence, sample_rate, true, server, channel);
}

}  // namespace KantarMedia

using KantarMedia::IEmbedderListener;
using KantarMedia::ISnapFileAudioEmbedder;

extern "C" {

AUDIOSDK_Error KantarMedia_CreateSnapFileAudioEmbedder(const char* licence, intptr_t sample_rate,
                                                       IEmbedderListener* listener,
                                                       ISnapFileAudioEmbedder** embedder,
                                                       void* reserved) {
  // The offline form takes no server and no channel name, so it starts on the licence's first
  // channel; SetChannelName can change that before Initialize.
  if (reserved != nullptr) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  return KantarMedia::Create(listener, embedder, licence, sample_rate, false, nullptr, nullptr);
}

AUDIOSDK_Error KantarMedia_DestroySnapFileAudioEmbedder(ISnapFileAudioEmbedder** embedder) {
  if (embedder == nullptr || *embedder == nullptr) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  // Deletes through the concrete type, so the pointer must come from a creation function of this
  // library.
  auto* file = static_cast<KantarMedia::FileEmbedder*>(*embedder);
  // Refused until Finalize has been called, even if the file is already done. The caller's pointer
  // is cleared only after the delete.
  if (file->Busy()) return AUDIOSDK_ERROR_BUSY;
  delete file;
  *embedder = nullptr;
  return AUDIOSDK_OK;
}

const char* KantarMedia_GetVersion() {
  return "SNAP file embedder 1.0.0";
}

}  // extern "C"

/*
 * Serves an ASIO host as a client of a JACK server. Init opens the client and registers a port per
 * channel, CreateBuffers allocates two halves per channel and publishes the host's callbacks, and
 * Start activates the client, after which JACK calls Process once per cycle. Process moves samples
 * between the ports and the current half, around the host's switch. Control calls and JACK's
 * threads meet in the atomics running_, inflight_ and callbacks_; Stop uses the first two to wait
 * out a cycle before buffers are freed. Connection attempts run one at a time so that JackMessages
 * can gather what libjack prints during each.
 */
#include "platform/asio/jackdriver.h"

#include <jack/jack.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/plog/log.h"

namespace asio {
namespace {

// Guards g_config, which is copied in and out whole, so a driver is never built from a
// half-written configuration.
std::mutex g_config_mu;
JackDriverConfig g_config;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Cuts a 64-bit count into the two 32-bit fields of the ASIO structures: 4294967301 (2^32 + 5)
// gives hi 1 and lo 5.
void SplitU64(uint64_t v, uint32_t* hi, uint32_t* lo) {
  *hi = static_cast<uint32_t>(v >> 32);
  *lo = static_cast<uint32_t>(v);
}

// libjack writes its messages to the standard error stream unless given callbacks, which
// are program-wide: they are routed to the log, naming the server. While a connection is
// attempted they are collected and logged as one line when the attempt ends; the line of a
// failed attempt that repeats the one before is logged at VERB only, so that a server that
// stays away is a warning once and not lines every second. Other messages (a server that
// goes away) are logged once each until the next attempt.
class JackMessages {
 public:
  static JackMessages& Get() {
    static JackMessages m;
    return m;
  }

  // Starts an attempt on `server`; the callbacks are in place from the first one on.
  void Begin(const std::string& server) {
    // libjack's callbacks carry no user pointer, so the lambdas capture nothing and reach the
    // object through Get().
    std::call_once(installed_, [] {
      jack_set_error_function(+[](const char* msg) { Get().Take(msg, true); });
      jack_set_info_function(+[](const char* msg) { Get().Take(msg, false); });
    });
    std::lock_guard lock(mu_);
    server_ = server;
    collecting_ = true;
    lines_.clear();
    // Forgetting the seen texts lets a message that was already logged count again for the new
    // attempt.
    seen_.clear();
    error_ = false;
  }

  // Ends the attempt: its messages as one log line.
  void End(bool connected) {
    // The lock is released by hand below, so everything the log line needs is copied out first and
    // no logging happens under mu_.
    std::unique_lock lock(mu_);
    collecting_ = false;
    std::string text;
    for (const auto& l : lines_) text += (text.empty() ? "" : "; ") + l;
    const std::string server = server_;
    // The joined text is compared as a whole. Two attempts failing with "a; b" give a warning and
    // then a verbose line; a success in between empties last_failure_, so the next failure warns
    // again.
    const bool repeat = !connected && text == last_failure_;
    const bool error = error_;
    last_failure_ = connected ? std::string() : text;
    lock.unlock();
    if (text.empty()) return;
    if (repeat) {
      plog::Verbose("JACK server \"%s\": %s", server, text);
    } else if (!connected || error) {
      plog::Warning("JACK server \"%s\": %s", server, text);
    } else {
      plog::Info("JACK server \"%s\": %s", server, text);
    }
  }

 private:
  // Runs on whichever thread libjack reports from. A null message counts as empty text, and
  // trailing newlines and spaces are cut so that they neither split the joined line nor defeat the
  // duplicate check.
  void Take(const char* msg, bool error) {
    std::string text = msg ? msg : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::unique_lock lock(mu_);
    if (std::find(seen_.begin(), seen_.end(), text) != seen_.end()) return;
    seen_.push_back(text);
    if (collecting_) {
      lines_.push_back(std::move(text));
      error_ = error_ || error;
      return;
    }
    // Outside an attempt the message is logged at once; the name is copied so that mu_ can be
    // released before the log call.
    const std::string server = server_;
    lock.unlock();
    plog::Level(error ? 3 : 4, "JACK server \"%s\": %s", server, text);
  }

  std::once_flag installed_;
  std::mutex mu_;  // guards everything below
  std::string server_ = "default";
  bool collecting_ = false;
  bool error_ = false;
  std::vector<std::string> lines_;
  std::vector<std::string> seen_;
  std::string last_failure_;
};

// The server a client of `configured` connects to.
std::string ServerName(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* env = std::getenv("JACK_DEFAULT_SERVER");
  return env && *env ? env : "default";
}

class JackDriver final : public Driver {
 public:
  explicit JackDriver(JackDriverConfig config) : config_(std::move(config)) {}
  ~JackDriver() override {
    // Stopping first ends the process callbacks, which use this object, before the client is
    // closed.
    Stop();
    if (client_) jack_client_close(client_);
  }

  bool Init(void*) override {
    // Once a client is open, a further call returns at once and does not register the ports again.
    if (client_) return true;
    jack_status_t status{};
    // JackServerName makes jack_client_open read one more variadic argument, the server name. The
    // flag and the form of the call below must therefore be chosen by the same test.
    const int options = JackNoStartServer | (config_.serverName.empty() ? 0 : JackServerName);
    const std::string server = ServerName(config_.serverName);
    {
      // One attempt at a time: the messages of each are its own.
      static std::mutex attempt_mu;
      // The mutex is shared by all instances because JackMessages is too: a second attempt would
      // clear the first one's lines. End runs before it is released.
      std::lock_guard attempt(attempt_mu);
      plog::Verbose3("JACK server \"%s\": connecting", server);
      JackMessages::Get().Begin(server);
      client_ =
          config_.serverName.empty()
              ? jack_client_open(config_.clientName.c_str(), static_cast<jack_options_t>(options),
                                 &status)
              : jack_client_open(config_.clientName.c_str(), static_cast<jack_options_t>(options),
                                 &status, config_.serverName.c_str());
      JackMessages::Get().End(client_ != nullptr);
    }
    if (!client_) {
      error_ =
          "can not connect to the JACK server \"" + server + "\" (status 0x" + ToHex(status) + ")";
      return false;
    }
    // Port names count from 1 while the vectors count from 0, so ASIO input channel 0 is "in_1".
    // The index in inPorts_ and outPorts_ is the channel number everywhere else.
    for (int32_t i = 0; i < config_.inputs; ++i) {
      inPorts_.push_back(jack_port_register(client_, ("in_" + std::to_string(i + 1)).c_str(),
                                            JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    }
    for (int32_t i = 0; i < config_.outputs; ++i) {
      outPorts_.push_back(jack_port_register(client_, ("out_" + std::to_string(i + 1)).c_str(),
                                             JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    }
    for (auto* p : inPorts_) {
      if (!p) return Fail("can not register a JACK port");
    }
    for (auto* p : outPorts_) {
      if (!p) return Fail("can not register a JACK port");
    }
    rate_ = jack_get_sample_rate(client_);
    // JACK takes callbacks only while the client is inactive, so they are set here, before Start
    // calls jack_activate.
    jack_set_process_callback(client_, &JackDriver::OnProcess, this);
    jack_set_xrun_callback(client_, &JackDriver::OnXrun, this);
    jack_set_buffer_size_callback(client_, &JackDriver::OnBufferSize, this);
    jack_set_sample_rate_callback(client_, &JackDriver::OnSampleRate, this);
    jack_on_shutdown(client_, &JackDriver::OnShutdown, this);
    return true;
  }

  std::string Name() const override { return std::string(kJackDriverName); }
  std::string ErrorMessage() const override { return error_; }

  ASIOError Start() override {
    if (!client_ || !haveBuffers_) return ASE_InvalidMode;
    if (running_.load()) return ASE_OK;
    half_ = 0;
    // Set before jack_activate because the first cycle can arrive before that call returns, and
    // Process would answer it with silence. A failed activation takes it back.
    running_.store(true);
    if (jack_activate(client_) != 0) {
      running_.store(false);
      return ASE_HWMalfunction;
    }
    active_ = true;
    return ASE_OK;
  }

  // Clears running_, deactivates the client and then waits until no cycle is inside Process. Not
  // to be called from within the host's switch: that cycle is itself counted in inflight_, so the
  // wait would not end.
  ASIOError Stop() override {
    // This store followed by the read of inflight_ mirrors Process, which raises inflight_ and
    // then reads running_. With sequentially consistent order at least one side sees the other:
    // either Process finds running_ false, or the loop below sees its count.
    running_.store(false, std::memory_order_seq_cst);
    if (active_) {
      jack_deactivate(client_);
      active_ = false;
    }
    // A process cycle that saw running_ set before the store finishes first.
    while (inflight_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    return ASE_OK;
  }

  ASIOError GetChannels(int32_t* inputs, int32_t* outputs) override {
    if (!client_) return ASE_NotPresent;
    *inputs = config_.inputs;
    *outputs = config_.outputs;
    return ASE_OK;
  }
  ASIOError GetLatencies(int32_t* input, int32_t* output) override {
    if (!client_) return ASE_NotPresent;
    *input = *output = static_cast<int32_t>(jack_get_buffer_size(client_));
    return ASE_OK;
  }
  // Minimum, maximum and preferred are equal and the granularity is 0, so the host has a single
  // choice: a server at 256 frames offers 256 only.
  ASIOError GetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferred,
                          int32_t* granularity) override {
    if (!client_) return ASE_NotPresent;
    *minSize = *maxSize = *preferred = static_cast<int32_t>(jack_get_buffer_size(client_));
    *granularity = 0;
    return ASE_OK;
  }
  ASIOError CanSampleRate(double rate) override {
    if (!client_) return ASE_NotPresent;
    return rate == static_cast<double>(rate_) ? ASE_OK : ASE_NoClock;
  }
  ASIOError GetSampleRate(double* rate) override {
    if (!client_) return ASE_NotPresent;
    *rate = rate_;
    return ASE_OK;
  }
  // The server owns the rate, so nothing is changed: asking for the current rate succeeds and
  // another one gives ASE_NoClock.
  ASIOError SetSampleRate(double rate) override { return CanSampleRate(rate); }
  ASIOError GetSamplePosition(ASIOSamples* pos, ASIOTimeStamp* stamp) override {
    if (!running_.load()) return ASE_SPNotAdvancing;
    SplitU64(position_.load(std::memory_order_relaxed), &pos->hi, &pos->lo);
    SplitU64(static_cast<uint64_t>(MonotonicNs()), &stamp->hi, &stamp->lo);
    return ASE_OK;
  }
  ASIOError GetChannelInfo(ASIOChannelInfo* info) override {
    if (!client_) return ASE_NotPresent;
    const bool input = info->isInput != 0;
    const auto& ports = input ? inPorts_ : outPorts_;
    // The negative check comes first because a negative channel cast to size_t would become a huge
    // index.
    if (info->channel < 0 || static_cast<size_t>(info->channel) >= ports.size())
      return ASE_InvalidParameter;
    info->isActive = haveBuffers_ ? ASIOTrue : ASIOFalse;
    info->channelGroup = 0;
    info->type = ASIOSTFloat32LSB;
    std::memset(info->name, 0, sizeof info->name);
    // Copying at most one byte less than the zeroed field leaves a terminator even when the port
    // name is too long.
    std::strncpy(info->name, jack_port_short_name(ports[info->channel]), sizeof info->name - 1);
    return ASE_OK;
  }
  // Accepts only the server's current buffer size, since Process copies whole cycles into a half.
  // An out-of-range channel returns early with haveBuffers_ still false, so Start refuses to run
  // on the partial set.
  ASIOError CreateBuffers(ASIOBufferInfo* infos, int32_t count, int32_t size,
                          const ASIOCallbacks* callbacks) override {
    if (!client_) return ASE_NotPresent;
    if (!callbacks || size != static_cast<int32_t>(jack_get_buffer_size(client_)))
      return ASE_InvalidMode;
    // Also stops a driver that is running; the ASE_InvalidMode it returns when there was nothing
    // to free does not matter here.
    DisposeBuffers();
    inBuf_.assign(config_.inputs, {});
    outBuf_.assign(config_.outputs, {});
    for (int32_t i = 0; i < count; ++i) {
      ASIOBufferInfo& b = infos[i];
      auto& set = b.isInput ? inBuf_ : outBuf_;
      if (b.channelNum < 0 || static_cast<size_t>(b.channelNum) >= set.size())
        return ASE_InvalidParameter;
      for (int h = 0; h < 2; ++h) {
        set[b.channelNum][h].assign(static_cast<size_t>(size), 0.0f);
        // The host keeps these raw pointers, so the vectors must not grow or move until
        // DisposeBuffers.
        b.buffers[h] = set[b.channelNum][h].data();
      }
    }
    size_ = size;
    // The host's structure is copied, so it need not outlive the call. The pointer to the copy is
    // stored afterwards, so a JACK thread that sees it non-null also sees the filled copy.
    callbacksCopy_ = *callbacks;
    callbacks_.store(&callbacksCopy_);
    haveBuffers_ = true;
    return ASE_OK;
  }
  ASIOError DisposeBuffers() override {
    if (!haveBuffers_) return ASE_InvalidMode;
    // Stopping comes before clearing, since a cycle still in Process would be using the vectors
    // and the callbacks.
    Stop();
    callbacks_.store(nullptr);
    haveBuffers_ = false;
    inBuf_.clear();
    outBuf_.clear();
    return ASE_OK;
  }
  ASIOError Future(int32_t selector, void*) override {
    if (selector == kAsioCanReportOverload || selector == kAsioCanTimeInfo) return ASE_SUCCESS;
    return ASE_InvalidParameter;
  }
  // The output half is copied to the ports right after the switch returns.
  ASIOError OutputReady() override { return ASE_NotPresent; }

 private:
  static std::string ToHex(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
  }
  bool Fail(const char* text) {
    error_ = text;
    return false;
  }

  static int OnProcess(jack_nframes_t frames, void* arg) {
    static_cast<JackDriver*>(arg)->Process(frames);
    return 0;
  }

  // Handles one JACK cycle. Counting it in inflight_ before reading running_ is the other half of
  // the handshake in Stop, so each way out must lower the count again.
  void Process(jack_nframes_t frames) {
    inflight_.fetch_add(1, std::memory_order_seq_cst);
    const bool run =
        running_.load(std::memory_order_seq_cst) && frames == static_cast<jack_nframes_t>(size_);
    const ASIOCallbacks* cb = callbacks_.load(std::memory_order_acquire);
    // A stopped driver, a cycle length other than the buffers' size or absent callbacks give
    // silence. The output ports are zeroed because their memory may hold old samples; half_ and
    // position_ stay where they are.
    if (!run || !cb) {
      for (auto* p : outPorts_) {
        std::memset(jack_port_get_buffer(p, frames), 0, frames * sizeof(float));
      }
      inflight_.fetch_sub(1, std::memory_order_seq_cst);
      return;
    }
    const int h = half_;
    for (size_t c = 0; c < inPorts_.size(); ++c) {
      std::memcpy(inBuf_[c][h].data(), jack_port_get_buffer(inPorts_[c], frames),
                  frames * sizeof(float));
    }
    if (cb->bufferSwitchTimeInfo) {
      ASIOTime time{};
      time.timeInfo.speed = 1.0;
      time.timeInfo.sampleRate = rate_;
      // position_ moves only after the switch, so the host is told the position of the block's
      // first frame: 0, 256, 512 for cycles of 256 frames.
      SplitU64(position_.load(std::memory_order_relaxed), &time.timeInfo.samplePosition.hi,
               &time.timeInfo.samplePosition.lo);
      SplitU64(static_cast<uint64_t>(MonotonicNs()), &time.timeInfo.systemTime.hi,
               &time.timeInfo.systemTime.lo);
      time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid;
      cb->bufferSwitchTimeInfo(&time, h, ASIOFalse);
    } else if (cb->bufferSwitch) {
      cb->bufferSwitch(h, ASIOFalse);
    }
    for (size_t c = 0; c < outPorts_.size(); ++c) {
      std::memcpy(jack_port_get_buffer(outPorts_[c], frames), outBuf_[c][h].data(),
                  frames * sizeof(float));
    }
    half_ = 1 - h;
    position_.fetch_add(frames, std::memory_order_relaxed);
    inflight_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Without published callbacks, as after DisposeBuffers, the message is dropped; the host's reply
  // is ignored.
  void Message(int32_t selector) {
    const ASIOCallbacks* cb = callbacks_.load(std::memory_order_acquire);
    if (cb && cb->asioMessage) cb->asioMessage(selector, 0, nullptr, nullptr);
  }

  static int OnXrun(void* arg) {
    auto* self = static_cast<JackDriver*>(arg);
    if (self->running_.load()) self->Message(kAsioOverload);
    return 0;
  }
  static int OnBufferSize(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackDriver*>(arg);
    // The buffers were made for size_, so the host is asked to reset when the server's size
    // departs from it. Until then Process plays silence for cycles of the new length.
    if (self->haveBuffers_ && static_cast<int32_t>(frames) != self->size_)
      self->Message(kAsioResetRequest);
    return 0;
  }
  static int OnSampleRate(jack_nframes_t rate, void* arg) {
    auto* self = static_cast<JackDriver*>(arg);
    if (rate != self->rate_) {
      const ASIOCallbacks* cb = self->callbacks_.load(std::memory_order_acquire);
      if (cb && cb->sampleRateDidChange) cb->sampleRateDidChange(rate);
    }
    return 0;
  }
  static void OnShutdown(void* arg) { static_cast<JackDriver*>(arg)->Message(kAsioResetRequest); }

  JackDriverConfig config_;
  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> inPorts_, outPorts_;
  // Indexed by channel, then by half (0 or 1).
  std::vector<std::array<std::vector<float>, 2>> inBuf_, outBuf_;
  ASIOCallbacks callbacksCopy_{};
  // Points to callbacksCopy_ while buffers exist, otherwise null.
  std::atomic<const ASIOCallbacks*> callbacks_{nullptr};
  jack_nframes_t rate_ = 0;
  int32_t size_ = 0;
  // The half for the next switch. Start resets it before activation; from then on Process alone
  // changes it.
  int half_ = 0;
  bool haveBuffers_ = false;
  // Whether jack_activate succeeded and has not been undone; kept apart from running_, which Stop
  // clears before it deactivates.
  bool active_ = false;
  std::atomic<bool> running_{false};
  std::atomic<int> inflight_{0};
  // Frames passed through host switches; a restart continues the count.
  std::atomic<uint64_t> position_{0};
  std::string error_;
};

}  // namespace

void SetJackDriverConfig(const JackDriverConfig& config) {
  std::lock_guard lock(g_config_mu);
  g_config = config;
}

JackDriverConfig GetJackDriverConfig() {
  std::lock_guard lock(g_config_mu);
  return g_config;
}

// The configuration is copied into the driver, so a later SetJackDriverConfig does not affect one
// already made.
std::unique_ptr<Driver> MakeJackDriver() {
  return std::make_unique<JackDriver>(GetJackDriverConfig());
}

}  // namespace asio

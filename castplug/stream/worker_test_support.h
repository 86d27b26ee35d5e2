// Test support of the stream workers: a castio table whose streams follow a script (what
// Open, ApplyStreamConfig and Connect answer, how long a stream runs, a hook on every
// running test), a simulated clock whose timed waits jump to their deadline, and a log
// capture of the host callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "castplug/host/log_bridge.h"
#include "castplug/stream/stages_test_support.h"
#include "castplug/stream/worker_clock.h"
#include "tests/support/log_lines.h"

namespace castplug::testing_support {

// Timed waits return at once with the clock moved to their deadline; a wait without one
// is abandoned (the worker sleeps for good) unless `block_untimed` lets it really wait.
class SimClock final : public WorkerClock {
 public:
  // Starts at 1000 s, that is 10^12 ns. Atomic, because a test may advance it while a worker reads
  // it.
  std::atomic<int64_t> now{int64_t{1'000} * 1'000'000'000};
  // Counts the waits without a deadline that were given up, so a test can tell that a worker has
  // gone to sleep for good.
  std::atomic<int> abandoned{0};
  // A plain flag: set it before a worker thread uses the clock.
  bool block_untimed = false;

  int64_t Now() override { return now.load(); }
  WaitResult WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                       int64_t deadline, const std::function<bool()>& predicate) override {
    // Asked first, so a wait whose condition already holds costs no simulated time.
    if (predicate()) return WaitResult::kCondition;
    if (deadline == kNoDeadline) {
      if (!block_untimed) {
        ++abandoned;
        return WaitResult::kAbandoned;
      }
      // A real wait: another thread has to make the predicate true and notify the condition, as
      // simulated time does not end it.
      condition.wait(lock, predicate);
      return WaitResult::kCondition;
    }
    int64_t seen = now.load();
    // Raises the clock to the deadline but does not turn it back. With now at 100 and a deadline
    // of 150, an Advance to 170 from another thread makes the exchange fail, reloads seen as 170
    // and ends the loop.
    while (seen < deadline && !now.compare_exchange_weak(seen, deadline)) {
    }
    // The predicate may depend on the time just moved, so it is asked again; if it holds now, that
    // outranks the passed deadline.
    return predicate() ? WaitResult::kCondition : WaitResult::kDeadline;
  }
  void Advance(int64_t ns) { now += ns; }
};

enum class ConnectScript { kConnect, kConfigError, kConnectError, kNeverConnects };

struct FakeStream {
  // Script, set by FakeCastio::on_create or by the test.
  bool open_ok = true;
  bool apply_ok = true;
  // The state that GetState reports after ApplyStreamConfig refused because apply_ok is false.
  int32_t refused_state = 1;
  ConnectScript connect = ConnectScript::kConnect;
  std::string connect_error = "connection refused";
  bool needs_master = false;
  bool planar = true;
  bool wait_sync = false;  // connected streams wait for StartStream (HLS sync)
  uint32_t block = 1152;
  uint32_t channel_modes = 0x2 | 0x4 | 0x8;
  uint32_t min_bps = 32000;
  uint32_t max_bps = 320000;
  uint32_t pick_rate = 44100;
  uint32_t channels = 2;
  uint32_t encoders = 0x1f;
  uint32_t fec = 0;
  int64_t encode_result = 0;
  // IsRunning answers true this many times while running, then the stream ends in
  // `end_state`; -1: runs until closed.
  int run_budget = -1;
  int32_t end_state = 2;
  // Called at the start of IsRunning, before the budget is looked at, so the hook can still change
  // the answer of that same call.
  std::function<void(FakeStream&)> on_running_check;

  // What happened.
  uint32_t protocol = 0;
  std::string name;
  bool open = false, prepared = false, running = false, waiting_sync = false;
  bool net_overload = false;
  // Atomic, unlike the plain fields around it, which a test may read only while no worker thread
  // is writing them.
  std::atomic<int32_t> state{1};
  std::string error;
  uint32_t opened_encoder = 0;
  int applies = 0, connects = 0, closes = 0, starts = 0, encodes = 0, copyright_sets = 0;
  bool copyright = false;
  CastioStreamConfig applied{};
  // Copies of the strings that applied merely points to; use these after the call, when the
  // caller's buffers may be gone.
  std::string applied_host, applied_password, applied_service_type;
  // Filled together with counts: element k of both belongs to the same Encode call.
  std::vector<uint64_t> positions;
  std::vector<uint32_t> counts;  // frames of each Encode
  std::vector<std::pair<uint32_t, bool>> markers;
  uint32_t master_protocol = 0;
  bool destroyed = false;

  // Guards texts only. It is separate from FakeCastio::mutex, which protects the list of streams
  // and the creation script.
  std::mutex text_mutex;
  std::condition_variable text_arrived;
  std::vector<std::string> texts;  // "(null)" for a null text

  size_t TextCount() {
    std::lock_guard lock(text_mutex);
    return texts.size();
  }
  // Waits (really) until `count` texts arrived; false after about 10 s.
  bool WaitTexts(size_t count) {
    std::unique_lock lock(text_mutex);
    // Measured in real time, not on SimClock. SendText notifies after each text, and the predicate
    // also covers texts that came before the wait.
    return text_arrived.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return texts.size() >= count; });
  }
};

struct FakeCastio {
  // The state is static because the table holds plain function pointers with no context argument.
  // It is therefore shared by the tests of a process, and Reset clears it between them. The mutex
  // covers the list and the creation script, not the fields of a stream.
  static inline std::mutex mutex;
  // Held by pointer, so a handle stays valid when the vector grows.
  static inline std::vector<std::unique_ptr<FakeStream>> streams;
  static inline std::function<void(FakeStream&)> on_create;
  static inline int create_failures = 0;  // the next creations that fail
  static inline std::function<void()> throw_on_create;

  static void Reset() {
    std::lock_guard lock(mutex);
    // Frees the streams, so handles and pointers from Last or Of dangle afterwards. Workers must
    // have finished with them by then.
    streams.clear();
    on_create = nullptr;
    create_failures = 0;
    throw_on_create = nullptr;
  }
  static FakeStream* Last() {
    std::lock_guard lock(mutex);
    return streams.empty() ? nullptr : streams.back().get();
  }
  static size_t Count() {
    std::lock_guard lock(mutex);
    return streams.size();
  }
  static FakeStream* Of(const std::string& name, size_t nth = 0) {
    std::lock_guard lock(mutex);
    for (auto& s : streams) {
      // The count goes down only on streams whose name matches. With streams a, b, a and nth = 1,
      // the first a lowers it to 0, b is skipped and the second a is returned.
      if (s->name == name && nth-- == 0) return s.get();
    }
    return nullptr;
  }

  static FakeStream& S(CastioHandle h) { return *static_cast<FakeStream*>(h); }
  static int64_t Start() { return 1; }
  static void Stop() {}
  static void SetLogCallback(CastioLogCallback, void*) {}
  static void SetLogLevel(int32_t) {}
  static CastioHandle CreateStream(uint32_t protocol, const char* name) {
    std::function<void()> thrower;
    std::function<void(FakeStream&)> setup;
    {
      std::lock_guard lock(mutex);
      // Taken out as it is read, so it strikes one creation only. A creation that fails through
      // create_failures uses it up without calling it.
      thrower = std::exchange(throw_on_create, nullptr);
      if (create_failures > 0) {
        --create_failures;
        return nullptr;
      }
      setup = on_create;
    }
    // The hooks run with the mutex released, since one that calls Last, Count or Of would
    // otherwise lock it twice on the same thread.
    if (thrower) thrower();
    auto s = std::make_unique<FakeStream>();
    s->protocol = protocol;
    s->name = name;
    // The script is complete before the stream enters the list, so during the hook Last still
    // returns the previous stream, or null.
    if (setup) setup(*s);
    std::lock_guard lock(mutex);
    streams.push_back(std::move(s));
    return streams.back().get();
  }
  // Only marks the stream. The object lives on until Reset, so a test can look at what happened to
  // it after the worker let go.
  static void DestroyStream(CastioHandle h) { S(h).destroyed = true; }
  static uint8_t Open(CastioHandle h, uint32_t encoder) {
    FakeStream& s = S(h);
    s.opened_encoder = encoder;
    s.open = s.open_ok;
    // The same state that Connect sets for a configuration error; Close leaves it in place.
    if (!s.open_ok) s.state = 7;
    return s.open_ok ? 1 : 0;
  }
  static uint8_t IsOpen(CastioHandle h) { return S(h).open ? 1 : 0; }
  static int64_t ApplyStreamConfig(CastioHandle h, const CastioStreamConfig* c) {
    FakeStream& s = S(h);
    ++s.applies;
    // Copies the structure with its pointers as they are, which is why the three strings are
    // stored separately below.
    s.applied = *c;
    s.applied_host = c->host != nullptr ? c->host : "";
    s.applied_password = c->password != nullptr ? c->password : "";
    s.applied_service_type = c->service_type != nullptr ? c->service_type : "";
    if (!s.apply_ok) {
      // A refusal leaves prepared as it was, so a stream prepared earlier still counts as
      // prepared.
      s.state = s.refused_state;
      return 0;
    }
    s.prepared = true;
    s.state = 2;
    return 1;
  }
  static uint8_t IsPrepared(CastioHandle h) {
    FakeStream& s = S(h);
    // This query has a side effect: a prepared stream left in state 8 by a failed connect returns
    // to state 2. Read GetState first if the failure matters.
    if (s.prepared && s.state == 8) s.state = 2;
    return s.prepared ? 1 : 0;
  }
  static int64_t Connect(CastioHandle h, CastioEventCallback cb, void* user) {
    FakeStream& s = S(h);
    ++s.connects;
    switch (s.connect) {
      case ConnectScript::kConnect:
        // A successful connect only brings the stream to the waiting state. IsRunning answers
        // false until StartStream is called.
        s.waiting_sync = true;
        s.state = 5;
        if (!s.wait_sync) {
          // A stream that needs no synchronised start still waits for StartStream.
        }
        return 1;
      case ConnectScript::kConfigError:
        s.state = 7;
        s.error = "bad configuration";
        return 0;
      case ConnectScript::kConnectError:
        s.state = 8;
        s.error = s.connect_error;
        return 0;
      case ConnectScript::kNeverConnects:
        s.state = 3;
        // Spins without sleeping until the callback returns 1, so the test must make the worker's
        // callback ask for an abort, or this call does not return.
        while (cb(user, 1, 0, 0) != 1) {
        }
        s.state = 2;
        return 0;
    }
    return 0;
  }
  static void Close(CastioHandle h) {
    FakeStream& s = S(h);
    ++s.closes;
    s.running = s.waiting_sync = false;
    // States 7 and 8 record a failure and survive the close, so the worker can still read why the
    // stream ended.
    if (s.state != 7 && s.state != 8) s.state = 2;
  }
  static int64_t Encode(CastioHandle h, const float*, const float*, const float*, uint32_t count,
                        uint64_t position, CastioEventCallback, void*) {
    FakeStream& s = S(h);
    ++s.encodes;
    // The samples themselves are ignored; only position and frame count are kept, and the scripted
    // result is returned whatever they are.
    s.positions.push_back(position);
    s.counts.push_back(count);
    return s.encode_result;
  }
  static int64_t SendText(CastioHandle h, const char* text) {
    FakeStream& s = S(h);
    {
      std::lock_guard lock(s.text_mutex);
      // Building a std::string from a null pointer is undefined, so a null text is recorded as a
      // visible marker instead.
      s.texts.push_back(text != nullptr ? text : "(null)");
    }
    s.text_arrived.notify_all();
    return 1;
  }
  static void StartStream(CastioHandle h) {
    FakeStream& s = S(h);
    ++s.starts;
    s.waiting_sync = false;
    // Takes effect without checking that Connect came first; starts tells a test how often it was
    // called.
    s.running = true;
    s.state = 4;
  }
  static int32_t GetState(CastioHandle h) { return S(h).state; }
  static const char* GetErrorText(CastioHandle h) { return S(h).error.c_str(); }
  static void SetErrorText(CastioHandle h, const char* t) { S(h).error = t; }
  static uint8_t IsRunning(CastioHandle h) {
    FakeStream& s = S(h);
    if (s.on_running_check) s.on_running_check(s);
    // With a budget of 2 the first two calls answer true and lower it to 0; the third ends the
    // stream in end_state and answers false. A budget of -1 matches neither test, so the stream
    // runs on.
    if (s.running && s.run_budget == 0) {
      s.running = false;
      s.state = s.end_state;
    }
    if (s.running && s.run_budget > 0) --s.run_budget;
    return s.running ? 1 : 0;
  }
  static uint8_t IsNetOverload(CastioHandle h) { return S(h).net_overload ? 1 : 0; }
  static uint8_t IsWaitingSync(CastioHandle h) { return S(h).waiting_sync ? 1 : 0; }
  static uint32_t GetBlockSize(CastioHandle h) { return S(h).block; }
  static uint8_t IsPlanar(CastioHandle h) { return S(h).planar ? 1 : 0; }
  static uint32_t GetChannelCount(CastioHandle h) { return S(h).channels; }
  static uint32_t GetEncoders(CastioHandle h) { return S(h).encoders; }
  static uint32_t GetMinBitrate(CastioHandle h, uint32_t, uint32_t rate) {
    // Without a rate there is no bitrate range, so 0 is returned instead of the scripted limit;
    // GetMaxBitrate does the same.
    return rate == 0 ? 0 : S(h).min_bps;
  }
  static uint32_t GetMaxBitrate(CastioHandle h, uint32_t, uint32_t rate) {
    return rate == 0 ? 0 : S(h).max_bps;
  }
  static uint32_t PickSampleRate(CastioHandle h, uint32_t, uint32_t) { return S(h).pick_rate; }
  // Bits 1 to 9 are set, the same span as the indexes that SampleRateHz knows.
  static uint32_t SampleRates(CastioHandle, uint32_t, uint32_t) { return 0x3fe; }
  static uint32_t ChannelModes(CastioHandle h) { return S(h).channel_modes; }
  static uint32_t GetFecCaps(CastioHandle h) { return S(h).fec; }
  static void GetShowFlags(CastioHandle, uint8_t* flags) {
    // Writes 27 bytes, so the caller's buffer must be at least that long. The alternating pattern
    // lets a test notice flags shifted by one place.
    for (int i = 0; i < 27; ++i) flags[i] = (i % 2 == 0) ? 1 : 0;
  }
  static uint8_t NeedsMaster(CastioHandle h) { return S(h).needs_master ? 1 : 0; }
  static void SetCopyright(CastioHandle h, uint8_t flag) {
    ++S(h).copyright_sets;
    S(h).copyright = flag != 0;
  }
  static void Marker(CastioHandle h, uint32_t tag, uint8_t flag) {
    S(h).markers.emplace_back(tag, flag != 0);
  }
  static void SetMasterProtocol(CastioHandle h, uint32_t p) { S(h).master_protocol = p; }
  static const char* GetSdp(CastioHandle) { return "v=0"; }
  static uint32_t SampleRateHz(uint32_t value) {
    static const uint32_t kHz[] = {0, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    return value < 10 ? kHz[value] : 0;
  }
  static uint32_t SampleRateIndex(uint32_t hz) {
    // Starts at 1, so 0 Hz is not matched to the table's unused first entry; an unknown rate also
    // gives 0. 44100 gives 8, and SampleRateHz(8) leads back.
    for (uint32_t v = 1; v < 10; ++v) {
      if (SampleRateHz(v) == hz) return v;
    }
    return 0;
  }
  static void InitStreamConfig(CastioStreamConfig* c) { *c = CastioStreamConfig{}; }

  static const CastioApi* Init() {
    // Built on the first call and shared afterwards, so callers receive the same pointer each
    // time. A new entry of the fake has to be assigned here to be reachable through the table.
    static const CastioApi api = [] {
      // Value-initialised, so a function pointer that is not assigned below stays null.
      CastioApi a{};
      a.version = 2;
      a.Start = &Start;
      a.Stop = &Stop;
      a.SetLogCallback = &SetLogCallback;
      a.SetLogLevel = &SetLogLevel;
      a.InitStreamConfig = &InitStreamConfig;
      a.CreateStream = &CreateStream;
      a.DestroyStream = &DestroyStream;
      a.Open = &Open;
      a.IsOpen = &IsOpen;
      a.ApplyStreamConfig = &ApplyStreamConfig;
      a.IsPrepared = &IsPrepared;
      a.Connect = &Connect;
      a.Close = &Close;
      a.Encode = &Encode;
      a.SendText = &SendText;
      a.StartStream = &StartStream;
      a.GetState = &GetState;
      a.GetErrorText = &GetErrorText;
      a.SetErrorText = &SetErrorText;
      a.IsRunning = &IsRunning;
      a.IsNetOverload = &IsNetOverload;
      a.IsWaitingSync = &IsWaitingSync;
      a.GetBlockSize = &GetBlockSize;
      a.IsPlanar = &IsPlanar;
      a.GetChannelCount = &GetChannelCount;
      a.GetEncoders = &GetEncoders;
      a.GetMinBitrate = &GetMinBitrate;
      a.GetMaxBitrate = &GetMaxBitrate;
      a.PickSampleRate = &PickSampleRate;
      a.SampleRates = &SampleRates;
      a.ChannelModes = &ChannelModes;
      a.GetFecCaps = &GetFecCaps;
      a.GetShowFlags = &GetShowFlags;
      a.NeedsMaster = &NeedsMaster;
      a.SetCopyright = &SetCopyright;
      a.Marker = &Marker;
      a.SetMasterProtocol = &SetMasterProtocol;
      a.GetSdp = &GetSdp;
      a.SampleRateHz = &SampleRateHz;
      a.SampleRateIndex = &SampleRateIndex;
      return a;
    }();
    return &api;
  }
};

// The host log's lines, the audio thread's included.
struct LogCapture : testkit::LogLines {
  static void Install(int32_t severity) {
    SetLogSeverity(severity);
    InstallHostLogCallback(&Callback);
    // Throws away lines captured earlier, so a test starts with an empty log.
    Take();
  }
  static std::vector<Line> Take() {
    // Lines from the audio thread must be drained before the capture is emptied; otherwise they
    // would be missing here and could turn up in a later Take.
    DrainAudioLog();
    return testkit::LogLines::Take();
  }
};

}  // namespace castplug::testing_support

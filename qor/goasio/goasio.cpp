/*
 * Passes calls down to the engine through the pointer c_ and turns its result codes into error
 * values with MapResult. Events travel the other way: the engine calls asioDriverMessage with the
 * handle that Load gave it, which is looked up in g_handles to find the Driver and close its Reset
 * signal. Load therefore registers the handle before it creates the engine, and Close frees the
 * engine before it removes the handle. Two mutexes are involved: g_handles_mu for the handle table
 * and each Driver's resetMu_ for its Reset signal.
 */
#include "qor/goasio/goasio.h"

#include <cstdlib>
#include <map>

#include "tools/base/format.h"
#include "tools/plog/log.h"

namespace goasio {
namespace {

struct Known {
  AsioError code;
  const char* msg;
};
// A row's position here is also its index in KnownErrors, which KnownError relies on.
constexpr Known kKnown[] = {
    {-1000, "hardware input or output is not present or available"},
    {-999, "hardware is malfunctioning (can be returned by any ASIO function)"},
    {-998, "input parameter invalid"},
    {-997, "hardware is in a bad mode or used in a bad mode"},
    {-996, "hardware is not running when sample position is inquired"},
    {-995, "sample clock or rate cannot be determined or is not present"},
    {-994, "not enough memory for completing the request"},
};

// Built once, on first use, and never changed, so pointers into it stay valid and a code keeps the
// identity of its error.
const std::vector<base::Error>& KnownErrors() {
  static const std::vector<base::Error> errors = [] {
    std::vector<base::Error> v;
    for (const Known& k : kKnown) v.push_back(base::Error::New(k.msg));
    return v;
  }();
  return errors;
}

// Live Driver objects by handle, for asioDriverMessage.
std::mutex g_handles_mu;
std::map<uintptr_t, Driver*> g_handles;
// Incremented before use, so the first handle is 1 and 0 can mean "not open". Handles are not
// handed out again, so a late message for a closed Driver can not reach a newer one.
uintptr_t g_next_handle = 0;

// Negating as unsigned also works for the lowest int32_t, where a signed negation would overflow.
// For example, -993 has magnitude 993, which is 3e1 in hex, and gives "ASIO error -993 (0x-3e1)".
std::string ErrorText(AsioError code) {
  // The hex form keeps the sign in front of the digits: -1 reads 0x-1.
  const uint32_t magnitude =
      code < 0 ? 0u - static_cast<uint32_t>(code) : static_cast<uint32_t>(code);
  return base::Format("ASIO error %d (0x%s%x)", code, code < 0 ? "-" : "", magnitude);
}

// The entry hands over each text, which is freed here once copied. A null is left out, so the list
// can be shorter than n.
std::vector<std::string> TakeNames(char* (*entry)(CDriver*, int32_t), CDriver* c, int32_t n) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < n; ++i) {
    if (char* text = entry(c, i)) {
      names.emplace_back(text);
      std::free(text);
    }
  }
  return names;
}

// Callers read by position: index 4 is the period and index 5 the total.
std::array<double, 6> ToArray(const StatsMs& s) {
  return {s.min, s.max, s.avg, s.dev, s.period, s.total};
}

}  // namespace

// Null for the success codes as well as for codes outside the table.
const base::Error* KnownError(AsioError code) {
  for (size_t i = 0; i < std::size(kKnown); ++i) {
    if (kKnown[i].code == code) return &KnownErrors()[i];
  }
  return nullptr;
}

// Two failures with the same unknown code have equal text but are different errors; only known
// codes can be told apart by comparing errors.
base::Status MapResult(AsioError code) {
  if (code == 0 || code == 0x3F4847A0) return {};
  if (const base::Error* known = KnownError(code)) return base::Fail(*known);
  return base::Fail(base::Error::New(ErrorText(code)));
}

std::vector<std::string> DeviceList() {
  std::vector<std::string> names;
  const int32_t n = GetDeviceCount();
  for (int32_t i = 0; i < n; ++i) {
    if (char* text = GetDeviceName(i)) {
      names.emplace_back(text);
      std::free(text);
    }
  }
  return names;
}

Driver::~Driver() {
  Close();
}

base::Status Driver::Load(std::string_view name, void* sysHandle,
                          processAudio_Planar_t processAudio, audioConvertFrom_t convertFrom,
                          audioConvertTo_t convertTo) {
  {
    // Registered before the engine gets the handle, so a message raised while it loads already
    // finds this Driver.
    std::lock_guard lock(g_handles_mu);
    if (handle_ != 0) g_handles.erase(handle_);
    handle_ = ++g_next_handle;
    g_handles[handle_] = this;
  }
  // A string_view need not end in a null character, which the C entry needs.
  const std::string copy(name);
  c_ = ::LoadDriver(copy.c_str(), sysHandle, handle_, processAudio, convertFrom, convertTo);
  // There is no engine to free in this case, but Close still has to take the handle back so that
  // IsOpen turns false.
  if (!c_) {
    Close();
    return base::Fail(base::Error::New(base::Format("LoadDriver '%s' failed", copy)));
  }
  {
    std::lock_guard lock(resetMu_);
    // Nothing is sent through this signal; closing it is the message. A new one for each Load lets
    // RequestReset work again after an earlier close.
    reset_ = std::make_shared<Signal>(0);
    resetClosed_ = false;
  }
  // Room for one, newest wins: a routing edit never waits for the device task, whichever
  // wait the task is in.
  doUpdateRouting_ = std::make_shared<Signal>(1);
  // The engine can exist and still have failed to initialise, so its stored error decides whether
  // Load succeeds.
  if (auto st = MapResult(::GetError(c_)); !st) {
    // The driver's own words say which server or device is missing.
    const std::string said = ::GetDriverMessage(c_);
    Close();
    if (said.empty()) return st;
    return base::Fail(
        base::Error::Wrap(st.error(), base::Format("%s (%s)", st.error().Message(), said)));
  }
  return {};
}

void Driver::Close() {
  // Done without holding g_handles_mu: a driver callback may be waiting for that mutex in
  // asioDriverMessage while the driver is being stopped.
  if (c_) {
    ::FreeDriver(c_);
    c_ = nullptr;
  }
  // The signal goes with its driver: a holder of the old one is woken, not left waiting.
  if (doUpdateRouting_) doUpdateRouting_->Close();
  if (handle_ != 0) {
    std::lock_guard lock(g_handles_mu);
    g_handles.erase(handle_);
    handle_ = 0;
  }
}

base::Status Driver::Configure(uint32_t rate, uint32_t in, uint32_t out) {
  return MapResult(
      ::ConfigureDriver(c_, rate, static_cast<int32_t>(in), static_cast<int32_t>(out)));
}

base::Status Driver::ControlPanel() {
  // The code is dropped, so any non-zero result gives the same message.
  if (::ControlPanel(c_) != 0)
    return base::Fail(base::Error::New("Failed to open ASIO control panel"));
  return {};
}

int32_t Driver::ChannelIn() const {
  return ::GetChannelIn(c_);
}
int32_t Driver::ChannelOut() const {
  return ::GetChannelOut(c_);
}
int32_t Driver::GetSize() const {
  return ::GetSize(c_);
}
int32_t Driver::GetInstanceCount() const {
  return ::GetInstanceCount(c_);
}
int32_t Driver::GetInstanceChannelIn() const {
  return ::GetInstanceChannelIn(c_);
}
int32_t Driver::GetInstanceChannelOut() const {
  return ::GetInstanceChannelOut(c_);
}

std::vector<std::string> Driver::GetInputsName() const {
  return TakeNames(&::GetInputName, c_, ::GetChannelIn(c_));
}
std::vector<std::string> Driver::GetOutputsName() const {
  return TakeNames(&::GetOutputName, c_, ::GetChannelOut(c_));
}

void Driver::AddInstance(void* instance) {
  ::AddInstance(c_, instance);
}

int32_t Driver::GetInputRouting(int32_t instance, int32_t channel) const {
  return ::GetInputRouting(c_, instance, channel);
}

std::pair<int32_t, int32_t> Driver::GetOutputRouting(int32_t output) const {
  // The engine packs the pair as instance * m + channel. With m = 2, a value of 5 gives instance
  // 2, channel 1.
  const int32_t v = ::GetOutputRouting(c_, output);
  const int32_t m = ::GetInstanceChannelOut(c_);
  // With no output channels per instance nothing can be routed.
  if (v < 0 || m <= 0) return {-1, -1};
  return {v / m, v % m};
}

base::Status Driver::ChangeInput(int32_t instance, int32_t channel, int32_t input) {
  return MapResult(::ChangeInput(c_, instance, channel, input));
}

base::Status Driver::ChangeOutput(int32_t output, int32_t instance, int32_t channel) {
  return MapResult(::ChangeOutput(c_, output, instance, channel));
}

void Driver::UpdateRouting() {
  ::UpdateRouting(c_);
}

void Driver::NotifyRoutingUpdated() {
  // The value carries nothing; its arrival is the message. Before the first Load there is no
  // signal and the call does nothing.
  if (doUpdateRouting_) (void)doUpdateRouting_->SendNewest(std::any{});
}

base::Status Driver::Start(uint32_t framesPerChunk) {
  return MapResult(::StartDriver(c_, static_cast<int32_t>(framesPerChunk)));
}

std::array<double, 6> Driver::GetComputeStats_ms() const {
  return ToArray(::GetComputeStats_ms(c_));
}
std::array<double, 6> Driver::GetSwitchStats_ms() const {
  return ToArray(::GetSwitchStats_ms(c_));
}
void Driver::ResetStats() {
  ::ResetStats(c_);
}

void Driver::RequestReset() {
  std::lock_guard lock(resetMu_);
  // Repeated requests before the next Load collapse into one close.
  if (reset_ && !resetClosed_) {
    reset_->Close();
    resetClosed_ = true;
  }
}

// A holder keeps the signal of the Load it was fetched after, so it has to be fetched again after
// a new Load.
std::shared_ptr<Signal> Driver::Reset() const {
  std::lock_guard lock(resetMu_);
  return reset_;
}

std::shared_ptr<Signal> Driver::DoUpdateRouting() const {
  return doUpdateRouting_;
}

}  // namespace goasio

namespace {

// On the driver's thread, inside its callback: into the ring, never to a sink that
// may be slow or blocked.
void DriverEventLog(int32_t severity, std::string_view text) {
  plog_audio_any(severity, text.data(), text.size());
}

}  // namespace

// Exported under its plain C name for the engine to call. Reset nests resetMu_ inside
// g_handles_mu; code that holds resetMu_ must not take g_handles_mu, or the two could deadlock.
extern "C" __attribute__((visibility("default"))) void asioDriverMessage(uintptr_t handle,
                                                                         int32_t code) {
  switch (code) {
    case 0: {
      DriverEventLog(3, "ASIO Reset requested");
      // The lock keeps the Driver alive through RequestReset; Close takes it too.
      std::lock_guard lock(goasio::g_handles_mu);
      const auto it = goasio::g_handles.find(handle);
      // A handle that is no longer registered is only logged.
      if (it != goasio::g_handles.end()) it->second->RequestReset();
      break;
    }
    case 1:
      DriverEventLog(3, "ASIO Resync detected");
      break;
    case 2:
      DriverEventLog(3, "ASIO Latency changed detected");
      break;
    case 3:
      DriverEventLog(2, "ASIO overload detected");
      break;
    default:
      break;
  }
}

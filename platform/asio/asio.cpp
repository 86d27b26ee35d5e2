/*
 * Routes the host's ASIO* calls to whichever driver is loaded, and holds the driver registry and
 * the sample conversion the drivers share. LoadDriver copies a factory out of the registry by
 * name, builds the driver and publishes it in g_current; each ASIO* function then reads that
 * pointer once and forwards to it. The usual order is LoadDriver, ASIOInit, ASIOCreateBuffers,
 * ASIOStart, then ASIOStop, ASIOExit and UnloadDriver. A mutex guards the registry, while loading
 * and unloading rely on there being one control thread at a time.
 */
#include "platform/asio/asio.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/asio/jackdriver.h"
#include "platform/asio/softdriver.h"

namespace asio {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::pair<std::string, DriverFactory>> drivers;
  Registry() {
    drivers.emplace_back(std::string(kSoftDriverName), [] { return MakeSoftDriver(); });
    drivers.emplace_back(std::string(kJackDriverName), [] { return MakeJackDriver(); });
  }
};

// Built on first use, so a RegisterDriver call made during another file's static initialisation
// still finds the built-in drivers listed first.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

// The loaded driver: owned here, changed by control calls; the audio thread reads
// the pointer (ASIOGetSamplePosition, ASIOOutputReady), so it is an atomic.
std::unique_ptr<Driver> g_owner;
std::atomic<Driver*> g_current{nullptr};

int32_t ClampToInt32(double v, double scale) {
  const double x = std::clamp(static_cast<double>(v) * scale, -scale, scale - 1.0);
  return static_cast<int32_t>(std::lrint(x));
}

// Takes the bytes by shifting, lowest first, so the result depends neither on the host's byte
// order nor on the alignment of `dst`. The 3-byte value 0x200000 is stored as 20 00 00 when big
// and as 00 00 20 otherwise.
void StoreBytes(uint64_t v, int bytes, bool big, void* dst) {
  auto* d = static_cast<unsigned char*>(dst);
  for (int i = 0; i < bytes; ++i) {
    const unsigned char b = static_cast<unsigned char>(v >> (8 * i));
    d[big ? bytes - 1 - i : i] = b;
  }
}

// The result is zero-extended, so callers that read signed samples restore the sign themselves.
uint64_t LoadBytes(int bytes, bool big, const void* src) {
  const auto* s = static_cast<const unsigned char*>(src);
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{s[big ? bytes - 1 - i : i]} << (8 * i);
  return v;
}

// Bits of significance of the 32-bit container types (16, 18, 20, 24 or 32).
int ContainerBits(ASIOSampleType t) {
  switch (t) {
    case ASIOSTInt32MSB16:
    case ASIOSTInt32LSB16:
      return 16;
    case ASIOSTInt32MSB18:
    case ASIOSTInt32LSB18:
      return 18;
    case ASIOSTInt32MSB20:
    case ASIOSTInt32LSB20:
      return 20;
    case ASIOSTInt32MSB24:
    case ASIOSTInt32LSB24:
      return 24;
    default:
      return 32;
  }
}

bool IsBigEndian(ASIOSampleType t) {
  // The big-endian codes end at 11 and the little-endian ones start at 16, so one comparison
  // separates them.
  return t < 16;
}

}  // namespace

int SampleTypeBytes(ASIOSampleType type) {
  switch (type) {
    case ASIOSTInt16MSB:
    case ASIOSTInt16LSB:
      return 2;
    case ASIOSTInt24MSB:
    case ASIOSTInt24LSB:
      return 3;
    case ASIOSTInt32MSB:
    case ASIOSTFloat32MSB:
    case ASIOSTInt32LSB:
    case ASIOSTFloat32LSB:
    case ASIOSTInt32MSB16:
    case ASIOSTInt32MSB18:
    case ASIOSTInt32MSB20:
    case ASIOSTInt32MSB24:
    case ASIOSTInt32LSB16:
    case ASIOSTInt32LSB18:
    case ASIOSTInt32LSB20:
    case ASIOSTInt32LSB24:
      return 4;
    case ASIOSTFloat64MSB:
    case ASIOSTFloat64LSB:
      return 8;
    default:
      // EncodeSample writes nothing and DecodeSample returns silence for a type that gets this 0.
      return 0;
  }
}

void EncodeSample(float value, ASIOSampleType type, void* dst) {
  const bool big = IsBigEndian(type);
  switch (type) {
    case ASIOSTInt16MSB:
    case ASIOSTInt16LSB:
      StoreBytes(static_cast<uint16_t>(ClampToInt32(value, 32768.0)), 2, big, dst);
      return;
    case ASIOSTInt24MSB:
    case ASIOSTInt24LSB:
      StoreBytes(static_cast<uint32_t>(ClampToInt32(value, 8388608.0)), 3, big, dst);
      return;
    case ASIOSTFloat32MSB:
    case ASIOSTFloat32LSB:
      StoreBytes(std::bit_cast<uint32_t>(value), 4, big, dst);
      return;
    case ASIOSTFloat64MSB:
    case ASIOSTFloat64LSB:
      StoreBytes(std::bit_cast<uint64_t>(static_cast<double>(value)), 8, big, dst);
      return;
    default:
      if (SampleTypeBytes(type) == 4) {
        // The sample sits in the low bits of the word, with its sign carried through the upper
        // ones: -1.0 at 16 bits becomes -32768, the word 0xffff8000.
        const int bits = ContainerBits(type);
        const double scale = std::ldexp(1.0, bits - 1);
        StoreBytes(static_cast<uint32_t>(ClampToInt32(value, scale)), 4, big, dst);
      }
      return;
  }
}

float DecodeSample(ASIOSampleType type, const void* src) {
  const bool big = IsBigEndian(type);
  switch (type) {
    case ASIOSTInt16MSB:
    case ASIOSTInt16LSB:
      return static_cast<float>(static_cast<int16_t>(LoadBytes(2, big, src)) / 32768.0);
    case ASIOSTInt24MSB:
    case ASIOSTInt24LSB: {
      uint32_t v = static_cast<uint32_t>(LoadBytes(3, big, src));
      // Copies the sign in bit 23 to the top byte: 0xc00000 becomes 0xffc00000, which is -4194304
      // and decodes to -0.5.
      if (v & 0x800000u) v |= 0xff000000u;
      return static_cast<float>(static_cast<int32_t>(v) / 8388608.0);
    }
    case ASIOSTFloat32MSB:
    case ASIOSTFloat32LSB:
      return std::bit_cast<float>(static_cast<uint32_t>(LoadBytes(4, big, src)));
    case ASIOSTFloat64MSB:
    case ASIOSTFloat64LSB:
      return static_cast<float>(std::bit_cast<double>(LoadBytes(8, big, src)));
    default:
      if (SampleTypeBytes(type) == 4) {
        const int bits = ContainerBits(type);
        return static_cast<float>(static_cast<int32_t>(LoadBytes(4, big, src)) /
                                  std::ldexp(1.0, bits - 1));
      }
      return 0.0f;
  }
}

void RegisterDriver(const std::string& name, DriverFactory factory) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  for (auto& [n, f] : r.drivers) {
    if (n == name) {
      // Replacing in place keeps the driver's position in the list.
      f = std::move(factory);
      return;
    }
  }
  r.drivers.emplace_back(name, std::move(factory));
}

std::vector<std::string> DriverNames() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  for (const auto& d : r.drivers) names.push_back(d.first);
  return names;
}

bool LoadDriver(const std::string& name) {
  // Copied under the lock but called after its release: a factory that used the registry itself
  // would otherwise deadlock on the mutex.
  DriverFactory factory;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    for (const auto& [n, f] : r.drivers) {
      if (n == name) factory = f;
    }
  }
  // Runs before the lookup result is checked, so an unknown name also leaves no driver current.
  // The old driver is gone before the new one is built.
  UnloadDriver();
  if (!factory) return false;
  g_owner = factory();
  g_current.store(g_owner.get(), std::memory_order_release);
  return g_owner != nullptr;
}

void UnloadDriver() {
  // The driver is stopped while still alive, and the pointer is cleared before the object is
  // freed, so CurrentDriver does not return it afterwards.
  if (g_owner) g_owner->Stop();
  g_current.store(nullptr, std::memory_order_release);
  g_owner.reset();
}

Driver* CurrentDriver() {
  return g_current.load(std::memory_order_acquire);
}

}  // namespace asio

using asio::CurrentDriver;

ASIOError ASIOInit(ASIODriverInfo* info) {
  asio::Driver* driver = CurrentDriver();
  if (!driver) return ASE_NotPresent;
  const bool ok = driver->Init(info ? info->sysRef : nullptr);
  if (info) {
    info->asioVersion = 2;
    info->driverVersion = driver->Version();
    // Clearing the field and copying at most size - 1 bytes keeps the text terminated when it is
    // cut. Both texts are filled in after a failed Init too, so the caller can show the reason.
    std::memset(info->name, 0, sizeof info->name);
    std::strncpy(info->name, driver->Name().c_str(), sizeof info->name - 1);
    std::memset(info->errorMessage, 0, sizeof info->errorMessage);
    std::strncpy(info->errorMessage, ok ? "No ASIO Driver Error" : driver->ErrorMessage().c_str(),
                 sizeof info->errorMessage - 1);
  }
  return ok ? ASE_OK : ASE_NotPresent;
}

ASIOError ASIOExit() {
  asio::Driver* driver = CurrentDriver();
  if (!driver) return ASE_NotPresent;
  // The driver stays loaded after this; UnloadDriver is what frees it.
  driver->Stop();
  driver->DisposeBuffers();
  return ASE_OK;
}

// Declares a local and returns, so it has to be the whole body of a function. The null check and
// the call use the same loaded pointer.
#define KELMOR_ASIO_FORWARD(call)         \
  asio::Driver* driver = CurrentDriver(); \
  if (!driver) return ASE_NotPresent;     \
  return driver->call

ASIOError ASIOStart() {
  KELMOR_ASIO_FORWARD(Start());
}
ASIOError ASIOStop() {
  KELMOR_ASIO_FORWARD(Stop());
}
ASIOError ASIOGetChannels(int32_t* in, int32_t* out) {
  KELMOR_ASIO_FORWARD(GetChannels(in, out));
}
ASIOError ASIOGetLatencies(int32_t* in, int32_t* out) {
  KELMOR_ASIO_FORWARD(GetLatencies(in, out));
}
ASIOError ASIOGetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferred,
                            int32_t* granularity) {
  KELMOR_ASIO_FORWARD(GetBufferSize(minSize, maxSize, preferred, granularity));
}
ASIOError ASIOCanSampleRate(ASIOSampleRate rate) {
  KELMOR_ASIO_FORWARD(CanSampleRate(rate));
}
ASIOError ASIOGetSampleRate(ASIOSampleRate* rate) {
  KELMOR_ASIO_FORWARD(GetSampleRate(rate));
}
ASIOError ASIOSetSampleRate(ASIOSampleRate rate) {
  KELMOR_ASIO_FORWARD(SetSampleRate(rate));
}
ASIOError ASIOGetSamplePosition(ASIOSamples* pos, ASIOTimeStamp* stamp) {
  KELMOR_ASIO_FORWARD(GetSamplePosition(pos, stamp));
}
ASIOError ASIOGetChannelInfo(ASIOChannelInfo* info) {
  KELMOR_ASIO_FORWARD(GetChannelInfo(info));
}
ASIOError ASIOCreateBuffers(ASIOBufferInfo* infos, int32_t count, int32_t size,
                            const ASIOCallbacks* callbacks) {
  KELMOR_ASIO_FORWARD(CreateBuffers(infos, count, size, callbacks));
}
ASIOError ASIODisposeBuffers() {
  KELMOR_ASIO_FORWARD(DisposeBuffers());
}
ASIOError ASIOControlPanel() {
  KELMOR_ASIO_FORWARD(ControlPanel());
}
ASIOError ASIOFuture(int32_t selector, void* opt) {
  KELMOR_ASIO_FORWARD(Future(selector, opt));
}
ASIOError ASIOOutputReady() {
  KELMOR_ASIO_FORWARD(OutputReady());
}

#undef KELMOR_ASIO_FORWARD

// ASIO-shaped host interface over drivers of our own.
// The audio engine calls these host functions exactly as it would call a sound
// driver's host library: one driver is loaded at a time through the loader, and
// every ASIO* call goes to that driver. Drivers are listed from a registry of our
// own ("Software Test Driver", "JACK"), not from the system.
// Threads: the control calls come from one control thread at a time; the driver
// runs the four callbacks on its own thread. ASIOGetSamplePosition and
// ASIOOutputReady may be called from inside the buffer switch (no lock, no
// allocation there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using ASIOError = int32_t;
using ASIOBool = int32_t;
using ASIOSampleType = int32_t;
using ASIOSampleRate = double;

inline constexpr ASIOBool ASIOTrue = 1;
inline constexpr ASIOBool ASIOFalse = 0;

// Result codes.
inline constexpr ASIOError ASE_OK = 0;
inline constexpr ASIOError ASE_SUCCESS = 0x3f4847a0;
inline constexpr ASIOError ASE_NotPresent = -1000;
inline constexpr ASIOError ASE_HWMalfunction = -999;
inline constexpr ASIOError ASE_InvalidParameter = -998;
inline constexpr ASIOError ASE_InvalidMode = -997;
inline constexpr ASIOError ASE_SPNotAdvancing = -996;
inline constexpr ASIOError ASE_NoClock = -995;
inline constexpr ASIOError ASE_NoMemory = -994;

// Sample types.
enum : ASIOSampleType {
  ASIOSTInt16MSB = 0,
  ASIOSTInt24MSB = 1,
  ASIOSTInt32MSB = 2,
  ASIOSTFloat32MSB = 3,
  ASIOSTFloat64MSB = 4,
  ASIOSTInt32MSB16 = 8,
  ASIOSTInt32MSB18 = 9,
  ASIOSTInt32MSB20 = 10,
  ASIOSTInt32MSB24 = 11,
  ASIOSTInt16LSB = 16,
  ASIOSTInt24LSB = 17,
  ASIOSTInt32LSB = 18,
  ASIOSTFloat32LSB = 19,
  ASIOSTFloat64LSB = 20,
  ASIOSTInt32LSB16 = 24,
  ASIOSTInt32LSB18 = 25,
  ASIOSTInt32LSB20 = 26,
  ASIOSTInt32LSB24 = 27,
};

// Selectors of the host's message callback.
enum : int32_t {
  kAsioSelectorSupported = 1,
  kAsioEngineVersion = 2,
  kAsioResetRequest = 3,
  kAsioBufferSizeChange = 4,
  kAsioResyncRequest = 5,
  kAsioLatenciesChanged = 6,
  kAsioSupportsTimeInfo = 7,
  kAsioSupportsTimeCode = 8,
  kAsioOverload = 15,
};

// Selectors of ASIOFuture.
inline constexpr int32_t kAsioCanTimeInfo = 10;
inline constexpr int32_t kAsioCanReportOverload = 0x24042012;

// Flags of AsioTimeInfo.
inline constexpr uint32_t kSystemTimeValid = 1;
inline constexpr uint32_t kSamplePositionValid = 2;

// 64-bit values split into two 32-bit halves.
struct ASIOSamples {
  uint32_t hi;
  uint32_t lo;
};
struct ASIOTimeStamp {
  uint32_t hi;
  uint32_t lo;
};

struct ASIODriverInfo {
  int32_t asioVersion;
  int32_t driverVersion;
  char name[32];
  char errorMessage[124];
  void* sysRef;
};

struct ASIOChannelInfo {
  int32_t channel;
  ASIOBool isInput;
  ASIOBool isActive;
  int32_t channelGroup;
  ASIOSampleType type;
  char name[32];
};

struct ASIOBufferInfo {
  ASIOBool isInput;
  int32_t channelNum;
  void* buffers[2];
};

struct AsioTimeInfo {
  double speed;
  ASIOTimeStamp systemTime;
  ASIOSamples samplePosition;
  ASIOSampleRate sampleRate;
  uint32_t flags;
  char reserved[12];
};

struct ASIOTimeCode {
  double speed;
  ASIOSamples timeCodeSamples;
  uint32_t flags;
  char future[64];
};

struct ASIOTime {
  int32_t reserved[4];
  AsioTimeInfo timeInfo;
  ASIOTimeCode timeCode;
};

struct ASIOCallbacks {
  void (*bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
  void (*sampleRateDidChange)(ASIOSampleRate sRate);
  int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
  ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex,
                                    ASIOBool directProcess);
};

// Host calls on the loaded driver. With no driver loaded they return ASE_NotPresent.
ASIOError ASIOInit(ASIODriverInfo* info);
ASIOError ASIOExit();
ASIOError ASIOStart();
// Once ASIOStop returns, no buffer switch runs and none will start.
ASIOError ASIOStop();
ASIOError ASIOGetChannels(int32_t* numInputChannels, int32_t* numOutputChannels);
ASIOError ASIOGetLatencies(int32_t* inputLatency, int32_t* outputLatency);
ASIOError ASIOGetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                            int32_t* granularity);
ASIOError ASIOCanSampleRate(ASIOSampleRate sampleRate);
ASIOError ASIOGetSampleRate(ASIOSampleRate* currentRate);
ASIOError ASIOSetSampleRate(ASIOSampleRate sampleRate);
ASIOError ASIOGetSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp);
ASIOError ASIOGetChannelInfo(ASIOChannelInfo* info);
ASIOError ASIOCreateBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            const ASIOCallbacks* callbacks);
ASIOError ASIODisposeBuffers();
ASIOError ASIOControlPanel();
ASIOError ASIOFuture(int32_t selector, void* opt);
ASIOError ASIOOutputReady();

namespace asio {

// Bytes per sample of a sample type: 2, 3, 4 or 8; 0 for an unknown type.
int SampleTypeBytes(ASIOSampleType type);

// One driver. Implementations run the callbacks handed to CreateBuffers on a
// thread of their own (or on the caller's, for the stepped test driver).
class Driver {
 public:
  virtual ~Driver() = default;
  // False when the driver cannot run; ErrorMessage then says why.
  virtual bool Init(void* sysRef) = 0;
  virtual std::string Name() const = 0;
  virtual int32_t Version() const { return 1; }
  virtual std::string ErrorMessage() const { return {}; }
  virtual ASIOError Start() = 0;
  virtual ASIOError Stop() = 0;
  virtual ASIOError GetChannels(int32_t* inputs, int32_t* outputs) = 0;
  virtual ASIOError GetLatencies(int32_t* input, int32_t* output) = 0;
  virtual ASIOError GetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferred,
                                  int32_t* granularity) = 0;
  virtual ASIOError CanSampleRate(double rate) = 0;
  virtual ASIOError GetSampleRate(double* rate) = 0;
  virtual ASIOError SetSampleRate(double rate) = 0;
  virtual ASIOError GetSamplePosition(ASIOSamples* pos, ASIOTimeStamp* stamp) = 0;
  virtual ASIOError GetChannelInfo(ASIOChannelInfo* info) = 0;
  virtual ASIOError CreateBuffers(ASIOBufferInfo* infos, int32_t count, int32_t size,
                                  const ASIOCallbacks* callbacks) = 0;
  virtual ASIOError DisposeBuffers() = 0;
  virtual ASIOError ControlPanel() { return ASE_NotPresent; }
  virtual ASIOError Future(int32_t selector, void* opt) = 0;
  virtual ASIOError OutputReady() = 0;
};

using DriverFactory = std::function<std::unique_ptr<Driver>()>;

// The driver registry: the built-in drivers are always listed first, in the
// order "Software Test Driver", "JACK". Register adds (or replaces) one by name.
void RegisterDriver(const std::string& name, DriverFactory factory);
std::vector<std::string> DriverNames();

// The loader: makes the named driver current (replacing and releasing the one
// before). False when no driver of that name is registered.
bool LoadDriver(const std::string& name);
// Releases the current driver (after ASIOExit).
void UnloadDriver();
// The current driver, or null.
Driver* CurrentDriver();

// Sample encoding shared by the drivers: one float sample in [-1, 1] written in
// the given sample type (little or big endian, 16 to 64 bits), and read back.
void EncodeSample(float value, ASIOSampleType type, void* dst);
float DecodeSample(ASIOSampleType type, const void* src);

}  // namespace asio

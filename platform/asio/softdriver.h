// "Software Test Driver": a configurable driver without hardware.
// Tests set its configuration before loading it, then either step it switch by
// switch from the test thread (stepped mode) or let a timer thread run the buffer
// switch at the buffer period with absolute deadlines on the monotonic clock
// (timer mode). It generates input (silence, a sine or a WAV file, or leaves the
// input halves to the test), captures output, and raises driver messages and rate
// changes on request. In timer mode it times every buffer-switch callback into the
// process-wide switch-time histogram (switchtimes.h).
// Threads: configuration and control from one test or control thread; in timer
// mode the callbacks run on the driver's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/asio/asio.h"

namespace asio {

inline constexpr std::string_view kSoftDriverName = "Software Test Driver";

struct SoftDriverConfig {
  enum class Mode { kStepped, kTimer };
  enum class Input { kSilence, kSine, kWav, kUntouched };

  Mode mode = Mode::kStepped;
  int32_t inputs = 2;
  int32_t outputs = 2;
  ASIOSampleType inputType = ASIOSTFloat32LSB;
  ASIOSampleType outputType = ASIOSTFloat32LSB;
  // Per-channel types; where given they replace inputType / outputType.
  std::vector<ASIOSampleType> inputTypes;
  std::vector<ASIOSampleType> outputTypes;
  int32_t minSize = 32;
  int32_t maxSize = 2048;
  int32_t preferredSize = 256;
  int32_t granularity = -1;
  std::vector<double> rates = {44100.0, 48000.0};
  double rate = 48000.0;

  // Error codes the driver answers; ASE_OK means "works".
  bool initFails = false;
  ASIOError startResult = ASE_OK;
  ASIOError getChannelsResult = ASE_OK;
  ASIOError bufferSizeResult = ASE_OK;
  ASIOError setSampleRateResult = ASE_OK;
  ASIOError createBuffersResult = ASE_OK;
  ASIOError channelInfoResult = ASE_OK;
  int32_t channelInfoFailsAt = -1;  // channel number whose info fails (-1: all when set)
  ASIOError outputReadyResult = ASE_OK;
  ASIOError canReportOverload = ASE_SUCCESS;
  ASIOError canTimeInfo = ASE_SUCCESS;
  ASIOError controlPanelResult = ASE_OK;
  // Use the timed buffer-switch callback when the host says it supports time info.
  bool preferTimeInfo = true;

  Input input = Input::kSilence;
  double sineHz = 1000.0;
  double sineAmplitude = 0.5;
  std::string wavPath;

  // Frames of every output kept by the capture (0: no capture). Memory is taken
  // when the buffers are made; capture stops when it is full.
  size_t captureFrames = 0;
};

// The configuration that the next loaded Software Test Driver takes.
void SetSoftDriverConfig(const SoftDriverConfig& config);
SoftDriverConfig GetSoftDriverConfig();

class SoftDriver;
// The loaded Software Test Driver, or null. For the thread that loads and frees
// drivers; any other thread uses RaiseSoftDriverMessage.
SoftDriver* CurrentSoftDriver();
// Delivers a driver message (for example kAsioResetRequest) through the
// loaded Software Test Driver while it runs, from any thread: the driver cannot
// be freed during the call. False, and nothing delivered, when none runs.
bool RaiseSoftDriverMessage(int32_t selector, int32_t value);

class SoftDriver final : public Driver {
 public:
  explicit SoftDriver(SoftDriverConfig config);
  ~SoftDriver() override;

  // Stepped mode: runs one buffer switch on the calling thread with the given
  // half (or the next half in turn). False, and no switch, when not started.
  bool Step(int32_t half = -1);
  // Switches run so far.
  int64_t Switches() const { return switches_.load(); }
  // A channel's buffer half, null before CreateBuffers.
  void* Buffer(bool input, int32_t channel, int32_t half) const;
  // Captured bytes of an output so far (all captured once stopped).
  std::vector<unsigned char> Captured(int32_t output) const;
  int64_t OutputReadyCalls() const { return outputReadyCalls_.load(); }
  bool Running() const { return running_.load(); }

  // Driver messages and rate changes, delivered on the calling thread.
  int32_t RaiseMessage(int32_t selector, int32_t value);
  void RaiseRateChange(double rate);

  bool Init(void* sysRef) override;
  std::string Name() const override { return std::string(kSoftDriverName); }
  std::string ErrorMessage() const override;
  ASIOError Start() override;
  ASIOError Stop() override;
  ASIOError GetChannels(int32_t* inputs, int32_t* outputs) override;
  ASIOError GetLatencies(int32_t* input, int32_t* output) override;
  ASIOError GetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferred,
                          int32_t* granularity) override;
  ASIOError CanSampleRate(double rate) override;
  ASIOError GetSampleRate(double* rate) override;
  ASIOError SetSampleRate(double rate) override;
  ASIOError GetSamplePosition(ASIOSamples* pos, ASIOTimeStamp* stamp) override;
  ASIOError GetChannelInfo(ASIOChannelInfo* info) override;
  ASIOError CreateBuffers(ASIOBufferInfo* infos, int32_t count, int32_t size,
                          const ASIOCallbacks* callbacks) override;
  ASIOError DisposeBuffers() override;
  ASIOError ControlPanel() override { return config_.controlPanelResult; }
  ASIOError Future(int32_t selector, void* opt) override;
  ASIOError OutputReady() override;

 private:
  struct Impl;
  ASIOSampleType TypeOf(bool input, int32_t channel) const;
  void RunSwitch(int32_t half);
  void TimerLoop();

  SoftDriverConfig config_;
  std::unique_ptr<Impl> impl_;
  int32_t bufferSize_ = 0;
  double rate_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<int64_t> switches_{0};
  std::atomic<int64_t> outputReadyCalls_{0};
  int32_t nextHalf_ = 0;
  // The thread inside a switch (timer or stepped), so that a Stop from inside
  // the switch neither joins nor locks itself.
  std::atomic<std::thread::id> switchThread_{};
};

std::unique_ptr<Driver> MakeSoftDriver();

// Reads a PCM (16, 24, 32 bit) or 32-bit float WAV file into interleaved floats.
// False when the file cannot be read or is not such a file.
bool ReadWavFile(const std::string& path, std::vector<float>* samples, int* channels, int* rate);

}  // namespace asio

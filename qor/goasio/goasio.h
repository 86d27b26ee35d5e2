// The program's handle on the audio engine: the list of drivers and one loaded
// driver with its engine, as a Driver whose methods call the engine's C entries
// and turn their result codes into error values. It owns the two signals through
// which the engine and the device manager reach the device task: Reset (closed
// once per loaded driver on a reset request) and DoUpdateRouting (room for one value,
// the newest wins; closed when its driver is closed or replaced).
// Threads: the device manager calls a Driver from one task at a time; the engine
// calls asioDriverMessage on the driver's thread (it only queues its log line into
// the log ring and closes Reset).
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/asioengine/asioengine.h"
#include "tools/base/chan.h"
#include "tools/base/error.h"

namespace goasio {

// An ASIO result code.
using AsioError = int32_t;

// 0 and 0x3F4847A0 are success; a known code gives its one shared error value
// (the same value every time); any other code a new error "ASIO error %d (0x%x)".
base::Status MapResult(AsioError code);
// The shared error of a known code (-1000 ... -994), for IsError tests.
const base::Error* KnownError(AsioError code);

// Names of the installed drivers.
std::vector<std::string> DeviceList();

using Signal = base::Chan<std::any>;

class Driver {
 public:
  Driver() = default;
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Loads and initialises the named driver; the pointers are the processing
  // library's planar processing entry and its two converters.
  base::Status Load(std::string_view name, void* sysHandle, processAudio_Planar_t processAudio,
                    audioConvertFrom_t convertFrom, audioConvertTo_t convertTo);
  // Frees the engine (stopping the driver first). Safe on a closed Driver.
  void Close();
  bool IsOpen() const { return handle_ != 0; }

  base::Status Configure(uint32_t sampleRate, uint32_t instanceInputChannels,
                         uint32_t instanceOutputChannels);
  base::Status ControlPanel();
  int32_t ChannelIn() const;
  int32_t ChannelOut() const;
  int32_t GetSize() const;
  int32_t GetInstanceCount() const;
  int32_t GetInstanceChannelIn() const;
  int32_t GetInstanceChannelOut() const;
  std::vector<std::string> GetInputsName() const;
  std::vector<std::string> GetOutputsName() const;

  void AddInstance(void* instance);
  // The driver input feeding the instance's channel, or -1.
  int32_t GetInputRouting(int32_t instance, int32_t channel) const;
  // (instance, channel) feeding the driver output, or (-1, -1).
  std::pair<int32_t, int32_t> GetOutputRouting(int32_t output) const;
  base::Status ChangeInput(int32_t instance, int32_t channel, int32_t input);
  base::Status ChangeOutput(int32_t output, int32_t instance, int32_t channel);
  void UpdateRouting();
  // Tells the device task that the routing changed: one value into DoUpdateRouting,
  // replacing one not yet taken. Never blocks beyond a short lock.
  void NotifyRoutingUpdated();

  base::Status Start(uint32_t framesPerChunk);

  // min, max, avg, dev, period, total in milliseconds.
  std::array<double, 6> GetComputeStats_ms() const;
  std::array<double, 6> GetSwitchStats_ms() const;
  void ResetStats();

  // Closes Reset once; later calls do nothing until the next Load. Never blocks
  // beyond a short lock.
  void RequestReset();

  // The signals of the loaded driver (null before the first Load; DoUpdateRouting is
  // closed once the driver is closed).
  std::shared_ptr<Signal> Reset() const;
  std::shared_ptr<Signal> DoUpdateRouting() const;

 private:
  CDriver* c_ = nullptr;
  uintptr_t handle_ = 0;
  std::shared_ptr<Signal> reset_;
  std::shared_ptr<Signal> doUpdateRouting_;
  mutable std::mutex resetMu_;
  bool resetClosed_ = false;
};

}  // namespace goasio

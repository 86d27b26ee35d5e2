// The audio engine's flat C interface: it hosts one ASIO driver and runs the
// processing instances on the driver's buffer switch. The driver wrapper
// (qor/goasio) is its only caller; samples never leave the engine.
// Into the engine cross only raw values: the processing library's planar
// processing entry and its two converters, the window's system handle, each
// instance's handle and the wrapper's message handle. The engine never frees them.
// Threads: the entries are called by one control thread at a time (the device
// task, or the task of a live routing edit), but for the routing getters, which may
// also run on another thread during a routing edit; the driver's thread runs the
// callbacks and the buffer switch, the worker pool runs its tasks.
// Results: 0 on success, else an ASIO result code, -998 for a bad routing index,
// or -1 for the engine's own refusals. Texts returned are malloc'ed; the caller
// frees them with free().
#pragma once

#include <cstdint>

extern "C" {

// The processing library's entries, called on the audio path.
// One chunk of the instance's frames, one pointer per channel.
using processAudio_Planar_t = void (*)(void* instance, const float* const* inputs,
                                       float* const* outputs);
// Driver samples of one channel to float, for `frames` frames of sample-format `format`.
using audioConvertFrom_t = void (*)(const void* source, float* destination, int32_t frames,
                                    int32_t format);
// Float samples of one channel to driver samples.
using audioConvertTo_t = void (*)(const float* source, void* destination, int32_t frames,
                                  int32_t format);

struct CDriver;

// Timing statistics in milliseconds.
struct StatsMs {
  double min;
  double max;
  double avg;
  double dev;
  double period;
  double total;
};

int32_t GetDeviceCount();
char* GetDeviceName(int32_t index);

CDriver* LoadDriver(const char* name, void* sysRef, uintptr_t messageHandle,
                    processAudio_Planar_t processAudio, audioConvertFrom_t convertFrom,
                    audioConvertTo_t convertTo);
int32_t GetError(CDriver* driver);
// The driver's own text for a failed start (its ASIOInit message), empty without one.
const char* GetDriverMessage(CDriver* driver);
int32_t ConfigureDriver(CDriver* driver, uint32_t sampleRate, int32_t instanceInputChannels,
                        int32_t instanceOutputChannels);
int32_t GetChannelIn(CDriver* driver);
int32_t GetChannelOut(CDriver* driver);
int32_t GetSize(CDriver* driver);
int32_t GetInstanceChannelIn(CDriver* driver);
int32_t GetInstanceChannelOut(CDriver* driver);
int32_t GetInstanceCount(CDriver* driver);
char* GetInputName(CDriver* driver, int32_t index);
char* GetOutputName(CDriver* driver, int32_t index);
int32_t ControlPanel(CDriver* driver);

void AddInstance(CDriver* driver, void* instance);
int32_t GetInputRouting(CDriver* driver, int32_t instance, int32_t channel);
int32_t GetOutputRouting(CDriver* driver, int32_t output);
int32_t ChangeInput(CDriver* driver, int32_t instance, int32_t channel, int32_t input);
int32_t ChangeOutput(CDriver* driver, int32_t output, int32_t instance, int32_t channel);
void UpdateRouting(CDriver* driver);

// Refuses a frame count below 1 with -1.
int32_t StartDriver(CDriver* driver, int32_t framesPerChunk);

StatsMs GetComputeStats_ms(CDriver* driver);
StatsMs GetSwitchStats_ms(CDriver* driver);
void ResetStats(CDriver* driver);

// ASIOStop first: once it returns no buffer switch runs; then the whole engine.
void FreeDriver(CDriver* driver);

// Exported by the driver wrapper's module: the engine hands driver events to it
// on the driver's thread (0 reset request, 1 resync, 2 latencies changed,
// 3 overload). It must not block.
__attribute__((visibility("default"))) void asioDriverMessage(uintptr_t handle, int32_t code);
}

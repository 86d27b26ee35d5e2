// A stand-in for the stream outputs' workers in tests and tools: for each output whose
// configuration is on with a fixed sample rate it publishes a FIFO (planar or interleaved as
// asked), drains it block by block and, when the output is reconfigured or stopped, writes
// what it read into "<folder>/stream<N>.wav" (32-bit float, stereo). Runs on the output's
// worker thread; the book is read by the test after the outputs stopped.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "castplug/stream/audio_fifo.h"
#include "castplug/stream/stream_output.h"

namespace castplug {

// Hz of a `samplerate` value 1..9, 0 otherwise.
uint32_t SampleRateHzOf(int32_t rate_index);

struct WavWorkerRun {
  int32_t rate_index = 0;
  bool planar = false;
  std::vector<float> samples;  // interleaved L/R, as read
  std::vector<FifoMarker> markers;
  std::filesystem::path file;
};

struct WavWorkerBook {
  std::filesystem::path folder;
  std::array<bool, 6> planar{};
  uint64_t block_frames = 1024;
  std::mutex mutex;
  std::array<std::vector<WavWorkerRun>, 6> runs;  // per output, one per opened FIFO
};

// The worker entry for StagesOwner::stream_worker.
std::function<void(CStreamOutput&)> MakeWavWorker(std::shared_ptr<WavWorkerBook> book);

// Reads a file written by the worker: interleaved samples and the rate; false when the file
// is not such a WAV file.
bool ReadFloatWav(const std::filesystem::path& file, std::vector<float>& samples, uint32_t& rate);

}  // namespace castplug

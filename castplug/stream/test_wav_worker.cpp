/*
 * Drains an output's audio FIFO on its worker thread and keeps what was read, both as a float WAV
 * file and as a record in a shared book. Run picks up a configuration under the output's lock,
 * closes the previous run and, when the new rate is usable, opens a FIFO and drains it until a
 * restart or stop. The slot owns the published FIFO and the worker holds only a raw pointer, so
 * the remainder has to be read before the slot is emptied.
 */
#include "castplug/stream/test_wav_worker.h"

#include <chrono>
#include <string>
#include <utility>

#include "tools/wav/wav.h"

namespace castplug {

namespace {

void WriteWav(const WavWorkerRun& run) {
  wav::Format format;
  format.channels = 2;
  format.sample_rate = SampleRateHzOf(run.rate_index);
  format.bits = 32;
  format.is_float = true;
  wav::Writer out;
  if (out.Open(run.file.string(), format)) {
    // The size is in bytes. If the file cannot be opened, nothing is written here, yet Close still
    // adds the run to the book.
    out.Write(run.samples.data(), run.samples.size() * sizeof(float));
    out.Close();
  }
}

class Worker {
 public:
  Worker(CStreamOutput& output, std::shared_ptr<WavWorkerBook> book)
      : output_(output), book_(std::move(book)), index_(static_cast<int>(output.index)) {}

  void Run() {
    // Unless the counter holds this all-ones value, the first pass sees a difference and takes the
    // current configuration without waiting for a restart.
    uint64_t generation = ~uint64_t{0};
    while (true) {
      StreamObjectParams config;
      {
        std::unique_lock lock(output_.lock);
        output_.wakeup.wait_for(lock, std::chrono::milliseconds(20), [&] {
          return output_.stopRequested.load() || output_.restartGeneration != generation;
        });
        if (output_.stopRequested.load()) break;
        if (output_.restartGeneration == generation) continue;
        generation = output_.restartGeneration;
        config.main = output_.active.main;
      }
      // Runs with the lock released, because it writes a file. It must precede Open, which
      // replaces run_ and would lose the samples gathered so far.
      Close();
      if (config.main.on && SampleRateHzOf(config.main.samplerate) != 0) {
        Open(config.main.samplerate);
        Drain(generation);
      }
    }
    Close();
  }

 private:
  void Open(int32_t rate_index) {
    run_ = WavWorkerRun{};
    run_.rate_index = rate_index;
    run_.planar = book_->planar[index_];
    // Index 0 gives stream1.wav. Later runs of the same output reuse the name; their samples stay
    // apart in the book.
    run_.file = book_->folder / ("stream" + std::to_string(index_ + 1) + ".wav");
    auto fifo = std::make_unique<AudioFifo>(rate_index, run_.planar);
    fifo_ = fifo.get();
    output_.fifoSlot.Publish(std::move(fifo));
    output_.fifoSlot.overflow_time.store(0);
    open_ = true;
  }

  uint64_t BlockValues() const {
    // With 1024 frames this is 1024 values per channel when planar and 2048 when interleaved,
    // matching how ReadSome counts.
    return run_.planar ? book_->block_frames : 2 * book_->block_frames;
  }

  // Reads whole blocks until a restart or a stop is asked for.
  void Drain(uint64_t generation) {
    while (true) {
      // Full blocks are taken without the lock, so a stop or restart is noticed only once less
      // than a block is left.
      if (fifo_->Fill() >= BlockValues()) {
        ReadSome(BlockValues());
        continue;
      }
      std::unique_lock lock(output_.lock);
      output_.fifoSlot.ArmStart(BlockValues());
      output_.fifoSlot.SetWorkerWaiting(true);
      // The 5 ms time-out makes the loop look at the fill level again even if no wake arrives.
      output_.wakeup.wait_for(lock, std::chrono::milliseconds(5), [&] {
        return output_.stopRequested.load() || output_.restartGeneration != generation ||
               fifo_->Fill() >= BlockValues();
      });
      output_.fifoSlot.SetWorkerWaiting(false);
      if (output_.stopRequested.load() || output_.restartGeneration != generation) return;
    }
  }

  void ReadSome(uint64_t values) {
    if (run_.planar) {
      if (!left_.Resize(values) || !right_.Resize(values)) return;
      if (!fifo_->ReadPlanar(left_, right_)) return;
      for (uint64_t k = 0; k < values; ++k) {
        run_.samples.push_back(left_.data[k]);
        run_.samples.push_back(right_.data[k]);
      }
    } else {
      if (!left_.Resize(values)) return;
      if (!fifo_->ReadInterleaved(left_)) return;
      run_.samples.insert(run_.samples.end(), left_.data, left_.data + values);
    }
    fifo_->TakeDueMarkers(
        [&](const FifoMarker& marker, uint64_t) { run_.markers.push_back(marker); });
  }

  void Close() {
    if (!open_) return;
    // What the audio thread wrote so far is read out; the tests stop the audio first.
    const uint64_t rest = fifo_->Fill();
    if (rest > 0) ReadSome(rest);
    output_.fifoSlot.ArmStart(0);
    output_.fifoSlot.Publish(nullptr);
    output_.fifoSlot.overflow_time.store(0);
    open_ = false;
    fifo_ = nullptr;
    WriteWav(run_);
    std::lock_guard lock(book_->mutex);
    book_->runs[index_].push_back(std::move(run_));
  }

  CStreamOutput& output_;
  std::shared_ptr<WavWorkerBook> book_;
  const int index_;
  bool open_ = false;
  AudioFifo* fifo_ = nullptr;  // owned by the slot (kept until the next Publish)
  WavWorkerRun run_;
  FloatBuffer left_, right_;
};

}  // namespace

uint32_t SampleRateHzOf(int32_t rate_index) {
  static const uint32_t kHz[] = {0, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  // Index 8 gives 44100; 0 and 10 both give 0, which Run treats as nothing to open.
  if (rate_index < 1 || rate_index > 9) return 0;
  return kHz[rate_index];
}

std::function<void(CStreamOutput&)> MakeWavWorker(std::shared_ptr<WavWorkerBook> book) {
  // The captured shared pointer keeps the book alive as long as the entry exists.
  return [book](CStreamOutput& output) { Worker(output, book).Run(); };
}

bool ReadFloatWav(const std::filesystem::path& file, std::vector<float>& samples, uint32_t& rate) {
  auto audio = wav::ReadFile(file.string());
  // On failure the caller's samples and rate stay untouched.
  if (!audio || audio->truncated || !audio->format.is_float) return false;
  rate = audio->format.sample_rate;
  samples = std::move(audio->samples);
  return true;
}

}  // namespace castplug

// castio's costs. Encoders: CPU seconds per real-time minute for each encoder at 128 kb/s
// stereo through a castio stream object, beside the ffmpeg command line doing the same
// encode at the same settings in the same run; Parity runs the two in turns, batch and
// paced in real time (ffmpeg -re), and prints castio's cost over ffmpeg's. Worker: a
// running output, castplug's stream worker fed in real time by a stand-in for the audio
// thread, its thread's CPU beside the batch encode of the same audio. Sample-rate conversion:
// castio's SRC object per 64- and 256-frame chunk (p50, p99.9, worst) beside the candidates it was
// chosen from, each with its passband ripple and stop-band rejection measured on tones across the
// band.
#include <benchmark/benchmark.h>
#include <soxr.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "abi/castio_api.h"
#include "castplug/host/castio_binding.h"
#include "castplug/stream/stages_owner.h"
#include "castplug/stream/stream_output.h"
#include "castplug/stream/stream_worker.h"
#include "tools/wav/wav.h"

namespace {

const CastioApi& Api() {
  return *KELMOR_Castio_Init();
}

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One minute of a tone with noise: what the encoders get, in both layouts.
struct Signal {
  uint32_t rate;
  std::vector<float> interleaved, left, right;
  explicit Signal(uint32_t r) : rate(r) {
    std::minstd_rand rng(3);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    const size_t n = size_t(60) * r;
    for (size_t i = 0; i < n; ++i) {
      const float x = float(0.4 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / r));
      left.push_back(x + noise(rng));
      right.push_back(x + noise(rng));
      interleaved.push_back(left.back());
      interleaved.push_back(right.back());
    }
  }
  // 16-bit WAV of the same minute, for the ffmpeg command line.
  void WriteWav(const std::string& path) const {
    std::vector<unsigned char> pcm;
    pcm.reserve(interleaved.size() * 2);
    for (float x : interleaved) {
      const auto v = uint16_t(int16_t(std::lrint(x * 32767.0f)));
      pcm.push_back(static_cast<unsigned char>(v));
      pcm.push_back(static_cast<unsigned char>(v >> 8));
    }
    wav::Writer out;
    if (!out.Open(path, {2, rate, 16, false}) || !out.Write(pcm.data(), pcm.size()) ||
        !out.Close()) {
      std::fprintf(stderr, "castio_bench: can not write %s\n", path.c_str());
    }
  }
};

const Signal& SignalAt(uint32_t rate) {
  static Signal s44(44100), s48(48000);
  return rate == 44100 ? s44 : s48;
}

std::filesystem::path BenchDir() {
  static const std::filesystem::path dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "castio_bench_XXXXXX").string();
    return std::filesystem::path(::mkdtemp(t.data()));
  }();
  return dir;
}

struct Codec {
  uint32_t code;
  const char* name;
  uint32_t rate;
  const char* ffmpeg_args;  // the same encode on the command line
};
// castio's defaults: high quality (LAME quality 2), stereo (not joint), bit reservoir.
const Codec kCodecs[] = {
    {0, "MP3", 44100, "-c:a libmp3lame -b:a 128k -compression_level 2 -joint_stereo 0 -f mp3"},
    {1, "AAC", 48000, "-c:a aac -b:a 128k -f adts"},
    {4, "Opus", 48000, "-c:a libopus -b:a 128k -vbr off -f ogg"},
    {5, "Vorbis", 44100, "-c:a libvorbis -b:a 128k -f ogg"},
    {6, "FLAC", 44100, "-c:a flac -f ogg"},
    {7, "MP2", 48000, "-c:a mp2 -b:a 128k -f mp2"},
    {9, "PCM_S16LE", 48000, "-c:a pcm_s16le -f matroska"},
};

double Seconds(const timeval& t) {
  return double(t.tv_sec) + double(t.tv_usec) * 1e-6;
}

// `seconds` of the signal from frame `first` through a stream object into `host` (a file://
// folder, or an HLS folder for protocol 11); `paced` feeds each block at its real-time
// instant. The encoding thread's CPU seconds, or a negative value with `error`.
double CastioEncodeCpu(const Codec& k, uint32_t protocol, const std::string& host, double seconds,
                       bool paced, std::string& error, size_t first = 0) {
  const CastioApi& api = Api();
  const Signal& sig = SignalAt(k.rate);
  CastioHandle s = api.CreateStream(protocol, "bench");
  CastioStreamConfig c;
  api.InitStreamConfig(&c);
  c.host = host.c_str();
  const std::string mount = std::string("out_") + k.name;
  c.mount = mount.c_str();
  c.encoder = k.code;
  c.bitrate = 128000;
  c.samplerate = api.SampleRateIndex(k.rate);
  c.fragment_time = 2.0;
  if (api.ApplyStreamConfig(s, &c) != 1 || (api.Connect(s, nullptr, nullptr) & 0xff) != 1) {
    error = api.GetErrorText(s);
    api.DestroyStream(s);
    return -1;
  }
  api.StartStream(s);
  const uint32_t block = api.GetBlockSize(s);
  const bool planar = api.IsPlanar(s);
  first = std::min(first, sig.left.size());
  const size_t frames = std::min(sig.left.size() - first, size_t(seconds * k.rate));
  const auto start = std::chrono::steady_clock::now();
  const double t0 = ThreadCpu();
  for (size_t pos = 0; pos + block <= frames; pos += block) {
    if (paced) {
      std::this_thread::sleep_until(
          start + std::chrono::nanoseconds(int64_t((pos + block) * 1'000'000'000ULL / k.rate)));
    }
    const size_t at = first + pos;
    if (planar) {
      api.Encode(s, sig.left.data() + at, sig.left.data() + at, sig.right.data() + at, block, pos,
                 nullptr, nullptr);
    } else {
      api.Encode(s, sig.interleaved.data() + 2 * at, nullptr, nullptr, block, pos, nullptr,
                 nullptr);
    }
  }
  api.Close(s);
  const double cpu = ThreadCpu() - t0;
  api.DestroyStream(s);
  return cpu;
}

// The ffmpeg command line on `seconds` of the same signal (`-re`: at its real-time pace):
// its CPU seconds (children's rusage), negative when it failed.
double FfmpegEncodeCpu(const Codec& k, double seconds, bool paced) {
  const std::string wav = (BenchDir() / ("in_" + std::to_string(k.rate) + ".wav")).string();
  if (!std::filesystem::exists(wav)) SignalAt(k.rate).WriteWav(wav);
  const std::string command = std::string(KELMOR_FFMPEG) + " -nostdin -v error -y" +
                              (paced ? " -re" : "") + " -t " + std::to_string(seconds) + " -i '" +
                              wav + "' " + k.ffmpeg_args + " '" +
                              (BenchDir() / (std::string("ff_") + k.name)).string() + "'";
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  if (std::system(command.c_str()) != 0) return -1;
  getrusage(RUSAGE_CHILDREN, &after);
  return Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) -
         Seconds(before.ru_stime);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// arg: index into kCodecs. One minute through a stream object into the file sink.
void BM_CastioEncode(benchmark::State& state) {
  const Codec& k = kCodecs[state.range(0)];
  const std::string host = "file://" + BenchDir().string();
  double cpu = 0;
  for (auto _ : state) {
    std::string error;
    const double used = CastioEncodeCpu(k, 1, host, 60, false, error);
    if (used < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    cpu += used;
  }
  state.counters["cpu_s_per_rt_min"] = cpu / double(state.iterations());
}

// The ffmpeg command line on the same minute.
void BM_FfmpegEncode(benchmark::State& state) {
  const Codec& k = kCodecs[state.range(0)];
  double cpu = 0;
  for (auto _ : state) {
    const double used = FfmpegEncodeCpu(k, 60, false);
    if (used < 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    cpu += used;
  }
  state.counters["cpu_s_per_rt_min"] = cpu / double(state.iterations());
}

// args: index into kCodecs, paced (0/1). castio and ffmpeg in turns, five rounds (a minute
// each batch, 12 s each paced): the medians per real-time minute and the median of the
// rounds' ratios, so that a load that comes and goes between rounds counts for both.
void BM_Parity(benchmark::State& state) {
  const Codec& k = kCodecs[state.range(0)];
  const bool paced = state.range(1) != 0;
  const double seconds = paced ? 12 : 60;
  const std::string host = "file://" + BenchDir().string();
  std::vector<double> ours, theirs, ratios;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      std::string error;
      const double a = CastioEncodeCpu(k, 1, host, seconds, paced, error) * 60 / seconds;
      const double b = FfmpegEncodeCpu(k, seconds, paced) * 60 / seconds;
      if (a < 0 || b <= 0) {
        state.SkipWithError(a < 0 ? error.c_str() : "ffmpeg failed");
        return;
      }
      ours.push_back(a);
      theirs.push_back(b);
      ratios.push_back(a / b);
    }
  }
  state.counters["castio_cpu_s_per_rt_min"] = Median(ours);
  state.counters["ffmpeg_cpu_s_per_rt_min"] = Median(theirs);
  state.counters["castio_over_ffmpeg"] = Median(ratios);
}
BENCHMARK(BM_Parity)
    ->ArgsProduct({{0, 3}, {0, 1}})
    ->ArgNames({"MP3=0,Vorbis=3", "paced"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A running output: castplug's stream worker on a castio stream, the way the plug-in runs
// it, fed 256-frame chunks at 48 kHz in real time by this thread standing in for the audio
// thread, beside castio's batch encode of the same audio (protocol and sink alike). Rounds
// of the two in turns, each side as the thread CPU time of its encoding thread; the
// medians in % of one core and the median of the rounds' ratios, so that a load that comes
// and goes counts for both sides. The worker's encode calls are timed as well: what it
// spends inside castio's Encode beside the batch shows the encoder's own cost in the
// worker, the rest is the worker's work around it (FIFO reads, processing, waits, status).
struct WorkerCase {
  uint32_t codec;         // index into kCodecs
  int32_t protocol;       // the `protocol` setting: 0 Icecast 2.x (to file://), 10 HLS file
  uint32_t castio_proto;  // castio's code of it
};
const WorkerCase kWorkerCases[] = {{1, 10, 11}, {0, 0, 1}, {2, 0, 1}};

// Thread CPU nanoseconds the worker spent inside castio's Encode.
std::atomic<int64_t> g_worker_encode_ns{0};

int64_t TimedEncode(CastioHandle h, const float* a, const float* l, const float* r, uint32_t count,
                    uint64_t position, CastioEventCallback callback, void* user) {
  const double t0 = ThreadCpu();
  const int64_t result = Api().Encode(h, a, l, r, count, position, callback, user);
  g_worker_encode_ns.fetch_add(int64_t((ThreadCpu() - t0) * 1e9), std::memory_order_relaxed);
  return result;
}

const CastioApi* TimedApi() {
  static const CastioApi timed = [] {
    CastioApi t = Api();
    t.Encode = &TimedEncode;
    return t;
  }();
  return &timed;
}

struct WorkerCpu {
  double total_pct = -1;   // the worker thread
  double encode_pct = -1;  // of which inside castio's Encode
  size_t first_frame = 0;  // the first frame fed in the measured window
};

WorkerCpu WorkerCpuPercent(const WorkerCase& w, double seconds, std::string& error) {
  const Codec& k = kCodecs[w.codec];
  const Signal& sig = SignalAt(48000);
  static castplug::CastioBinding timed_castio(&TimedApi);
  timed_castio.Start();
  castplug::StagesOwner owner;
  owner.instance_name = "bench";
  owner.castio = &timed_castio;
  std::atomic<bool> started{false};
  pthread_t worker{};
  owner.stream_worker = [&](castplug::CStreamOutput& o) {
    worker = pthread_self();
    started.store(true);
    castplug::MakeStreamWorker()(o);
  };
  auto out = std::make_shared<castplug::CStreamOutput>(owner, 0);
  castplug::StreamObjectParams p;
  p.main.on = true;
  p.main.protocol = w.protocol;
  p.main.encoder = int32_t(k.code);
  p.main.bitrate = 128;
  p.main.samplerate = 9;  // 48k
  p.main.host = w.protocol == 0 ? "file://" + BenchDir().string() : BenchDir().string();
  p.main.mount = std::string("worker_") + k.name;
  p.main.fragment_time = 2.0;
  out->UpdateConfig(p);
  castplug::AudioFifoSlot& slot = out->fifoSlot;
  constexpr uint32_t kChunk = 256;
  const auto period = std::chrono::nanoseconds(int64_t(kChunk) * 1'000'000'000 / 48000);
  auto next = std::chrono::steady_clock::now();
  const auto give_up = next + std::chrono::seconds(10);
  size_t pos = 0;
  clockid_t clock{};
  double cpu0 = 0;
  int64_t encode0 = 0;
  WorkerCpu result;
  int64_t chunks = 0, measured_from = -1;
  const int64_t total = int64_t(seconds * 48000 / kChunk);
  auto cpu_now = [&] {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  };
  for (;;) {
    slot.Pin();
    if (castplug::AudioFifo* fifo = slot.pinned()) {
      // A second of running first: the connection and the first blocks are not measured.
      if (measured_from < 0 && chunks == 48000 / kChunk) {
        pthread_getcpuclockid(worker, &clock);
        cpu0 = cpu_now();
        encode0 = g_worker_encode_ns.load();
        measured_from = chunks;
        result.first_frame = pos;
      }
      if (pos + kChunk > sig.left.size()) pos = 0;
      if (fifo->planar()) {
        slot.PushAudio(sig.left.data() + pos, sig.right.data() + pos, kChunk, int64_t(pos), kChunk,
                       0);
      } else {
        slot.PushAudio(sig.interleaved.data() + 2 * pos, nullptr, 2 * kChunk, int64_t(pos), kChunk,
                       0);
      }
      pos += kChunk;
      ++chunks;
    } else if (measured_from < 0 && std::chrono::steady_clock::now() > give_up) {
      slot.Unpin();
      error = "the stream did not start";
      return {};
    }
    slot.Unpin();
    if (measured_from >= 0 && chunks - measured_from >= total) break;
    next += period;
    std::this_thread::sleep_until(next);
  }
  result.total_pct = 100 * (cpu_now() - cpu0) / seconds;
  result.encode_pct = 100 * double(g_worker_encode_ns.load() - encode0) * 1e-9 / seconds;
  out->Stop();
  return result;
}

// arg: index into kWorkerCases. Five rounds of 10 s.
void BM_Worker(benchmark::State& state) {
  const WorkerCase& w = kWorkerCases[state.range(0)];
  Codec at48 = kCodecs[w.codec];
  at48.rate = 48000;
  const std::string host =
      w.castio_proto == 1 ? "file://" + BenchDir().string() : BenchDir().string();
  constexpr double kSeconds = 10;
  std::vector<double> workers, encodes, batches, ratios, encode_ratios;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      std::string error;
      const WorkerCpu worker = WorkerCpuPercent(w, kSeconds, error);
      const double batch = worker.total_pct < 0
                               ? -1
                               : 100 *
                                     CastioEncodeCpu(at48, w.castio_proto, host, kSeconds, false,
                                                     error, worker.first_frame) /
                                     kSeconds;
      if (worker.total_pct < 0 || batch <= 0) {
        state.SkipWithError(error.c_str());
        return;
      }
      workers.push_back(worker.total_pct);
      encodes.push_back(worker.encode_pct);
      batches.push_back(batch);
      ratios.push_back(worker.total_pct / batch);
      encode_ratios.push_back(worker.encode_pct / batch);
    }
  }
  state.counters["worker_pct_core"] = Median(workers);
  state.counters["worker_encode_pct_core"] = Median(encodes);
  state.counters["batch_pct_core"] = Median(batches);
  state.counters["worker_over_batch"] = Median(ratios);
  state.counters["worker_encode_over_batch"] = Median(encode_ratios);
}
BENCHMARK(BM_Worker)
    ->DenseRange(0, int(std::size(kWorkerCases)) - 1)
    ->ArgNames({"AAC_HLS=0,MP3=1,Opus=2"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void EncoderArgs(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < int(std::size(kCodecs)); ++i) b->Arg(i);
  b->Iterations(2)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_CastioEncode)
    ->Apply(EncoderArgs)
    ->Name("CastioEncode/MP3,AAC,Opus,Vorbis,FLAC,MP2,PCM");
BENCHMARK(BM_FfmpegEncode)
    ->Apply(EncoderArgs)
    ->Name("FfmpegEncode/MP3,AAC,Opus,Vorbis,FLAC,MP2,PCM");

// Sample-rate converters: one interface over castio's SRC object and the candidates.
class Converter {
 public:
  virtual ~Converter() = default;
  // One interleaved stereo chunk in; returns the frames out (at `out`).
  virtual uint32_t Push(const float* in, uint32_t frames, const float** out) = 0;
};

class CastioSrc final : public Converter {
 public:
  CastioSrc(uint32_t rate, uint32_t chunk) : value_(Api().SampleRateIndex(rate)) {
    h_ = Api().CreateObject(kCastioObjectSrc, "SRC");
    Api().SetChunkFrames(h_, int32_t(chunk));
  }
  ~CastioSrc() override { Api().DestroyObject(h_); }
  uint32_t Push(const float* in, uint32_t frames, const float** out) override {
    const float* inputs[] = {in};
    Api().SrcPush(h_, 0, value_, frames, 0, inputs);
    *out = Api().SrcOutput(h_, 0, value_);
    return Api().SrcOutputFrames(h_, 0, value_);
  }

 private:
  CastioHandle h_;
  uint32_t value_;
};

class Soxr final : public Converter {
 public:
  Soxr(uint32_t rate, uint32_t chunk, unsigned long recipe, int log2_dft) : out_(4 * chunk + 64) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    if (log2_dft > 0) rt.log2_min_dft_size = rt.log2_large_dft_size = unsigned(log2_dft);
    soxr_ = soxr_create(48000, rate, 2, nullptr, &io, &q, &rt);
  }
  ~Soxr() override { soxr_delete(soxr_); }
  uint32_t Push(const float* in, uint32_t frames, const float** out) override {
    size_t used = 0, made = 0;
    soxr_process(soxr_, in, frames, &used, out_.data(), out_.size() / 2, &made);
    *out = out_.data();
    return uint32_t(made);
  }

 private:
  soxr_t soxr_;
  std::vector<float> out_;
};

class Swr final : public Converter {
 public:
  Swr(uint32_t rate, uint32_t chunk, int filter_size, double cutoff) : out_(4 * chunk + 64) {
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    swr_alloc_set_opts2(&swr_, &stereo, AV_SAMPLE_FMT_FLT, int(rate), &stereo, AV_SAMPLE_FMT_FLT,
                        48000, 0, nullptr);
    av_opt_set_int(swr_, "filter_size", filter_size, 0);
    av_opt_set_double(swr_, "cutoff", cutoff, 0);
    av_opt_set_int(swr_, "phase_shift", 10, 0);
    av_opt_set_int(swr_, "linear_interp", 1, 0);
    swr_init(swr_);
  }
  ~Swr() override { swr_free(&swr_); }
  uint32_t Push(const float* in, uint32_t frames, const float** out) override {
    uint8_t* o[] = {reinterpret_cast<uint8_t*>(out_.data())};
    const uint8_t* i[] = {reinterpret_cast<const uint8_t*>(in)};
    const int made = swr_convert(swr_, o, int(out_.size() / 2), i, int(frames));
    *out = out_.data();
    return made > 0 ? uint32_t(made) : 0;
  }

 private:
  SwrContext* swr_ = nullptr;
  std::vector<float> out_;
};

// candidates: 0 castio's SRC, 1 soxr HQ, 2 soxr HQ with 256-point DFTs, 3 soxr MQ,
// 4 swresample default (16 taps), 5 swresample 64 taps cutoff 0.95, 6 swresample 128 taps
std::unique_ptr<Converter> Make(int which, uint32_t rate, uint32_t chunk) {
  switch (which) {
    case 0:
      return std::make_unique<CastioSrc>(rate, chunk);
    case 1:
      return std::make_unique<Soxr>(rate, chunk, SOXR_HQ, 0);
    case 2:
      return std::make_unique<Soxr>(rate, chunk, SOXR_HQ, 8);
    case 3:
      return std::make_unique<Soxr>(rate, chunk, SOXR_MQ, 0);
    case 4:
      return std::make_unique<Swr>(rate, chunk, 32, 0.97);
    case 5:
      return std::make_unique<Swr>(rate, chunk, 64, 0.95);
    default:
      return std::make_unique<Swr>(rate, chunk, 128, 0.95);
  }
}

// Level in dB of a tone through the converter, relative to its input level.
double ToneGain(int which, uint32_t rate, double freq) {
  auto conv = Make(which, rate, 256);
  std::vector<float> in(512), got;
  for (int n = 0; n < 48000 / 256; ++n) {
    for (int i = 0; i < 256; ++i) {
      in[2 * i] = in[2 * i + 1] =
          float(0.5 * std::sin(2 * std::numbers::pi * freq * double(n * 256 + i) / 48000));
    }
    const float* out = nullptr;
    const uint32_t made = conv->Push(in.data(), 256, &out);
    for (uint32_t k = 0; k < made; ++k) got.push_back(out[2 * k]);
  }
  double sum = 0;
  const size_t from = got.size() / 4;
  for (size_t k = from; k < got.size(); ++k) sum += double(got[k]) * got[k];
  const double rms = std::sqrt(sum / double(got.size() - from));
  return 20 * std::log10(std::max(rms, 1e-12) / (0.5 / std::numbers::sqrt2));
}

// args: candidate, output rate, frames per chunk
void BM_Src(benchmark::State& state) {
  const int which = int(state.range(0));
  const uint32_t rate = uint32_t(state.range(1));
  const uint32_t chunk = uint32_t(state.range(2));
  auto conv = Make(which, rate, chunk);
  std::vector<float> in(2 * chunk);
  std::vector<double> ns;
  ns.reserve(size_t(state.max_iterations));
  uint64_t pos = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < chunk; ++i) {
      in[2 * i] = in[2 * i + 1] =
          float(0.5 * std::sin(2 * std::numbers::pi * 997.0 * double(pos + i) / 48000));
    }
    const float* out = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t made = conv->Push(in.data(), chunk, &out);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(made);
    benchmark::DoNotOptimize(out);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    pos += chunk;
  }
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return ns[std::min(ns.size() - 1, size_t(q * double(ns.size())))]; };
  state.counters["p50_ns"] = at(0.5);
  state.counters["p99.9_ns"] = at(0.999);
  state.counters["max_ns"] = ns.back();
  if (chunk == 256) {
    // Passband: tones up to 90 % of the output's Nyquist; stop band: tones from 103 %.
    const double nyquist = rate / 2.0;
    double lo = 1e9, hi = -1e9, worst_stop = -1e9;
    for (double f = 100; f <= 0.9 * nyquist; f += nyquist / 20) {
      const double g = ToneGain(which, rate, f);
      lo = std::min(lo, g);
      hi = std::max(hi, g);
    }
    for (double f = 1.03 * nyquist; f < 23900; f += 300) {
      worst_stop = std::max(worst_stop, ToneGain(which, rate, f));
    }
    state.counters["ripple_db"] = hi - lo;
    state.counters["rejection_db"] = -worst_stop;
  }
}

void SrcArgs(benchmark::internal::Benchmark* b) {
  for (int which = 0; which <= 6; ++which) {
    for (int rate : {44100, 32000}) {
      for (int chunk : {64, 256}) b->Args({which, rate, chunk});
    }
  }
  b->Iterations(20000);
}
BENCHMARK(BM_Src)->Apply(SrcArgs)->ArgNames({"candidate", "rate", "chunk"});

}  // namespace

BENCHMARK_MAIN();

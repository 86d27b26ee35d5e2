// castio_cli: streams a test tone or a WAV file through one castio stream object, in real
// time, with any protocol and encoder; prints each state change, and sends every line
// read on standard input (with --meta) as the stream's metadata text.
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "abi/castio_api.h"
#include "tools/wav/wav.h"

namespace {

std::atomic<bool> g_stop{false};

// Just sets the flag, since very little is allowed inside a signal handler. The streaming loop
// sees it and leaves, so the stream is still closed and destroyed in the normal way.
void OnSignal(int) {
  g_stop = true;
}

// The mask drops the realtime flag that Log adds above the severity. Messages go to standard
// error, which keeps the state lines on standard output apart.
void PrintLog(void*, int32_t level, const char* text) {
  std::fprintf(stderr, "castio[%d]: %s\n", level & 0xff, text);
}

// A 16-bit PCM or 32-bit float WAV file, as stereo float frames.
struct Wav {
  uint32_t rate = 0;
  std::vector<float> frames;  // interleaved stereo
};

// Fills `wav` on success alone; on failure it is left unchanged and `error` holds the reason.
bool ReadWav(const std::string& path, Wav& wav, std::string& error) {
  auto audio = wav::ReadFile(path);
  if (!audio && (audio.error() == wav::Fault::kOpen || audio.error() == wav::Fault::kNotWave)) {
    error = "not a WAV file";
    return false;
  }
  // An empty file has to be refused here: main takes an empty frame list to mean that the tone was
  // asked for, and it also uses the list's size as a modulus.
  if (!audio || audio->truncated || audio->samples.empty() ||
      !((!audio->format.is_float && audio->format.bits == 16) ||
        (audio->format.is_float && audio->format.bits == 32))) {
    error = "only 16-bit PCM and 32-bit float WAV files are read";
    return false;
  }
  const uint32_t channels = audio->format.channels;
  wav.rate = audio->format.sample_rate;
  // Samples divided by channels is the frame count, and each frame becomes two floats: 600 samples
  // in 6 channels are 100 frames, so 200 floats.
  wav.frames.reserve(audio->samples.size() / channels * 2);
  for (size_t at = 0; at < audio->samples.size(); at += channels) {
    wav.frames.push_back(audio->samples[at]);
    // With one channel the offset is 0 and the sample is doubled to both sides. With more than
    // two, the first two are kept and the others dropped.
    wav.frames.push_back(audio->samples[at + (channels > 1 ? 1 : 0)]);
  }
  return true;
}

// The numbers match StreamState in castio_internal.h, which this tool does not include, so a
// change there must be repeated here. 6 has no name in either place.
const char* StateName(int32_t state) {
  switch (state) {
    case 1:
      return "created";
    case 2:
      return "ready";
    case 3:
      return "connecting";
    case 4:
      return "running";
    case 5:
      return "waiting for start";
    case 7:
      return "configuration error";
    case 8:
      return "connection error";
    default:
      return "unknown";
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Streams a tone or a WAV file through one castio stream object."};
  uint32_t protocol = 1, encoder = 0, port = 0, bitrate = 128, rate = 0, fragment_count = 5;
  uint32_t verbose = 0;
  std::string host, mount, user = "source", name = "castio_cli", wav_path;
  double seconds = 0, tone = 1000, fragment_time = 6.4;
  bool mono = false, meta = false;
  uint32_t fec_columns = 0, fec_rows = 4, muxrate = 0, payload_size = 0, ttl = 64;
  int64_t pcr_period = 10;
  double max_delay = 2.0;
  std::string known_hosts, key_file;
  app.add_option("-p,--protocol", protocol,
                 "protocol code: 1 Icecast, 3 Shoutcast, 4 Shoutcast V1, 5 RTP, 6 RTP/MPEG-TS, "
                 "7 UDP, 8 UDP/MPEG-TS, 9 SRT, 10 SRT/MPEG-TS, 11 HLS, 12 HLS over SFTP, 13 HLS "
                 "over FTP, 14 HLS (sync), 15 RTSP, 16-21 RTMP (RTMPT, RTMPE, RTMPTE, RTMPS, "
                 "RTMPTS)");
  app.add_option("-e,--encoder", encoder,
                 "encoder code: 0 MP3, 1 AAC, 4 Opus, 5 Vorbis, 6 FLAC, 7 MP2, 8-15 PCM, 16 SMPTE "
                 "302M");
  app.add_option("--host", host, "server, HLS folder, or file://<folder> for a file");
  app.add_option("--port", port, "server port");
  app.add_option("--mount", mount, "mount point, Shoutcast stream id, or file name");
  app.add_option("--user", user, "source user");
  app.add_option("--bitrate", bitrate, "bit rate in kb/s");
  app.add_option("--rate", rate, "sample rate in Hz (0: the encoder's choice)");
  app.add_flag("--mono", mono, "one channel");
  app.add_option("--seconds", seconds, "how long to stream (0: until interrupted)");
  app.add_option("--tone", tone, "test tone in Hz");
  app.add_option("--wav", wav_path, "stream this WAV file (looped) instead of the tone");
  app.add_option("--fragment-time", fragment_time, "HLS segment length in seconds");
  app.add_option("--fragment-count", fragment_count, "HLS playlist length");
  app.add_option("--fec-columns", fec_columns, "Pro-MPEG FEC over RTP/MPEG-TS: columns (L)");
  app.add_option("--fec-rows", fec_rows, "Pro-MPEG FEC: rows (D)");
  app.add_option("--muxrate", muxrate, "MPEG-TS mux rate in bit/s (0: variable)");
  app.add_option("--pcr-period", pcr_period, "MPEG-TS PCR period in ms");
  app.add_option("--max-delay", max_delay, "MPEG-TS muxing delay and SRT latency in seconds");
  app.add_option("--payload-size", payload_size, "datagram payload in bytes (0: 1316)");
  app.add_option("--ttl", ttl, "time to live of UDP and RTP datagrams");
  app.add_option("--known-hosts", known_hosts, "SFTP: known-hosts file (default: the user's)");
  app.add_option("--key-file", key_file, "SFTP: the private key to log in with");
  app.add_flag("--meta", meta, "send each line of standard input as metadata");
  app.add_flag("-v,--verbose", verbose, "log castio's messages (more with each -v)");
  app.footer(
      "The password (the SRT pass-phrase, the private key's pass-phrase) is read from the "
      "environment variable CASTIO_PASSWORD.");
  // Returns from main on --help or a wrong option, before castio is touched, so there is nothing
  // to clean up.
  CLI11_PARSE(app, argc, argv);

  // The callback and the level are set before Start, so that messages logged from Start onwards
  // are already delivered.
  const CastioApi& api = *KELMOR_Castio_Init();
  api.SetLogCallback(&PrintLog, nullptr);
  // Without -v the level is 2; one -v gives 4 and two give 5, which also shows the message logged
  // by Stop.
  api.SetLogLevel(verbose > 0 ? int32_t(3 + verbose) : 2);
  api.Start();
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  Wav wav;
  if (!wav_path.empty()) {
    std::string error;
    if (!ReadWav(wav_path, wav, error)) {
      std::fprintf(stderr, "castio_cli: %s: %s\n", wav_path.c_str(), error.c_str());
      return 1;
    }
    // The file's own rate replaces --rate, because its samples are sent on without conversion.
    // This must happen before the config and out_rate are derived from it.
    rate = wav.rate;
  }
  // From here the calls follow a fixed order: open, configure, connect, start, then encode block
  // by block until the stream is closed and destroyed.
  CastioHandle s = api.CreateStream(protocol, name.c_str());
  if (!api.Open(s, encoder)) {
    std::fprintf(stderr, "castio_cli: %s\n", api.GetErrorText(s));
    return 1;
  }
  const char* password = std::getenv("CASTIO_PASSWORD");
  CastioStreamConfig c;
  // Must come before the assignments below, since it resets the whole struct.
  api.InitStreamConfig(&c);
  c.protocol = protocol;
  // The config holds plain pointers into these strings, so they must stay alive and unchanged
  // while it is in use.
  c.host = host.c_str();
  c.port = port;
  c.mount = mount.c_str();
  c.user = user.c_str();
  // getenv gives null for an unset variable, and the field takes an empty string instead.
  c.password = password != nullptr ? password : "";
  c.encoder = encoder;
  c.bitrate = bitrate * 1000;
  // A rate of 0 maps to value 0, which leaves the choice to the encoder; 44100 would map to 8.
  c.samplerate = api.SampleRateIndex(rate);
  c.channel_mode = mono ? 0 : 1;
  c.name = name.c_str();
  c.fragment_time = fragment_time;
  c.fragment_count = fragment_count;
  // The columns alone switch FEC on; the default of 4 rows has no such effect.
  c.feckind = fec_columns > 0 ? 2 : 0;
  c.fec_col_l = fec_columns;
  c.fec_row_d = fec_rows;
  c.muxrate = muxrate;
  c.pcr_period = pcr_period;
  c.max_delay = max_delay;
  c.payload_size = payload_size;
  c.ttl = ttl;
  c.extra_text1 = known_hosts.c_str();
  // Declared outside the block because c.sshprivkey points into it. It holds the contents of the
  // key file, not its path.
  std::string key;
  if (!key_file.empty()) {
    std::ifstream in(key_file, std::ios::binary);
    key.assign(std::istreambuf_iterator<char>(in), {});
    // Catches a file that could not be opened as well as one with nothing in it.
    if (key.empty()) {
      std::fprintf(stderr, "castio_cli: can not read the key file %s\n", key_file.c_str());
      return 1;
    }
  }
  c.sshprivkey = key.c_str();
  int32_t shown = -1;
  // Prints when the state differs from the last one shown; -1 matches no state, so the first call
  // prints. The flush lets a program reading through a pipe see the line at once.
  auto show = [&] {
    const int32_t state = api.GetState(s);
    if (state == shown) return;
    shown = state;
    const std::string error = api.GetErrorText(s);
    std::printf("state %d %s%s%s\n", state, StateName(state), error.empty() ? "" : ": ",
                error.c_str());
    std::fflush(stdout);
  };
  if (api.ApplyStreamConfig(s, &c) != 1) {
    show();
    return 1;
  }
  show();
  if (const std::string sdp = api.GetSdp(s); !sdp.empty()) std::printf("%s", sdp.c_str());
  if ((api.Connect(s, nullptr, nullptr) & 0xff) == 0) {
    show();
    api.DestroyStream(s);
    return 1;
  }
  show();
  api.StartStream(s);
  show();
  // The rate used for the tone, the duration and the pacing alike. With no rate given it is the
  // one castio picks for the channel count and the bit rate in bits per second.
  const uint32_t out_rate = rate != 0 ? rate : api.PickSampleRate(s, mono ? 1 : 2, c.bitrate);
  const uint32_t block = api.GetBlockSize(s);
  const bool planar = api.IsPlanar(s);
  std::printf("streaming %u Hz, %u frames per block, %s\n", out_rate, block,
              planar ? "planar" : "interleaved");
  std::vector<float> a(2 * size_t(block)), l(block), r(block);
  uint64_t pos = 0;
  size_t wav_pos = 0;
  int rc = 0;
  const auto start = std::chrono::steady_clock::now();
  std::string line;
  // The limit is counted in frames and tested once per block, so the last block may run past it: 2
  // seconds at 48000 Hz is 96000 frames, and blocks of 1152 end at 96768.
  while (!g_stop && api.IsRunning(s) &&
         (seconds <= 0 || double(pos) < seconds * double(out_rate))) {
    for (uint32_t i = 0; i < block; ++i) {
      float left, right;
      if (!wav.frames.empty()) {
        left = wav.frames[wav_pos];
        right = wav.frames[wav_pos + 1];
        // Frames were stored in pairs, so the size is even and the position wraps exactly to the
        // first left sample.
        wav_pos = (wav_pos + 2) % wav.frames.size();
      } else {
        // The phase comes from the absolute frame position, so the sine runs on without a jump
        // between blocks.
        left = right =
            float(0.5 * std::sin(2 * std::numbers::pi * tone * double(pos + i) / double(out_rate)));
      }
      a[2 * i] = l[i] = left;
      a[2 * i + 1] = r[i] = right;
    }
    // The first pointer is the left plane for planar encoders and the interleaved block for the
    // others, which is why all three buffers are filled above.
    const int64_t result =
        planar ? api.Encode(s, l.data(), l.data(), r.data(), block, pos, nullptr, nullptr)
               : api.Encode(s, a.data(), a.data(), r.data(), block, pos, nullptr, nullptr);
    // A failed block sets the exit status but does not end the loop; that is left to IsRunning.
    if (result != 0) {
      std::fprintf(stderr, "castio_cli: encode failed\n");
      rc = 1;
    }
    pos += block;
    show();
    if (meta) {
      pollfd in{0, POLLIN, 0};
      // A timeout of 0 returns at once, so waiting for text can not hold up the audio.
      if (::poll(&in, 1, 0) > 0) {
        char buf[1024];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
          // At end of input the descriptor keeps reporting ready, so polling is switched off for
          // good.
          meta = false;
        } else {
          line.append(buf, size_t(n));
          // One read may hold several lines or part of one. After "ab\ncd", "ab" is sent and "cd"
          // stays in `line` until its newline arrives.
          for (size_t nl; (nl = line.find('\n')) != std::string::npos; line.erase(0, nl + 1)) {
            const std::string text = line.substr(0, nl);
            std::printf("metadata \"%s\": %s\n", text.c_str(),
                        api.SendText(s, text.c_str()) == 1 ? "sent" : "not carried");
            std::fflush(stdout);
          }
        }
      }
    }
    // Each deadline is computed from the start and the total frame count, so late wake-ups and
    // rounding do not add up. 1152 frames at 48000 Hz give 24000 microseconds.
    std::this_thread::sleep_until(start + std::chrono::microseconds(pos * 1000000 / out_rate));
  }
  api.Close(s);
  // Reads the stream's state, so it has to stand between Close and DestroyStream.
  show();
  api.DestroyStream(s);
  api.Stop();
  return rc;
}

// castplug's settings and status records: plain values that the control side and
// the audio side copy (a copy shares nothing). Defaults are those of a new record.
// Enumeration fields hold the value's number (see enums.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace castplug {

inline constexpr int kStreamCount = 6;
inline constexpr const char* kPluginVersionText = "2.0.1";

// Values of StreamSettings::protocol that the stream code tests for: Icecast and Shoutcast
// run from 0 to kProtocolShoutcastV1, HLS from kProtocolHlsFile to kProtocolHlsSync.
inline constexpr int32_t kProtocolShoutcastV1 = 3;
inline constexpr int32_t kProtocolHlsFile = 10;
inline constexpr int32_t kProtocolHlsFtp = 12;
inline constexpr int32_t kProtocolHlsSync = 13;

struct StreamSettings {
  bool on = false;
  int32_t source = 0;    // audio_source: Main
  int32_t protocol = 0;  // IceCast 2.x
  int32_t encoder = 0;   // MP3
  int32_t bitrate = 128;
  std::string host;
  std::string mount;
  int32_t port = 0;
  std::string user;
  std::string password;
  int32_t stereomode = 1;  // Stereo
  int32_t samplerate = 0;  // Auto
  bool highquality = true;
  bool pubstream = false;
  std::string name;
  std::string description;
  std::string genre;
  std::string url;
  double fragment_time = 6.4;
  int32_t fragment_count = 5;
  int32_t feckind = 0;
  int32_t fecmode = 0;
  int32_t fec_row_d = 4;
  int32_t fec_col_l = 4;
  std::string sshprivkey;
  int32_t payload_type = 0;
  int32_t payload_size = 0;
  int32_t ttl = 64;
  std::string srcaddr;
  int32_t service_type = 0;
  bool pes_data_align = true;
  double pat_period = 0.5;
  double sdt_period = 1;
  int32_t pcr_period = 10;
  int32_t muxrate = 0;
  double max_delay = 2;
  bool bitreservoir = true;
  int32_t cutoff = 0;
  bool adbreak_copyright = false;
  int32_t adaptive = 0;
  double gain = 0;
  bool safety_clipper = true;

  bool operator==(const StreamSettings&) const = default;
};

struct StreamShow {
  bool enable = false, on = false, bitrate = false, host = false, port = false, mount = false,
       user = false, password = false, highquality = false, pubstream = false, name = false,
       description = false, url = false, genre = false, fragment = false, payload = false,
       payloadsize = false, ttl = false, sdp = false, srcaddr = false, ssh = false, rtpfec = false,
       fecrowcol = false, mpegts = false, bitreservoir = false, cutoff = false,
       adbreak_copyright = false;
  bool operator==(const StreamShow&) const = default;
};

struct GeneralSettings {
  bool on = false;
  double audio_level = -60;
  double audio_time = 10;
  bool noaudio_stop = false;
  bool adbreak = false;  // never kept in the state file
  bool operator==(const GeneralSettings&) const = default;
};

struct MetadataSettings {
  bool on = false;
  int32_t metamode = 0;  // TCP Server
  std::string path;
  int32_t port = 0;
  double polltime = 3;
  std::string user;
  std::string password;
  std::string script;
  std::string set_known_scripts;
  bool operator==(const MetadataSettings&) const = default;
};

struct PluginSettings {
  GeneralSettings general;
  MetadataSettings metadata;
  std::array<StreamSettings, kStreamCount> stream;
  bool operator==(const PluginSettings&) const = default;
};

struct InstanceStatus {
  std::string version = kPluginVersionText;
};

struct LevelMeter {
  std::array<double, 2> hold{};  // left, right
  std::array<double, 2> pk{};
  bool operator==(const LevelMeter&) const = default;
};

struct GeneralStatus {
  int32_t status = 0;  // general_status
  bool error = false;
  std::string error_string;  // what the error is when the plug-in itself (not a stream) has one
  bool noaudio = false;
  std::array<int32_t, kStreamCount> led{};  // led
  std::array<bool, kStreamCount> led_error{};
  std::array<std::string, kStreamCount> led_error_string;
  std::vector<int32_t> audio_sources{0};  // audio_source: always Main first
  bool allow_source_select = false;
  bool adbreak_active = false;
  bool operator==(const GeneralStatus&) const = default;
};

struct MetadataStatus {
  bool show = false;
  int32_t status = 0;  // metadata_status
  bool error = false;
  std::string error_string;
  std::string source_error;
  std::string script_error;
  std::string title;
  bool has_title = false;
  bool has_known_scripts = false;
  std::vector<std::string> known_scripts;
  bool show_title = false;
  bool show_path = false;
  bool show_port = false;
  bool show_poll = false;
  bool show_user = false;
  bool operator==(const MetadataStatus&) const = default;
};

struct StreamStatus {
  int32_t status = 0;  // stream_status
  bool error = false;
  std::string error_string;
  int32_t bitrate_min = 0;
  int32_t bitrate_max = 0;
  int32_t sampleratevu = 0;
  std::string sdp;
  std::vector<int32_t> avail_encoders;
  std::vector<int32_t> avail_samplerate;
  std::vector<int32_t> avail_stereomode;
  std::vector<int32_t> avail_feckind;
  std::vector<int32_t> avail_fecmode;
  StreamShow show;
  LevelMeter vu;
  LevelMeter process;
  std::string connected_time;
  int32_t led = 0;
  std::string information;
  bool operator==(const StreamStatus&) const = default;
};

struct LiveStatus {
  GeneralStatus general;
  MetadataStatus metadata;
  std::array<StreamStatus, kStreamCount> stream;
  bool operator==(const LiveStatus&) const = default;
};

}  // namespace castplug

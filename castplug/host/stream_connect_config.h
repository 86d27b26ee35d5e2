// The connection configuration of one stream output: the flat record that a stream worker
// builds from the stream's settings, completes, and hands to castio through
// CastioObject::ApplyStreamConfig. Plain value record; texts are owned and must stay
// unchanged while the record is applied.
#pragma once

#include <cstdint>
#include <string>

namespace castplug {

struct StreamConnectConfig {
  int32_t protocol = 0;  // castio protocol code, CastioProtocolCode
  std::string host;
  int32_t port = 0;
  std::string mount;
  std::string user;
  std::string password;
  std::string srcaddr;
  int32_t encoder = 0;  // castio encoder code, CastioEncoderCode
  int32_t bitrate = 128;
  int32_t samplerate = 0;  // castio's sample-rate value, 0 Auto
  int32_t channel_mode = 1;
  bool highquality = true;
  bool bitreservoir = true;
  int32_t cutoff = 0;
  bool safety_clipper = true;
  std::string name;
  std::string description;
  std::string genre;
  std::string url;
  bool pubstream = false;
  double fragment_time = 6.4;
  int32_t fragment_count = 5;
  int32_t payload_type = 0;
  int32_t payload_size = 0;
  int32_t ttl = 64;
  int32_t feckind = 0;
  int32_t fecmode = 0;
  int32_t fec_row_d = 4;
  int32_t fec_col_l = 4;
  bool pes_data_align = true;
  double pat_period = 0.5;
  double sdt_period = 1.0;
  int64_t pcr_period = 10;
  double max_delay = 2.0;
  std::string service_type;
  std::string sshprivkey;
  std::string extra_text1;
  std::string extra_text2;
  bool stream_flag = false;
  std::string stream_text1;
  std::string stream_text2;
  int32_t muxrate = 0;
  std::string extra_text3;
  bool adbreak_copyright = false;
  std::string last_text;
};

}  // namespace castplug

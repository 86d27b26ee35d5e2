// "JACK": a driver over a JACK server (libjack). The JACK process callback is the
// buffer switch: it copies the input ports into the current input half, runs the
// host's switch on that half and copies the output half to the output ports.
// Ports are the channels ("in_1" ..., "out_1" ...), samples are Float32LSB, the
// sample rate and buffer size are the server's. The server is the one named by
// JACK_DEFAULT_SERVER (or the configured name); the driver never starts one.
// Threads: control calls from one thread; the switch runs on JACK's process
// thread, messages on JACK's notification threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/asio/asio.h"

namespace asio {

inline constexpr std::string_view kJackDriverName = "JACK";

struct JackDriverConfig {
  int32_t inputs = 2;
  int32_t outputs = 2;
  std::string clientName = "kelmor";
  std::string serverName;  // empty: JACK_DEFAULT_SERVER or the default server
};

// The configuration that the next loaded JACK driver takes.
void SetJackDriverConfig(const JackDriverConfig& config);
JackDriverConfig GetJackDriverConfig();

std::unique_ptr<Driver> MakeJackDriver();

}  // namespace asio

// The main loop of audiohost (Qormain) and its device task. Qormain makes the
// application's long-lived objects in order (the window's data folder, the device
// manager, the parameters manager, the configuration file, the local web server, the
// window), starts the device task, runs the window's message loop on the calling thread
// until the window ends, stops the device task and releases everything in reverse order.
// The device task owns the audio device: it starts it, retries every second while the
// start fails, tells the window and the remote pages about changes, runs the remote web
// server and restarts the device on a reset.
// Threads: Qormain on the main thread (the one the program entry bound); the device
// task on a thread of its own; RequestEnd and DoRestartServerWeb from any task.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qor/devices/mainprocess.h"
#include "qor/devices/processinfo.h"
#include "qor/parameters/parameters.h"

namespace qor::mainloop {

// The start record that the program entry builds.
struct Config {
  std::string ProductName;
  std::string Title;
  std::string DeviceUse;  // the device named on the command line, possibly empty
  // The product descriptor; it also offers ProcessDevice and ProcessJSONServer, and may
  // offer ProcessInitWebView.
  std::shared_ptr<process::ProcessInfo> ProcessInfo;
  std::string LogName;
  std::shared_ptr<devices::MainProcess> MainProcess;
  std::string Version;
};

// Runs the main loop; returns 0 once the window has ended and everything is released.
// A fatal start error is logged (FATAL, or on the standard error stream for the data
// folder) and returns 1 at once, the exit code for the program entry to end with: other
// threads run by then, so the process is never ended from here.
int Qormain(const Config& config);

// The window profile the main loop opens with: "live" when an administrator password is
// stored, else "admin".
std::string_view WindowProfile(const parameters::ParametersManager& pm);

// Ends the window's message loop (SIGTERM, Ctrl-C); before the window exists, the main
// loop ends as soon as it has made it. Any task; async-signal-unsafe.
void RequestEnd();

// Hands one restart request to the device task and waits until it takes it; returns at
// once when the device task has ended.
void DoRestartServerWeb();

// The remote web server settings that replace the device's stored ones, from the
// environment variable KELMOR_REMOTE_WEB ("<address>:<port>", e.g. "127.0.0.1:51000";
// "off", unset or malformed: the stored settings apply).
struct RemoteOverride {
  bool set = false;
  bool enable = false;
  std::string address;
  uint32_t port = 0;
};
RemoteOverride ParseRemoteOverride(const char* value);

// The names under which the operator reaches the servers besides their addresses, localhost
// and this computer's name, from the environment variable KELMOR_ALLOWED_HOSTS: the
// comma-separated names in their order, each without its leading and trailing blanks;
// empty names are left out (unset or empty: none).
std::vector<std::string> ParseAllowedHosts(const char* value);

}  // namespace qor::mainloop

// devctl: drives the device manager without a window. Starts a device (by default the
// Software Test Driver with 16 inputs and 16 outputs) with the processing library, prints the
// current device as JSON, applies routing edits and device commands given on the command
// line, lets the audio run for a while, prints the timing statistics and stops. A new
// device's instances serve their pages from 51001 on, or from KELMOR_INSTANCE_PORT as in
// audiohost.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/softdriver.h"
#include "qor/devices/manager.h"
#include "r7zqqor/product.h"
#include "tools/plog/log.h"

#ifndef DEVCTL_DEFAULT_LIBRARY
// Used unless the build defines another name. The .so ending is taken off in main before loading.
#define DEVCTL_DEFAULT_LIBRARY "kelmor.r7.varno.so"
#endif

namespace {

// One routing edit: the option's name without its dashes, and its numbers, the slot first and then
// the group where there is one.
struct Edit {
  std::string what;
  std::vector<int> args;
};

// The settings of one run. Edits and commands each keep their order from the command line, but
// main applies all edits before the first command, however they were mixed.
struct Options {
  std::string library = DEVCTL_DEFAULT_LIBRARY;
  std::string device = "Software Test Driver";
  int channels = 16;
  int buffer = 256;
  double seconds = 1.0;
  int verbose = 0;
  std::vector<Edit> edits;
  std::vector<std::pair<std::string, std::string>> commands;
};

void Usage() {
  std::puts(
      "usage: devctl [options]\n"
      "  --library PATH       processing library (default: the stand-in library)\n"
      "  --device NAME        driver to start (default: Software Test Driver)\n"
      "  --channels N         inputs and outputs of the Software Test Driver (default 16)\n"
      "  --buffer N           its buffer size in frames (default 256)\n"
      "  --seconds S          how long the audio runs before the stop (default 1)\n"
      "  --add-input I,G      feed slot I from input group G\n"
      "  --remove-input I     leave slot I without input\n"
      "  --add-output I,G     slot I feeds output group G\n"
      "  --remove-output I,G  slot I no longer feeds output group G\n"
      "  --command CMD DATA   a device command of the web socket, e.g.\n"
      "                       --command SendCommand '{\"Idx\":0,\"Cmd\":\"{\\\"get\\\":{}}\"}'\n"
      "  -v                   more log lines (repeatable)\n"
      "environment:\n"
      "  KELMOR_INSTANCE_PORT=<port>  the first instance's web port of a new device\n"
      "                       (default 51001; the next instances follow)\n");
}

// Reads whole numbers separated by commas, so 3,1 gives 3 and 1. On failure, out may already hold
// the pieces before the bad one, so callers must go by the return value.
bool ParseInts(const char* text, std::vector<int>& out) {
  out.clear();
  std::string s = text;
  size_t pos = 0;
  // Equality is allowed so that a trailing comma is caught: for "1," the second pass starts at 2,
  // the text's length, finds an empty piece and fails. An empty text fails the same way.
  while (pos <= s.size()) {
    const size_t comma = s.find(',', pos);
    const std::string piece =
        s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    char* end = nullptr;
    const long v = std::strtol(piece.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so anything left over, as in 3x, makes
    // the piece invalid.
    if (piece.empty() || *end != '\0') return false;
    out.push_back(static_cast<int>(v));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following word as the value and moves i past it, even if it starts with a dash. At
    // the end of the line it returns null and leaves i alone.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "-h" || a == "--help") {
      Usage();
      std::exit(0);
    } else if (a == "-v") {
      ++o.verbose;
    } else if (a == "--library" || a == "--device") {
      const char* v = next();
      if (!v) return false;
      (a == "--library" ? o.library : o.device) = v;
    } else if (a == "--channels" || a == "--buffer") {
      const char* v = next();
      if (!v) return false;
      (a == "--channels" ? o.channels : o.buffer) = std::atoi(v);
    } else if (a == "--seconds") {
      const char* v = next();
      if (!v) return false;
      o.seconds = std::atof(v);
    } else if (a == "--add-input" || a == "--remove-input" || a == "--add-output" ||
               a == "--remove-output") {
      const char* v = next();
      Edit e{a.substr(2), {}};
      // The null test comes first because ParseInts builds a string from the pointer. Apply
      // indexes args without checking, so the count is settled here: one number for remove-input,
      // two for the others.
      if (!v || !ParseInts(v, e.args) || e.args.size() != (a == "--remove-input" ? 1u : 2u))
        return false;
      o.edits.push_back(std::move(e));
    } else if (a == "--command") {
      // Two separate statements fix the order: the command's name first, then its data.
      const char* cmd = next();
      const char* data = next();
      if (!cmd || !data) return false;
      o.commands.emplace_back(cmd, data);
    } else {
      return false;
    }
  }
  return true;
}

// Relies on Parse, which lets only four names through; what is left after the three tests is
// remove-output.
base::Status Apply(devices::DriverDeviceManager& m, const Edit& e) {
  if (e.what == "add-input") return m.AddInputFromInst(e.args[0], e.args[1]);
  if (e.what == "remove-input") return m.RemoveInputFromInst(e.args[0]);
  if (e.what == "add-output") return m.AddOutputFromInst(e.args[0], e.args[1]);
  return m.RemoveOutputFromInst(e.args[0], e.args[1]);
}

// The array's order is fixed: minimum, maximum, average, deviation, period, total.
void PrintStats(const char* name, const std::array<double, 6>& s) {
  std::printf("%s: min %.3f max %.3f avg %.3f dev %.3f period %.3f total %.3f ms\n", name, s[0],
              s[1], s[2], s[3], s[4], s[5]);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    Usage();
    return 2;
  }
  // Each -v adds one to the base level of 4, up to 9: two give 6, six would give 10 and are held
  // at 9.
  plog::Init(std::min(4 + o.verbose, 9));

  asio::SoftDriverConfig soft;
  soft.mode = asio::SoftDriverConfig::Mode::kTimer;
  soft.inputs = o.channels;
  soft.outputs = o.channels;
  soft.preferredSize = o.buffer;
  soft.input = asio::SoftDriverConfig::Input::kSine;
  // Set before the manager starts the device, so that the driver opens with these channels and
  // this buffer size.
  asio::SetSoftDriverConfig(soft);

  std::string library = o.library;
  // The loader gets the name without its ending: kelmor.r7.varno.so becomes kelmor.r7.varno, the
  // form audiohost passes. The length test keeps a bare .so from becoming an empty name.
  if (library.size() > 3 && library.ends_with(".so")) library.resize(library.size() - 3);
  auto loaded = procloader::Load({"R7.ZQ", library, "varnor7_", "r7"});
  if (!loaded) {
    std::fprintf(stderr, "Failed to load %s: %s\n", o.library.c_str(),
                 loaded.error().Message().c_str());
    return 1;
  }
  // Ownership moves out of the result into a shared pointer, which the main-process object below
  // shares.
  std::shared_ptr<procloader::Process> lib(std::move(*loaded));
  lib->RegisterLogger(procloader::NewLevelLogger());
  lib->SetLogSeverity(plog::GetSeverity());

  // The two null arguments are the autorun hook and the device callback that audiohost passes;
  // this tool has neither autorun nor a tray to update.
  auto info = std::make_shared<r7zqqor::Process_R7>(
      lib->GetName(), nullptr, nullptr,
      r7zqqor::FirstInstancePort(std::getenv("KELMOR_INSTANCE_PORT")));
  auto mainprocess = std::make_shared<devices::MainProcess>(lib);
  devices::DriverDeviceManager manager(info, mainprocess);
  // No window: a placeholder stands for its native handle.
  static int placeholder;
  // Only the address matters here; the variable is static, so it stays valid until the program
  // ends.
  manager.SetWebView(&placeholder);

  // Takes the routing hand-overs as the device task would.
  std::jthread device_task([&](std::stop_token st) {
    // Each pass waits at most about 20 ms, with or without a channel, so a stop request is noticed
    // soon and the loop does not spin while there is nothing to receive.
    while (!st.stop_requested()) {
      auto sig = manager.GetUpdateRouting();
      if (sig) {
        (void)sig->RecvFor(std::chrono::milliseconds(20));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  });

  int rc = 0;
  if (auto st = manager.Start(o.device); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Message().c_str());
    // Errors from here on set the exit code without leaving main, so that the device is still
    // stopped and the task joined below.
    rc = 1;
  } else if (!manager.IsOpen()) {
    std::fprintf(stderr, "start: no device \"%s\" among the installed drivers\n", o.device.c_str());
    rc = 1;
  } else {
    info->Start();
    std::cout << devices::ToJson(manager.GetCurrentDevice()) << "\n";
    for (const auto& e : o.edits) {
      if (auto st = Apply(manager, e); !st) {
        std::fprintf(stderr, "%s: %s\n", e.what.c_str(), st.error().Message().c_str());
        // A failed edit does not end the run; the remaining edits and the commands are still
        // tried.
        rc = 1;
      }
    }
    if (!o.edits.empty()) std::cout << devices::ToJson(manager.GetCurrentDevice()) << "\n";
    r7zqqor::Process_R7Connection conn;
    // The connection is a local object registered by address, so it has to be unregistered before
    // this block ends.
    mainprocess->RegisterConnection(&conn);
    for (const auto& [cmd, data] : o.commands) {
      auto r = manager.AnalyzeJSON({}, conn, cmd, data);
      // An unknown command is told apart from one that was found but failed. A success without an
      // answer prints null.
      if (!r.handled) {
        std::fprintf(stderr, "%s: command not found\n", cmd.c_str());
        rc = 1;
      } else if (r.error) {
        std::fprintf(stderr, "%s: %s\n", cmd.c_str(), r.error->Message().c_str());
        rc = 1;
      } else {
        std::cout << cmd << ": " << r.answer.value_or("null") << "\n";
      }
    }
    // Keeps this thread waiting while the audio runs; the statistics are then read before the
    // device is stopped.
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    PrintStats("switch", manager.GetSwitchStats_ms());
    PrintStats("compute", manager.GetComputeStats_ms());
    info->Stop();
    mainprocess->UnregisterConnection(&conn);
  }
  (void)manager.Stop();
  // The task goes on through the manager's stop, so a hand-over made during it can still be
  // received. It uses the manager by reference and is joined before the manager is destroyed.
  device_task.request_stop();
  device_task.join();
  std::cout << "stopped\n";
  return rc;
}

// The entry of audiohost: the command line, logging, the processing library, the
// main-process object and the product descriptor, the tray, and the main loop on this
// thread. SIGINT and SIGTERM end the program in order; SIGUSR1 makes the software test
// driver, while it runs, ask for a reset as a sound device would.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/softdriver.h"
#include "platform/window/webview.h"
#include "process/procloader/procloader.h"
#include "qor/devices/mainprocess.h"
#include "qor/devices/naming.h"
#include "qor/goasio/goasio.h"
#include "qor/mainloop/application.h"
#include "qor/mainloop/cmdline.h"
#include "qor/mainloop/configlock.h"
#include "qor/mainloop/glue.h"
#include "qor/mainloop/mainloop.h"
#include "qor/mainloop/tray.h"
#include "qor/web/webserver.h"
#include "qor/windowstools/windowstools.h"
#include "r7zqqor/product.h"
#include "r7zqqor/program/findlib.h"
#include "tools/base/sys.h"
#include "tools/plog/log.h"
#include "tools/websitefs/websitefs.h"

WEBSITEFS_EMBEDDED(kelmor_site_zip);

namespace {

void SetupLogging(std::string_view log_name) {
  plog::Init_System(log_name, 4 + qor::Flags().Verbose);
  plog::EnableAsync();
}

// The thread that takes the signals.
std::atomic<pthread_t> g_signal_thread{};

// A thread that a library started before main blocked the signals does not block
// them: one sent to the process may land there. It is handed on to the signal
// thread, which blocks it and takes it in sigwait.
void ForwardSignal(int sig) {
  pthread_kill(g_signal_thread.load(), sig);
}

// The signals are taken by one thread of their own, so that no other thread is
// interrupted and the handling may use locks.
void StartSignalThread(const sigset_t& set) {
  std::thread signal_thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) {
        // Never through a pointer of its own: a reset may free the driver meanwhile.
        if (asio::RaiseSoftDriverMessage(kAsioResetRequest, 0)) {
          plog::Info("Software Test Driver: reset request");
        }
        continue;
      }
      plog::Info("Signal %d: ending", sig);
      qor::mainloop::RequestEnd();
    }
  });
  g_signal_thread.store(signal_thread.native_handle());
  signal_thread.detach();
  struct sigaction sa {};
  sa.sa_handler = &ForwardSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaction(sig, &sa, nullptr);
}

// The end of the usage text: the devices, the environment the program reads and its
// signals.
std::string UsageNotes() {
  std::vector<std::string> devices = goasio::DeviceList();
  std::sort(devices.begin(), devices.end());
  std::string text = "Devices (-e, the name as written here):\n";
  for (const std::string& d : devices) text += "  " + d + "\n";
  text +=
      "\nEnvironment:\n"
      "  KELMOR_REMOTE_WEB=<address>:<port>  the remote page server for this run, over the\n"
      "                                      device's stored settings (\"off\": the stored ones)\n"
      "  KELMOR_ALLOWED_HOSTS=<name>,...     further host names the servers answer to\n"
      "  KELMOR_INSTANCE_PORT=<port>         the first instance's web port of a new device\n"
      "                                      (default 51001; the next instances follow)\n"
      "  KELMOR_UPDATE_INFO_SERVER=<url>     the server the update check asks\n"
      "  KELMOR_SOFTDRIVER_SWITCH_TIMES=<file>  the Software Test Driver's switch times, JSON\n"
      "  JACK_DEFAULT_SERVER=<name>          the JACK device's server (default: \"default\")\n"
      "  VARNO_PLUGINS=<file>:...            the plug-ins the processing library hosts\n"
      "  XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_DATA_HOME\n"
      "                                      the configuration, log and window data folders\n"
      "\nSignals:\n"
      "  SIGUSR1           reset: the Software Test Driver asks for one, as a sound device\n"
      "                    does; the device is stopped and opened again\n"
      "  SIGINT, SIGTERM   end the program in order\n";
  return text;
}

// The embedded default of the software test driver: a timer runs the buffer switch at
// the buffer period and a test tone is on every input.
void SoftDriverDefaults() {
  asio::SoftDriverConfig sd = asio::GetSoftDriverConfig();
  sd.mode = asio::SoftDriverConfig::Mode::kTimer;
  sd.input = asio::SoftDriverConfig::Input::kSine;
  sd.sineHz = 1000.0;
  sd.sineAmplitude = 0.25;
  asio::SetSoftDriverConfig(sd);
}

}  // namespace

int main(int argc, char** argv) {
  // Before GTK starts and before any other thread: WebKit's script engine would put its
  // collector's handler over the program's reset signal.
  const int used_signals[] = {SIGINT, SIGTERM, SIGUSR1};
  (void)webview::KeepScriptEngineOffSignals(used_signals);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qor::CommandLine& line = qor::ProgramCommandLine();
  qor::CommandLineFlags& flags = qor::Flags();
  line.InitCommandLine(flags);
  std::string device;
  line.CommandLineFlagLong(&device, "device", 'e', "Device to use");
  line.SetUsageNotes(UsageNotes());
  switch (line.ParseCommandLine(argc, argv)) {
    case qor::ParseResult::kError:
      return 1;
    case qor::ParseResult::kHelp:
      line.UsageCommandLine();
      return 0;
    case qor::ParseResult::kOk:
      break;
  }

  SetupLogging("R7.ZQ.asio");
  const procloader::LogSeverity severity = plog::GetSeverity();
  std::shared_ptr<procloader::Logger> logger = procloader::NewLevelLogger();
  plog::Verbose("Starting...");

  const procloader::Config r7{"R7.ZQ", "kelmor.r7.varno", "varnor7_", "r7"};
  auto found = r7zqqor::findLibPath(r7);
  if (!found) plog::Fatal("Failed to load %s: %v", r7.Library, found.error());
  std::shared_ptr<procloader::Process> process = std::move(*found);
  process->RegisterLogger(logger);
  process->SetLogSeverity(severity);

  StartSignalThread(signals);
  SoftDriverDefaults();
  qor::SetSiteArchive(websitefs::EmbeddedBytes(kelmor_site_zip, kelmor_site_zip_end));
  // The descriptor tells the tray each device it reads, for the tooltip.
  std::mutex tray_mu;
  std::unique_ptr<qor::Tray> tray;
  auto on_device = [&](const std::string& name) {
    if (flags.DisableTray) return;
    std::lock_guard lock(tray_mu);
    if (tray) tray->SetDevice(name);
  };
  auto mainprocess = std::make_shared<devices::MainProcess>(process);
  // One running copy per configuration folder: a second would share the device records,
  // the processing library's state and the stream outputs. A restart's copy waits for the
  // copy that restarts it to end.
  qor::ConfigLock config_lock;
  {
    const std::string config_home = base::UserConfigHome();
    auto lock =
        qor::ConfigLock::Take((config_home.empty() ? std::string(".") : config_home) + "/KELMOR/" +
                                  devices::SafeComponent(mainprocess->GetProductName()),
                              std::chrono::seconds(30));
    if (!lock) {
      plog::Level(1, "%s; this copy ends", lock.error().Message());
      plog_async_drain();
      process->Close();
      return 1;
    }
    config_lock = std::move(*lock);
  }
  qor::SetProgramConfigLock(&config_lock);
  auto descriptor = std::make_shared<r7zqqor::Process_R7>(
      process->GetName(), std::make_shared<qor::mainloop::AutorunHook>(), on_device,
      r7zqqor::FirstInstancePort(std::getenv("KELMOR_INSTANCE_PORT")));

  // Threads of this program are operating-system threads: the window and its message
  // loop stay on this one from here on.
  const qor::mainloop::Config start{
      "R7.ZQ QOR", "KELMOR r7.ZQ (Asio Mode)", device, descriptor, "R7.ZQ.asio", mainprocess,
      "2.0.1"};
  if (!flags.DisableTray) {
    std::lock_guard lock(tray_mu);
    tray = qor::Tray::Start({[] { qor::App().TrayOpen(); },
                             [&tray] { qor::App().TrayClose([&tray] { tray->Quit(); }); }},
                            [descriptor](qor::Tray& t) {
                              t.OnSystrayReady(descriptor->GetTitle(), windowstools::ProgramIcon(),
                                               windowstools::UpdateIcon());
                            });
  }
  // Without a tray (-t, no display, no session bus or no tray host) nothing could show a
  // hidden window again: closing the window then ends the program, and -m is not applied.
  qor::SetApp(std::make_unique<qor::Application>(!tray, flags.Minimize));
  qor::App().SetTray(tray.get());
  const int rc = qor::mainloop::Qormain(start);
  qor::App().SetTray(nullptr);
  {
    std::lock_guard lock(tray_mu);
    if (tray) tray->End();
  }

  qor::SetProgramConfigLock(nullptr);
  process->Close();
  plog::Verbose("End...");
  return rc;
}

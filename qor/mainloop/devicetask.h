// The device task of the main loop: it owns the audio device. Once the page is ready it
// starts the device through the device manager, retries every second while the start
// fails (each new error text shown once), tells the window and the remote pages when the
// device, the parameters or the routing change, runs the remote web server while the
// device runs, and reopens the device on a reset.
// Threads: Run on the task's own thread, until it has taken the stop signal; Stop() is
// the signal, sent (and waited on) by the main loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "qor/devices/manager.h"
#include "qor/devices/processinfo.h"
#include "qor/mainloop/mainloop.h"
#include "qor/web/webserver.h"
#include "tools/base/chan.h"

namespace qor::mainloop {

// The window as the device task tells it; each push goes through the window's dispatch.
class TaskWindow {
 public:
  virtual ~TaskWindow() = default;
  virtual void ReloadDevice() = 0;
  virtual void AsioReset() = 0;
  virtual void UpdateRouting() = 0;
  virtual void ReloadParameters() = 0;
  virtual void ErrorStartDevice(const std::string& text) = 0;
  virtual void ServerWebStatus(const std::string& text, bool is_error) = 0;
  virtual base::Chan<bool>& IsReady() = 0;
  virtual base::Chan<std::string>& GetUpdateTheme() = 0;
};

// The clock of the retry wait: steady_clock unless a test sets its own. A test's clock
// comes with a channel that the test sends on after each step of its time, so that a wait
// under way looks at the time again.
struct RetryClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  base::Chan<bool>* stepped = nullptr;
};

class DeviceTask {
 public:
  // `update_param` is the parameters manager's DoUpdateParam; `remote_options` gives the
  // remote server's options at each start of it.
  DeviceTask(const Config& config, devices::DriverDeviceManager& dm, base::Chan<bool>& update_param,
             TaskWindow& wb, base::Chan<bool>& restart_web,
             std::function<qor::ServerOptions()> remote_options, RemoteOverride remote_override);

  // The task's body; returns after it has taken the stop signal.
  void Run();
  base::Chan<bool>& Stop() { return stop_; }
  // Before Run.
  void SetRetryClock(RetryClock clock) { clock_ = std::move(clock); }
  // Before Run: what ends the program when its first start can not write the device's
  // configuration (the main loop's RequestEnd); the task then waits for the stop.
  void SetEndProgram(std::function<void()> end) { end_program_ = std::move(end); }
  // 1 once the program is to end for such a start, else 0. After Run.
  int ExitCode() const { return exit_code_; }

 private:
  void TellRemote(void (qor::ServerHandler::*push)());
  void startServerWeb();
  void stopServerWeb() { remote_.stopServerWeb(); }
  void ResetSteps();
  // On the operator's choice of another device than `running`: the start at login of the
  // device that ran is removed (AutoRun false in its parameters), and that is logged.
  void LeaveDevice(const std::string& running);
  // The waits of the running and the retrying states; true when the task is to end.
  bool Running();
  bool Retrying();

  const Config& config_;
  devices::DriverDeviceManager& dm_;
  base::Chan<bool>& update_param_;
  TaskWindow& wb_;
  base::Chan<bool>& restart_web_;
  std::function<qor::ServerOptions()> remote_options_;
  RemoteOverride remote_override_;
  process::ProcessDevice* device_;
  base::Chan<bool> stop_{0};
  qor::RemoteServer remote_;
  std::optional<std::string> last_error_;
  RetryClock clock_;
  std::function<void()> end_program_;
  bool started_ = false;  // a start has succeeded in this run
  int exit_code_ = 0;
};

}  // namespace qor::mainloop

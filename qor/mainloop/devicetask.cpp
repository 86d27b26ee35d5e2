#include "qor/mainloop/devicetask.h"

#include <chrono>

#include "tools/base/format.h"
#include "tools/base/strings.h"
#include "tools/plog/log.h"

namespace qor::mainloop {

namespace {

using Signal = devices::Signal;

// A driver's signal to wait on: `never` before the first driver load, and once the signal
// is closed and drained (its driver has gone), so that a closed signal does not wake every
// wait again.
Signal& Waitable(const std::shared_ptr<Signal>& signal, Signal& never) {
  if (!signal || (signal->Closed() && signal->Size() == 0)) return never;
  return *signal;
}

}  // namespace

DeviceTask::DeviceTask(const Config& config, devices::DriverDeviceManager& dm,
                       base::Chan<bool>& update_param, TaskWindow& wb,
                       base::Chan<bool>& restart_web,
                       std::function<qor::ServerOptions()> remote_options,
                       RemoteOverride remote_override)
    : config_(config),
      dm_(dm),
      update_param_(update_param),
      wb_(wb),
      restart_web_(restart_web),
      remote_options_(std::move(remote_options)),
      remote_override_(std::move(remote_override)),
      device_(dynamic_cast<process::ProcessDevice*>(config.ProcessInfo.get())) {}

void DeviceTask::TellRemote(void (qor::ServerHandler::*push)()) {
  if (auto* h = remote_.Handler()) (h->*push)();
}

void DeviceTask::startServerWeb() {
  const devices::DeviceParameters p = dm_.GetParameters();
  qor::WebServerSettings s{p.WebHTTPEnable, p.WebHTTPPort, p.WebHTTPInterface};
  if (remote_override_.set) {
    s = {remote_override_.enable, remote_override_.port, remote_override_.address};
  }
  qor::ServerWebStatus st =
      remote_.startServerWeb(s, remote_options_ ? remote_options_() : qor::ServerOptions{});
  auto* h = remote_.Handler();
  if (h) plog::Info("Remote web server on %s", h->Address());
  if (remote_override_.set) {
    // The page's settings do not apply while the environment sets the server: say so, and
    // what listens, rather than a bare "OK" for settings that are not in use.
    const std::string given = (remote_override_.address.find(':') != std::string::npos
                                   ? "[" + remote_override_.address + "]"
                                   : remote_override_.address) +
                              ":" + std::to_string(remote_override_.port);
    st.Message =
        base::Format("Set by KELMOR_REMOTE_WEB=%s: %s; the settings here apply once it is not set",
                     given, h ? "listening on " + h->Address() : st.Message);
  }
  wb_.ServerWebStatus(st.Message, st.IsError);
}

void DeviceTask::ResetSteps() {
  plog::Warning("ASIO reset request");
  if (device_) device_->Stop();
  wb_.AsioReset();
  TellRemote(&qor::ServerHandler::AsioReset);
  stopServerWeb();
}

void DeviceTask::LeaveDevice(const std::string& running) {
  const std::string chosen = dm_.GetDeviceName();
  if (chosen == running) return;
  // The parameters and the descriptor are still those of the device that ran.
  devices::DeviceParameters p = dm_.GetParameters();
  if (!p.AutoRun) return;
  p.AutoRun = false;
  if (auto st = dm_.SetParameters(p); !st) {
    plog::Error("Device \"%s\" replaced by \"%s\": its start at login not removed (%s)", running,
                chosen, st.error().Message());
    return;
  }
  plog::Info("Device \"%s\" replaced by \"%s\": its start at login is removed", running, chosen);
}

bool DeviceTask::Running() {
  Signal never;
  // The device that runs now (the operator may have chosen another already).
  const std::string running = dm_.GetLoadedDeviceName();
  for (;;) {
    // The driver's signals belong to the driver loaded now.
    std::shared_ptr<Signal> reset = dm_.GetReset();
    std::shared_ptr<Signal> routing = dm_.GetUpdateRouting();
    std::shared_ptr<Signal> reset_driver = dm_.GetResetDriver();
    enum { kNone, kLeave, kEnd } next = kNone;
    base::Select(base::kForever, base::OnRecv(restart_web_, [&](auto) { startServerWeb(); }),
                 base::OnRecv(wb_.GetUpdateTheme(),
                              [&](std::optional<std::string> name) {
                                if (auto* h = remote_.Handler(); h && name) h->UpdateTheme(*name);
                              }),
                 base::OnRecv(update_param_,
                              [&](auto) {
                                wb_.ReloadParameters();
                                TellRemote(&qor::ServerHandler::ReloadParameters);
                              }),
                 base::OnRecv(Waitable(routing, never),
                              [&](std::optional<std::any> v) {
                                if (v) wb_.UpdateRouting();
                              }),
                 base::OnRecv(reset_driver ? *reset_driver : never,
                              [&](auto) {
                                LeaveDevice(running);
                                ResetSteps();
                                next = kLeave;
                              }),
                 // The driver's own request (a lost or returning server, new settings):
                 // the same device opens again and keeps its start at login.
                 base::OnRecv(reset ? *reset : never,
                              [&](auto) {
                                ResetSteps();
                                next = kLeave;
                              }),
                 base::OnRecv(stop_, [&](auto) {
                   if (device_) device_->Stop();
                   wb_.AsioReset();
                   TellRemote(&qor::ServerHandler::AsioReset);
                   stopServerWeb();
                   next = kEnd;
                 }));
    if (next != kNone) return next == kEnd;
  }
}

bool DeviceTask::Retrying() {
  Signal never;
  base::Chan<bool> no_steps;
  base::Chan<bool>& stepped = clock_.stepped ? *clock_.stepped : no_steps;
  const auto deadline = clock_.now() + std::chrono::seconds(1);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_.now());
    if (left.count() <= 0) return false;
    // A failed start may leave its driver loaded: its routing edits are taken here too,
    // so that they reach the window and never pile up.
    std::shared_ptr<Signal> routing = dm_.GetUpdateRouting();
    std::shared_ptr<Signal> reset_driver = dm_.GetResetDriver();
    enum { kWait, kStart, kEnd } next = kStart;
    const int fired = base::Select(left, base::OnRecv(stop_, [&](auto) { next = kEnd; }),
                                   base::OnRecv(reset_driver ? *reset_driver : never, [](auto) {}),
                                   base::OnRecv(update_param_, [](auto) {}),
                                   base::OnRecv(restart_web_, [](auto) {}),
                                   base::OnRecv(Waitable(routing, never),
                                                [&](std::optional<std::any> v) {
                                                  if (v) wb_.UpdateRouting();
                                                  next = kWait;
                                                }),
                                   base::OnRecv(stepped, [&](auto) { next = kWait; }));
    // A wait that timed out, or a step of a test's clock: the time is read again.
    if (fired < 0) continue;
    if (next != kWait) return next == kEnd;
  }
}

void DeviceTask::Run() {
  // The window may end before its page is ready: the stop ends this wait too.
  bool end = false;
  base::Select(base::kForever, base::OnRecv(wb_.IsReady(), [](auto) {}),
               base::OnRecv(stop_, [&](auto) { end = true; }));
  while (!end) {
    auto st = dm_.Start(config_.DeviceUse);
    if (!st && !started_ && end_program_ && IsError(st.error(), devices::ErrConfigNotWritten())) {
      // The first start can not write the device's configuration (a full or read-only
      // disk): retrying would only repeat the errors; the program ends with 1.
      if (device_) device_->Stop();
      plog::Level(1, "%s: %s; the program ends", st.error().Message(),
                  devices::ErrConfigNotWritten().Message());
      exit_code_ = 1;
      end_program_();
      base::Select(base::kForever, base::OnRecv(stop_, [](auto) {}));
      break;
    }
    if (!st) {
      if (device_) device_->Stop();
      const std::string text = st.error().Message();
      if (!last_error_ || *last_error_ != text) {
        plog::Error("%s", st.error());
        wb_.ErrorStartDevice(base::ReplaceAll(text, "\n", "<br>"));
        last_error_ = text;
      }
      end = Retrying();
      continue;
    }
    started_ = true;
    if (device_) device_->Start();
    wb_.ReloadDevice();
    TellRemote(&qor::ServerHandler::ReloadDevice);
    wb_.ReloadParameters();
    TellRemote(&qor::ServerHandler::ReloadParameters);
    startServerWeb();
    end = Running();
    (void)dm_.Stop();
    last_error_.reset();
  }
}

}  // namespace qor::mainloop

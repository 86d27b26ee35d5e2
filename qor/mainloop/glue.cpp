/*
 * Translates calls and data between the window and web-server interfaces of namespace qor and the
 * objects behind them. Plain structs are copied field by field into their qor counterparts, while
 * device and web parameters cross as JSON text. Setting parameters starts from the current values,
 * parses the incoming text into them and only then calls the manager, so a parse error returns
 * before anything is stored. Connections made for the window are registered by raw pointer and
 * kept alive here until their adapter is destroyed.
 */
#include "qor/mainloop/glue.h"

#include "qor/windowstools/windowstools.h"
#include "tools/plog/log.h"

namespace qor::mainloop {

namespace {

// The six values are mapped by position, so the field order of StatsMs must stay in step with the
// order in which the device manager fills its arrays.
StatsMs ToStats(const std::array<double, 6>& s) {
  return {s[0], s[1], s[2], s[3], s[4], s[5]};
}

WsHandlerResult FromCommand(devices::CommandResult r) {
  return {r.handled, std::move(r.answer), std::move(r.error)};
}

}  // namespace

// --- DeviceManagerHook ---

void DeviceManagerHook::SetWebView(qor::WebView* window) {
  // A null window is passed on as a null handle; the test keeps Window() from being called through
  // a null pointer.
  dm_.SetWebView(window ? static_cast<void*>(window->Window()) : nullptr);
}

base::Result<qor::Bind_ret_currentdevice> DeviceManagerHook::GetCurrentDevice() {
  const devices::Bind_ret_currentdevice d = dm_.GetCurrentDevice();
  qor::Bind_ret_currentdevice r;
  r.Name = d.Name;
  r.Param = RawJson{devices::ToJson(d.Param)};
  r.MaxInstances = d.MaxInstances;
  r.UsedInstances = d.UsedInstances;
  r.Inputs = d.Inputs;
  r.Outputs = d.Outputs;
  r.AvailableOutputs = d.AvailableOutputs;
  // No instances gives the JSON value null, not an empty array. Otherwise the items are joined by
  // hand: two instances A and B become [A,B], the comma going in front of every item but the
  // first.
  if (d.Instances.empty()) {
    r.Instances = RawJson{"null"};
  } else {
    std::string list = "[";
    for (size_t i = 0; i < d.Instances.size(); ++i) {
      if (i > 0) list += ",";
      list += devices::ToJson(d.Instances[i]);
    }
    r.Instances = RawJson{list + "]"};
  }
  return r;
}

base::Result<uint32_t> DeviceManagerHook::UpdatePort(uint32_t port, int instance) {
  // On success the caller gets back the port it asked for, not a value read from the device
  // manager.
  if (auto st = dm_.UpdatePort(port, instance); !st) return base::Fail(st.error());
  return port;
}

RawJson DeviceManagerHook::GetParameters() {
  return RawJson{devices::ToJson(dm_.GetParameters())};
}

base::Status DeviceManagerHook::SetParameters(const RawJson& device_parameters) {
  // The text is parsed into a local copy of the current parameters, so a failed parse leaves the
  // device manager's own set as it was.
  devices::DeviceParameters p = dm_.GetParameters();
  if (auto st = devices::FromJson(device_parameters.text, p); !st) return st;
  return dm_.SetParameters(p);
}

base::Result<StatsMs> DeviceManagerHook::GetComputeStats_ms() {
  return ToStats(dm_.GetComputeStats_ms());
}

base::Result<StatsMs> DeviceManagerHook::GetSwitchStats_ms() {
  return ToStats(dm_.GetSwitchStats_ms());
}

base::Status DeviceManagerHook::ResetStats() {
  dm_.ResetStats();
  return {};
}

// --- ParametersHook ---

RawJson ParametersHook::GetAllWebParameters() {
  auto w = pm_.GetAllWebParameters();
  // RawJson has no room for an error, so a failed read is logged and the caller receives the JSON
  // value null.
  if (!w) {
    plog::Error("%v", w.error());
    return RawJson{"null"};
  }
  return RawJson{parameters::MarshalWebParameters(*w)};
}

base::Status ParametersHook::SetAllWebParameters(const RawJson& web_parameters) {
  auto w = pm_.GetAllWebParameters();
  if (!w) return base::Fail(w.error());
  if (auto st = parameters::UnmarshalWebParameters(web_parameters.text, *w); !st) return st;
  return pm_.SetAllWebParameters(*w);
}

// --- MainProcessHook ---

MainProcessHook::~MainProcessHook() {
  std::lock_guard lock(mu_);
  // Runs before the members are destroyed, so every connection is still alive while its raw
  // pointer is being unregistered.
  for (auto& c : connections_) mp_.UnregisterConnection(c.get());
}

base::Result<std::shared_ptr<commands::Client>> MainProcessHook::NewClient(int instance) {
  auto c = mp_.NewClient(instance);
  if (!c) return base::Fail(c.error());
  return std::shared_ptr<commands::Client>(std::move(*c));
}

void MainProcessHook::RegisterConnection(std::shared_ptr<process::ProcessConnection> connection) {
  // The raw pointer has to be taken before the move below empties the argument. The main-process
  // object gets only that pointer; the list entry keeps the connection alive behind it.
  mp_.RegisterConnection(connection.get());
  std::lock_guard lock(mu_);
  connections_.push_back(std::move(connection));
}

// --- FileConfigHook ---

void FileConfigHook::SetTheme(const std::string& theme) {
  // The theme changes in memory first. If saving fails, the error is logged and the new theme
  // still applies to server options built later in this run.
  fc_.UserParam.Theme = theme;
  if (auto st = fc_.Save(); !st) plog::Error("%v", st.error());
}

// --- ProductHook ---

ProductHook::ProductHook(std::shared_ptr<process::ProcessInfo> info)
    : info_(std::move(info)), json_(dynamic_cast<process::ProcessJSONServer*>(info_.get())) {}

std::shared_ptr<process::ProcessConnection> ProductHook::CreateProcessConnection() {
  return json_->CreateProcessConnection();
}

std::vector<qor::Top> ProductHook::GetTop() const {
  std::vector<qor::Top> out;
  for (const process::Top& t : info_->GetTop()) {
    out.push_back({t.ID, t.Title, t.Type, t.Invert, t.Variable, t.VariableShow});
  }
  return out;
}

std::vector<qor::Vu> ProductHook::GetVu() const {
  std::vector<qor::Vu> out;
  for (const process::Vu& v : info_->GetVu()) {
    // Filled by position with fifteen values: a field added or moved in either Vu type has to be
    // matched here, or values land in the wrong member.
    out.push_back({v.Type, v.Variable, v.VariablePeak, v.VariableVu, v.VariableGate, v.VariableShow,
                   v.InValueWarnth, v.BypassVar, v.Min, v.Max, v.Precision, v.StepMinor,
                   v.StepMajor, v.Dims, v.Title});
  }
  return out;
}

std::vector<qor::Button> ProductHook::GetButton() const {
  std::vector<qor::Button> out;
  for (const process::Button& b : info_->GetButton()) {
    out.push_back(
        {b.ID, b.Title, b.Type, b.LabelOn, b.LabelOff, b.Invert, b.Variable, b.VariableShow});
  }
  return out;
}

WsHandlerResult ProductHook::Handle(std::stop_token stop, process::ProcessConnection& conn,
                                    std::string_view cmd, std::string_view data) {
  // A product without the JSON interface gets a default result and the command goes no further.
  if (!json_) return {};
  return FromCommand(json_->AnalyzeJSON(stop, conn, cmd, data));
}

// --- DeviceCommands ---

WsHandlerResult DeviceCommands::Handle(std::stop_token stop, process::ProcessConnection& conn,
                                       std::string_view cmd, std::string_view data) {
  return FromCommand(dm_.AnalyzeJSON(stop, conn, cmd, data));
}

// --- WindowHook ---

void WindowHook::SetWindowPosSize(int32_t left, int32_t top, int32_t width, int32_t height) {
  windowstools::SetWindowPosSize(wb_.Window(), left, top, width, height);
}
void WindowHook::MaximizeWindow() {
  windowstools::MaximizeWindow(wb_.Window());
}
void WindowHook::RestoreWindow() {
  windowstools::RestoreWindow(wb_.Window());
}
void WindowHook::HandleWindowSizePos(std::function<void(int32_t, int32_t)> size,
                                     std::function<void(int32_t, int32_t)> position,
                                     std::function<void(int32_t)> maximize) {
  windowstools::HandleWindowSizePos(wb_.Window(), std::move(size), std::move(position),
                                    std::move(maximize));
}
void WindowHook::ShowWindow() {
  windowstools::ShowWindow(wb_.Window());
}
void WindowHook::HideWindow() {
  windowstools::HideWindow(wb_.Window());
}
void WindowHook::SetForegroundWindow() {
  windowstools::SetForegroundWindow(wb_.Window());
}
void WindowHook::CloseWindow() {
  windowstools::CloseWindow(wb_.Window());
}
void WindowHook::SetMinimizeOnClose(bool on) {
  // Takes no window handle: the setting is made in windowstools as a whole, not on this object's
  // window.
  windowstools::SetMinimizeOnClose(on);
}
void WindowHook::HandleWindowHideOnClose(std::function<void()> on_close) {
  windowstools::HandleWindowHideOnClose(std::move(on_close));
}

}  // namespace qor::mainloop

// What a product descriptor offers the application: names, version and web ports, the
// controls that the page draws for each processing instance, the hooks around a device
// start and stop, the hook for product-specific web-socket commands and the per-connection
// client tables. The device manager, the main loop, the web servers and the window reach the
// product only through these interfaces. Getters may run on any task.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"
#include "qor/process/process.h"
#include "tools/base/error.h"

namespace devices {

// An answer of a web-socket command hook: `handled` false passes the command on; `answer` is
// JSON text that becomes the envelope's Data, `error` its Error.
struct CommandResult {
  bool handled = false;
  std::optional<std::string> answer;
  std::optional<base::Error> error;
};

}  // namespace devices

namespace process {

using devices::CommandResult;

// One indicator of an instance's top line.
struct Top {
  std::string ID, Title, Type;
  bool Invert = false;
  std::string Variable, VariableShow;
  friend bool operator==(const Top&, const Top&) = default;
};

// One on/off button.
struct Button {
  std::string ID, Title, Type, LabelOn, LabelOff;
  bool Invert = false;
  std::string Variable, VariableShow;
  friend bool operator==(const Button&, const Button&) = default;
};

// Whether the button of that ID is shown; stored per device.
struct ButtonsDisplay {
  std::string ID;
  bool Display = false;
  friend bool operator==(const ButtonsDisplay&, const ButtonsDisplay&) = default;
};

// One meter; every variable is a member path into an instance's JSON values.
struct Vu {
  std::string Type, Variable, VariablePeak, VariableVu, VariableGate, VariableShow;
  int InValueWarnth = 0;
  std::string BypassVar;
  float Min = 0, Max = 0, Precision = 0, StepMinor = 0, StepMajor = 0;
  std::string Dims, Title;
  friend bool operator==(const Vu&, const Vu&) = default;
};

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  virtual base::Status CreateAutorun() = 0;
  virtual base::Status DeleteAutorun() = 0;
  virtual std::vector<Button> GetButton() = 0;
  virtual std::vector<ButtonsDisplay> GetButtonsDisplay() = 0;
  // Web port of the first processing instance; instance i takes this + i.
  virtual unsigned GetHTTPport() = 0;
  virtual std::string GetJSONVars() = 0;
  virtual std::string GetLongName() = 0;
  virtual std::string GetShortName() = 0;
  virtual std::string GetTitle() = 0;
  virtual std::vector<Top> GetTop() = 0;
  virtual std::string GetVersion() = 0;
  virtual std::vector<Vu> GetVu() = 0;
  // Default port of the remote web server.
  virtual unsigned GetWebHTTPport() = 0;
  virtual bool HasAutoRun() = 0;
};

class ProcessDevice {
 public:
  virtual ~ProcessDevice() = default;
  // Called each time the device manager reads or creates a device's record.
  virtual void InitDevice(std::string_view device_name, int used_instances,
                          const registry::Key& device_key) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class ProcessJSONServer {
 public:
  virtual ~ProcessJSONServer() = default;
  virtual CommandResult AnalyzeJSON(std::stop_token ctx, ProcessConnection& conn,
                                    std::string_view cmd, std::string_view data) = 0;
  virtual std::unique_ptr<ProcessConnection> CreateProcessConnection() = 0;
};

// Optional: the main loop calls it with its window object when the descriptor offers it.
class ProcessInitWebView {
 public:
  virtual ~ProcessInitWebView() = default;
  virtual void InitWebView(void* window) = 0;
};

// The start-with-the-session entry, kept under a value name per device.
class Autorun {
 public:
  virtual ~Autorun() = default;
  virtual base::Status CreateAutorun(std::string_view name, std::string_view device) = 0;
  virtual base::Status DeleteAutorun(std::string_view name) = 0;
  virtual bool HasAutoRun(std::string_view name) = 0;
};

}  // namespace process

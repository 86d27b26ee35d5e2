/*
 * Answers the host's queries with fixed texts, control tables and a JSON skeleton, and keeps the
 * current device's state behind one mutex. InitDevice stores the device name, from which
 * getAutorunName builds the key that the three autorun calls share, so those calls act on the
 * device of the latest InitDevice. InitDevice also clears the loaded flag, which Start sets and
 * Stop clears. The autorun store and the device callback are called with the mutex released.
 */
#include "r7zqqor/product.h"

#include <cctype>
#include <cstdlib>

#include "tools/base/strings.h"

namespace r7zqqor {

namespace {

// Takes unsigned char because isalnum is undefined for the negative values that a plain char may
// hold for bytes above 127.
bool AutorunNameChar(unsigned char c) {
  return std::isalnum(c) != 0 || c == '_';
}

}  // namespace

unsigned FirstInstancePort(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  // The whole text must be digits up to its end: "80x" stops at x and gives 0. "-1" wraps to, and
  // an overflowing number saturates at, the largest unsigned long, so the upper bound rejects
  // both.
  return *end == '\0' && n > 0 && n <= 65535 ? static_cast<unsigned>(n) : 0;
}

Process_R7::Process_R7(std::string library_name, std::shared_ptr<process::Autorun> autorun,
                       std::function<void(const std::string&)> on_device,
                       unsigned first_instance_port)
    : library_name_(std::move(library_name)),
      autorun_(std::move(autorun)),
      on_device_(std::move(on_device)),
      first_instance_port_(first_instance_port) {}

// Upper-cased so that "R7.zq" and "R7.ZQ" give the same titles and the same autorun name.
std::string Process_R7::GetShortName() {
  return base::UpperAscii(library_name_);
}

std::string Process_R7::GetLongName() {
  return "KELMOR " + GetShortName() + " Corvane Desk (Asio Mode)";
}

// Also the start of each autorun entry's name, through GetName: after a change here, entries
// stored under the old text are no longer found.
std::string Process_R7::GetTitle() {
  return "KELMOR " + GetShortName() + " (Asio Mode)";
}

std::vector<process::Top> Process_R7::GetTop() {
  // Shows the same value as the button in GetButton, but with Invert set, since By-Pass is the
  // opposite of operate.
  return {{"operate", "By-Pass", "boolean", true, "settings.general.operate", ""}};
}

std::vector<process::Button> Process_R7::GetButton() {
  return {{"operate", "Operate", "", "Operate", "BYPASS", true, "settings.general.operate", ""}};
}

std::vector<process::ButtonsDisplay> Process_R7::GetButtonsDisplay() {
  return {{"operate", true}};
}

// Each dotted path below must have its leaf in GetJSONVars: "vu.in.vu.pk" is the key pk in vu, in,
// vu. Rename them together.
std::vector<process::Vu> Process_R7::GetVu() {
  using process::Vu;
  // StepMinor is a quarter of each meter's span: 15 for -60 to 0, 7.5 for -30 to 0, 10 for -40 to
  // 0, 2.5 for -10 to 0.
  return {
      Vu{"", "vu.in.vu.pk", "vu.in.vu.hold", "vu.in.vu.vu", "", "", -9, "", -60, 0, 1, 15, 30,
         "L|R", "Input"},
      Vu{"att", "vu.agc.vu.pk", "vu.agc.vu.hold", "", "vu.in.standby", "", 0, "preset.agc.on", -30,
         0, 1, 7.5f, 15, "Att", "Wide AGC"},
      Vu{"att", "vu.bandprocess.gain.pk", "vu.bandprocess.gain.hold", "", "vu.bandprocess.gated",
         "", 0, "preset.bandprocess.on", -40, 0, 1, 10, 20, "LO|M|HI", "3-Band Process"},
      Vu{"att", "vu.limiter.gain.pk", "vu.limiter.gain.hold", "", "", "", 0, "", -10, 0, 1, 2.5f, 5,
         "Lim", "Limiter"},
      Vu{"", "vu.out.vu.pk", "vu.out.vu.hold", "vu.out.vu.vu", "", "", 0, "", -60, 0, 1, 15, 30,
         "L|R", "Output"},
  };
}

// Gives only names and nesting; the leaves are null and carry no current values.
std::string Process_R7::GetJSONVars() {
  return "{\n"
         "\t\"processorname\": null,\n"
         "\t\"settings\": {\n"
         "\t\t\"general\": {\n"
         "\t\t\t\"operate\": null\n"
         "\t\t}\n"
         "\t},\n"
         "\t\"presetlist\": null,\n"
         "\t\"presetinfo\": {\n"
         "\t\t\"name\": null\n"
         "\t},\n"
         "\t\"preset\": {\n"
         "\t\t\"agc\": {\n"
         "\t\t\t\"on\": null\n"
         "\t\t},\n"
         "\t\t\"bandprocess\": {\n"
         "\t\t\t\"on\": null\n"
         "\t\t}\n"
         "\t},\n"
         "\t\"status\": {\n"
         "\t\t\"preset_changed\": null\n"
         "\t},\n"
         "\t\"vu\": {\n"
         "\t\t\"in\": {\n"
         "\t\t\t\"standby\": null,\n"
         "\t\t\t\"vu\": {\n"
         "\t\t\t\t\"pk\": null,\n"
         "\t\t\t\t\"hold\": null,\n"
         "\t\t\t\t\"vu\": null\n"
         "\t\t\t}\n"
         "\t\t},\n"
         "\t\t\"agc\": {\n"
         "\t\t\t\"vu\": {\n"
         "\t\t\t\t\"pk\": null,\n"
         "\t\t\t\t\"hold\": null\n"
         "\t\t\t}\n"
         "\t\t},\n"
         "\t\t\"bandprocess\": {\n"
         "\t\t\t\"gated\": null,\n"
         "\t\t\t\"gain\": {\n"
         "\t\t\t\t\"pk\": null,\n"
         "\t\t\t\t\"hold\": null\n"
         "\t\t\t}\n"
         "\t\t},\n"
         "\t\t\"limiter\": {\n"
         "\t\t\t\"gain\": {\n"
         "\t\t\t\t\"pk\": null,\n"
         "\t\t\t\t\"hold\": null\n"
         "\t\t\t}\n"
         "\t\t},\n"
         "\t\t\"out\": {\n"
         "\t\t\t\"vu\": {\n"
         "\t\t\t\t\"pk\": null,\n"
         "\t\t\t\t\"hold\": null,\n"
         "\t\t\t\t\"vu\": null\n"
         "\t\t\t}\n"
         "\t\t}\n"
         "\t}\n"
         "}";
}

std::string Process_R7::getAutorunName() {
  std::string device;
  {
    // Only the device name needs the lock; GetName reads library_name_, which is const.
    std::lock_guard lock(mutex_);
    device = devicename_;
  }
  const std::string text = GetName() + " " + device;
  std::string out;
  bool in_run = false;
  // A kept "_" ends a run, so "a _ b" becomes "a___b", while "R7.ZQ (Asio" becomes "R7_ZQ_Asio". A
  // run at the end still leaves its "_".
  for (unsigned char c : text) {
    if (AutorunNameChar(c)) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  return out;
}

base::Status Process_R7::CreateAutorun() {
  if (!autorun_) return {};
  std::string device;
  {
    // The lock must end with this block: getAutorunName takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    device = devicename_;
  }
  return autorun_->CreateAutorun(getAutorunName(), device);
}

base::Status Process_R7::DeleteAutorun() {
  if (!autorun_) return {};
  return autorun_->DeleteAutorun(getAutorunName());
}

// Without a store the answer is false, and the name is not built.
bool Process_R7::HasAutoRun() {
  return autorun_ && autorun_->HasAutoRun(getAutorunName());
}

void Process_R7::InitDevice(std::string_view device_name, int used_instances,
                            const registry::Key& device_key) {
  {
    std::lock_guard lock(mutex_);
    devicename_ = std::string(device_name);
    usedinst_ = used_instances;
    key_device_ = device_key;
    device_loaded_ = false;
  }
  // Called after the state is updated and the lock released, so the callback may query this object
  // without a deadlock.
  if (on_device_) on_device_(std::string(device_name));
}

void Process_R7::Start() {
  std::lock_guard lock(mutex_);
  device_loaded_ = true;
}

// Clears the flag only; the device name stays, so the autorun calls still work for a stopped
// device.
void Process_R7::Stop() {
  std::lock_guard lock(mutex_);
  device_loaded_ = false;
}

bool Process_R7::DeviceLoaded() {
  std::lock_guard lock(mutex_);
  return device_loaded_;
}

// Ignores its arguments and returns a default result, which leaves the command marked as not
// handled.
process::CommandResult Process_R7::AnalyzeJSON(std::stop_token, process::ProcessConnection&,
                                               std::string_view, std::string_view) {
  return {};
}

// Each call makes a separate connection with its own client table, owned by the caller.
std::unique_ptr<process::ProcessConnection> Process_R7::CreateProcessConnection() {
  return std::make_unique<Process_R7Connection>();
}

}  // namespace r7zqqor

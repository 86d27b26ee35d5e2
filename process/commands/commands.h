// The typed JSON command client of one processing instance: each operation builds a
// JSON request, passes it to the instance's library client, recognises an "ERROR"
// answer and reads the answer into a record. `SendCommand` passes the page's own
// JSON texts through unchanged.
// A client takes no lock of its own: its owner (one connection) serialises its calls.
// Every call blocks for as long as the library takes to answer.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/procloader/procloader.h"
#include "tools/base/error.h"

namespace commands {

// A point in time as presets carry it; the offset is kept for its text form.
struct PresetTime {
  std::chrono::sys_time<std::chrono::nanoseconds> time{};
  int offset_minutes = 0;

  // RFC 3339, for example "2024-03-01T10:00:00+01:00".
  std::string String() const;
  // An RFC 3339 date and time, or a date and a time to the second separated by one
  // blank and taken as UTC; double quotes around the text are dropped first.
  static base::Result<PresetTime> Parse(std::string_view text);
  bool operator==(const PresetTime& o) const { return time == o.time; }
};

struct SetupAccount {
  std::string user;
  std::string secret_clear;
};

struct Status {
  bool preset_changed = false;
  std::string version;
};

struct Info {
  std::string product, version, title;
  std::string preset_extension, default_name;  // left out when empty
  bool use_presets = false, use_undoredo = false;
  std::vector<std::string> modules;           // "_modules_", left out when empty
  std::map<std::string, Info> modules_infos;  // "_modules_infos_", left out when empty
};

struct FactoryDescr {
  std::string name, displayname;
  std::vector<std::string> library, tags;
};

struct PresetDescr {
  std::string name, factory_name;
  PresetTime create, modify;
  std::vector<std::string> library, tags;  // left out when empty
};

// Record codecs. Reading ignores members a record lacks and matches member names
// without regard to case; a null leaves a field as it was.
std::string ToJson(const Status& v);
std::string ToJson(const Info& v);
std::string ToJson(const FactoryDescr& v);
std::string ToJson(const PresetDescr& v);
std::string ToJson(const SetupAccount& v);
base::Status FromJson(std::string_view json, Status& v);
base::Status FromJson(std::string_view json, Info& v);
base::Status FromJson(std::string_view json, FactoryDescr& v);
base::Status FromJson(std::string_view json, PresetDescr& v);

// Any JSON value held as its text. `Get` and `Change` send it and read the answer's
// member back into it.
struct RawJson {
  std::string text;
};

const base::Error& ErrEmptyAnswer();   // "empty answer"
const base::Error& ErrNoPresetInfo();  // "no preset info"

class Client {
 public:
  virtual ~Client() = default;
  // Releases the library client. Repeatable.
  virtual void Close() = 0;
  virtual procloader::JsonAnswer ProcessJSONString(std::string_view request) = 0;
  // Sends `request` (a JSON text) with a line feed; an empty or "ERROR" answer is an
  // error. When `answer` is given it receives the answer, which must be a JSON object.
  // The result is the library's request to save the instance's state.
  virtual base::Result<bool> ProcessJSON(std::string_view request, std::string* answer) = 0;
  // The text as received, answer and flag unchanged; never an error of its own.
  virtual procloader::JsonAnswer SendCommand(std::string_view text) = 0;
  virtual base::Result<bool> Set(std::string_view value_json) = 0;
  virtual base::Status Get(RawJson& record) = 0;
  virtual base::Status Change(RawJson& record) = 0;
  virtual base::Status SetupAdmin(const std::optional<SetupAccount>& account, bool is_admin) = 0;
  // `access_letters`: the letters of the access set after it was completed.
  virtual base::Status SetupUnloggedAccess(std::string_view access_letters) = 0;
  virtual base::Result<std::string> GetProcessorName() = 0;
  virtual base::Status SetProcessorName(std::string_view name) = 0;
  virtual base::Result<Status> GetStatus() = 0;
  virtual base::Result<Info> GetInfo() = 0;
  virtual base::Status LoadPreset(std::string_view name) = 0;
  virtual base::Result<std::vector<FactoryDescr>> GetFactoryList() = 0;
  virtual base::Result<std::vector<PresetDescr>> GetPresetList() = 0;
  virtual base::Result<PresetDescr> GetOnAirPresetInfo() = 0;
  virtual base::Status ImportPreset(std::string_view name, std::string_view content_json) = 0;
  // The preset as raw JSON.
  virtual base::Result<std::string> ExportPreset(std::string_view name) = 0;
  virtual base::Result<std::string> ExportFactoryPreset(std::string_view name) = 0;
  virtual base::Status DeletePreset(std::string_view name) = 0;
};

// A new library client of `instance`, wrapped; the instance's error unchanged.
base::Result<std::unique_ptr<Client>> NewClient(procloader::Instance& instance);
// Wraps a library client that already exists.
std::unique_ptr<Client> WrapClient(std::unique_ptr<procloader::Client> library_client);

}  // namespace commands

// The update check: posts a short JSON description of the program to the endpoint of
// KELMOR_UPDATE_INFO_SERVER, hands the answer to the window's page (OnUpdateSuccess,
// OnUpdateError, OnUpdateCancel, through the window's Dispatch) and to the tray side
// (IUpdate). Each check runs on a task of its own and can be cancelled from the page;
// the bindings run on the window's thread and never wait for a check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/window/json.h"
#include "platform/window/webview.h"

namespace update {

// The answer of the endpoint.
struct UpdateData {
  std::string version;  // empty: no update to offer
  std::string description;
  int64_t level = 0;
  std::string wiki, download;
  bool silentmode = false;
  static constexpr auto kJsonFields = std::make_tuple(
      webview::json::F("version", &UpdateData::version),
      webview::json::F("description", &UpdateData::description),
      webview::json::F("level", &UpdateData::level), webview::json::F("wiki", &UpdateData::wiki),
      webview::json::F("download", &UpdateData::download),
      webview::json::F("silentmode", &UpdateData::silentmode));
};

// The request body.
struct UpdateRequest {
  std::string product, version, os, arch;
  static constexpr auto kJsonFields = std::make_tuple(
      webview::json::F("product", &UpdateRequest::product),
      webview::json::F("version", &UpdateRequest::version),
      webview::json::F("os", &UpdateRequest::os), webview::json::F("arch", &UpdateRequest::arch));
};

struct bind_ret_uint64 {
  uint64_t Uint64 = 0;
  std::string Error;
  static constexpr auto kJsonFields =
      std::make_tuple(webview::json::F("Uint64", &bind_ret_uint64::Uint64),
                      webview::json::F("Error", &bind_ret_uint64::Error));
};
struct bind_ret_bool {
  bool Bool = false;
  std::string Error;
  static constexpr auto kJsonFields =
      std::make_tuple(webview::json::F("Bool", &bind_ret_bool::Bool),
                      webview::json::F("Error", &bind_ret_bool::Error));
};

// The tray side's receiver of the results; called on the check's task.
class IUpdate {
 public:
  virtual ~IUpdate() = default;
  virtual void OnUpdateCancel() = 0;
  virtual void OnUpdateError() = 0;
  virtual void OnUpdateSuccess(const UpdateData& data) = 0;
};

// What the tray shows after a result: the tooltip and whether the update icon is shown.
struct TrayNotice {
  std::string tooltip;
  bool update_icon = false;
};
// `data` is the successful answer, or null after an error or a cancel.
TrayNotice NoticeFor(const std::string& tray_title, const std::string& device_name,
                     const UpdateData* data);

// A check's cancellation state.
class Context {
 public:
  bool Cancelled() const { return cancelled_.load(); }
  void Cancel() { cancelled_.store(true); }

 private:
  std::atomic<bool> cancelled_{false};
};
using CancelFunc = std::function<void()>;

// Request numbers and their cancel functions; numbers are never reused. Any thread.
class UpdateCancelMap {
 public:
  std::tuple<uint64_t, std::shared_ptr<Context>, CancelFunc> ContextWithCancel();
  uint64_t Add(CancelFunc cancel);
  std::optional<CancelFunc> Get(uint64_t number);
  void Remove(uint64_t number);

 private:
  std::shared_mutex mu_;
  std::map<uint64_t, CancelFunc> cancels_;
  uint64_t next_ = 0;
};

// The endpoint, read from the environment once; empty when there is none.
const std::string& Endpoint();
// This platform at run time: "linux", and "amd64", "arm64", "386", "arm" or the
// machine name.
std::string OsName();
std::string ArchName();

inline constexpr const char* kMissingEndpoint =
    "Unable to check for update.<br>Missing KELMOR_UPDATE_INFO_SERVER";

struct Options {
  std::string endpoint = Endpoint();
  std::chrono::milliseconds timeout{10000};
};

// The checks of one window. The destructor cancels the running checks and waits for
// them.
class Updater {
 public:
  Updater(webview::WebView& window, std::string product, std::string version, IUpdate* tray,
          Options options = {});
  ~Updater();

  bind_ret_uint64 CheckUpdate(bool silent);
  bind_ret_bool CancelUpdate(uint64_t number);
  bind_ret_bool CleanUpdate(uint64_t number);
  UpdateCancelMap& Map() { return ucm_; }

 private:
  void Check(std::shared_ptr<Context> ctx, CancelFunc cancel, bool silent, std::string body);
  void ReportError(bool silent, const std::string& text);
  void ReportCancel(bool silent);
  void Page(const std::string& function, const std::string& json);

  webview::WebView& window_;
  std::string product_, version_;
  IUpdate* tray_;
  Options options_;
  UpdateCancelMap ucm_;
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
  std::vector<std::shared_ptr<Context>> contexts_;
};

// Binds go_CheckUpdate, go_CancelUpdate and go_CleanUpdate; single failures are ignored.
void bind_update(webview::WebView& window, Updater& updater);

}  // namespace update

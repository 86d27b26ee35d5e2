// The program-wide Application: connects the tray to the window (show, hide, close to
// the tray), starts the program anew, plainly or with administrator rights, and shows the
// update check's results on the tray.
// Threads: InitWebView runs on the main thread while the main loop starts; the tray's
// actions and the restarts run on the window's thread; ShowWebView may also run on the
// watcher of an elevated restart. The window pointer is guarded by a mutex, so a tray
// action that comes before InitWebView finds no window and does nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qor/mainloop/restart.h"
#include "qor/update/update.h"
#include "tools/base/error.h"

namespace qor {

// What the tray and the restarts need of the window. Every operation may be called from
// any thread; the window carries it over to its own thread.
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  virtual void SetForegroundWindow() = 0;
  // Asks the window to close, as its close box does.
  virtual void CloseWindow() = 0;
  virtual void SetMinimizeOnClose(bool on) = 0;
  // The action that runs instead of the close while close-to-tray is on.
  virtual void HandleWindowHideOnClose(std::function<void()> on_close) = 0;
  // Ends the window's message loop: the main loop then stops and releases everything.
  virtual void Terminate() = 0;
};

// What the update notices need of the tray. Any thread.
class AppTray {
 public:
  virtual ~AppTray() = default;
  virtual std::string Title() const = 0;
  virtual std::string Device() const = 0;
  // The tooltip, and the update icon in place of the regular one when `update_icon`.
  virtual void ShowNotice(const std::string& tooltip, bool update_icon) = 0;
};

// Also the receiver of the update check's results: with the tray in use, an offered
// version shows "<title> - New update available" and the update icon; no version, an error
// or a cancel show "<title> - <device>" and the regular icon.
class Application final : public update::IUpdate {
 public:
  // `disable_tray` (-t) and `minimize` (-m) as given on the command line.
  Application(bool disable_tray, bool minimize);

  // Connects the window; with a window and the tray in use, closing the window only
  // hides it, and with -m the window starts hidden.
  void InitWebView(std::shared_ptr<AppWindow> wb);
  void ShowWebView();
  void SetForegroundWindow();

  // The tray's menu actions. "Open": show and bring to the front. "Close": turn
  // close-to-tray off and close the window for real; `end_tray` runs the first time only.
  void TrayOpen();
  void TrayClose(const std::function<void()>& end_tray);

  // The configuration file's Save, run before every restart.
  void SetSaveConfig(std::function<void()> save);
  // Starts the program anew with `arguments` and ends this run, also when the new run
  // could not be started.
  void RestartApplication(const std::vector<std::string>& arguments);
  // Hides the window and starts the program anew with administrator rights ("-a", and
  // "-t" when the tray is disabled). Ends this run once the rights are granted; when
  // they are refused or can not be asked for, the error is logged and the window is
  // shown again, so that the program stays reachable. Returns the error of a request
  // that could not be made at all.
  base::Status RestartAsAdmin();

  // How the restarts start a process (replaced by tests).
  void SetLauncher(std::shared_ptr<Launcher> launcher);

  // The tray that the update notices change; null before it exists and once it ends.
  void SetTray(AppTray* tray);
  // update::IUpdate, on the check's task.
  void OnUpdateCancel() override { Notice(nullptr); }
  void OnUpdateError() override { Notice(nullptr); }
  void OnUpdateSuccess(const update::UpdateData& data) override { Notice(&data); }

 private:
  std::shared_ptr<AppWindow> Window();
  void SaveConfig();
  void Notice(const update::UpdateData* data);

  const bool disable_tray_;
  const bool minimize_;
  std::mutex mu_;  // guards the fields below
  std::shared_ptr<AppWindow> wb_;
  std::function<void()> save_;
  std::shared_ptr<Launcher> launcher_;
  bool tray_closed_ = false;
  AppTray* tray_ = nullptr;
};

// The program's Application, made by the program entry from the command-line flags.
Application& App();
void SetApp(std::unique_ptr<Application> app);

}  // namespace qor

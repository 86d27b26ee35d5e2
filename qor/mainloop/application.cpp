#include "qor/mainloop/application.h"

#include "qor/mainloop/configlock.h"
#include "tools/plog/log.h"

namespace qor {

Application::Application(bool disable_tray, bool minimize)
    : disable_tray_(disable_tray),
      minimize_(minimize),
      launcher_(std::make_shared<SystemLauncher>()) {}

std::shared_ptr<AppWindow> Application::Window() {
  std::lock_guard lock(mu_);
  return wb_;
}

void Application::InitWebView(std::shared_ptr<AppWindow> wb) {
  {
    std::lock_guard lock(mu_);
    wb_ = wb;
  }
  if (!wb || disable_tray_) return;
  wb->SetMinimizeOnClose(true);
  if (minimize_) wb->HideWindow();
  std::weak_ptr<AppWindow> weak = wb;
  wb->HandleWindowHideOnClose([weak] {
    if (auto w = weak.lock()) w->HideWindow();
  });
}

void Application::ShowWebView() {
  if (auto wb = Window()) wb->ShowWindow();
}

void Application::SetForegroundWindow() {
  if (auto wb = Window()) wb->SetForegroundWindow();
}

void Application::TrayOpen() {
  ShowWebView();
  SetForegroundWindow();
}

void Application::TrayClose(const std::function<void()>& end_tray) {
  if (auto wb = Window()) {
    wb->SetMinimizeOnClose(false);
    wb->CloseWindow();
  }
  // Before the window is connected there is nothing to close; the tray still ends, and
  // the window, once it comes, closes for real.
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !tray_closed_;
    tray_closed_ = true;
  }
  if (first && end_tray) end_tray();
}

void Application::SetSaveConfig(std::function<void()> save) {
  std::lock_guard lock(mu_);
  save_ = std::move(save);
}

void Application::SetLauncher(std::shared_ptr<Launcher> launcher) {
  std::lock_guard lock(mu_);
  launcher_ = std::move(launcher);
}

void Application::SetTray(AppTray* tray) {
  std::lock_guard lock(mu_);
  tray_ = tray;
}

void Application::Notice(const update::UpdateData* data) {
  if (disable_tray_) return;
  // Held across the call so that the tray cannot end under it; ShowNotice only queues.
  std::lock_guard lock(mu_);
  if (!tray_) return;
  const update::TrayNotice n = update::NoticeFor(tray_->Title(), tray_->Device(), data);
  tray_->ShowNotice(n.tooltip, n.update_icon);
}

void Application::SaveConfig() {
  std::function<void()> save;
  {
    std::lock_guard lock(mu_);
    save = save_;
  }
  if (save) save();
}

void Application::RestartApplication(const std::vector<std::string>& arguments) {
  SaveConfig();
  std::shared_ptr<Launcher> launcher;
  {
    std::lock_guard lock(mu_);
    launcher = launcher_;
  }
  if (auto path = ProgramPath()) {
    // The new copy waits for this one's configuration lock instead of giving up.
    MarkProgramRestarting();
    if (auto pid = launcher->Start(*path, arguments); !pid) {
      plog::Error("Restart failed: %v", pid.error());
    }
  } else {
    plog::Error("Restart failed: %v", path.error());
  }
  if (auto wb = Window()) wb->Terminate();
}

base::Status Application::RestartAsAdmin() {
  if (auto wb = Window()) wb->HideWindow();
  SaveConfig();
  auto path = ProgramPath();
  auto cwd = WorkingDirectory();
  // Without either nothing else changes; the window comes back so that this run stays
  // reachable (with -t there is no tray to bring it back).
  base::Status st;
  if (!path)
    st = base::Fail(path.error());
  else if (!cwd)
    st = base::Fail(cwd.error());
  if (st) {
    std::vector<std::string> args = {"-a"};
    if (disable_tray_) args.push_back("-t");
    std::shared_ptr<Launcher> launcher;
    {
      std::lock_guard lock(mu_);
      launcher = launcher_;
    }
    st = launcher->StartElevated(
        *path, args, *cwd,
        [this] {
          if (auto wb = Window()) wb->Terminate();
        },
        [this](base::Error err) {
          plog::Error("Restart as administrator failed: %v", err);
          ShowWebView();
        });
  }
  if (!st) {
    plog::Error("Restart as administrator failed: %v", st.error());
    ShowWebView();
  }
  return st;
}

namespace {
std::unique_ptr<Application>& AppSlot() {
  static std::unique_ptr<Application> app;
  return app;
}
}  // namespace

Application& App() {
  auto& app = AppSlot();
  if (!app) app = std::make_unique<Application>(false, false);
  return *app;
}

void SetApp(std::unique_ptr<Application> app) {
  AppSlot() = std::move(app);
}

}  // namespace qor

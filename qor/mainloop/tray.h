// The tray icon (libayatana-appindicator3) with its menu "Open", a separator and "Close",
// and its tooltip: the tray title, and " - <device>" once a device is read, or the update
// check's notice with its icon.
// Threads: GTK allows one thread only, so the tray lives on the GTK main context, the
// one the window's message loop runs on the main thread: Start and End run on the main
// thread, the ready action and every menu action run from that loop. SetDevice may be
// called from any task. Without a display there is no tray; a missing tray host only
// makes the indicator library warn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qor/mainloop/application.h"

namespace qor {

struct TrayActions {
  std::function<void()> open;   // "Open" and the icon's activation
  std::function<void()> close;  // "Close"
};

// The session bus name that the tray host (the StatusNotifier watcher) owns.
inline constexpr const char* kTrayWatcherName = "org.kde.StatusNotifierWatcher";

class Tray final : public AppTray {
 public:
  // Registers the tray: `ready` runs once from the GTK loop; it is expected to call
  // OnSystrayReady. Null, with a line in the log, when there is no display, no session bus
  // or no tray host on it (no owner of kTrayWatcherName).
  static std::unique_ptr<Tray> Start(TrayActions actions, std::function<void(Tray&)> ready);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The ready action's work: keeps the title, sets the icon (PNG images, the largest
  // that fits 256 pixels is used; none: a theme icon), the tooltip and the menu.
  // `update_icon` (one PNG image) is shown by ShowNotice.
  void OnSystrayReady(const std::string& title, std::span<const std::span<const uint8_t>> icon = {},
                      std::span<const uint8_t> update_icon = {});
  // The tooltip becomes "<title> - <device>", unless an update notice is shown. Any task.
  void SetDevice(const std::string& device);
  // An update notice: the tooltip and the update icon or the regular one. Any task.
  void ShowNotice(const std::string& tooltip, bool update_icon) override;
  // Removes the icon; from a menu action or the main thread. Repeatable.
  void Quit();
  // After the main loop: the ready action no longer runs, the icon is removed and the
  // tray's files are deleted. Main thread.
  void End();

  bool Ready() const;
  std::string Title() const override;
  std::string Device() const override;
  std::string Tooltip() const;
  // The icon file the indicator shows now (empty before the ready action, or a theme
  // icon's name).
  std::string Icon() const;
  // The menu entries' labels in order ("" for a separator), and their activation as a
  // click would (tests; GTK loop).
  std::vector<std::string> MenuLabels() const;
  void Activate(const std::string& label);

  struct State;

 private:
  explicit Tray(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qor

#include "qor/mainloop/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "tools/plog/log.h"

namespace qor {

struct Tray::State {
  TrayActions actions;
  std::function<void(Tray&)> ready;
  Tray* owner = nullptr;  // main thread only

  mutable std::mutex mu;  // guards the texts; the GTK objects belong to the GTK loop
  std::string title;
  std::string device;
  std::optional<std::string> notice;  // the update notice's tooltip, while one is shown
  bool update_icon = false;
  bool is_ready = false;
  bool ended = false;

  guint ready_source = 0;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items;
  std::string icon_dir;
  std::string icon_path, update_icon_path;  // GTK loop
  std::string shown_icon;                   // guarded by mu

  std::string TooltipLocked() const {
    if (notice) return *notice;
    return device.empty() ? title : title + " - " + device;
  }
};

namespace {

void ApplyTooltip(Tray::State& s) {
  std::string text;
  bool update_icon = false;
  {
    std::lock_guard lock(s.mu);
    text = s.TooltipLocked();
    update_icon = s.update_icon;
  }
  if (!s.indicator) return;
  app_indicator_set_title(s.indicator, text.c_str());
  const std::string& icon =
      update_icon && !s.update_icon_path.empty() ? s.update_icon_path : s.icon_path;
  {
    std::lock_guard lock(s.mu);
    if (s.shown_icon == icon) return;
    s.shown_icon = icon;
  }
  app_indicator_set_icon_full(s.indicator, icon.c_str(), text.c_str());
}

// Queues ApplyTooltip to the GTK loop; the state outlives the call.
void QueueApply(const std::shared_ptr<Tray::State>& state) {
  auto* keep = new std::shared_ptr<Tray::State>(state);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        Tray::State& s = **static_cast<std::shared_ptr<Tray::State>*>(data);
        if (!s.ended) ApplyTooltip(s);
        return G_SOURCE_REMOVE;
      },
      keep, +[](gpointer data) { delete static_cast<std::shared_ptr<Tray::State>*>(data); });
}

// Runs the action behind a menu entry; the entry keeps its state alive.
void OnMenuActivate(GtkMenuItem*, gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  if (*fn) (*fn)();
}

void DeleteFunction(gpointer data, GClosure*) {
  delete static_cast<std::function<void()>*>(data);
}

GtkWidget* AddItem(Tray::State& s, const std::string& label, const std::string& tooltip,
                   std::function<void()> action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  gtk_widget_set_tooltip_text(item, tooltip.c_str());
  g_signal_connect_data(item, "activate", G_CALLBACK(OnMenuActivate),
                        new std::function<void()>(std::move(action)), DeleteFunction,
                        GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), item);
  s.items.emplace_back(label, item);
  return item;
}

// Writes the largest image to a folder of the tray's own; its full path, which the
// indicator takes as the icon (an icon theme path of our own makes the indicator's
// fallback without a tray host crash). Empty when it can not be written.
std::string WriteIcon(std::span<const uint8_t> png, const char* name, std::string& dir) {
  if (png.empty()) return {};
  if (dir.empty()) {
    std::string templ = (std::filesystem::temp_directory_path() / "audiohost-tray-XXXXXX").string();
    if (!mkdtemp(templ.data())) return {};
    dir = templ;
  }
  const std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return out ? path : std::string();
}

// Whether the tray host's watcher name has an owner on `bus`.
bool HasTrayHost(GDBusConnection* bus) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kTrayWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &err);
  if (!reply) {
    plog::Warning("Tray host: can not ask the session bus (%s)", err ? err->message : "");
    if (err) g_error_free(err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

std::unique_ptr<Tray> Tray::Start(TrayActions actions, std::function<void(Tray&)> ready) {
  if (!gtk_init_check(nullptr, nullptr)) {
    // Without a display the program serves its page only: a tray is not missed.
    plog::Info("No tray icon: no display");
    return nullptr;
  }
  // Tray hosts are reached over the session bus; without one there is no host, and the
  // indicator library's own fallback is not safe to run.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    plog::Warning("No tray icon: no session bus (%s); closing the window ends the program",
                  err ? err->message : "");
    if (err) g_error_free(err);
    return nullptr;
  }
  // A session bus is no proof of a tray host: the host is the owner of the watcher's name.
  const bool host = HasTrayHost(bus);
  g_object_unref(bus);
  if (!host) {
    plog::Warning(
        "No tray icon: no tray host on the session bus (%s has no owner); closing the window "
        "ends the program",
        kTrayWatcherName);
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->actions = std::move(actions);
  state->ready = std::move(ready);
  std::unique_ptr<Tray> tray(new Tray(state));
  state->owner = tray.get();
  // The ready action runs from the window's loop, as soon as it runs.
  state->ready_source = g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<State*>(data);
        s->ready_source = 0;
        if (!s->ended && s->owner && s->ready) s->ready(*s->owner);
        std::lock_guard lock(s->mu);
        s->is_ready = true;
        return G_SOURCE_REMOVE;
      },
      state.get());
  return tray;
}

Tray::~Tray() {
  End();
}

void Tray::OnSystrayReady(const std::string& title, std::span<const std::span<const uint8_t>> icon,
                          std::span<const uint8_t> update_icon) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.title = title;
  }
  if (s.indicator) return;
  s.icon_path = WriteIcon(icon.empty() ? std::span<const uint8_t>() : icon.back(),
                          "audiohost-tray.png", s.icon_dir);
  if (s.icon_path.empty()) s.icon_path = "audio-card";
  s.update_icon_path = WriteIcon(update_icon, "audiohost-tray-update.png", s.icon_dir);
  {
    std::lock_guard lock(s.mu);
    s.shown_icon = s.icon_path;
  }
  s.indicator = app_indicator_new("audiohost", s.icon_path.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  ApplyTooltip(s);

  s.menu = gtk_menu_new();
  g_object_ref_sink(s.menu);
  GtkWidget* open = AddItem(s, "Open", "Open " + title, s.actions.open);
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), separator);
  s.items.emplace_back("", separator);
  AddItem(s, "Close", "Close " + title, s.actions.close);
  gtk_widget_show_all(s.menu);
  app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));
  // The host's activation of the icon (a click) does what "Open" does; the menu comes
  // with the other button.
  app_indicator_set_secondary_activate_target(s.indicator, open);
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void Tray::SetDevice(const std::string& device) {
  {
    std::lock_guard lock(state_->mu);
    state_->device = device;
    // A notice without an update only repeats the device tooltip: the new device wins.
    if (!state_->update_icon) state_->notice.reset();
    if (state_->ended) return;
  }
  QueueApply(state_);
}

void Tray::ShowNotice(const std::string& tooltip, bool update_icon) {
  {
    std::lock_guard lock(state_->mu);
    state_->notice = tooltip;
    state_->update_icon = update_icon;
    if (state_->ended) return;
  }
  QueueApply(state_);
}

void Tray::Quit() {
  State& s = *state_;
  if (s.indicator) app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
}

void Tray::End() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.ended) return;
    s.ended = true;
  }
  if (s.ready_source) {
    g_source_remove(s.ready_source);
    s.ready_source = 0;
  }
  s.owner = nullptr;
  Quit();
  if (s.indicator) {
    g_object_unref(s.indicator);
    s.indicator = nullptr;
  }
  if (s.menu) {
    gtk_widget_destroy(s.menu);
    g_object_unref(s.menu);
    s.menu = nullptr;
  }
  s.items.clear();
  if (!s.icon_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(s.icon_dir, ec);
    s.icon_dir.clear();
  }
}

bool Tray::Ready() const {
  std::lock_guard lock(state_->mu);
  return state_->is_ready;
}

std::string Tray::Title() const {
  std::lock_guard lock(state_->mu);
  return state_->title;
}

std::string Tray::Device() const {
  std::lock_guard lock(state_->mu);
  return state_->device;
}

std::string Tray::Tooltip() const {
  std::lock_guard lock(state_->mu);
  return state_->TooltipLocked();
}

std::string Tray::Icon() const {
  std::lock_guard lock(state_->mu);
  return state_->shown_icon;
}

std::vector<std::string> Tray::MenuLabels() const {
  std::vector<std::string> labels;
  for (const auto& [label, item] : state_->items) labels.push_back(label);
  return labels;
}

void Tray::Activate(const std::string& label) {
  for (const auto& [name, item] : state_->items) {
    if (name == label && !name.empty()) gtk_menu_item_activate(GTK_MENU_ITEM(item));
  }
}

}  // namespace qor

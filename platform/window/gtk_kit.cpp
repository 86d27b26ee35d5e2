/*
 * Shows a web page in a GTK window and joins its scripts to bound C++ functions. A script injected
 * into the page posts each call as JSON; OnScriptMessage looks the name up and runs the bound
 * function, and Return evaluates a script that settles the page's promise. One GtkKit object is
 * both the kit and its native window, and turns GTK events into messages for the hook. Window
 * operations go through OnMain, and a mutex guards the bindings and the hook.
 */
#include "platform/window/gtk_kit.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/window/json.h"
#include "platform/window/webview.h"

namespace webview {

namespace {

// The page side of the bindings: each bound name becomes a function that posts
// {id, name, params} to the script message handler and returns a promise that the
// program settles with window.__kelmor.settle(id, status, value).
constexpr const char* kBridgeScript = R"JS(
(function () {
  if (window.__kelmor) return;
  var pending = new Map();
  var seq = 0;
  var post = function (msg) { window.webkit.messageHandlers.kelmorBridge.postMessage(msg); };
  window.__kelmor = {
    call: function (name, args) {
      var id = String(++seq) + "." + String(Math.random()).slice(2);
      return new Promise(function (resolve, reject) {
        pending.set(id, { resolve: resolve, reject: reject });
        post(JSON.stringify({ id: id, name: name, params: JSON.stringify(args) }));
      });
    },
    settle: function (id, status, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (status === 0) p.resolve(value); else p.reject(value);
    },
    bind: function (name) {
      window[name] = function () { return window.__kelmor.call(name, Array.prototype.slice.call(arguments)); };
    }
  };
})();
)JS";

// The default context is owned by the thread that has acquired it, as gtk_main does while it runs.
// Before the loop starts this is false even on the main thread, so OnMain queues the work until
// Run.
bool OnMainThread() {
  return g_main_context_is_owner(g_main_context_default());
}

// Runs fn on the main thread: now when already there, else queued.
void OnMain(std::function<void()> fn) {
  if (OnMainThread()) {
    fn();
    return;
  }
  // GLib hands a callback a single pointer, so the function moves to the heap. The destroy notify
  // deletes it once the source is removed.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Makes the source fire once; otherwise fn would run again on each idle turn.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// After the user closes the window this object lives on: destroyed_ is set, view_ becomes null,
// and the operations turn into no-ops. A missing data folder likewise leaves view_ and ucm_ null,
// so uses of them are guarded.
class GtkKit final : public Kit, public NativeWindow {
 public:
  GtkKit(bool debug, const std::string& data_folder) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // GTK holds its own reference to a toplevel and drops it on destroy. This extra one keeps
    // window_ a valid pointer until the destructor releases it.
    g_object_ref_sink(window_);
    gtk_window_set_default_size(window_, 1024, 768);

    auto folder = DataFolder(data_folder);
    if (!folder) {
      std::fprintf(stderr, "window: %s; the web view is not made\n",
                   folder.error().Message().c_str());
    } else {
      const std::string cache = *folder + "/cache";
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
          "base-data-directory", folder->c_str(), "base-cache-directory", cache.c_str(), nullptr);
      WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
      // The context holds its own reference to the data manager, so the local one is dropped; the
      // same goes for the context once the view exists.
      g_object_unref(data);
      ucm_ = webkit_user_content_manager_new();
      // The context and the content manager can be given to a view just at construction, hence
      // g_object_new with properties.
      view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", ucm_, nullptr));
      g_object_unref(context);
      WebKitSettings* settings = webkit_web_view_get_settings(view_);
      webkit_settings_set_enable_developer_extras(settings, debug);
      webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

      // Connected before the handler is registered, so that no message can arrive while nobody
      // listens.
      g_signal_connect(ucm_, "script-message-received::kelmorBridge",
                       G_CALLBACK(&GtkKit::OnScriptMessage), this);
      webkit_user_content_manager_register_script_message_handler(ucm_, "kelmorBridge");
      // Must come before the scripts added by Bind: user scripts run in the order they were added,
      // and those call window.__kelmor.bind.
      AddUserScript(kBridgeScript);
      gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    }

    // Connected before the window is shown, so the first configure event already fills last_.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkKit::OnDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkKit::OnDestroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkKit::OnConfigure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkKit::OnWindowState), this);
    gtk_widget_show_all(GTK_WIDGET(window_));
  }

  ~GtkKit() override {
    if (window_) {
      // Handlers go first, as gtk_widget_destroy emits "destroy" and would otherwise call
      // OnDestroy on an object being torn down.
      g_signal_handlers_disconnect_by_data(window_, this);
      if (ucm_) g_signal_handlers_disconnect_by_data(ucm_, this);
      if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
      g_object_unref(window_);
    }
    if (ucm_) g_object_unref(ucm_);
  }

  void Run() override {
    quit_ = false;
    running_ = true;
    gtk_main();
    running_ = false;
  }

  void Terminate() override {
    OnMain([this] {
      quit_ = true;
      // The page's web process ends first, so nothing of it outlives the window.
      if (view_) webkit_web_view_terminate_web_process(view_);
      // gtk_main_quit is valid just inside a running loop, so the level is checked first.
      if (running_ && gtk_main_level() > 0) gtk_main_quit();
    });
  }

  NativeWindow* Window() override { return this; }

  void Navigate(const char* url) override {
    if (view_) webkit_web_view_load_uri(view_, url);
  }
  void SetHtml(const char* html) override {
    if (view_) webkit_web_view_load_html(view_, html, nullptr);
  }
  void SetTitle(const char* title) override { gtk_window_set_title(window_, title); }

  void SetSize(int width, int height, Hint hint) override {
    // Any hint other than kFixed makes the window resizable again.
    gtk_window_set_resizable(window_, hint != Hint::kFixed);
    GdkGeometry g{};
    switch (hint) {
      case Hint::kNone:
        gtk_window_resize(window_, width, height);
        break;
      case Hint::kMin:
        g.min_width = width;
        g.min_height = height;
        gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
        break;
      case Hint::kMax:
        g.max_width = width;
        g.max_height = height;
        gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MAX_SIZE);
        break;
      case Hint::kFixed:
        // A window that can not be resized takes its size from its size request, so
        // gtk_window_resize would not do here.
        gtk_widget_set_size_request(GTK_WIDGET(window_), width, height);
        break;
    }
  }

  void Init(const char* script) override { AddUserScript(script); }

  void Eval(const char* script) override {
    // The length -1 means that the script ends at its null byte. No callback is given, so neither
    // a result nor a script error comes back.
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script, -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
  }

  // Unlike OnMain this queues even on the main thread, so fn runs after the caller has returned to
  // the loop. Just the Item is freed afterwards; arg stays the business of fn.
  void Dispatch(DispatchFn fn, void* arg) override {
    struct Item {
      DispatchFn fn;
      void* arg;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer p) -> gboolean {
          auto* item = static_cast<Item*>(p);
          item->fn(item->arg);
          return G_SOURCE_REMOVE;
        },
        new Item{fn, arg}, [](gpointer p) { delete static_cast<Item*>(p); });
  }

  void Bind(const char* name, BindFn fn, void* arg) override {
    {
      std::lock_guard lock(mu_);
      // Stored before the page learns the name, so a call can not arrive ahead of its entry.
      // Binding a name again replaces the function.
      bindings_[name] = {fn, arg};
    }
    // The name is quoted as a string literal: add becomes window.__kelmor.bind("add"). The script
    // is added for pages loaded later and evaluated for the one already shown.
    const std::string script = "window.__kelmor.bind(" + json::QuoteString(name) + ");";
    AddUserScript(script.c_str());
    Eval(script.c_str());
  }

  void Return(const char* id, int status, const char* result) override {
    // result goes in unquoted and must already be JSON: id "1.5", status 0 and result 3 give
    // settle("1.5",0,3), and the promise resolves to the number 3.
    const std::string script = "window.__kelmor.settle(" + json::QuoteString(id) + "," +
                               std::to_string(status) + "," + result + ");";
    Eval(script.c_str());
  }

  // NativeWindow
  bool SetMessageHook(MessageHook hook) override {
    if (destroyed_) return false;
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
    return true;
  }
  bool IsMaximized() override { return !destroyed_ && gtk_window_is_maximized(window_); }
  std::optional<Rect> GetRect() override {
    if (destroyed_) return std::nullopt;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    // Position and size become edges: a window at 10,20 of 800 by 600 gives {10, 20, 810, 620}.
    return Rect{x, y, x + w, y + h};
  }
  void SetPosSize(int x, int y, int width, int height) override {
    OnMain([this, x, y, width, height] {
      if (destroyed_) return;
      // A negative coordinate leaves the position alone and a negative width or height leaves the
      // size alone, so either can be changed by itself.
      if (x >= 0 && y >= 0) gtk_window_move(window_, x, y);
      if (width >= 0 && height >= 0) gtk_window_resize(window_, width, height);
      if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_raise(gw);
    });
  }
  void Maximize() override {
    OnMain([this] {
      if (destroyed_) return;
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_maximize(window_);
    });
  }
  void Restore() override {
    OnMain([this] {
      if (destroyed_) return;
      gtk_window_unmaximize(window_);
      gtk_window_deiconify(window_);
    });
  }
  void Show() override {
    OnMain([this] {
      if (!destroyed_) gtk_widget_show(GTK_WIDGET(window_));
    });
  }
  void Hide() override {
    OnMain([this] {
      if (!destroyed_) gtk_widget_hide(GTK_WIDGET(window_));
    });
  }
  void Close() override {
    OnMain([this] {
      // gtk_window_close goes through "delete-event", so the hook can still refuse, just as when
      // the user closes the window.
      if (!destroyed_) gtk_window_close(window_);
    });
  }
  void SetForeground() override {
    OnMain([this] {
      if (!destroyed_) gtk_window_present(window_);
    });
  }
  void SetIcons(std::span<const std::span<const uint8_t>> pngs) override {
    // The images are decoded on the calling thread, while pngs is still valid; the finished list
    // alone travels to the main thread.
    GList* list = nullptr;
    for (const auto& png : pngs) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (!loader) continue;
      if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        // The loader owns the pixbuf, so a reference is taken before the loader is released.
        if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader))
          list = g_list_append(list, g_object_ref(pb));
      } else {
        // A loader has to be closed before its last reference goes, even when the data was bad. A
        // bad image is skipped and the others are still used.
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
    if (!list) {
      std::fprintf(stderr, "setWindowWebViewIcon Error: %d\n", -1);
      return;
    }
    OnMain([this, list] {
      if (!destroyed_) gtk_window_set_icon_list(window_, list);
      // The queued function owns the list and frees it even if the window has gone by then.
      g_list_free_full(list, g_object_unref);
    });
  }

  WebKitWebView* view() { return view_; }

 private:
  void AddUserScript(const char* source) {
    if (!ucm_) return;
    // Runs in the top frame alone, before the page's own scripts, so these can use the bound names
    // at once.
    WebKitUserScript* s =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, s);
    webkit_user_script_unref(s);
  }

  bool Deliver(Message m) {
    MessageHook hook;
    {
      std::lock_guard lock(mu_);
      // The hook is copied so that it runs without mu_ held and may itself call SetMessageHook or
      // Bind. With no hook set the message counts as not handled.
      hook = hook_;
    }
    return hook && hook(m);
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self_ptr) {
    auto* self = static_cast<GtkKit*>(self_ptr);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Messages that are not a string holding an object with string id, name and params are
    // dropped; without a usable id there is no promise to settle.
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    rapidjson::Document doc;
    const bool ok = json::Parse(text, doc).has_value() && doc.IsObject();
    g_free(text);
    if (!ok) return;
    const json::Value* id = json::Member(doc, "id");
    const json::Value* name = json::Member(doc, "name");
    const json::Value* params = json::Member(doc, "params");
    if (!id || !id->IsString() || !name || !name->IsString() || !params || !params->IsString())
      return;
    std::pair<BindFn, void*> b{nullptr, nullptr};
    {
      std::lock_guard lock(self->mu_);
      auto it = self->bindings_.find(name->GetString());
      // Copied out under the lock, so the bound function runs unlocked and may bind further names.
      if (it != self->bindings_.end()) b = it->second;
    }
    if (!b.first) {
      self->Return(id->GetString(), -1, json::QuoteString("function not bound").c_str());
      return;
    }
    // params is JSON text nested as a string in the message, so the bound function gets the
    // argument array still encoded.
    b.first(id->GetString(), params->GetString(), b.second);
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    // TRUE stops GTK from destroying the window, so a hook that handles kClose keeps it open.
    return static_cast<GtkKit*>(self)->Deliver(Message::kClose) ? TRUE : FALSE;
  }
  static void OnDestroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkKit*>(self_ptr);
    self->destroyed_ = true;
    // The view is a child of the window and goes with it, so the pointer is cleared before
    // anything can use it. Quitting the loop then lets Run return.
    self->view_ = nullptr;
    if (self->running_ && gtk_main_level() > 0) gtk_main_quit();
  }
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self_ptr) {
    auto* self = static_cast<GtkKit*>(self_ptr);
    // GTK sends one event for both changes, so it is compared with the previous rectangle. From
    // {0, 0, 800, 600}, an event at 10,0 with the same size reports kMove alone.
    const bool moved = e->x != self->last_.left || e->y != self->last_.top;
    const bool sized = e->width != self->last_.right - self->last_.left ||
                       e->height != self->last_.bottom - self->last_.top;
    self->last_ = {e->x, e->y, e->x + e->width, e->y + e->height};
    if (moved) self->Deliver(Message::kMove);
    if (sized) self->Deliver(Message::kSize);
    return FALSE;
  }
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    // changed_mask tells that the maximized bit flipped, so both maximizing and restoring are
    // reported as kSize.
    if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
      static_cast<GtkKit*>(self)->Deliver(Message::kSize);
    return FALSE;
  }

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  bool running_ = false, quit_ = false, destroyed_ = false;
  Rect last_{-1, -1, -1, -1};
  // Guards bindings_ and hook_. It is held while they are copied or stored, not while a callback
  // runs.
  std::mutex mu_;
  std::map<std::string, std::pair<BindFn, void*>> bindings_;
  MessageHook hook_;
};

}  // namespace

bool GtkAvailable() {
  // The first outcome is kept for the whole process, so a failure is not tried again.
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

std::unique_ptr<Kit> NewGtkKit(bool debug, std::string data_folder) {
  if (!GtkAvailable()) return nullptr;
  return std::make_unique<GtkKit>(debug, data_folder);
}

void GtkSnapshot(Kit* kit, const std::string& path, std::function<void(bool)> done) {
  // The cast gives null for another kind of kit. In that case, or without a view, done runs at
  // once, before this function returns.
  auto* gk = dynamic_cast<GtkKit*>(kit);
  if (!gk || !gk->view()) {
    done(false);
    return;
  }
  struct Job {
    std::string path;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      gk->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        // Takes the Job back from the raw pointer, so it is freed on success and failure alike.
        std::unique_ptr<Job> job(static_cast<Job*>(p));
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        bool ok = false;
        if (surface) {
          ok = cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        job->done(ok);
      },
      new Job{path, std::move(done)});
}

}  // namespace webview

#include "desktop/src/shell/gtk_app.h"

// The platform libraries mark parts of their present interfaces deprecated (the indicator, the
// script-message result); they are what GTK 3 and WebKitGTK 4.1 offer.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "desktop/src/shell/accelerator.h"
#include "desktop/src/shell/page_script.h"

namespace desktop::shell {

namespace fs = std::filesystem;

void endProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

namespace {

std::string takeString(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

base::Error gerror(GError* err, std::string_view what) {
  std::string text = err != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return base::errorf("{}: {}", what, text);
}

// A plain function, so that lambdas with commas can be handed to g_signal_connect.
template <typename F>
GCallback gcb(F f) {
  return reinterpret_cast<GCallback>(f);
}

base::Error noWindow(std::string_view label) {
  return base::errorf("window {} not found", base::quote(label));
}

base::Error noWebview(std::string_view label) {
  return base::errorf("webview {} not found", base::quote(label));
}

GdkPixbuf* pixbufFrom(const Image& img) {
  if (img.empty() || img.rgba.size() < static_cast<size_t>(img.width) * img.height * 4) {
    return nullptr;
  }
  auto* copy = static_cast<guchar*>(g_memdup2(img.rgba.data(), img.rgba.size()));
  return gdk_pixbuf_new_from_data(
      copy, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4,
      [](guchar* p, gpointer) { g_free(p); }, nullptr);
}

bool isWebScheme(std::string_view url) {
  std::string s = urlScheme(url);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

struct Wv;
struct Win;
class GtkApp;

// One web view: a window's own one, or a child placed over part of a window.
struct Wv {
  GtkApp* app = nullptr;
  std::string label;
  std::string window;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string committed;  // the address of the page that is shown, as the engine reports it
  uint64_t document = 0;
  bool child = false;
  Rect bounds;
  std::function<bool(const std::string&)> onNavigation;
  // Set while the program itself sends the view to its page origin.
  bool programNav = false;
};

struct Win {
  GtkApp* app = nullptr;
  std::string label;
  WindowSpec spec;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  Position pos;
  Size size;
  // What a window that cannot be resized was last given: until it is mapped GTK's own figure
  // can still be a default rather than its content's size.
  Size fixed;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
};

struct TrayEntry {
  TraySpec spec;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
};

struct MenuTarget {
  GtkApp* app;
  std::string id;
  std::string tray;    // empty: the application menu
  std::string window;  // the window whose menu bar holds the entry
  bool standard = false;
  MenuItem::Standard which = MenuItem::Standard::About;
};

struct ShortcutEntry {
  GtkApp* app;
  std::string accelerator;
  std::string gtk;
  App::ShortcutHandler fn;
};

std::atomic<uint64_t> gDocuments{0};

class GtkApp final : public RunnableApp {
 public:
  GtkApp(const Builder& b, AppConfig c, std::vector<std::string> args)
      : RunnableApp(b, std::move(c), processEnv(), std::move(args)) {
    mainId_ = std::this_thread::get_id();
  }

  ~GtkApp() override { shutdownBase(); }

  base::Status init();
  int run(RunEventHandler onRunEvent) override;

  // --- App
  void post(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* f = static_cast<std::function<void()>*>(p);
          try {
            (*f)();
          } catch (const std::exception& e) {
            std::fprintf(stderr, "shell: posted work threw: %s\n", e.what());
          }
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  bool onMainThread() const override { return std::this_thread::get_id() == mainId_; }

  // Runs `fn` on the main thread and waits for its result.
  template <typename T>
  T onMain(std::function<T()> fn, T ifGone) const {
    if (onMainThread()) return fn();
    if (loopEnded_.load()) return ifGone;
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    const_cast<GtkApp*>(this)->post([p, fn = std::move(fn)] { p->set_value(fn()); });
    return f.get();
  }
  base::Status onMainStatus(std::function<base::Status()> fn) const {
    return onMain<base::Status>(std::move(fn), base::fail(base::Error("the event loop has ended")));
  }

  base::Status createWindow(const WindowSpec& spec) override {
    return onMainStatus([this, spec] { return createWindowMain(spec); });
  }
  bool hasWindow(std::string_view label) const override {
    std::string l(label);
    return onMain<bool>([this, l] { return windows_.contains(l); }, false);
  }
  std::vector<std::string> windowLabels() const override {
    return onMain<std::vector<std::string>>(
        [this] {
          std::vector<std::string> out;
          for (const auto& [k, v] : windows_) out.push_back(k);
          return out;
        },
        {});
  }
  base::Status withWin(std::string_view label, std::function<void(Win&)> fn) {
    std::string l(label);
    return onMainStatus([this, l, fn = std::move(fn)]() -> base::Status {
      auto it = windows_.find(l);
      if (it == windows_.end()) return base::fail(noWindow(l));
      fn(*it->second);
      return {};
    });
  }
  base::Status showWindow(std::string_view label) override {
    return withWin(label, [](Win& w) { gtk_widget_show(w.window); });
  }
  base::Status hideWindow(std::string_view label) override {
    return withWin(label, [](Win& w) { gtk_widget_hide(w.window); });
  }
  base::Status focusWindow(std::string_view label) override {
    return withWin(label, [](Win& w) {
      if (!w.spec.focusable) return;
      gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
      if (GdkWindow* gw = gtk_widget_get_window(w.window)) gdk_window_focus(gw, GDK_CURRENT_TIME);
    });
  }
  base::Status unminimizeWindow(std::string_view label) override {
    return withWin(label, [](Win& w) {
      gtk_window_deiconify(GTK_WINDOW(w.window));
      w.minimized = false;
    });
  }
  base::Status minimizeWindow(std::string_view label) override {
    return withWin(label, [](Win& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
  }
  base::Status setWindowPosition(std::string_view label, Position p) override {
    return withWin(label, [p](Win& w) {
      gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(p.x), static_cast<int>(p.y));
      w.pos = p;
    });
  }
  base::Status setWindowSize(std::string_view label, Size s) override {
    return withWin(label, [s](Win& w) {
      if (!w.spec.resizable) {
        gtk_widget_set_size_request(w.box, std::max(1, static_cast<int>(s.width)),
                                    std::max(1, static_cast<int>(s.height)));
        w.fixed = s;
      }
      gtk_window_resize(GTK_WINDOW(w.window), std::max(1, static_cast<int>(s.width)),
                        std::max(1, static_cast<int>(s.height)));
    });
  }
  base::Status setWindowFullscreen(std::string_view label, bool on) override {
    return withWin(label, [on](Win& w) {
      if (on) {
        gtk_window_fullscreen(GTK_WINDOW(w.window));
      } else {
        gtk_window_unfullscreen(GTK_WINDOW(w.window));
      }
    });
  }
  base::Status setWindowAlwaysOnTop(std::string_view label, bool on) override {
    return withWin(label, [on](Win& w) {
      gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
      w.spec.alwaysOnTop = on;
    });
  }
  base::Status setWindowFocusable(std::string_view label, bool on) override {
    return withWin(label, [on](Win& w) {
      gtk_window_set_accept_focus(GTK_WINDOW(w.window), on);
      gtk_window_set_focus_on_map(GTK_WINDOW(w.window), on);
      w.spec.focusable = on;
    });
  }
  base::Status setWindowTitle(std::string_view label, std::string_view title) override {
    std::string t(title);
    return withWin(label, [t](Win& w) { gtk_window_set_title(GTK_WINDOW(w.window), t.c_str()); });
  }
  base::Status startDragging(std::string_view label) override {
    return withWin(label, [](Win& w) {
      GdkWindow* gw = gtk_widget_get_window(w.window);
      if (gw == nullptr) return;
      GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, gtk_get_current_event_time());
    });
  }
  base::Result<WindowState> windowState(std::string_view label) const override {
    std::string l(label);
    return onMain<base::Result<WindowState>>(
        [this, l]() -> base::Result<WindowState> {
          auto it = windows_.find(l);
          if (it == windows_.end()) return base::fail(noWindow(l));
          const Win& w = *it->second;
          WindowState s;
          s.visible = gtk_widget_get_visible(w.window);
          s.focused = gtk_window_is_active(GTK_WINDOW(w.window));
          s.minimized = w.minimized;
          s.maximized = w.maximized;
          s.fullscreen = w.fullscreen;
          int x = 0, y = 0, wd = 0, ht = 0;
          gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
          gtk_window_get_size(GTK_WINDOW(w.window), &wd, &ht);
          s.position = {static_cast<double>(x), static_cast<double>(y)};
          s.size = {static_cast<double>(wd), static_cast<double>(ht)};
          if (!w.spec.resizable && !gtk_widget_get_mapped(w.window)) s.size = w.fixed;
          return s;
        },
        base::fail(base::Error("the event loop has ended")));
  }
  base::Status closeWindow(std::string_view label) override {
    std::string l(label);
    return onMainStatus([this, l]() -> base::Status {
      if (!windows_.contains(l)) return base::fail(noWindow(l));
      requestCloseMain(l);
      return {};
    });
  }
  base::Status destroyWindow(std::string_view label) override {
    return withWin(label, [](Win& w) { gtk_widget_destroy(w.window); });
  }

  base::Status createChildWebview(std::string_view windowLabel,
                                  const ChildWebviewSpec& spec) override {
    std::string wl(windowLabel);
    return onMainStatus([this, wl, spec]() -> base::Status {
      auto it = windows_.find(wl);
      if (it == windows_.end()) return base::fail(noWindow(wl));
      if (spec.label.empty() || webviews_.contains(spec.label) || windows_.contains(spec.label)) {
        return base::fail(
            base::errorf("a webview with label {} already exists", base::quote(spec.label)));
      }
      Wv* v = makeWebview(spec.label, wl, true);
      v->bounds = spec.bounds;
      v->onNavigation = spec.onNavigation;
      gtk_overlay_add_overlay(GTK_OVERLAY(it->second->overlay), GTK_WIDGET(v->view));
      gtk_widget_show(GTK_WIDGET(v->view));
      loadPage(*v, spec.page);
      return {};
    });
  }
  bool hasWebview(std::string_view label) const override {
    std::string l(label);
    return onMain<bool>([this, l] { return webviews_.contains(l); }, false);
  }
  base::Status withWv(std::string_view label, std::function<base::Status(Wv&)> fn) {
    std::string l(label);
    return onMainStatus([this, l, fn = std::move(fn)]() -> base::Status {
      auto it = webviews_.find(l);
      if (it == webviews_.end()) return base::fail(noWebview(l));
      return fn(*it->second);
    });
  }
  base::Status setWebviewBounds(std::string_view label, Rect r) override {
    return withWv(label, [this, r](Wv& v) -> base::Status {
      if (!v.child) return base::fail(base::Error("a window's own webview fills the window"));
      v.bounds = r;
      if (auto w = windows_.find(v.window); w != windows_.end()) {
        gtk_widget_queue_resize(w->second->overlay);
      }
      return {};
    });
  }
  base::Status showWebview(std::string_view label) override {
    return withWv(label, [](Wv& v) -> base::Status {
      gtk_widget_show(GTK_WIDGET(v.view));
      return {};
    });
  }
  base::Status hideWebview(std::string_view label) override {
    return withWv(label, [](Wv& v) -> base::Status {
      gtk_widget_hide(GTK_WIDGET(v.view));
      return {};
    });
  }
  base::Status closeWebview(std::string_view label) override {
    std::string l(label);
    return onMainStatus([this, l]() -> base::Status {
      auto it = webviews_.find(l);
      if (it == webviews_.end()) return base::fail(noWebview(l));
      if (!it->second->child) {
        return base::fail(base::Error("a window's own webview closes with the window"));
      }
      std::unique_ptr<Wv> v = std::move(it->second);
      webviews_.erase(it);
      router().forgetWebview(l);
      gtk_widget_destroy(GTK_WIDGET(v->view));
      return {};
    });
  }
  base::Status navigate(std::string_view label, const Page& page) override {
    return withWv(label, [this, page](Wv& v) -> base::Status {
      loadPage(v, page);
      return {};
    });
  }
  base::Result<std::string> webviewUrl(std::string_view label) const override {
    std::string l(label);
    return onMain<base::Result<std::string>>(
        [this, l]() -> base::Result<std::string> {
          auto it = webviews_.find(l);
          if (it == webviews_.end()) return base::fail(noWebview(l));
          const char* uri = webkit_web_view_get_uri(it->second->view);
          return std::string(uri != nullptr ? uri : "");
        },
        base::fail(base::Error("the event loop has ended")));
  }
  base::Status evalScript(std::string_view label, std::string_view script) override {
    std::string s(script);
    return withWv(label, [s](Wv& v) -> base::Status {
      webkit_web_view_evaluate_javascript(v.view, s.c_str(), static_cast<gssize>(s.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      return {};
    });
  }
  std::string localUrl(std::string_view path) const override {
    std::string p(path);
    while (p.starts_with("/")) p.erase(0, 1);
    return pageOrigin() + "/" + p;
  }

  base::Status setAppMenu(const Menu& menu) override {
    return onMainStatus([this, menu]() -> base::Status {
      for (const auto& item : menu.items) {
        if (auto st = checkMenu(item); !st) return st;
      }
      appMenu_ = menu;
      for (auto& [label, w] : windows_) attachMenuBar(*w);
      return {};
    });
  }
  base::Status createTray(TraySpec spec) override {
    return onMainStatus([this, spec = std::move(spec)]() mutable { return createTrayMain(spec); });
  }
  bool hasTray(std::string_view id) const override {
    std::string i(id);
    return onMain<bool>([this, i] { return trays_.contains(i); }, false);
  }
  base::Status setTrayTooltip(std::string_view id, std::string_view text) override {
    std::string i(id), t(text);
    return onMainStatus([this, i, t]() -> base::Status {
      auto it = trays_.find(i);
      if (it == trays_.end()) return base::fail(base::errorf("tray {} not found", base::quote(i)));
      it->second->spec.tooltip = t;
      app_indicator_set_title(it->second->indicator, t.c_str());
      return {};
    });
  }
  base::Result<bool> menuItemChecked(std::string_view id) const override {
    std::string i(id);
    return onMain<base::Result<bool>>(
        [this, i]() -> base::Result<bool> {
          auto it = checkItems_.find(i);
          if (it == checkItems_.end() || it->second.empty()) {
            return base::fail(base::errorf("check item {} not found", base::quote(i)));
          }
          return static_cast<bool>(
              gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second.front().second)));
        },
        base::fail(base::Error("the event loop has ended")));
  }
  base::Status setMenuItemChecked(std::string_view id, bool on) override {
    std::string i(id);
    return onMainStatus([this, i, on]() -> base::Status {
      auto it = checkItems_.find(i);
      if (it == checkItems_.end() || it->second.empty()) {
        return base::fail(base::errorf("check item {} not found", base::quote(i)));
      }
      setChecksQuietly(i, on);
      return {};
    });
  }

  base::Status registerShortcut(std::string_view accelerator, ShortcutHandler fn) override {
    std::string a(accelerator);
    return onMainStatus([this, a, fn = std::move(fn)]() -> base::Status {
      if (!builder().has(Plugin::GlobalShortcut)) {
        return base::fail(base::Error("the global-shortcut plug-in is not registered"));
      }
      if (!keybinderReady_) {
        return base::fail(base::Error("global shortcuts need an X11 display"));
      }
      if (shortcuts_.contains(a)) {
        return base::fail(base::errorf("shortcut {} is already registered", a));
      }
      auto gtk = gtkAccelerator(a);
      if (!gtk) return base::fail(gtk.error());
      auto entry = std::make_unique<ShortcutEntry>(ShortcutEntry{this, a, *gtk, fn});
      if (!keybinder_bind(gtk->c_str(), &GtkApp::onShortcut, entry.get())) {
        return base::fail(base::errorf("shortcut {} is taken or cannot be grabbed", a));
      }
      shortcuts_.emplace(a, std::move(entry));
      return {};
    });
  }
  base::Status unregisterShortcut(std::string_view accelerator) override {
    std::string a(accelerator);
    return onMainStatus([this, a]() -> base::Status {
      auto it = shortcuts_.find(a);
      if (it == shortcuts_.end())
        return base::fail(base::errorf("shortcut {} is not registered", a));
      keybinder_unbind(it->second->gtk.c_str(), &GtkApp::onShortcut);
      shortcuts_.erase(it);
      return {};
    });
  }
  bool isShortcutRegistered(std::string_view accelerator) const override {
    std::string a(accelerator);
    return onMain<bool>([this, a] { return shortcuts_.contains(a); }, false);
  }

  std::vector<Monitor> monitors() const override {
    return onMain<std::vector<Monitor>>(
        [] {
          std::vector<Monitor> out;
          GdkDisplay* d = gdk_display_get_default();
          if (d == nullptr) return out;
          for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            GdkRectangle g, wa;
            gdk_monitor_get_geometry(m, &g);
            gdk_monitor_get_workarea(m, &wa);
            Monitor mon;
            const char* model = gdk_monitor_get_model(m);
            mon.name = model != nullptr ? model : "monitor-" + std::to_string(i);
            mon.bounds = {double(g.x), double(g.y), double(g.width), double(g.height)};
            mon.workArea = {double(wa.x), double(wa.y), double(wa.width), double(wa.height)};
            mon.scale = gdk_monitor_get_scale_factor(m);
            mon.primary = gdk_monitor_is_primary(m);
            out.push_back(mon);
          }
          return out;
        },
        {});
  }
  std::optional<Position> cursorPosition() const override {
    return onMain<std::optional<Position>>(
        []() -> std::optional<Position> {
          GdkDisplay* d = gdk_display_get_default();
          if (d == nullptr) return std::nullopt;
          GdkSeat* seat = gdk_display_get_default_seat(d);
          GdkDevice* ptr = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
          if (ptr == nullptr) return std::nullopt;
          int x = 0, y = 0;
          gdk_device_get_position(ptr, nullptr, &x, &y);
          return Position{double(x), double(y)};
        },
        std::nullopt);
  }

  void showMessage(const MessageDialog& d, std::function<void()> done) override {
    post([this, d, done = std::move(done)] {
      GtkWidget* dlg = messageDialog(d.title, d.text, d.kind, GTK_BUTTONS_OK);
      auto* cb = new std::function<void(bool)>([done](bool) {
        if (done) done();
      });
      runDialog(dlg, cb);
    });
  }
  void confirm(const ConfirmDialog& d, std::function<void(bool)> done) override {
    post([this, d, done = std::move(done)] {
      GtkWidget* dlg = messageDialog(d.title, d.text, d.kind, GTK_BUTTONS_NONE);
      gtk_dialog_add_button(GTK_DIALOG(dlg), d.cancelLabel.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dlg), d.okLabel.c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
      runDialog(dlg, new std::function<void(bool)>(done));
    });
  }
  void pickFolder(const FolderDialog& d,
                  std::function<void(std::optional<std::string>)> done) override {
    post([d, done = std::move(done)] {
      GtkFileChooserNative* fc = gtk_file_chooser_native_new(
          d.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      if (!d.startFolder.empty()) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(fc), d.startFolder.c_str());
      }
      auto* cb = new std::function<void(std::optional<std::string>)>(done);
      g_signal_connect(fc, "response", gcb(+[](GtkNativeDialog* dlg, int resp, gpointer p) {
                         auto* f = static_cast<std::function<void(std::optional<std::string>)>*>(p);
                         std::optional<std::string> out;
                         if (resp == GTK_RESPONSE_ACCEPT) {
                           gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
                           if (path != nullptr) out = takeString(path);
                         }
                         if (*f) (*f)(out);
                         delete f;
                         g_object_unref(dlg);
                       }),
                       cb);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
    });
  }

  base::Status notify(const Notification& n) override {
    return onMainStatus([this, n]() -> base::Status {
      if (!notifyReady_) return base::fail(base::Error("notifications are not available"));
      NotifyNotification* note =
          notify_notification_new(n.title.c_str(), n.body.c_str(), "dialog-information");
      if (!n.sound.empty())
        notify_notification_set_hint_string(note, "sound-name", n.sound.c_str());
      GError* err = nullptr;
      gboolean ok = notify_notification_show(note, &err);
      g_object_unref(note);
      if (!ok) return base::fail(gerror(err, "notification"));
      return {};
    });
  }
  base::Status setClipboardText(std::string_view text) override {
    std::string t(text);
    return onMainStatus([t]() -> base::Status {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(cb, t.data(), static_cast<gint>(t.size()));
      gtk_clipboard_store(cb);
      return {};
    });
  }
  base::Result<std::string> clipboardText() const override {
    return onMain<base::Result<std::string>>(
        []() -> base::Result<std::string> {
          gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
          if (t == nullptr) return base::fail(base::Error("the clipboard holds no text"));
          return takeString(t);
        },
        base::fail(base::Error("the event loop has ended")));
  }
  base::Status openUrl(std::string_view url) override {
    std::string u(url);
    return onMainStatus([u]() -> base::Status {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
        return base::fail(gerror(err, "open " + u));
      }
      return {};
    });
  }
  base::Status openPath(const fs::path& path) override {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &err);
    if (uri == nullptr) return base::fail(gerror(err, "open " + path.string()));
    return openUrl(takeString(uri));
  }
  base::Status revealPath(const fs::path& path) override {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &err);
    if (uri == nullptr) return base::fail(gerror(err, "reveal " + path.string()));
    std::string u = takeString(uri);
    // The file manager's own interface selects the item; without one, open its folder.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr) {
      const gchar* uris[] = {u.c_str(), nullptr};
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      g_object_unref(bus);
      if (r != nullptr) {
        g_variant_unref(r);
        return {};
      }
    }
    return openPath(path.parent_path());
  }

  void exit(int code) override {
    post([this, code] { beginExit(code, false); });
  }
  void restart() override {
    post([this] { beginExit(0, true); });
  }

 protected:
  std::string pageOrigin() const override {
    return std::string(kPageScheme) + "://" + std::string(kPageHost);
  }

  void deliver(const std::string& webviewLabel, uint64_t document, const Json& message) override {
    std::string script = deliveryScript(jsonText(message));
    post([this, webviewLabel, document, script = std::move(script)] {
      auto it = webviews_.find(webviewLabel);
      if (it == webviews_.end() || it->second->document != document) return;
      std::string world(kIpcWorld);
      webkit_web_view_evaluate_javascript(it->second->view, script.c_str(),
                                          static_cast<gssize>(script.size()), world.c_str(),
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

 private:
  base::Status createWindowMain(const WindowSpec& spec);
  Wv* makeWebview(const std::string& label, const std::string& window, bool child);
  void loadPage(Wv& v, const Page& page);
  void requestCloseMain(const std::string& label);
  void attachMenuBar(Win& w);
  base::Status checkMenu(const MenuItem& item);
  GtkWidget* buildMenu(const std::vector<MenuItem>& items, const std::string& tray,
                       const std::string& window, GtkAccelGroup* accel);
  void setChecksQuietly(const std::string& id, bool on);
  base::Status createTrayMain(TraySpec& spec);
  void beginExit(int code, bool restart);
  GtkWidget* messageDialog(const std::string& title, const std::string& text,
                           MessageDialog::Kind kind, GtkButtonsType buttons);
  void runDialog(GtkWidget* dlg, std::function<void(bool)>* cb);
  void standardAction(const MenuTarget& t);

  static void onScheme(WebKitURISchemeRequest* request, gpointer data);
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent ev, gpointer data);
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data);
  static void onShortcut(const char* keystring, void* data);
  static void onMenuActivate(GtkMenuItem* item, gpointer data);

  std::thread::id mainId_;
  std::atomic<bool> loopEnded_{false};
  bool exiting_ = false;
  int exitCode_ = 0;
  bool restart_ = false;
  bool keybinderReady_ = false;
  bool notifyReady_ = false;
  int suppressMenu_ = 0;

  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Win>> windows_;
  std::map<std::string, std::unique_ptr<Wv>> webviews_;
  std::map<std::string, std::unique_ptr<TrayEntry>> trays_;
  std::map<std::string, std::unique_ptr<ShortcutEntry>> shortcuts_;
  // Check entries by identifier, with the window (or "tray:<id>") whose menu holds each copy.
  std::map<std::string, std::vector<std::pair<std::string, GtkWidget*>>> checkItems_;
  std::optional<Menu> appMenu_;
  GdkPixbuf* icon_ = nullptr;
};

base::Status GtkApp::init() {
  g_set_prgname(info().identifier.c_str());
  if (builder().has(Plugin::GlobalShortcut)) {
    GdkDisplay* d = gdk_display_get_default();
    if (d != nullptr && std::string_view(G_OBJECT_TYPE_NAME(d)) == "GdkX11Display") {
      keybinder_init();
      keybinderReady_ = true;
    }
  }
  if (builder().has(Plugin::Notification)) notifyReady_ = notify_init(info().name.c_str());
  if (auto st = registerDeepLinks(); !st) {
    std::fprintf(stderr, "shell: deep-link registration: %s\n", st.error().message().c_str());
  }
  icon_ = pixbufFrom(config().windowIcon);
  if (icon_ != nullptr) gtk_window_set_default_icon(icon_);

  WebKitWebsiteDataManager* data = nullptr;
  if (auto p = paths()) {
    std::string dataDir = (p->appData / "webview").string();
    std::string cacheDir = (p->appCache / "webview").string();
    data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                           "base-cache-directory", cacheDir.c_str(), nullptr);
  }
  context_ = data != nullptr ? webkit_web_context_new_with_website_data_manager(data)
                             : webkit_web_context_new();
  if (data != nullptr) g_object_unref(data);
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkApp::onScheme, this,
                                         nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  return {};
}

int GtkApp::run(RunEventHandler onRunEvent) {
  setRunHandler(std::move(onRunEvent));
  post([this] {
    for (const auto& spec : config().windows) {
      if (auto st = createWindowMain(spec); !st) {
        std::fprintf(stderr, "shell: window %s: %s\n", spec.label.c_str(),
                     st.error().message().c_str());
      }
    }
    if (auto st = runSetup(); !st) {
      std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
      exitCode_ = 1;
      exiting_ = true;
      gtk_main_quit();
    }
  });
  gtk_main();
  loopEnded_ = true;
  if (restart_) {
    std::vector<char*> argv;
    std::vector<std::string> args = startArgs();
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "shell: restart failed\n");
  }
  return exitCode_;
}

void GtkApp::beginExit(int code, bool restart) {
  if (exiting_) return;
  exiting_ = true;
  exitCode_ = code;
  restart_ = restart;
  dispatchRunEvent(RunEvent{RunEvent::Kind::ExitRequested, code});
  dispatchRunEvent(RunEvent{RunEvent::Kind::Exit, code});
  gtk_main_quit();
}

base::Status GtkApp::createWindowMain(const WindowSpec& spec) {
  if (spec.label.empty()) return base::fail(base::Error("a window needs a label"));
  if (windows_.contains(spec.label) || webviews_.contains(spec.label)) {
    return base::fail(
        base::errorf("a webview with label {} already exists", base::quote(spec.label)));
  }
  auto w = std::make_unique<Win>();
  w->app = this;
  w->label = spec.label;
  w->spec = spec;
  GtkWindow* gw = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(gw);
  gtk_window_set_title(gw, spec.title.c_str());
  gtk_window_set_default_size(gw, std::max(1, int(spec.size.width)),
                              std::max(1, int(spec.size.height)));
  GdkGeometry geo{};
  int hints = 0;
  if (spec.minSize) {
    geo.min_width = int(spec.minSize->width);
    geo.min_height = int(spec.minSize->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.maxSize) {
    geo.max_width = int(spec.maxSize->width);
    geo.max_height = int(spec.maxSize->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(gw, nullptr, &geo, GdkWindowHints(hints));
  gtk_window_set_resizable(gw, spec.resizable);
  gtk_window_set_decorated(gw, spec.decorations);
  gtk_window_set_deletable(gw, spec.closable);
  gtk_window_set_keep_above(gw, spec.alwaysOnTop);
  gtk_window_set_skip_taskbar_hint(gw, spec.skipTaskbar);
  gtk_window_set_skip_pager_hint(gw, spec.skipTaskbar);
  gtk_window_set_accept_focus(gw, spec.focusable);
  gtk_window_set_focus_on_map(gw, spec.focusable && spec.focus);
  if (!spec.maximizable && !spec.minimizable) {
    gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
  }
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(w->window, rgba);
    gtk_widget_set_app_paintable(w->window, TRUE);
  }
  if (spec.position) {
    gtk_window_move(gw, int(spec.position->x), int(spec.position->y));
  } else if (spec.center) {
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  }
  w->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(gw, w->accel);
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  w->overlay = gtk_overlay_new();
  gtk_box_pack_end(GTK_BOX(w->box), w->overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(gw), w->box);
  // A window that cannot be resized takes its content's size, never its default size.
  if (!spec.resizable) {
    gtk_widget_set_size_request(w->box, std::max(1, int(spec.size.width)),
                                std::max(1, int(spec.size.height)));
    w->fixed = spec.size;
  }

  // Child web views sit where the program placed them, in logical pixels of the content area.
  g_signal_connect(
      w->overlay, "get-child-position",
      gcb(+[](GtkOverlay*, GtkWidget* widget, GdkRectangle* alloc, gpointer p) -> gboolean {
        auto* self = static_cast<GtkApp*>(p);
        for (auto& [label, v] : self->webviews_) {
          if (GTK_WIDGET(v->view) != widget) continue;
          alloc->x = int(v->bounds.x);
          alloc->y = int(v->bounds.y);
          alloc->width = std::max(1, int(v->bounds.width));
          alloc->height = std::max(1, int(v->bounds.height));
          return TRUE;
        }
        return FALSE;
      }),
      this);

  Win* raw = w.get();
  g_signal_connect(gw, "delete-event", gcb(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* win = static_cast<Win*>(p);
                     win->app->requestCloseMain(win->label);
                     return TRUE;  // requestCloseMain destroys the window when nobody objects
                   }),
                   raw);
  g_signal_connect(gw, "destroy", gcb(+[](GtkWidget*, gpointer p) {
                     auto* win = static_cast<Win*>(p);
                     GtkApp* self = win->app;
                     std::string label = win->label;
                     for (auto it = self->webviews_.begin(); it != self->webviews_.end();) {
                       if (it->second->window == label) {
                         self->router().forgetWebview(it->first);
                         it = self->webviews_.erase(it);
                       } else {
                         ++it;
                       }
                     }
                     for (auto& [id, items] : self->checkItems_) {
                       std::erase_if(items, [&](const auto& e) { return e.first == label; });
                     }
                     std::unique_ptr<Win> owned = std::move(self->windows_[label]);
                     self->windows_.erase(label);
                     WindowEvent ev;
                     ev.kind = WindowEvent::Kind::Destroyed;
                     self->dispatchWindowEvent(label, ev);
                     if (owned && owned->accel) g_object_unref(owned->accel);
                   }),
                   raw);
  g_signal_connect(gw, "configure-event",
                   gcb(+[](GtkWidget* widget, GdkEventConfigure*, gpointer p) -> gboolean {
                     auto* win = static_cast<Win*>(p);
                     int x = 0, y = 0, wd = 0, ht = 0;
                     gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
                     gtk_window_get_size(GTK_WINDOW(widget), &wd, &ht);
                     Position pos{double(x), double(y)};
                     Size size{double(wd), double(ht)};
                     std::string label = win->label;
                     GtkApp* self = win->app;
                     bool moved = pos != win->pos, resized = size != win->size;
                     win->pos = pos;
                     win->size = size;
                     if (moved) {
                       WindowEvent ev;
                       ev.kind = WindowEvent::Kind::Moved;
                       ev.position = pos;
                       self->dispatchWindowEvent(label, ev);
                     }
                     if (resized) {
                       WindowEvent ev;
                       ev.kind = WindowEvent::Kind::Resized;
                       ev.size = size;
                       self->dispatchWindowEvent(label, ev);
                     }
                     return FALSE;
                   }),
                   raw);
  auto onFocus = +[](GtkWidget*, GdkEventFocus* e, gpointer p) -> gboolean {
    auto* win = static_cast<Win*>(p);
    bool in = e->in != 0;
    if (win->focused == in) return FALSE;
    win->focused = in;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Focused;
    ev.focused = in;
    std::string label = win->label;
    win->app->dispatchWindowEvent(label, ev);
    return FALSE;
  };
  g_signal_connect(gw, "focus-in-event", G_CALLBACK(onFocus), raw);
  g_signal_connect(gw, "focus-out-event", G_CALLBACK(onFocus), raw);
  g_signal_connect(gw, "window-state-event",
                   gcb(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) -> gboolean {
                     auto* win = static_cast<Win*>(p);
                     win->minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     win->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     win->fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     return FALSE;
                   }),
                   raw);

  windows_.emplace(spec.label, std::move(w));
  Wv* v = makeWebview(spec.label, spec.label, false);
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(v->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(raw->overlay), GTK_WIDGET(v->view));
  if (appMenu_) attachMenuBar(*raw);
  gtk_widget_show_all(raw->box);
  loadPage(*v, spec.page);
  if (spec.visible) {
    if (spec.focus && spec.focusable) {
      gtk_window_present(gw);
    } else {
      gtk_widget_show(raw->window);
    }
  }
  return {};
}

Wv* GtkApp::makeWebview(const std::string& label, const std::string& window, bool child) {
  auto v = std::make_unique<Wv>();
  v->app = this;
  v->label = label;
  v->window = window;
  v->child = child;
  v->ucm = webkit_user_content_manager_new();
  std::string world(kIpcWorld), handler(kIpcHandler);
  std::string signal = "script-message-received::" + handler;
  g_signal_connect(v->ucm, signal.c_str(), G_CALLBACK(&GtkApp::onScriptMessage), v.get());
  webkit_user_content_manager_register_script_message_handler_in_world(v->ucm, handler.c_str(),
                                                                       world.c_str());
  auto addScript = [&](const std::string& src, const char* inWorld) {
    WebKitUserScript* s =
        inWorld != nullptr
            ? webkit_user_script_new_for_world(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, inWorld,
                                               nullptr, nullptr)
            : webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(v->ucm, s);
    webkit_user_script_unref(s);
  };
  addScript(ipcWorldScript(), world.c_str());
  addScript(mainWorldScript(), nullptr);
  for (const auto& s : config().pageScripts) addScript(s, nullptr);

  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", v->ucm, nullptr));
  g_object_unref(v->ucm);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(v->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(v->view, "load-changed", G_CALLBACK(&GtkApp::onLoadChanged), v.get());
  g_signal_connect(v->view, "decide-policy", G_CALLBACK(&GtkApp::onDecidePolicy), v.get());
  // No page opens web views of its own; links meant for new windows go through the opener.
  g_signal_connect(
      v->view, "create",
      gcb(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
      nullptr);
  g_signal_connect(v->view, "web-process-terminated",
                   gcb(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer p) {
                     auto* wv = static_cast<Wv*>(p);
                     std::fprintf(stderr, "shell: the page process of %s ended (%d)\n",
                                  wv->label.c_str(), int(r));
                   }),
                   v.get());
  Wv* raw = v.get();
  webviews_.emplace(label, std::move(v));
  return raw;
}

void GtkApp::loadPage(Wv& v, const Page& page) {
  std::string url = page.kind == Page::Kind::Local ? localUrl(page.address) : page.address;
  v.programNav = page.kind == Page::Kind::Local || urlScheme(url) == kPageScheme;
  webkit_web_view_load_uri(v.view, url.c_str());
}

void GtkApp::onScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  bool ours = parsed != nullptr && g_uri_get_host(parsed) != nullptr &&
              std::string_view(g_uri_get_host(parsed)) == kPageHost && g_uri_get_port(parsed) == -1;
  std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
  if (parsed != nullptr) g_uri_unref(parsed);
  if (!ours) {
    GError* err =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a page of this program");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  PageAnswer answer;
  if (self->config().pageHandler) {
    try {
      answer = self->config().pageHandler(path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: page answer threw: %s\n", e.what());
      answer = PageAnswer{500, {{"Content-Type", "text/plain"}}, "page answer failed"};
    }
  } else {
    answer = PageAnswer{404, {{"Content-Type", "text/plain"}}, "not found"};
  }
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, val] : answer.headers) {
    soup_message_headers_append(headers, k.c_str(), val.c_str());
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
      std::string type = val.substr(0, val.find(';'));
      webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
}

void GtkApp::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                             gpointer data) {
  auto* v = static_cast<Wv*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_object(value)) return;
  // WebKitGTK does not say which frame posted; the handler lives only in the top frame's IPC
  // world, whose script tags every message, and anything untagged counts as a sub-frame.
  JSCValue* textValue = jsc_value_object_get_property(value, "text");
  JSCValue* topValue = jsc_value_object_get_property(value, "top");
  bool ok = textValue != nullptr && jsc_value_is_string(textValue);
  bool top =
      topValue != nullptr && jsc_value_is_boolean(topValue) && jsc_value_to_boolean(topValue);
  std::string text = ok ? takeString(jsc_value_to_string(textValue)) : std::string();
  if (textValue != nullptr) g_object_unref(textValue);
  if (topValue != nullptr) g_object_unref(topValue);
  if (!ok) return;
  GtkApp* self = v->app;
  // Who calls is settled here, from what the engine knows of this view, before the queue.
  CallOrigin origin = self->originFor(v->window, v->label, v->committed, top);
  origin.document = v->document;
  if (!self->queueMessage(origin, std::move(text)))
    std::fprintf(stderr, "shell: IPC queue full, a call of %s dropped\n", v->label.c_str());
}

void GtkApp::onLoadChanged(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* v = static_cast<Wv*>(data);
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  v->committed = uri != nullptr ? uri : "";
  v->document = ++gDocuments;
  v->programNav = false;
  v->app->router().forgetWebview(v->label);
}

gboolean GtkApp::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
  auto* v = static_cast<Wv*>(data);
  GtkApp* self = v->app;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (v->onNavigation && webkit_response_policy_decision_is_main_frame_main_resource(rd)) {
      std::string url = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
      if (!v->onNavigation(url)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool linkClick =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  guint button = webkit_navigation_action_get_mouse_button(action);
  guint mods = webkit_navigation_action_get_modifiers(action);
  bool pageLinks =
      self->builder().has(Plugin::Opener) && self->builder().openerSettings().pageLinks;

  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (pageLinks && linkClick && button == 1 && isWebScheme(url)) (void)self->openUrl(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Only the program sends a view to its own pages; a page from elsewhere cannot go there and
  // take the rights of a local page.
  if (urlScheme(url) == kPageScheme) {
    bool fromLocal = self->originFor(v->window, v->label, v->committed, true).local;
    if (!fromLocal && !v->programNav) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  bool ctrlOrShift = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  bool metaOrAlt = (mods & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0;
  if (pageLinks && linkClick && button == 1 && ctrlOrShift && !metaOrAlt && isWebScheme(url)) {
    (void)self->openUrl(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void GtkApp::requestCloseMain(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::CloseRequested;
  dispatchWindowEvent(label, ev);
  if (ev.closePrevented) return;
  it = windows_.find(label);  // the handler may have closed it already
  if (it != windows_.end()) gtk_widget_destroy(it->second->window);
}

base::Status GtkApp::checkMenu(const MenuItem& item) {
  if (!item.accelerator.empty()) {
    if (auto a = gtkAccelerator(item.accelerator); !a) return base::fail(a.error());
  }
  for (const auto& child : item.items) {
    if (auto st = checkMenu(child); !st) return st;
  }
  return {};
}

GtkWidget* GtkApp::buildMenu(const std::vector<MenuItem>& items, const std::string& tray,
                             const std::string& window, GtkAccelGroup* accel) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* w = nullptr;
    auto* target = new MenuTarget{this, item.id, tray, window, false, item.standard};
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu:
        w = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), buildMenu(item.items, tray, window, accel));
        break;
      case MenuItem::Kind::Check:
        w = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        checkItems_[item.id].emplace_back(tray.empty() ? window : "tray:" + tray, w);
        break;
      case MenuItem::Kind::Plain:
        w = gtk_menu_item_new_with_label(item.text.c_str());
        break;
      case MenuItem::Kind::Standard: {
        using S = MenuItem::Standard;
        const char* text = nullptr;
        switch (item.standard) {
          case S::About:
            text = "About";
            break;
          case S::Undo:
            text = "Undo";
            break;
          case S::Redo:
            text = "Redo";
            break;
          case S::Cut:
            text = "Cut";
            break;
          case S::Copy:
            text = "Copy";
            break;
          case S::Paste:
            text = "Paste";
            break;
          case S::SelectAll:
            text = "Select All";
            break;
          case S::Minimize:
            text = "Minimize";
            break;
          case S::Maximize:
            text = "Maximize";
            break;
          case S::CloseWindow:
            text = "Close Window";
            break;
          case S::Quit:
            text = "Quit";
            break;
          case S::Hide:
          case S::HideOthers:
          case S::ShowAll:
            break;  // macOS only: this platform shows no such entries
        }
        if (text == nullptr) {
          delete target;
          continue;
        }
        w = gtk_menu_item_new_with_label(text);
        target->standard = true;
        break;
      }
    }
    if (item.kind == MenuItem::Kind::Separator || item.kind == MenuItem::Kind::Submenu) {
      delete target;
    } else {
      gtk_widget_set_sensitive(w, item.enabled);
      g_signal_connect_data(
          w, "activate", G_CALLBACK(&GtkApp::onMenuActivate), target,
          [](gpointer p, GClosure*) { delete static_cast<MenuTarget*>(p); }, GConnectFlags(0));
      if (accel != nullptr && !item.accelerator.empty()) {
        if (auto a = gtkAccelerator(item.accelerator)) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(a->c_str(), &key, &mods);
          if (key != 0)
            gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        }
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void GtkApp::onMenuActivate(GtkMenuItem* item, gpointer data) {
  auto* t = static_cast<MenuTarget*>(data);
  GtkApp* self = t->app;
  if (self->suppressMenu_ > 0) return;
  if (t->standard) {
    self->standardAction(*t);
    return;
  }
  // A check entry's mark is already toggled; every copy of the entry (one per window) follows.
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    self->setChecksQuietly(t->id, gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
  }
  MenuTarget copy = *t;  // the handler may rebuild menus
  if (!copy.tray.empty()) {
    auto tr = self->trays_.find(copy.tray);
    if (tr == self->trays_.end()) return;
    auto fn = tr->second->spec.onMenu;
    if (fn) fn(*self, copy.id);
  } else {
    self->dispatchMenuEvent(copy.id);
  }
}

void GtkApp::setChecksQuietly(const std::string& id, bool on) {
  ++suppressMenu_;
  for (auto& [owner, w] : checkItems_[id]) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), on);
  }
  --suppressMenu_;
}

void GtkApp::standardAction(const MenuTarget& t) {
  using S = MenuItem::Standard;
  auto win = windows_.find(t.window);
  auto view = webviews_.find(t.window);
  auto edit = [&](const char* cmd) {
    if (view != webviews_.end()) webkit_web_view_execute_editing_command(view->second->view, cmd);
  };
  switch (t.which) {
    case S::About:
      gtk_show_about_dialog(win != windows_.end() ? GTK_WINDOW(win->second->window) : nullptr,
                            "program-name", info().name.c_str(), "version", info().version.c_str(),
                            nullptr);
      break;
    case S::Undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case S::Redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case S::Cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case S::Copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case S::Paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case S::SelectAll:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case S::Minimize:
      if (win != windows_.end()) gtk_window_iconify(GTK_WINDOW(win->second->window));
      break;
    case S::Maximize:
      if (win != windows_.end()) {
        if (win->second->maximized) {
          gtk_window_unmaximize(GTK_WINDOW(win->second->window));
        } else {
          gtk_window_maximize(GTK_WINDOW(win->second->window));
        }
      }
      break;
    case S::CloseWindow:
      requestCloseMain(t.window);
      break;
    case S::Quit:
      beginExit(0, false);
      break;
    default:
      break;
  }
}

void GtkApp::attachMenuBar(Win& w) {
  // The application menu goes to framed windows; frameless ones draw all they show themselves.
  if (!appMenu_ || !w.spec.decorations) return;
  if (w.menubar != nullptr) {
    for (auto& [id, items] : checkItems_) {
      std::erase_if(items, [&](const auto& e) { return e.first == w.label; });
    }
    gtk_widget_destroy(w.menubar);
    w.menubar = nullptr;
  }
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& top : appMenu_->items) {
    if (top.kind != MenuItem::Kind::Submenu) continue;
    GtkWidget* item = gtk_menu_item_new_with_label(top.text.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), buildMenu(top.items, "", w.label, w.accel));
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
  }
  gtk_box_pack_start(GTK_BOX(w.box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  w.menubar = bar;
}

base::Status GtkApp::createTrayMain(TraySpec& spec) {
  if (spec.id.empty()) return base::fail(base::Error("a tray icon needs an id"));
  if (trays_.contains(spec.id))
    return base::fail(base::errorf("tray {} already exists", base::quote(spec.id)));
  if (spec.icon.empty()) return base::fail(base::Error("a tray icon needs an image"));
  for (const auto& item : spec.menu.items) {
    if (auto st = checkMenu(item); !st) return st;
  }
  // The indicator takes its picture from a file: one per icon in the runtime folder.
  auto dir = runtimeDir(env_);
  if (!dir) return base::fail(dir.error());
  fs::path iconDir = *dir / (info().identifier + "-tray");
  std::error_code ec;
  fs::create_directories(iconDir, ec);
  std::string iconName = spec.id + "-" + std::to_string(::getpid());
  fs::path iconPath = iconDir / (iconName + ".png");
  GdkPixbuf* pb = pixbufFrom(spec.icon);
  if (pb == nullptr) return base::fail(base::Error("the tray image is malformed"));
  GError* err = nullptr;
  gboolean saved = gdk_pixbuf_save(pb, iconPath.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!saved) return base::fail(gerror(err, "tray image"));

  auto t = std::make_unique<TrayEntry>();
  t->spec = spec;
  // The picture by its full path rather than a name in a theme folder: with a theme folder the
  // library's own stand-in icon (used when the desktop has no tray host) reads past the end of
  // the search-path list.
  t->indicator = app_indicator_new(spec.id.c_str(), iconPath.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (t->indicator == nullptr) return base::fail(base::Error("the tray icon cannot be made"));
  t->menu = buildMenu(spec.menu.items, spec.id, "", nullptr);
  g_object_ref_sink(t->menu);
  app_indicator_set_menu(t->indicator, GTK_MENU(t->menu));
  app_indicator_set_title(t->indicator, spec.tooltip.c_str());
  app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
  trays_.emplace(spec.id, std::move(t));
  return {};
}

void GtkApp::onShortcut(const char*, void* data) {
  auto* e = static_cast<ShortcutEntry*>(data);
  if (e->fn) e->fn(*e->app, ShortcutEvent{e->accelerator, ShortcutEvent::State::Pressed});
}

GtkWidget* GtkApp::messageDialog(const std::string& title, const std::string& text,
                                 MessageDialog::Kind kind, GtkButtonsType buttons) {
  GtkMessageType type = kind == MessageDialog::Kind::Error     ? GTK_MESSAGE_ERROR
                        : kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
  GtkWidget* dlg =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
  return dlg;
}

void GtkApp::runDialog(GtkWidget* dlg, std::function<void(bool)>* cb) {
  g_signal_connect(dlg, "response", gcb(+[](GtkDialog* d, int resp, gpointer p) {
                     auto* f = static_cast<std::function<void(bool)>*>(p);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     if (*f) (*f)(resp == GTK_RESPONSE_OK);
                     delete f;
                   }),
                   cb);
  gtk_window_present(GTK_WINDOW(dlg));
}

}  // namespace

base::Result<GtkBuild> buildGtkApp(const Builder& builder, AppConfig config, int argc,
                                   char** argv) {
  InstanceMessage mine = currentInstanceMessage(argc, argv);
  auto app = std::make_unique<GtkApp>(builder, std::move(config), mine.args);
  if (builder.has(Plugin::SingleInstance)) {
    auto dir = runtimeDir(processEnv());
    if (!dir) return base::fail(dir.error());
    auto handed = app->claimSingleInstance(*dir, mine);
    if (!handed) return base::fail(handed.error());
    if (*handed) return GtkBuild{nullptr, true};
  }
  if (!gtk_init_check(&argc, &argv)) {
    return base::fail(base::Error("cannot open the display"));
  }
  if (auto st = app->init(); !st) return base::fail(st.error());
  return GtkBuild{std::move(app), false};
}

}  // namespace desktop::shell

#pragma once

// The GTK shell's core, shared by its files: the records of windows, web views, tray icons and
// shortcuts, and the one class that holds them. Each concern's methods are in a file of its own
// (gtk_windows.cpp, gtk_webviews.cpp, gtk_menus.cpp, gtk_dialogs.cpp); the loop, posting and the
// end of the process are in gtk_app.cpp.

// The platform libraries mark parts of their present interfaces deprecated (the indicator, the
// script-message result); they are what GTK 3 and WebKitGTK 4.1 offer.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/src/shell/gtk_app.h"

namespace desktop::shell::gtk {

// The default display is an X11 one (not Wayland, not broadway).
bool onX11();
std::string takeString(gchar* s);
base::Error gerror(GError* err, std::string_view what);
GdkPixbuf* pixbufFrom(const Image& img);

// A plain function, so that lambdas with commas can be handed to g_signal_connect.
template <typename F>
GCallback gcb(F f) {
  return reinterpret_cast<GCallback>(f);
}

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
  // The last load did not finish; cleared when the next one starts.
  bool failed = false;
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
  // A transparent window on an X11 screen without a compositor is cut to its shape, and to
  // nothing until its page has drawn a frame.
  WebKitWebView* view = nullptr;  // the window's own
  bool loaded = false;
  bool painted = false;
  bool cut = false;  // a shape is applied now
  guint revealTimer = 0;
  GCancellable* paintProbe = nullptr;
  gulong compositedHandler = 0;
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

class GtkApp final : public RunnableApp {
 public:
  GtkApp(const Builder& b, AppConfig c, base::Environment env, std::vector<std::string> args)
      : RunnableApp(b, std::move(c), std::move(env), std::move(args)) {
    mainId_ = std::this_thread::get_id();
  }

  ~GtkApp() override { shutdownBase(); }

  base::Status init();
  int run(RunEventHandler onRunEvent) override;

  // --- MainThread
  void post(std::function<void()> fn) override;
  bool onMainThread() const override { return std::this_thread::get_id() == mainId_; }

  // --- Windows (gtk_windows.cpp)
  base::Status createWindow(const WindowSpec& spec) override;
  bool hasWindow(std::string_view label) const override;
  std::vector<std::string> windowLabels() const override;
  base::Status showWindow(std::string_view label) override;
  base::Status hideWindow(std::string_view label) override;
  base::Status focusWindow(std::string_view label) override;
  base::Status unminimizeWindow(std::string_view label) override;
  base::Status minimizeWindow(std::string_view label) override;
  base::Status setWindowPosition(std::string_view label, Position p) override;
  base::Status setWindowSize(std::string_view label, Size s) override;
  base::Status setWindowFullscreen(std::string_view label, bool on) override;
  base::Status setWindowAlwaysOnTop(std::string_view label, bool on) override;
  base::Status setWindowFocusable(std::string_view label, bool on) override;
  base::Status setWindowTitle(std::string_view label, std::string_view title) override;
  base::Status setWindowShape(std::string_view label, std::optional<WindowShape> shape) override;
  base::Result<WindowState> windowState(std::string_view label) const override;
  base::Status startDragging(std::string_view label) override;
  base::Status closeWindow(std::string_view label) override;
  base::Status destroyWindow(std::string_view label) override;
  std::vector<Monitor> monitors() const override;
  std::optional<Position> cursorPosition() const override;

  // --- Webviews (gtk_webviews.cpp)
  base::Status createChildWebview(std::string_view windowLabel,
                                  const ChildWebviewSpec& spec) override;
  bool hasWebview(std::string_view label) const override;
  base::Status setWebviewBounds(std::string_view label, Rect r) override;
  base::Status showWebview(std::string_view label) override;
  base::Status hideWebview(std::string_view label) override;
  base::Status closeWebview(std::string_view label) override;
  base::Status navigate(std::string_view label, const Page& page) override;
  base::Result<std::string> webviewUrl(std::string_view label) const override;
  base::Status evalScript(std::string_view label, std::string_view script) override;
  bool pageMayCall(std::string_view label, std::string_view command) const override;
  std::string localUrl(std::string_view path) const override;

  // --- Menus and Shortcuts (gtk_menus.cpp)
  base::Status setAppMenu(const Menu& menu) override;
  base::Status createTray(TraySpec spec) override;
  bool hasTray(std::string_view id) const override;
  base::Status setTrayTooltip(std::string_view id, std::string_view text) override;
  base::Result<bool> menuItemChecked(std::string_view id) const override;
  base::Status setMenuItemChecked(std::string_view id, bool on) override;
  base::Status registerShortcut(std::string_view accelerator, ShortcutHandler fn) override;
  base::Status unregisterShortcut(std::string_view accelerator) override;
  bool isShortcutRegistered(std::string_view accelerator) const override;

  // --- Dialogs (gtk_dialogs.cpp)
  void showMessage(const MessageDialog& d, std::function<void()> done) override;
  void confirm(const ConfirmDialog& d, std::function<void(bool)> done) override;
  void pickFolder(const FolderDialog& d,
                  std::function<void(std::optional<std::string>)> done) override;
  base::Status notify(const Notification& n) override;
  base::Status setClipboardText(std::string_view text) override;
  base::Result<std::string> clipboardText() const override;
  base::Status openUrl(std::string_view url) override;
  base::Status openPath(const std::filesystem::path& path) override;
  base::Status revealPath(const std::filesystem::path& path) override;

  // --- Process (the rest is AppBase's)
  void exit(int code) override;
  void restart() override;

 protected:
  std::string pageOrigin() const override {
    return std::string(kPageScheme) + "://" + std::string(kPageHost);
  }
  void deliver(const std::string& webviewLabel, uint64_t document, const Json& message) override;

 private:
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

  void beginExit(int code, bool restart);

  base::Status withWin(std::string_view label, std::function<void(Win&)> fn);
  base::Status createWindowMain(const WindowSpec& spec);
  void requestCloseMain(const std::string& label);

  base::Status withWv(std::string_view label, std::function<base::Status(Wv&)> fn);
  Wv* makeWebview(const std::string& label, const std::string& window, bool child);
  void loadPage(Wv& v, const Page& page);
  static void onScheme(WebKitURISchemeRequest* request, gpointer data);
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent ev, gpointer data);
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data);
  static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent ev, gchar* uri, GError* error,
                               gpointer data);

  void attachMenuBar(Win& w);
  base::Status checkMenu(const MenuItem& item);
  GtkWidget* buildMenu(const std::vector<MenuItem>& items, const std::string& tray,
                       const std::string& window, GtkAccelGroup* accel);
  void setChecksQuietly(const std::string& id, bool on);
  void standardAction(const MenuTarget& t);
  base::Status createTrayMain(TraySpec& spec);
  static void onMenuActivate(GtkMenuItem* item, gpointer data);
  static void onShortcut(const char* keystring, void* data);

  GtkWidget* messageDialog(const std::string& title, const std::string& text,
                           MessageDialog::Kind kind, GtkButtonsType buttons);
  void runDialog(GtkWidget* dlg, std::function<void(bool)>* cb);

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

}  // namespace desktop::shell::gtk

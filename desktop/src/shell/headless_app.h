#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/shell/app_base.h"

namespace desktop::shell {

// The shell without a display: windows, web views, menus, tray, dialogs and IPC are kept in
// memory and recorded, so that desktop modules are tested as they run in the program. Its main
// thread is a thread of its own that runs posted work in order; the setup hook and the window,
// menu and run events run there, as in the GTK shell.
//
// Beside each part of the App are what tests drive (as a person or a page would) and what they
// read; each part is in a file of its own (headless_<part>.cpp), the loop and the records they
// share in headless_app.cpp.
class HeadlessApp : public AppBase {
 public:
  struct WebviewRecord {
    std::string label;
    std::string window;
    std::string url;
    bool visible = true;
    Rect bounds;
    std::vector<std::string> scripts;  // evaluated scripts, in order
    std::vector<Json> messages;        // what the shell delivered to the page script
    uint64_t document = 1;             // counts the page loads
    bool loadFailed = false;           // the last load did not finish
    bool failureHandled = false;       // and the program showed something else instead
    std::function<bool(const std::string&)> onNavigation;  // a child view's hook
  };
  struct WindowRecord {
    WindowSpec spec;
    WindowState state;
    bool painted = false;  // its page has drawn a frame
    // The shape the window is cut to on screen (a transparent one on a screen without a
    // compositor); none: not cut.
    std::optional<WindowShape> cut;
    // What a person sees of it: shown, and a transparent window only once its page painted.
    bool seen() const { return state.visible && (!spec.transparent || painted); }
  };
  struct Answer {
    bool ok = false;
    Json value;
  };
  struct EmittedEvent {
    std::optional<std::string> target;
    std::string event;
    Json payload;
  };

  // `env` is the program's settings, which its folders come from: a test gives the ones it
  // chose, none by default.
  HeadlessApp(const Builder& builder, AppConfig config, base::Environment env = {},
              std::vector<std::string> startArgs = {"vemora"});
  ~HeadlessApp() override;

  // Makes the configured windows, calls setup, sends Ready, all on the main thread; the result of
  // setup is returned. The loop keeps running until the app is destroyed.
  base::Status start(RunEventHandler onRunEvent = {});
  // Waits until everything posted so far has run.
  void sync();

  // --- MainThread, Events, Process (headless_app.cpp)
  void post(std::function<void()> fn) override;
  bool onMainThread() const override;
  void emit(const std::string& event, const Json& payload) override;
  void emitTo(const std::string& label, const std::string& event, const Json& payload) override;
  void exit(int code) override;
  void restart() override;
  // A later start of the program, as the single-instance plug-in hands it over.
  void secondStart(std::vector<std::string> args, std::string cwd);
  std::vector<std::string> operations() const;  // "show main", "hide palette", ...
  void clearOperations();
  std::vector<EmittedEvent> emitted() const;
  std::optional<int> exitCode() const;
  bool restartRequested() const;

  // --- Windows (headless_windows.cpp)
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
  // The person clicks the close button: the window-event handler decides.
  void requestClose(std::string_view label);
  void setFocused(std::string_view label, bool focused);
  void moveByUser(std::string_view label, Position p);
  void setMonitors(std::vector<Monitor> m);
  void setCursor(std::optional<Position> p);
  // Whether the screen has a compositor (it has by default); windows are cut again on a change.
  void setComposited(bool on);
  // The page of a window draws its first frame.
  void paintPage(std::string_view label);
  std::optional<WindowRecord> window(std::string_view label) const;

  // --- Webviews, and pages calling in (headless_webviews.cpp)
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
  // The load the web view is on does not finish (as offline or with a name that does not
  // resolve): the load-failed handlers run on the main thread, as the engine's report would.
  void failLoad(std::string_view label, std::string reason);
  // An IPC call from the page of a web view; waits for the answer (an error after `timeout`).
  base::Result<Answer> invoke(std::string_view webviewLabel, std::string command,
                              Invoke::Payload payload = Json::object(),
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same call made by a frame inside the page (`topFrame` false) or by the page itself.
  base::Result<Answer> invokeFromFrame(
      std::string_view webviewLabel, bool topFrame, std::string command,
      Invoke::Payload payload = Json::object(),
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // One raw message of a page script, taken in turn on the IPC thread; returns once it was
  // taken. Answers land in the web view's messages.
  void pageMessage(std::string_view webviewLabel, std::string_view text, bool topFrame = true);
  // What a web view is given for a path below the page origin (still percent-encoded).
  PageAnswer requestPage(std::string_view path) const;
  // The page of a web view goes to `url` by itself (a link, a script): the view's navigation hook
  // decides; true when the view now shows it.
  bool pageNavigates(std::string_view label, const std::string& url);
  std::optional<WebviewRecord> webview(std::string_view label) const;

  // --- Menus and Shortcuts (headless_menus.cpp)
  base::Status setAppMenu(const Menu& menu) override;
  base::Status createTray(TraySpec spec) override;
  bool hasTray(std::string_view id) const override;
  base::Status setTrayTooltip(std::string_view id, std::string_view text) override;
  base::Result<bool> menuItemChecked(std::string_view id) const override;
  base::Status setMenuItemChecked(std::string_view id, bool on) override;
  base::Status registerShortcut(std::string_view accelerator, ShortcutHandler fn) override;
  base::Status unregisterShortcut(std::string_view accelerator) override;
  bool isShortcutRegistered(std::string_view accelerator) const override;
  void clickTrayItem(std::string_view trayId, std::string_view itemId);
  void clickTrayIcon(std::string_view trayId, const TrayIconEvent& ev);
  void clickMenuItem(std::string_view itemId);
  void pressShortcut(std::string_view accelerator);
  // From now on every shortcut is refused as on a session without an X display.
  void dropX11Display();
  std::optional<Menu> appMenu() const;
  std::optional<TraySpec> tray(std::string_view id) const;

  // --- Dialogs (headless_dialogs.cpp)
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
  // Answers for the next dialogs, in order; without one a dialog answers "cancel".
  void queueConfirmAnswer(bool ok);
  void queueFolderAnswer(std::optional<std::string> path);
  void setNotifyError(std::optional<std::string> error);
  std::vector<std::string> dialogs()
      const;  // "message: title: text", "confirm: ...", "folder: ..."
  std::vector<Notification> notifications() const;
  std::vector<std::string> opened() const;  // "url ...", "path ...", "reveal ..."

 protected:
  void deliver(const std::string& webviewLabel, uint64_t document, const Json& message) override;
  std::string pageOrigin() const override { return "vemora-page://localhost"; }

 private:
  void loop(std::stop_token st);
  void record(std::string op);
  base::Status withWindow(std::string_view label, const std::function<void(WindowRecord&)>& fn,
                          std::string_view op);
  base::Status withWebview(std::string_view label, const std::function<void(WebviewRecord&)>& fn,
                           std::string_view op);
  std::string pageUrl(const Page& page) const;
  void removeWindowLocked(const std::string& label);
  void cutLocked(WindowRecord& w) const;
  MenuItem* findItemLocked(std::string_view id);
  const MenuItem* findItemLocked(std::string_view id) const;

  // The main thread.
  mutable std::mutex loopMu_;
  std::condition_variable loopCv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id mainId_;
  std::jthread loop_;

  // Everything below, under one lock.
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
  std::vector<EmittedEvent> emitted_;
  std::optional<int> exitCode_;
  bool restart_ = false;
  // windows
  std::map<std::string, WindowRecord, std::less<>> windows_;
  std::vector<Monitor> monitors_;
  std::optional<Position> cursor_;
  bool composited_ = true;
  // web views
  std::map<std::string, WebviewRecord, std::less<>> webviews_;
  // menus and shortcuts
  std::optional<Menu> appMenu_;
  std::map<std::string, TraySpec, std::less<>> trays_;
  std::map<std::string, ShortcutHandler, std::less<>> shortcuts_;
  bool noX11_ = false;
  // dialogs
  std::deque<bool> confirmAnswers_;
  std::deque<std::optional<std::string>> folderAnswers_;
  std::vector<std::string> dialogs_;
  std::vector<Notification> notifications_;
  std::optional<std::string> notifyError_;
  std::string clipboard_;
  bool clipboardSet_ = false;
  std::vector<std::string> opened_;
};

}  // namespace desktop::shell

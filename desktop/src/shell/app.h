#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/src/shell/child.h"
#include "desktop/src/shell/ipc.h"
#include "desktop/src/shell/json.h"
#include "desktop/src/shell/paths.h"
#include "desktop/src/shell/runtime.h"
#include "desktop/src/shell/state_bag.h"
#include "desktop/src/shell/types.h"

namespace desktop::shell {

// The application handle every desktop module programs against. Two implementations: the GTK one
// (gtk_app.h) and the headless one for tests (headless_app.h).
//
// Threads: every method may be called from any thread. Window, menu, tray and dialog work runs on
// the main thread; called elsewhere, a method that answers waits for the main thread, and one that
// only acts (show, hide, focus, emit) posts the work and returns.
class App {
 public:
  using OpenUrlHandler = std::function<void(App&, const std::vector<std::string>& urls)>;
  using ShortcutHandler = std::function<void(App&, const ShortcutEvent&)>;
  using EventListener = IpcRouter::ProgramListener;

  explicit App(AppInfo info) : info_(std::move(info)) {}
  virtual ~App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppInfo& info() const { return info_; }
  // The icon every window has unless it sets its own; also the tray's.
  virtual Image defaultWindowIcon() const = 0;

  // The managed state, for what must look a value up when it is called (the command table and
  // the shell's event handlers); everything else is handed its values at setup.
  virtual StateBag& states() = 0;

  // --- main thread and runtime
  virtual void post(std::function<void()> fn) = 0;
  virtual bool onMainThread() const = 0;
  virtual Runtime& runtime() = 0;

  // --- windows (a window's own web view has the window's label)
  virtual base::Status createWindow(const WindowSpec& spec) = 0;
  virtual bool hasWindow(std::string_view label) const = 0;
  virtual std::vector<std::string> windowLabels() const = 0;
  virtual base::Status showWindow(std::string_view label) = 0;
  virtual base::Status hideWindow(std::string_view label) = 0;
  virtual base::Status focusWindow(std::string_view label) = 0;
  virtual base::Status unminimizeWindow(std::string_view label) = 0;
  virtual base::Status minimizeWindow(std::string_view label) = 0;
  virtual base::Status setWindowPosition(std::string_view label, Position p) = 0;
  virtual base::Status setWindowSize(std::string_view label, Size s) = 0;
  virtual base::Status setWindowFullscreen(std::string_view label, bool on) = 0;
  virtual base::Status setWindowAlwaysOnTop(std::string_view label, bool on) = 0;
  virtual base::Status setWindowFocusable(std::string_view label, bool on) = 0;
  virtual base::Status setWindowTitle(std::string_view label, std::string_view title) = 0;
  virtual base::Result<WindowState> windowState(std::string_view label) const = 0;
  // Moves the window with the pointer until the button is let go.
  virtual base::Status startDragging(std::string_view label) = 0;
  // Asks the window to close: the window-event handler may keep it open.
  virtual base::Status closeWindow(std::string_view label) = 0;
  // Closes it without asking.
  virtual base::Status destroyWindow(std::string_view label) = 0;

  // --- web views (by label: a window's own one, or a child view)
  virtual base::Status createChildWebview(std::string_view windowLabel,
                                          const ChildWebviewSpec& spec) = 0;
  virtual bool hasWebview(std::string_view label) const = 0;
  virtual base::Status setWebviewBounds(std::string_view label, Rect r) = 0;
  virtual base::Status showWebview(std::string_view label) = 0;
  virtual base::Status hideWebview(std::string_view label) = 0;
  virtual base::Status closeWebview(std::string_view label) = 0;
  virtual base::Status navigate(std::string_view label, const Page& page) = 0;
  virtual base::Result<std::string> webviewUrl(std::string_view label) const = 0;
  // Runs a script in the page; its value is not returned.
  virtual base::Status evalScript(std::string_view label, std::string_view script) = 0;
  // The page address that a local path has under the program's page origin.
  virtual std::string localUrl(std::string_view path) const = 0;

  // --- events
  virtual void emit(const std::string& event, const Json& payload) = 0;
  virtual void emitTo(const std::string& label, const std::string& event, const Json& payload) = 0;
  virtual uint64_t listen(const std::string& event, EventListener fn) = 0;
  virtual void unlisten(uint64_t id) = 0;
  // A page's own listener (its script's callback id) for the document the web view shows.
  virtual void listenPage(const std::string& webviewLabel, uint64_t document,
                          const std::string& event, uint32_t handler) = 0;
  virtual void unlistenPage(const std::string& webviewLabel, uint64_t document,
                            const std::string& event, uint32_t handler) = 0;

  // --- menus and tray
  virtual base::Status setAppMenu(const Menu& menu) = 0;
  virtual base::Status createTray(TraySpec spec) = 0;
  virtual bool hasTray(std::string_view id) const = 0;
  virtual base::Status setTrayTooltip(std::string_view id, std::string_view text) = 0;
  // Check entries of the tray menu and the application menu, by identifier.
  virtual base::Result<bool> menuItemChecked(std::string_view id) const = 0;
  virtual base::Status setMenuItemChecked(std::string_view id, bool on) = 0;

  // --- global shortcuts (shell accelerator syntax, "Alt+Space")
  virtual base::Status registerShortcut(std::string_view accelerator, ShortcutHandler fn) = 0;
  virtual base::Status unregisterShortcut(std::string_view accelerator) = 0;
  virtual bool isShortcutRegistered(std::string_view accelerator) const = 0;

  // --- displays and pointer
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Position> cursorPosition() const = 0;

  // --- dialogs; the callback runs on the main thread
  virtual void showMessage(const MessageDialog& d, std::function<void()> done = {}) = 0;
  virtual void confirm(const ConfirmDialog& d, std::function<void(bool)> done) = 0;
  virtual void pickFolder(const FolderDialog& d,
                          std::function<void(std::optional<std::string>)> done) = 0;
  // Waits for the answer; never on the main thread (it would wait for itself).
  base::Result<std::optional<std::string>> pickFolderBlocking(const FolderDialog& d);
  base::Result<bool> confirmBlocking(const ConfirmDialog& d);

  // --- notifications, clipboard, opener
  virtual base::Status notify(const Notification& n) = 0;
  virtual base::Status setClipboardText(std::string_view text) = 0;
  virtual base::Result<std::string> clipboardText() const = 0;
  // In the system's default program.
  virtual base::Status openUrl(std::string_view url) = 0;
  virtual base::Status openPath(const std::filesystem::path& path) = 0;
  virtual base::Status revealPath(const std::filesystem::path& path) = 0;

  // --- child processes (the sidecar)
  virtual base::Result<std::unique_ptr<Child>> spawn(const ChildSpec& spec,
                                                     Child::Handler onEvent) = 0;

  // --- per-user folders, named by the identifier
  virtual base::Result<AppPaths> paths() const = 0;

  // --- plug-in services
  virtual base::Status autostartEnable() = 0;
  virtual base::Status autostartDisable() = 0;
  virtual base::Result<bool> autostartEnabled() const = 0;
  // Links that arrive (at start or through a second start) as open-url events. Links that came
  // before a handler was set are handed to it when it is set.
  virtual void onOpenUrl(OpenUrlHandler fn) = 0;

  // --- process: the exit and Exit run events, then the process ends with `code`.
  virtual void exit(int code) = 0;
  // The same, then the program starts again with its arguments.
  virtual void restart() = 0;

 private:
  AppInfo info_;
};

}  // namespace desktop::shell

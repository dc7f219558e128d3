#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/shell/json.h"

namespace desktop::shell {

// Logical (device-independent) pixels throughout.
struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  std::string name;
  Rect bounds;    // the whole display
  Rect workArea;  // without panels
  double scale = 1;
  bool primary = false;
};

// Where a web view's page comes from: the program's own page origin, or an outside address.
struct Page {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  // Local: a path below the page origin ("index.html"); Remote: a full address.
  std::string address;

  static Page local(std::string path) { return {Kind::Local, std::move(path)}; }
  static Page remote(std::string url) { return {Kind::Remote, std::move(url)}; }
};

// What a see-through window draws and where it takes the pointer, as rectangles in its logical
// pixels. A screen that cannot show see-through windows (X11 without a compositor) shows only
// these; elsewhere the window's transparency does the same.
struct WindowShape {
  std::vector<Rect> rects;
  bool operator==(const WindowShape&) const = default;
};

struct WindowSpec {
  std::string label;
  Page page;
  std::string title;
  Size size{800, 600};
  std::optional<Size> minSize;
  std::optional<Size> maxSize;
  std::optional<Position> position;  // unset: centred when `center`, else the window manager's
  bool center = false;
  bool visible = true;
  bool focus = true;      // take the focus when shown at creation
  bool focusable = true;  // may take the keyboard focus at all
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  std::optional<WindowShape> shape;  // unset: the whole window; only for a transparent one
  bool shadow = true;
  bool alwaysOnTop = false;
  bool skipTaskbar = false;
  // Off: drops go to the page's own drag-and-drop handling.
  bool fileDrops = false;
};

// A web view placed inside a window, beside the window's own one.
struct ChildWebviewSpec {
  std::string label;
  Page page;
  Rect bounds;
  // Asked before every top-level navigation of the view; false refuses it.
  std::function<bool(const std::string& url)> onNavigation;
};

// A top-level load of a web view that did not finish (no answer, no name, refused), as the
// engine reports it; a load stopped by a newer one is none.
struct LoadFailure {
  std::string webview;  // the web view's label (a window's own view has the window's label)
  std::string window;   // the window that holds it
  std::string url;      // the address that did not load
  std::string reason;   // the engine's text
};

struct WindowState {
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  Position position;
  Size size;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Moved, Resized, Destroyed };
  Kind kind = Kind::CloseRequested;
  bool focused = false;  // Focused: the new focus value
  Position position;     // Moved
  Size size;             // Resized
  // CloseRequested: set by the handler to keep the window open.
  bool closePrevented = false;
  void preventClose() { closePrevented = true; }
};

struct RunEvent {
  // Ready: the event loop runs and setup has returned. ExitRequested: `exit` was called and the
  // loop is about to end. Exit: the final event; the process ends after it.
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  int code = 0;
};

// An RGBA picture, 4 bytes per pixel, rows from top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  bool empty() const { return width <= 0 || height <= 0; }
};

struct MenuItem {
  enum class Kind { Plain, Check, Separator, Submenu, Standard };
  // The platform's predefined entries; their texts and shortcuts are the platform's.
  enum class Standard {
    About,
    Hide,
    HideOthers,
    ShowAll,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    Maximize,
    CloseWindow,
    Quit
  };
  Kind kind = Kind::Plain;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  // Shell accelerator syntax: "CmdOrCtrl+Alt+Q", "Shift+CmdOrCtrl+N".
  std::string accelerator;
  Standard standard = Standard::About;
  std::vector<MenuItem> items;  // Submenu

  static MenuItem plain(std::string id, std::string text, std::string accel = {});
  static MenuItem check(std::string id, std::string text, bool checked);
  static MenuItem separator();
  static MenuItem submenu(std::string text, std::vector<MenuItem> items);
  static MenuItem standardItem(Standard s);
};

struct Menu {
  std::vector<MenuItem> items;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

class App;

struct TraySpec {
  std::string id;
  Image icon;
  std::string tooltip;
  Menu menu;
  std::function<void(App&, const std::string& itemId)> onMenu;
  std::function<void(App&, const TrayIconEvent&)> onIconEvent;
};

struct Notification {
  std::string title;
  std::string body;
  std::string sound;  // a sound name of the freedesktop sound theme; empty: silent
};

struct MessageDialog {
  enum class Kind { Info, Warning, Error };
  std::string title;
  std::string text;
  Kind kind = Kind::Info;
};

struct ConfirmDialog {
  std::string title;
  std::string text;
  std::string okLabel = "OK";
  std::string cancelLabel = "Cancel";
  MessageDialog::Kind kind = MessageDialog::Kind::Info;
};

struct FolderDialog {
  std::string title;
  std::string startFolder;
};

struct ShortcutEvent {
  enum class State { Pressed, Released };
  std::string accelerator;
  State state = State::Pressed;
};

struct AppInfo {
  std::string name;        // product name, "Vemora"
  std::string version;     // "0.7.84"
  std::string identifier;  // reverse-domain id, names the per-user folders
};

}  // namespace desktop::shell

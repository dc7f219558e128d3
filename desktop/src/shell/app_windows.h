#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/src/shell/app_main_thread.h"
#include "desktop/src/shell/types.h"

namespace desktop::shell {

// Top-level windows and the displays they sit on: for what places, shows and hides the program's
// windows (the palette, MOX, the main window) and has no business with their pages.
class Windows : public virtual MainThread {
 public:
  // A window's own web view has the window's label (see Webviews).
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
  // A transparent window's shape (none: the whole window), applied where the screen cannot show
  // see-through windows. Until its page has painted, such a window shows nothing there.
  virtual base::Status setWindowShape(std::string_view label, std::optional<WindowShape> shape) = 0;
  virtual base::Result<WindowState> windowState(std::string_view label) const = 0;
  // Moves the window with the pointer until the button is let go.
  virtual base::Status startDragging(std::string_view label) = 0;
  // Asks the window to close: the window-event handler may keep it open.
  virtual base::Status closeWindow(std::string_view label) = 0;
  // Closes it without asking.
  virtual base::Status destroyWindow(std::string_view label) = 0;

  // --- displays and pointer
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Position> cursorPosition() const = 0;
};

}  // namespace desktop::shell

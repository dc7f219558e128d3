#pragma once

#include <string_view>

#include "base/error.h"
#include "desktop/src/shell/app_main_thread.h"
#include "desktop/src/shell/types.h"

namespace desktop::shell {

// The application menu and the tray icon with its menu: for what builds the program's menus and
// follows their check marks.
class Menus : public virtual MainThread {
 public:
  virtual base::Status setAppMenu(const Menu& menu) = 0;
  virtual base::Status createTray(TraySpec spec) = 0;
  virtual bool hasTray(std::string_view id) const = 0;
  virtual base::Status setTrayTooltip(std::string_view id, std::string_view text) = 0;
  // Check entries of the tray menu and the application menu, by identifier.
  virtual base::Result<bool> menuItemChecked(std::string_view id) const = 0;
  virtual base::Status setMenuItemChecked(std::string_view id, bool on) = 0;
};

}  // namespace desktop::shell

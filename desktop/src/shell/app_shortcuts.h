#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "desktop/src/shell/app_main_thread.h"
#include "desktop/src/shell/types.h"

namespace desktop::shell {

// The session offers no X display, which global shortcuts are grabbed on; no key combination
// can be registered at all.
inline const base::ErrorKind kNoX11Display{"this session has no X11 display"};

// System-wide key combinations (the global-shortcut plug-in): for the palette's hotkey, which
// needs no menu. Accelerators in the shell's syntax, "Alt+Space".
class Shortcuts : public virtual MainThread {
 public:
  // Handed the whole app, as every handler the shell calls is.
  using ShortcutHandler = std::function<void(App&, const ShortcutEvent&)>;

  virtual base::Status registerShortcut(std::string_view accelerator, ShortcutHandler fn) = 0;
  virtual base::Status unregisterShortcut(std::string_view accelerator) = 0;
  virtual bool isShortcutRegistered(std::string_view accelerator) const = 0;
};

}  // namespace desktop::shell

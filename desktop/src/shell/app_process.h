#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/src/shell/child.h"
#include "desktop/src/shell/paths.h"
#include "desktop/src/shell/runtime.h"
#include "desktop/src/shell/state_bag.h"
#include "desktop/src/shell/types.h"

namespace desktop::shell {

// The program as a process: who it is, its per-user folders, its runtime and managed state, its
// children, how it is started (autostart, links through a later start) and how it ends. For what
// keeps files, runs background work or ends the program, with no window in sight.
class Process {
 public:
  using OpenUrlHandler = std::function<void(App&, const std::vector<std::string>& urls)>;

  virtual ~Process() = default;

  virtual const AppInfo& info() const = 0;
  // The icon every window has unless it sets its own; also the tray's.
  virtual Image defaultWindowIcon() const = 0;

  virtual Runtime& runtime() = 0;
  // The managed state, for what must look a value up when it is called (the command table and
  // the shell's event handlers); everything else is handed its values at setup.
  virtual StateBag& states() = 0;

  // Child processes (the sidecar).
  virtual base::Result<std::unique_ptr<Child>> spawn(const ChildSpec& spec,
                                                     Child::Handler onEvent) = 0;
  // Named by the identifier.
  virtual base::Result<AppPaths> paths() const = 0;

  virtual base::Status autostartEnable() = 0;
  virtual base::Status autostartDisable() = 0;
  virtual base::Result<bool> autostartEnabled() const = 0;
  // Links that arrive (at start or through a second start) as open-url events. Links that came
  // before a handler was set are handed to it when it is set.
  virtual void onOpenUrl(OpenUrlHandler fn) = 0;

  // The exit and Exit run events, then the process ends with `code`.
  virtual void exit(int code) = 0;
  // The same, then the program starts again with its arguments.
  virtual void restart() = 0;
};

}  // namespace desktop::shell

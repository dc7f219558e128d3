#pragma once

#include "desktop/src/shell/app_dialogs.h"
#include "desktop/src/shell/app_events.h"
#include "desktop/src/shell/app_main_thread.h"
#include "desktop/src/shell/app_menus.h"
#include "desktop/src/shell/app_process.h"
#include "desktop/src/shell/app_shortcuts.h"
#include "desktop/src/shell/app_webviews.h"
#include "desktop/src/shell/app_windows.h"
#include "desktop/src/shell/json.h"
#include "desktop/src/shell/types.h"

namespace desktop::shell {

// The application handle: every part of the shell in one. Two implementations, the GTK one
// (gtk_app.h) and the headless one for tests (headless_app.h). A module takes the parts it uses
// (app_*.h); what needs most of them, and every handler the shell calls, takes the App.
// Threads: see MainThread.
class App : public Windows,
            public Webviews,
            public Events,
            public Menus,
            public Shortcuts,
            public Dialogs,
            public Process {
 public:
  explicit App(AppInfo info) : info_(std::move(info)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppInfo& info() const final { return info_; }

 private:
  AppInfo info_;
};

}  // namespace desktop::shell

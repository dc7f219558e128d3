#include "desktop/src/lib/hooks.h"

#include "desktop/src/lib/desktop_log.h"
#include "desktop/src/lib/entry.h"

namespace desktop::lib {

bool invoke_handler(const shell::Invoke&) { return false; }

void on_window_event(shell::App& app, const std::string& label, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  if (label.starts_with("desk-")) return;
  event.preventClose();
  (void)app.hideWindow(label);
}

void on_app_menu_event(shell::App&, const std::string&) {}

base::Status setup_app(shell::App& app) {
  if (has_cli_flag("--palette") || has_cli_flag("--background")) {
    if (app.hasWindow("main")) (void)app.hideWindow("main");
  } else if (app.hasWindow("main")) {
    bring_window_forward(app, "main");
  }
  return {};
}

void second_instance_open_palette(shell::App&) {}
void second_instance_open_ide(shell::App&) {}
void release_runner_on_exit(shell::App&) {}

}  // namespace desktop::lib

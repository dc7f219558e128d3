#pragma once

// The tray icon with its menu, the application menu with its accelerators, and what choosing
// an entry or clicking the icon does.

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/src/shell/app.h"

namespace desktop::app {

inline constexpr std::string_view kTrayId = "vemora";
inline constexpr std::string_view kReloadScript =
    "(window.IDEExt&&window.IDEExt.requestReload)?window.IDEExt.requestReload('manual'):location."
    "reload()";

// Builds the tray icon "vemora" with its menu, and registers its "update-auto" entry for the
// updater. The first failure of the shell is returned.
// `hotkey`: the palette's registered global shortcut ("Alt+Space"), none when none is.
base::Status build_tray_menu(shell::Process& process, shell::Menus& menus,
                             const std::optional<std::string>& hotkey = {});
shell::Menu tray_menu(shell::Process& process, const std::optional<std::string>& hotkey = {});
// The four submenus "Vemora", "Edit", "View" and "Window".
shell::Menu build_app_menu();

void on_tray_menu_event(shell::App& app, const std::string& id);
// A left click, reported when the button is released, opens the palette.
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);
void on_app_menu_event(shell::App& app, const std::string& id);

// The tray's "stop-runner": the next generation, then the program's own runner killed or the
// resident one stopped.
void stop_runner_from_tray(shell::Process& process);

}  // namespace desktop::app

#include "desktop/src/app/menus.h"

#include "desktop/src/commands/hooks.h"
#include "desktop/src/ide/ide_link.h"
#include "desktop/src/log/desktop_log.h"
#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/runner_link/runner_watch.h"
#include "desktop/src/updater/updater.h"
#include "desktop/src/windows/desks.h"
#include "desktop/src/windows/quit.h"

namespace desktop::app {

namespace {

using shell::MenuItem;
using Std = shell::MenuItem::Standard;

// The check mark after the click toggled it; an unreadable one counts as on.
bool checked(shell::Menus& menus, std::string_view id) {
  auto on = menus.menuItemChecked(id);
  return on ? *on : true;
}

}  // namespace

shell::Menu tray_menu(shell::Process& process, const std::optional<std::string>& hotkey) {
  commands::PetSwitches pet = commands::read_pet_switches(process);
  bool automatic = updater::auto_update_enabled(process);
  return shell::Menu{{
      MenuItem::plain("palette", "Call MOX (" + hotkey.value_or("no hotkey") + ")"),
      MenuItem::plain("open", "Open Vemora"),
      MenuItem::plain("new-window", "New window"),
      MenuItem::plain("show", "Provider status"),
      MenuItem::separator(),
      MenuItem::check("pet", "MOX on screen", pet.pet),
      MenuItem::check("pet-force", "Force click calls MOX", pet.force),
      MenuItem::separator(),
      MenuItem::plain("update", "Check for updates…"),
      MenuItem::check("update-auto", "Update automatically", automatic),
      MenuItem::separator(),
      MenuItem::plain("stop-runner", "Stop runner (kills shells)"),
      MenuItem::plain("quit", "Quit Vemora"),
  }};
}

base::Status build_tray_menu(shell::Process& process, shell::Menus& menus,
                             const std::optional<std::string>& hotkey) {
  shell::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.icon = process.defaultWindowIcon();
  spec.tooltip = "Vemora";
  spec.menu = tray_menu(process, hotkey);
  spec.onMenu = &on_tray_menu_event;
  spec.onIconEvent = &on_tray_icon_event;
  if (auto s = menus.createTray(std::move(spec)); !s) return s;
  process.states().manage(
      std::make_shared<updater::UpdateAutoItem>(updater::UpdateAutoItem{"update-auto"}));
  return {};
}

// The platform's Hide, Hide Others and Show All have no counterpart here and are left out.
shell::Menu build_app_menu() {
  return shell::Menu{{
      MenuItem::submenu("Vemora", {MenuItem::standardItem(Std::About), MenuItem::separator(),
                                   MenuItem::plain("menu-quit", "Quit Vemora", "CmdOrCtrl+Alt+Q")}),
      MenuItem::submenu("Edit",
                        {MenuItem::standardItem(Std::Undo), MenuItem::standardItem(Std::Redo),
                         MenuItem::separator(), MenuItem::standardItem(Std::Cut),
                         MenuItem::standardItem(Std::Copy), MenuItem::standardItem(Std::Paste),
                         MenuItem::standardItem(Std::SelectAll)}),
      MenuItem::submenu(
          "View", {MenuItem::plain("menu-reload", "Reload", "CmdOrCtrl+R"), MenuItem::separator(),
                   MenuItem::plain("menu-fullscreen", "Enter Full Screen", "Ctrl+Super+F")}),
      MenuItem::submenu(
          "Window",
          {MenuItem::plain("menu-new-window", "New Window", "CmdOrCtrl+N"),
           MenuItem::plain("menu-move-desk", "Move This Desk to a New Window", "Shift+CmdOrCtrl+N"),
           MenuItem::plain("menu-console", "Provider status"), MenuItem::separator(),
           MenuItem::standardItem(Std::Minimize), MenuItem::standardItem(Std::Maximize),
           MenuItem::separator(), MenuItem::standardItem(Std::CloseWindow)}),
  }};
}

void stop_runner_from_tray(shell::Process& process) {
  if (auto state = process.states().tryState<runner_link::RunnerState>())
    runner_link::stop_runner(*state);
}

void on_tray_menu_event(shell::App& app, const std::string& id) {
  if (id == "palette") {
    commands::open_palette(app, app);
  } else if (id == "open") {
    if (auto state = app.states().tryState<runner_link::RunnerState>())
      (void)ide::open_ide(app, *state, std::nullopt);
  } else if (id == "new-window") {
    windows::open_new_desk_window(app, app);
  } else if (id == "show") {
    ide::show_console(app);
  } else if (id == "update") {
    updater::check_updates_once(app, app.states());
  } else if (id == "update-auto") {
    updater::update_set_auto(app, app.states(), checked(app, id));
  } else if (id == "pet") {
    commands::set_pet_visible(app, app, app.states(), checked(app, id));
  } else if (id == "pet-force") {
    bool on = checked(app, id);
    if (std::atomic<bool>* force = commands::pet_state(app.states())) force->store(on);
    commands::save_pet_switches(app.states());
  } else if (id == "stop-runner") {
    // Stopping a resident runner waits for it; the windowing thread does not.
    app.runtime().spawnBlocking([&app] { stop_runner_from_tray(app); });
  } else if (id == "quit") {
    windows::request_quit(app, "tray");
  }
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  using E = shell::TrayIconEvent;
  if (event.kind == E::Kind::Click && event.button == E::Button::Left &&
      event.state == E::ButtonState::Up) {
    commands::open_palette(app, app);
  }
}

void on_app_menu_event(shell::App& app, const std::string& id) {
  if (id == "menu-quit") {
    windows::request_quit(app, "menu");
  } else if (id == "menu-reload") {
    if (app.hasWindow("main")) (void)app.evalScript("main", kReloadScript);
  } else if (id == "menu-console") {
    ide::show_console(app);
  } else if (id == "menu-new-window") {
    windows::open_new_desk_window(app, app);
  } else if (id == "menu-fullscreen") {
    auto target = windows::menu_target_window(app);
    if (!target) return;
    auto st = app.windowState(*target);
    (void)app.setWindowFullscreen(*target, st ? !st->fullscreen : true);
  } else if (id == "menu-move-desk") {
    auto target = windows::menu_target_window(app);
    if (!target) return;
    app.emitTo(*target, "desk://move-out", nullptr);
  }
}

}  // namespace desktop::app

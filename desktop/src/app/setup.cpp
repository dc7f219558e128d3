#include "desktop/src/app/setup.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "desktop/src/app/menus.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/commands/hooks.h"
#include "desktop/src/companion/companion_poller.h"
#include "desktop/src/ide/boot.h"
#include "desktop/src/ide/ide_link.h"
#include "desktop/src/log/desktop_log.h"
#include "desktop/src/mox_pet/voice.h"
#include "desktop/src/palette/hotkey.h"
#include "desktop/src/runner_bridge/bridge_state.h"
#include "desktop/src/runner_link/runner_adopt.h"
#include "desktop/src/runner_link/runner_watch.h"
#include "desktop/src/updater/updater.h"
#include "desktop/src/windows/quit.h"

namespace desktop::app {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kKeepAlivePause{650};

// Start-up lines go to standard error only, never to the desktop log.
void say(const std::string& line) { runner_link::runner_say(line); }

std::optional<std::string> setting_text(const base::Environment& settings, std::string_view name) {
  if (!settings.has(name)) return std::nullopt;
  std::string v = settings.get(name);
  if (!base::validUtf8(v)) return std::nullopt;
  return v;
}

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::ranges::find(args, flag) != args.end();
}

// Managed, so that the thread ends with the app's state.
class KeepAliveThread {
 public:
  KeepAliveThread()
      : thread_([this](std::stop_token st) {
          std::unique_lock lock(mu_);
          while (!st.stop_requested())
            cv_.wait_for(lock, st, kKeepAlivePause, [] { return false; });
        }) {}

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

void set_hotkey(shell::App& app, runner_link::RunnerState& state,
                const std::optional<std::string>& hotkey) {
  if (!hotkey) {
    say("no global hotkey available; the palette opens from the tray");
    if (app.hasTray(kTrayId)) (void)app.setTrayTooltip(kTrayId, "Vemora — hotkey unavailable");
    return;
  }
  // As the registration names it ("Alt+Space"), the words of a Linux keyboard.
  const std::string& label = *hotkey;
  {
    std::lock_guard lock(state.palette_hotkey_mu);
    state.palette_hotkey = label;
  }
  if (app.hasTray(kTrayId)) (void)app.setTrayTooltip(kTrayId, "Vemora — " + label + " calls MOX");
}

}  // namespace

void migrate_state_dir(const fs::path& dir) {
  fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return;
  for (std::string_view name : {"sh.vemora.desktop", "sh.vemora.companion"}) {
    std::error_code ec;
    if (fs::exists(dir, ec)) return;
    fs::path old = parent / name;
    if (!fs::is_directory(old, ec)) continue;
    fs::rename(old, dir, ec);
    if (!ec) return;
    say("state migration " + std::string(name) + " -> " + dir.string() +
        " failed: " + ec.message() + "; starting fresh");
  }
}

void show_main_window(shell::App& app) {
  if (app.hasWindow("main")) ide::bring_window_forward(app, "main");
}

std::string dictation_hotkey_or_default(const std::optional<std::string>& value) {
  return value ? *value : std::string("Alt+D");
}

void spawn_keepalive_thread(shell::StateBag& states) {
  states.manage(std::make_shared<KeepAliveThread>());
}

base::Status setup_app(shell::App& app, const base::Environment& settings) {
  return setup_app_with(app, SetupInputs{runner_link::RunnerHost(), ide::process_args(), settings});
}

base::Status setup_app_with(shell::App& app, const SetupInputs& in) {
  shell::StateBag& states = app.states();
  // Registered first, so that the tray names the shortcut that works.
  std::optional<std::string> hotkey =
      commands::register_palette_hotkey(app, app, palette::palette_hotkey_setting(in.settings));
  if (auto s = build_tray_menu(app, app, hotkey); !s) return s;
  if (auto s = app.setAppMenu(build_app_menu()); !s) return s;
  auto paths = app.paths();
  if (!paths) return base::fail(paths.error());
  const fs::path& data = paths->appData;
  migrate_state_dir(data);
  auto token = runner_link::load_or_create_runner_token(data / "runner-token");
  if (!token) return base::fail(token.error());
  std::string web_base = ide::web_base_from_env(in.settings);
  std::string start_url;
  if (app.hasWindow("main")) {
    if (auto u = app.webviewUrl("main")) start_url = *u;
  }
  fs::path workspaces_dir = data / "workspaces";
  const std::string& version = app.info().version;

  auto settled = runner_link::settle_runner_at_start(app, in.settings, in.host, *token, web_base,
                                                     workspaces_dir, version);
  if (auto* err = std::get_if<std::string>(&settled)) return base::fail(base::Error(*err));
  auto& runner = std::get<runner_link::SettledRunner>(settled);
  bool adopted = runner.child == nullptr;

  auto state = std::make_shared<runner_link::RunnerState>(*token, web_base, workspaces_dir, in.host,
                                                          in.settings);
  state->palette_sources = commands::make_palette_sources();
  state->put_child(std::move(runner.child));
  {
    std::lock_guard lock(state->console_url_mu);
    state->console_url = start_url;
  }
  states.manage(state);
  if (adopted) runner_link::spawn_adopted_runner_watch(app, state, 0);
  if (runner.stale) runner_link::announce_runner_stale(app, app, std::move(*runner.stale));

  states.manage(std::make_shared<runner_bridge::BridgeState>());
  states.manage(std::make_shared<windows::QuitGate>());
  states.manage(std::make_shared<commands::VoiceState>(
      commands::VoiceState{mox_pet::voice_mute_marker(in.settings)}));
  say("voice: dictation hotkey " +
      dictation_hotkey_or_default(setting_text(in.settings, "VEMORA_DICTATION_HOTKEY")) +
      " unavailable: voice is not built into this binary");
  states.manage(std::make_shared<updater::UpdateGate>());
  auto exe = shell::currentExe();
  // The count for the restart prompt; once the runner state has ended there is none.
  std::weak_ptr<runner_link::RunnerState> counted = state;
  states.manage(std::make_shared<updater::UpdateState>(exe ? *exe : fs::path(), [counted] {
    auto s = counted.lock();
    return s ? runner_link::count_live_shells(*s) : std::nullopt;
  }));
  updater::run_update_schedule(app, states);
  (void)app.autostartEnable();
  commands::load_pet_switches(states, data / "mox-pet-spot", in.settings);
  commands::start_pet(app, app, states);
  set_hotkey(app, *state, hotkey);
  spawn_keepalive_thread(states);
  companion::spawn_companion_poller(app, app, state);
  app.onOpenUrl(&ide::on_deep_link);

  if (has_flag(in.args, "--palette")) {
    if (app.hasWindow("main")) (void)app.hideWindow("main");
    commands::open_palette(app, app);
  } else if (has_flag(in.args, "--background")) {
    if (app.hasWindow("main")) (void)app.hideWindow("main");
  } else {
    show_main_window(app);
  }
  return {};
}

}  // namespace desktop::app

#include "desktop/src/lib/hooks.h"

#include <atomic>
#include <cstdlib>

#include "desktop/src/context/capabilities.h"
#include "desktop/src/lib/companion.h"
#include "desktop/src/lib/companion_poller.h"
#include "desktop/src/lib/desktop_log.h"
#include "desktop/src/lib/entry.h"
#include "desktop/src/lib/ide_commands.h"
#include "desktop/src/lib/ide_link.h"
#include "desktop/src/lib/quit.h"
#include "desktop/src/lib/runner_adopt.h"
#include "desktop/src/lib/runner_state.h"
#include "desktop/src/lib/runner_watch.h"
#include "desktop/src/runner_bridge/bridge_commands.h"
#include "desktop/src/runner_bridge/bridge_state.h"
#include "desktop/src/updater/updater.h"

namespace desktop::lib {

namespace {
// The app the commands act on, known from setup on: the bridge's once its state is managed, the
// updater and companion commands' once the background services start.
std::atomic<shell::App*> gCommandApp{nullptr};
std::atomic<shell::App*> bridge_app{nullptr};
std::atomic<shell::App*> companion_app{nullptr};

}  // namespace

bool invoke_handler(const shell::Invoke& call) {
  if (runner_bridge::is_bridge_command(call.command())) {
    shell::App* app = bridge_app.load();
    return app != nullptr && runner_bridge::invoke_bridge_command(*app, call);
  }
  if (shell::App* app = gCommandApp.load(); app != nullptr && ide_command(*app, call)) return true;
  if (shell::App* app = companion_app.load()) {
    if (updater::invoke_update_command(*app, call)) return true;
    if (invoke_companion_command(*app, call)) return true;
  }
  return false;
}

void on_app_menu_event(shell::App&, const std::string&) {}

base::Status setup_runner(shell::App& app, const RunnerHost& host) {
  auto paths = app.paths();
  if (!paths) return base::fail(paths.error());
  auto token = load_or_create_runner_token(paths->appData / "runner-token");
  if (!token) return base::fail(token.error());
  std::string web_base = web_base_from_env();
  std::string console_url;
  if (app.hasWindow("main")) {
    if (auto u = app.webviewUrl("main")) console_url = *u;
  }
  std::filesystem::path workspaces_dir = paths->appData / "workspaces";
  const std::string& version = app.info().version;

  auto settled = settle_runner_at_start(app, host, *token, web_base, workspaces_dir, version);
  if (auto* err = std::get_if<std::string>(&settled)) return base::fail(base::Error(*err));
  auto& runner = std::get<SettledRunner>(settled);
  bool adopted = runner.child == nullptr;

  auto state = std::make_shared<RunnerState>(*token, web_base, workspaces_dir, host);
  state->put_child(std::move(runner.child));
  {
    std::lock_guard lock(state->console_url_mu);
    state->console_url = console_url;
  }
  app.manage(state);
  app.manage(std::make_shared<runner_bridge::BridgeState>());
  bridge_app.store(&app);
  if (adopted) spawn_adopted_runner_watch(app, 0);
  if (runner.stale) announce_runner_stale(app, std::move(*runner.stale));
  return {};
}

void setup_windows(shell::App& app) {
  if (has_cli_flag("--palette") || has_cli_flag("--background")) {
    if (app.hasWindow("main")) (void)app.hideWindow("main");
  } else if (app.hasWindow("main")) {
    bring_window_forward(app, "main");
  }
}

void setup_background(shell::App& app) {
  auto exe = shell::currentExe();
  app.manage(std::make_shared<updater::UpdateState>(exe ? *exe : std::filesystem::path(),
                                                    [&app] { return count_live_shells(app); }));
  app.manage(std::make_shared<updater::UpdateGate>());
  companion_app.store(&app);
  updater::run_update_schedule(app);
  spawn_companion_poller(app);
}

base::Status setup_app(shell::App& app) {
  gCommandApp.store(&app);
  app.manage(std::make_shared<QuitGate>());
  if (auto s = setup_runner(app, RunnerHost()); !s) return s;
  app.onOpenUrl(&on_deep_link);
  setup_background(app);
  setup_windows(app);
  return {};
}

void second_instance_open_palette(shell::App&) {}
void second_instance_open_ide(shell::App& app) {
  if (auto state = app.tryState<RunnerState>()) (void)open_ide(app, *state, std::nullopt);
}
void release_runner_on_exit(shell::App& app) {
  if (auto poller = app.tryState<CompanionPollerThread>()) poller->stop();
  if (auto state = app.tryState<RunnerState>()) release_runner_on_exit(*state);
}

}  // namespace desktop::lib

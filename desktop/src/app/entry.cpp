#include "desktop/src/app/entry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "desktop/src/app/app_context.h"
#include "desktop/src/app/menus.h"
#include "desktop/src/app/setup.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/commands/hooks.h"
#include "desktop/src/companion/companion_poller.h"
#include "desktop/src/context/built_in_config.h"
#include "desktop/src/context/page_assets.h"
#include "desktop/src/ide/boot.h"
#include "desktop/src/ide/ide_link.h"
#include "desktop/src/log/desktop_log.h"
#include "desktop/src/runner_link/runner_watch.h"
#include "desktop/src/shell/desktop_entry.h"
#include "desktop/src/shell/display_backend.h"
#include "desktop/src/shell/gtk_app.h"
#include "desktop/src/windows/window_events.h"

namespace desktop::app {

namespace {

std::shared_ptr<const context::ShellContext> build_context(const base::Environment& settings,
                                                           UpdaterSource updater) {
  base::Result<context::ShellContext> built = base::fail(base::Error("no page tables"));
  try {
    built =
        context::build_app_context_on_thread(context::PageAssets(context::embedded_page_tables()),
                                             context_inputs_from_env(settings, updater));
  } catch (const std::exception& e) {
    built = base::fail(base::Error(e.what()));
  }
  if (!built) {
    std::fprintf(stderr, "the generated context panicked during creation: %s\n",
                 built.error().message().c_str());
    shell::endProcess(101);
  }
  return std::make_shared<const context::ShellContext>(std::move(*built));
}

}  // namespace

std::string_view usage_text() {
  return R"(vemora: the desktop workbench for AI coding agents (a GTK/WebKitGTK window program).

Usage: vemora [--palette] [--background]
  --palette      open the command palette, with the main window hidden
  --background   keep the main window hidden (what the start at log-in uses)
  --version      print the version
  --help, -h     print this text
Without options the main window comes forward; a second start reaches the running one.

Main settings (environment variables):
  VEMORA_WEB_URL          web base of the IDE (https://app.vemora.app, https://vemora.app, or
                          http://localhost / 127.0.0.1 on port 5173 or 5199)
  VEMORA_PALETTE_HOTKEY   the palette's hotkey, tried before Alt+Space; "none" registers none
  VEMORA_UPDATE_ENDPOINT  where updates are looked for; VEMORA_UPDATE_PUBKEY checks them
  VEMORA_BRIDGE_DEBUG     any value: one "bridge: ..." line per runner call

Logs (the state folder is ~/.local/share/com.vemora.desktop, under XDG_DATA_HOME when set):
  logs/desktop.log in the state folder: the program's own log
  standard error: the start-up lines, and the log of the runner it started ("runner: ...")
  runner.log in the state folder: that runner's output, and its log once nobody reads it

The program runs its local runner, fh-runner, beside it. Every setting and log: README.md at the
root of the vemora sources.
)";
}

std::optional<int> answer_command_line(const std::vector<std::string>& args, std::FILE* out) {
  bool help = false, version = false;
  for (size_t i = 1; i < args.size(); ++i) {
    help = help || args[i] == "--help" || args[i] == "-h";
    version = version || args[i] == "--version";
  }
  if (help) {
    std::string_view u = usage_text();
    std::fwrite(u.data(), 1, u.size(), out);
  } else if (version) {
    std::fprintf(out, "%s\n", context::built_in_config().version.c_str());
  } else {
    return std::nullopt;
  }
  std::fflush(out);
  return 0;
}

shell::Builder make_builder(const base::Environment& settings) {
  shell::Builder b;
  b.singleInstance({&on_second_instance, /*deepLinkForwarding=*/true})
      .updater()
      .notification()
      .process()
      .dialog()
      .deepLink()
      .opener({/*pageLinks=*/true})
      .shell()
      .globalShortcut()
      .autostart({{"--background"}});
  auto served = std::make_shared<commands::CommandApp>();
  b.invokeHandler(commands::invoke_handler(served));
  b.onWindowEvent(&windows::on_window_event);
  b.onMenuEvent(&on_app_menu_event);
  b.onLoadFailed(&ide::on_load_failed);
  b.setup([served, settings](shell::App& app) {
    served->app.store(&app);
    return setup_app(app, settings);
  });
  return b;
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& /*cwd*/) {
  for (const auto& a : args) {
    if (a == "--palette") {
      commands::open_palette(app, app);
      return;
    }
  }
  // A start that carries a link was handed to the link handler just before, which opened the
  // IDE with what the link brought (a sign-in code); a plain reload now would lose it.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (shell::deepLinkFromArgs(rest, {std::string(context::kDeepLinkScheme)})) return;
  if (auto state = app.states().tryState<runner_link::RunnerState>())
    (void)ide::open_ide(app, *state, std::nullopt);
  if (app.hasWindow("main")) ide::bring_window_forward(app, "main");
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::Exit) return;
  if (auto poller = app.states().tryState<companion::CompanionPollerThread>()) poller->stop();
  if (auto state = app.states().tryState<runner_link::RunnerState>())
    runner_link::release_runner_on_exit(*state);
}

void run(const base::Environment& settings, const ConfigHook& adapt, UpdaterSource updater) {
  // Before any window, runner or second-start hand-off.
  if (auto code = answer_command_line(ide::process_args(), stdout)) shell::endProcess(*code);
  // First of all: the environment is changed only while no other thread can read it.
  shell::choose_gdk_backend(settings);
  shell::Builder builder = make_builder(settings);
  auto program = program_shell(build_context(settings, updater));
  if (!program) {
    std::fprintf(stderr, "error while building Vemora: %s\n", program.error().message().c_str());
    shell::endProcess(101);
  }
  auto slot = std::make_shared<AppSlot>();
  builder.invokeHandler(with_shell_operations(slot, program->context, builder.invokeHandler()));
  shell::AppConfig config = std::move(program->config);
  if (adapt) adapt(builder, config, settings);

  std::vector<std::string> args = ide::process_args();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto built = shell::buildGtkApp(builder, std::move(config), settings,
                                  static_cast<int>(args.size()), argv.data());
  if (!built) {
    std::fprintf(stderr, "error while building Vemora: %s\n", built.error().message().c_str());
    shell::endProcess(101);
  }
  if (built->handedOff) shell::endProcess(0);
  slot->app.store(built->app.get());
  int code = built->app->run(&on_run_event);
  shell::endProcess(code);
}

}  // namespace desktop::app

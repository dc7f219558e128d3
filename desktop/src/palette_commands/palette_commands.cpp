#include "desktop/src/palette_commands/palette_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "base/context.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/commands/hooks.h"
#include "desktop/src/companion/companion.h"
#include "desktop/src/diagnostics/diagnostics.h"
#include "desktop/src/ide/ide_link.h"
#include "desktop/src/log/desktop_log.h"
#include "desktop/src/mox_pet/voice.h"
#include "desktop/src/palette/hotkey.h"
#include "desktop/src/palette/palette_window.h"
#include "desktop/src/palette/rank.h"
#include "desktop/src/runner_link/runner_client.h"
#include "desktop/src/runner_link/runner_watch.h"
#include "desktop/src/windows/quit.h"

namespace desktop::palette_commands {

namespace {

namespace act = palette::action;

constexpr std::string_view kNoToken =
    "MOX has no way in yet: open the IDE once so ~/.vemora/m2m.token appears";

template <typename T>
T copy_locked(std::mutex& mu, const T& value) {
  std::lock_guard lock(mu);
  return value;
}

std::string without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

bool shell_address_part(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    bool ok = base::isAlnum(c) || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

ItemResult from(const std::expected<void, std::string>& r) {
  return r ? ItemResult::done() : ItemResult::failure(r.error());
}

ItemResult provider_status(shell::Windows& windows, shell::Webviews& webviews,
                           runner_link::RunnerState& state) {
  std::string page = copy_locked(state.console_url_mu, state.console_url);
  auto parsed = base::parseURI(page);
  if (!parsed) return ItemResult::failure("Provider status: " + parsed.error().message());
  if (!windows.hasWindow("main")) return ItemResult::failure("The Vemora window is gone");
  // "#stay": the console is what was asked for, so it does not hand the window to the IDE.
  if (auto s = webviews.navigate("main",
                                 shell::Page::remote(ide::console_address_with_notice(page, "")));
      !s) {
    return ItemResult::failure("Provider status: " + s.error().message());
  }
  ide::bring_window_forward(windows, "main");
  return ItemResult::done();
}

// One JSON request to the hosted web app with the service token; the answer's body is unread.
struct HostedSent {
  std::optional<int> status;  // none: no answer at all
  std::string error;
};

HostedSent send_hosted(std::string method, std::string url, const std::string& token,
                       std::string body) {
  base::http::Client client(runner_link::client_options(kHostedLimit));
  base::http::ClientRequest req =
      runner_link::bearer_request(std::move(method), std::move(url), token);
  req.headers.add("Content-Type", "application/json");
  req.body = std::move(body);
  auto r = client.send(base::Context::background(), req);
  if (!r) return {std::nullopt, r.error().message()};
  return {r->status, {}};
}

}  // namespace

palette::PaletteContext snapshot_palette_context(shell::Windows& windows,
                                                 runner_link::RunnerState& state) {
  palette::PaletteContext ctx;
  {
    std::lock_guard lock(state.clipboard_mu);
    ctx.clips.assign(state.clipboard.begin(), state.clipboard.end());
    ctx.clip_limit = runner_link::RunnerState::kClipboardLimit;
  }
  ctx.node_answered = state.runner_ready.load();
  if (windows.hasWindow("main")) {
    auto w = windows.windowState("main");
    ctx.main_visible = w && w->visible;
  }
  for (const auto& w : copy_locked(state.workspaces_mu, state.workspaces)) {
    ctx.workspaces.push_back({w.id, w.branch, w.dirty, w.path, w.recent});
  }
  ctx.workspaces_dir = state.workspaces_dir.string();
  for (const auto& n : copy_locked(state.notes_mu, state.notes)) {
    ctx.notes.push_back({n.text, n.when});
  }
  ctx.sessions = copy_locked(state.sessions_mu, state.sessions);
  return ctx;
}

palette::PaletteStatus search_palette(shell::Windows& windows, runner_link::RunnerState& state,
                                      std::string_view query,
                                      const std::optional<std::string>& shelf) {
  palette::PaletteContext ctx = snapshot_palette_context(windows, state);
  return palette::palette_status(state.palette_sources, ctx, query, shelf,
                                 ide::palette_hotkey_text(state));
}

palette::PaletteRunAnswer run_palette_choice(shell::App& app, runner_link::RunnerState& state,
                                             std::string_view id, std::string_view query,
                                             bool alt) {
  palette::PaletteContext ctx = snapshot_palette_context(app, state);
  palette::PaletteOutcome outcome =
      palette::choose_palette_outcome(state.palette_sources, ctx, id, query, alt);
  if (outcome.hide) palette::hide_palette(app);
  ItemResult r = run_palette_item(app, state, outcome.action);
  if (r.kind == ItemResult::Kind::Done) return {std::move(outcome.message), outcome.hide};
  palette::open_palette(app, app);
  return {std::move(r.text), false};
}

void report_clip_saved(shell::App& app, bool ok, const std::optional<std::string>& error) {
  std::string text = ok ? "Kept in Vemora" : error ? "Not kept: " + *error : "Not kept";
  std::string line = ok ? "clip: Kept in Vemora" : "clip: Not kept";
  if (!ok && error) line += fmt::format(" ({} bytes of error text)", error->size());
  log::append_desktop_log(app, line);
  if (app.hasWindow("palette")) app.emitTo("palette", "clip://result", text);
}

ItemResult run_palette_item(shell::App& app, runner_link::RunnerState& state,
                            const palette::PaletteAction& action) {
  return std::visit(
      [&](const auto& a) -> ItemResult {
        using A = std::decay_t<decltype(a)>;
        (void)a;  // most variants carry nothing
        if constexpr (std::is_same_v<A, act::Nothing>) {
          return ItemResult::done();
        } else if constexpr (std::is_same_v<A, act::OpenIde>) {
          return from(ide::open_ide(app, state, a.extra));
        } else if constexpr (std::is_same_v<A, act::ProviderStatus>) {
          return provider_status(app, app, state);
        } else if constexpr (std::is_same_v<A, act::ShowWindow>) {
          if (!app.hasWindow("main")) return ItemResult::failure("The Vemora window is gone");
          ide::bring_window_forward(app, "main");
          return ItemResult::done();
        } else if constexpr (std::is_same_v<A, act::HideWindow>) {
          if (!app.hasWindow("main")) return ItemResult::failure("The Vemora window is gone");
          if (auto s = app.hideWindow("main"); !s) {
            return ItemResult::failure("Hide window: " + s.error().message());
          }
          return ItemResult::done();
        } else if constexpr (std::is_same_v<A, act::Reveal>) {
          if (auto s = app.revealPath(a.path); !s) {
            return ItemResult::failure("Reveal " + a.path + ": " + s.error().message());
          }
          return ItemResult::done();
        } else if constexpr (std::is_same_v<A, act::CopyText>) {
          // This build never writes the clipboard: the text is dropped.
          return ItemResult::failure("Could not write to the clipboard");
        } else if constexpr (std::is_same_v<A, act::ClearClips>) {
          std::lock_guard lock(state.clipboard_mu);
          std::deque<std::string>().swap(state.clipboard);
          return ItemResult::done();
        } else if constexpr (std::is_same_v<A, act::SaveClip>) {
          return ItemResult::notice("Nothing in the clipboard to save");
        } else if constexpr (std::is_same_v<A, act::RestartNode>) {
          return from(runner_link::replace_runner(app, state));
        } else if constexpr (std::is_same_v<A, act::Note>) {
          return send_note(state.settings, state.web_base, a.text);
        } else if constexpr (std::is_same_v<A, act::BoardTask>) {
          return send_board_task(state.settings, state.web_base, a.text);
        } else if constexpr (std::is_same_v<A, act::InstallVoiceModel>) {
          // A task of its own: it reports to the pages, not to this answer.
          mox_pet::install_default_voice_model(app, app);
          return ItemResult::done();
        } else if constexpr (std::is_same_v<A, act::OpenSurface>) {
          return open_surface(app, state, a.path, a.focus);
        } else if constexpr (std::is_same_v<A, act::EndShell>) {
          return end_shell(state, a.workspace, a.shell);
        } else if constexpr (std::is_same_v<A, act::Diagnostics>) {
          auto r = diagnostics::collect_diagnostics(app, app, state);
          return r ? ItemResult::notice(*r) : ItemResult::failure(r.error());
        } else {
          static_assert(std::is_same_v<A, act::Quit>);
          windows::request_quit(app, "palette");
          return ItemResult::done();
        }
      },
      action);
}

ItemResult open_surface(shell::App& app, runner_link::RunnerState& state, std::string_view path,
                        std::string_view focus) {
  if (path != "/terminals") return ItemResult::failure("Unknown surface: " + std::string(path));
  std::string hotkey = ide::palette_hotkey_text(state);
  std::optional<std::string> extra;
  if (!focus.empty()) extra = "term=" + ide::form_encode(focus);
  std::string page = without_trailing_slashes(state.web_base) + std::string(path);
  std::string address = ide::build_ide_url(page, state.token, hotkey, app.info().version, extra);
  if (auto parsed = base::parseURI(address); !parsed) {
    return ItemResult::failure("Open terminals: " + parsed.error().message());
  }
  if (!app.hasWindow("surface")) {
    shell::WindowSpec spec;
    spec.label = "surface";
    spec.page = shell::Page::remote(address);
    spec.title = "Vemora Terminals";
    spec.size = {1100, 760};
    spec.minSize = shell::Size{720, 480};
    if (auto s = app.createWindow(spec); !s) {
      return ItemResult::failure("Open terminals: " + s.error().message());
    }
  } else if (auto s = app.navigate("surface", shell::Page::remote(address)); !s) {
    return ItemResult::failure("Open terminals: " + s.error().message());
  }
  ide::bring_window_forward(app, "surface");
  return ItemResult::done();
}

ItemResult end_shell(runner_link::RunnerState& state, std::string_view workspace,
                     std::string_view shell) {
  if (workspace.empty() || shell.empty()) {
    return ItemResult::failure("That shell has no address on this machine");
  }
  // Both land in the request path, so only plain name characters pass.
  if (!shell_address_part(workspace) || !shell_address_part(shell)) {
    return ItemResult::failure("That shell address does not look like one");
  }
  base::http::Client client(runner_link::client_options(kEndShellLimit));
  auto req = runner_link::bearer_request(
      "DELETE", fmt::format("{}/workspaces/{}/terms/{}", state.host.base_url(), workspace, shell),
      state.token);
  auto r = client.send(base::Context::background(), req);
  if (!r) return ItemResult::failure("Could not end the shell: " + r.error().message());
  if (r->status >= 400) {
    return ItemResult::failure(fmt::format("Could not end the shell: the runner answered {} {}",
                                           r->status, base::http::statusText(r->status)));
  }
  // The next search must not offer it while the poller's next round is still seconds away.
  {
    std::lock_guard lock(state.sessions_mu);
    std::erase_if(state.sessions,
                  [&](const auto& s) { return s.scope == workspace && s.sid == shell; });
  }
  return ItemResult::notice("Shell ended");
}

ItemResult send_note(const base::Environment& settings, std::string_view web_base,
                     std::string_view text) {
  std::string_view t = base::trimUnicodeView(text);
  if (t.empty()) return ItemResult::failure("Nothing to note");
  auto token = companion::load_m2m_token(settings);
  if (!token) return ItemResult::failure(std::string(kNoToken));
  // One clock reading makes both `at` and `node`.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = 0, nanos = 0;
  if (since.count() >= 0) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    ms = secs.count() * 1000 + nanos / 1'000'000;
  }
  base::json::Value body = base::json::Value::object();
  body["at"] = ms;
  body["node"] = fmt::format("free:{}-{}", ms, nanos);
  body["path"] = "palette";
  body["project"] = "personal";
  body["text"] = std::string(t);
  auto sent = send_hosted("PUT", without_trailing_slashes(web_base) + "/api/notes", *token,
                          base::json::encode(body));
  if (!sent.status) return ItemResult::failure("The note did not reach the cloud: " + sent.error);
  if (*sent.status >= 400) {
    return ItemResult::failure(fmt::format("The note was refused ({})", *sent.status));
  }
  return ItemResult::done();
}

ItemResult send_board_task(const base::Environment& settings, std::string_view web_base,
                           std::string_view text) {
  std::string_view t = base::trimUnicodeView(text);
  if (t.empty()) return ItemResult::failure("Nothing to put on the board");
  auto token = companion::load_m2m_token(settings);
  if (!token) return ItemResult::failure(std::string(kNoToken));
  base::json::Value body = base::json::Value::object();
  body["title"] = std::string(t);
  auto sent = send_hosted("POST", without_trailing_slashes(web_base) + "/api/board/quick-task",
                          *token, base::json::encode(body));
  if (!sent.status) return ItemResult::failure("The task did not reach the board: " + sent.error);
  if (*sent.status >= 400) {
    return ItemResult::failure(fmt::format("The board refused the task ({})", *sent.status));
  }
  return ItemResult::done();
}

void install_palette_commands() {
  auto& hooks = commands::subsystem_hooks();
  hooks.palette.register_palette_hotkey = [](shell::Process& process, shell::Shortcuts& shortcuts,
                                             const std::optional<std::string>& chosen) {
    return palette::register_palette_hotkey(
        process, shortcuts, chosen,
        [&process](std::string_view line) { log::append_desktop_log(process, line); });
  };
  hooks.palette.parse_hotkey = [](std::string_view text) { return palette::hotkey_label(text); };
  hooks.palette.open_palette = &palette::open_palette;
  hooks.bodies["palette_search"] = [](const commands::CommandCall& c) {
    c.value(
        palette::to_json(search_palette(c.app, *c.state, c.text("query"), c.opt_text("shelf"))));
  };
  hooks.bodies["palette_run"] = [](const commands::CommandCall& c) {
    c.value(palette::to_json(
        run_palette_choice(c.app, *c.state, c.text("id"), c.text("query"), c.flag("alt"))));
  };
  hooks.bodies["palette_dismiss"] = [](const commands::CommandCall& c) {
    palette::hide_palette(c.app);
    c.done();
  };
  hooks.bodies["mox_pet_activate"] = [](const commands::CommandCall& c) {
    palette::open_palette(c.app, c.app);
    c.done();
  };
  hooks.bodies["clip_saved"] = [](const commands::CommandCall& c) {
    report_clip_saved(c.app, c.flag("ok"), c.opt_text("error"));
    c.done();
  };
}

}  // namespace desktop::palette_commands

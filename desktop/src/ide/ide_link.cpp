#include "desktop/src/ide/ide_link.h"

#include "base/strings.h"
#include "base/url.h"
#include "desktop/src/browser/web_url.h"
#include "desktop/src/context/capabilities.h"
#include "desktop/src/log/desktop_log.h"

namespace desktop::ide {

namespace {

constexpr std::string_view kRunnerParam = "runner=http%3A%2F%2F127.0.0.1%3A7681&token=";

}  // namespace

std::string form_encode(std::string_view text) {
  return base::percentEncode(text, "*-._", /*spaceAsPlus=*/true);
}

std::string build_ide_url(std::string_view base, std::string_view token, std::string_view hotkey,
                          std::string_view version, const std::optional<std::string>& extra) {
  std::string url(base);
  url.push_back(base.find('#') == std::string_view::npos ? '#' : '&');
  url.append(kRunnerParam);
  url.append(token);
  url.append("&shell=desktop&hotkey=");
  url.append(form_encode(hotkey));
  url.append("&appver=");
  url.append(form_encode(version));
  if (extra) {
    url.push_back('&');
    url.append(*extra);
  }
  return url;
}

std::string palette_hotkey_text(runner_link::RunnerState& runner) {
  std::lock_guard lock(runner.palette_hotkey_mu);
  return runner.palette_hotkey;
}

void bring_window_forward(shell::Windows& windows, std::string_view label) {
  std::string l(label);
  windows.post([&windows, l] {
    (void)windows.unminimizeWindow(l);
    (void)windows.showWindow(l);
    (void)windows.focusWindow(l);
  });
}

std::expected<void, std::string> open_ide(shell::App& app, runner_link::RunnerState& runner,
                                          const std::optional<std::string>& extra) {
  std::string hotkey = palette_hotkey_text(runner);
  std::string url = build_ide_url(runner.web_base, runner.token, hotkey, app.info().version, extra);
  if (auto parsed = base::parseURI(url); !parsed) {
    return std::unexpected("Open Vemora: " + parsed.error().message());
  }
  if (!app.hasWindow("main")) return std::unexpected("The Vemora window is gone");
  if (auto s = app.navigate("main", shell::Page::remote(url)); !s) {
    return std::unexpected("Open Vemora: " + s.error().message());
  }
  bring_window_forward(app, "main");
  return {};
}

std::string console_notice_text(std::string_view url, std::string_view reason,
                                std::string_view token) {
  std::string address(url.substr(0, url.find('#')));
  std::string why = reason.empty() ? std::string("no reason given") : std::string(reason);
  if (!token.empty()) {
    for (size_t at = why.find(token); at != std::string::npos; at = why.find(token, at + 1)) {
      why.replace(at, token.size(), "…");
    }
  }
  while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
  return "The web IDE at " + address + " did not load: " + why +
         ". This is this computer's console; Open Vemora tries again.";
}

std::string console_address_with_notice(std::string_view console, std::string_view notice) {
  std::string url(console.substr(0, console.find('#')));
  if (notice.empty()) return url + "#stay";
  return url + "#notice=" + base::percentEncode(notice, "-._~");
}

void show_console(shell::App& app, std::string_view notice) {
  if (!app.hasWindow("main")) return;
  if (notice.empty()) {
    auto shown = app.webviewUrl("main");
    if (shown && shown->starts_with(app.localUrl(""))) {
      bring_window_forward(app, "main");
      return;
    }
  }
  std::string console;
  if (auto runner = app.states().tryState<runner_link::RunnerState>()) {
    std::lock_guard lock(runner->console_url_mu);
    console = runner->console_url;
  }
  if (console.empty()) console = app.localUrl("index.html");
  (void)app.navigate("main", shell::Page::remote(console_address_with_notice(console, notice)));
  bring_window_forward(app, "main");
}

bool on_load_failed(shell::App& app, const shell::LoadFailure& failure) {
  if (failure.window != "main" || failure.webview != "main") return false;
  // The console itself not loading has nothing to fall back to.
  if (failure.url.starts_with(app.localUrl(""))) return false;
  std::string token;
  if (auto runner = app.states().tryState<runner_link::RunnerState>()) token = runner->token;
  std::string notice = console_notice_text(failure.url, failure.reason, token);
  log::append_desktop_log(app, "ide: " + notice);
  // After the engine's report, not inside it.
  app.post([&app, notice] { show_console(app, notice); });
  return true;
}

std::optional<std::string> auth_code_from_link(std::string_view link) {
  auto u = browser::parse_web_url(link);
  if (!u || u->scheme != "vemora" || u->host != "auth") return std::nullopt;
  auto parsed = base::parseURI(u->text);
  if (!parsed) return std::nullopt;
  for (const auto& param : parsed->params()) {
    if (param.key != "code") continue;
    const std::string& code = param.value;
    if (code.size() != 64) return std::nullopt;
    for (char c : code) {
      if (!base::isHex(c)) return std::nullopt;
    }
    return "authcode=" + code;
  }
  return std::nullopt;
}

void on_deep_link(shell::App& app, const std::vector<std::string>& links) {
  std::optional<std::string> extra;
  for (const auto& link : links) {
    if ((extra = auth_code_from_link(link))) break;
  }
  if (auto runner = app.states().tryState<runner_link::RunnerState>())
    (void)open_ide(app, *runner, extra);
  if (app.hasWindow("main")) bring_window_forward(app, "main");
}

std::optional<std::string> allowed_web_base(std::string_view text) {
  auto u = browser::parse_web_url(text);
  if (!u || u->hasUserinfo || u->hasPassword) return std::nullopt;
  uint16_t port = u->port.value_or(browser::default_port(u->scheme).value_or(0));
  bool ok = false;
  if (u->scheme == "http") {
    ok = (u->host == "localhost" || u->host == "127.0.0.1") && (port == 5173 || port == 5199);
  } else if (u->scheme == "https") {
    ok = (u->host == context::kHostedIdeHost || u->host == context::kSecondWebAppHost) &&
         port == 443;
  }
  if (!ok) return std::nullopt;
  return u->withoutFragment;
}

std::string web_base_from_env(const base::Environment& env) {
  if (std::string web = env.get("VEMORA_WEB_URL"); !web.empty()) {
    if (auto base = allowed_web_base(web)) return *base;
  }
  return std::string(context::kDefaultWebBase);
}

}  // namespace desktop::ide

#include "desktop/src/app/app_context.h"

#include <cstdio>
#include <cstdlib>

#include "desktop/src/context/page_answer.h"
#include "desktop/src/ide/ide_link.h"
#include "desktop/src/shell/gtk_app.h"

namespace desktop::app {

namespace {

shell::WindowSpec shellWindow(const context::WindowSpec& w) {
  shell::WindowSpec s;
  s.label = w.label;
  s.page = shell::Page::local(w.url);
  s.title = w.title;
  s.size = {w.width, w.height};
  if (w.minWidth && w.minHeight) s.minSize = shell::Size{*w.minWidth, *w.minHeight};
  if (w.maxWidth && w.maxHeight) s.maxSize = shell::Size{*w.maxWidth, *w.maxHeight};
  if (w.x && w.y) s.position = shell::Position{*w.x, *w.y};
  s.center = w.center;
  s.visible = w.visible;
  s.focus = w.focus;
  s.focusable = w.focusable;
  s.resizable = w.resizable;
  s.maximizable = w.maximizable;
  s.minimizable = w.minimizable;
  s.closable = w.closable;
  s.decorations = w.decorations;
  s.transparent = w.transparent;
  s.shadow = w.shadow;
  s.alwaysOnTop = w.alwaysOnTop;
  s.skipTaskbar = w.skipTaskbar;
  s.fileDrops = w.dragDropEnabled;
  return s;
}

std::vector<std::string> deepLinkSchemes(const context::BuiltInConfig& c) {
  std::vector<std::string> out;
  auto it = c.plugins.find("deep-link");
  if (it == c.plugins.end()) return out;
  const auto& desktop = it->second.value("desktop", base::json::Value::object());
  const auto& schemes = desktop.value("schemes", base::json::Value::array());
  for (const auto& s : schemes) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

}  // namespace

std::string page_origin() {
  return std::string(shell::kPageScheme) + "://" + std::string(shell::kPageHost);
}

context::ContextInputs context_inputs_from_env(const base::Environment& env, UpdaterSource source) {
  context::ContextInputs in;
  if (source == UpdaterSource::BuiltIn) {
    in.updater = context::default_updater_settings();
  } else if (auto u = context::updater_settings_from_env(env)) {
    in.updater = std::move(*u);
  } else {
    std::fprintf(stderr, "vemora: %s; using the built-in update settings\n",
                 u.error().message().c_str());
  }
  in.webBase = ide::web_base_from_env(env);
  return in;
}

shell::PageAnswer page_answer(const context::ShellContext& ctx, std::string_view path) {
  auto log = [](context::LogLevel level, std::string_view text) {
    if (level == context::LogLevel::error)
      std::fprintf(stderr, "vemora: %.*s\n", static_cast<int>(text.size()), text.data());
  };
  context::PageAnswer a = context::answer_page(ctx.assets, ctx.config.security.csp, path, log);
  shell::PageAnswer out;
  out.status = a.status;
  out.headers.emplace_back("Content-Type",
                           a.contentType.empty() ? std::string("text/plain") : a.contentType);
  for (auto& h : a.headers) out.headers.push_back(std::move(h));
  out.body = std::move(a.body);
  return out;
}

shell::AccessCheck shell_access_check(std::shared_ptr<const context::AccessCheck> check) {
  return [check = std::move(check)](std::string_view command,
                                    const shell::CallOrigin& o) -> base::Status {
    context::Caller caller{o.windowLabel, o.webviewLabel, o.url, o.topFrame};
    auto ok = check->check(command, caller);
    if (!ok) return base::fail(base::Error(std::move(ok.error())));
    return {};
  };
}

base::Result<ProgramShell> program_shell(std::shared_ptr<const context::ShellContext> ctx) {
  auto check = context::AccessCheck::make(ctx->access, page_origin());
  if (!check) return base::fail(check.error());
  ProgramShell p;
  shell::AppConfig& c = p.config;
  c.info = {ctx->config.productName, ctx->config.version, ctx->config.identifier};
  for (const auto& w : ctx->config.windows) {
    if (w.create) c.windows.push_back(shellWindow(w));
  }
  const context::Image& icon = ctx->defaultWindowIcon;
  c.windowIcon = {static_cast<int>(icon.width), static_cast<int>(icon.height),
                  std::vector<uint8_t>(icon.rgba.begin(), icon.rgba.end())};
  c.deepLinkSchemes = deepLinkSchemes(ctx->config);
  c.pageHandler = [ctx](std::string_view path) { return page_answer(*ctx, path); };
  c.accessCheck = shell_access_check(*check);
  for (std::string_view s : ctx->pluginScripts) c.pageScripts.emplace_back(s);
  for (const auto& [name, settings] : ctx->config.plugins) c.pluginSettings[name] = settings;
  p.context = std::move(ctx);
  p.check = std::move(*check);
  return p;
}

void AppShellHost::listen(const context::OpCaller& caller, const std::string& event,
                          uint32_t handler) {
  app_.listenPage(caller.webviewLabel, caller.document, event, handler);
}

void AppShellHost::unlisten(const context::OpCaller& caller, const std::string& event,
                            uint32_t handler) {
  app_.unlistenPage(caller.webviewLabel, caller.document, event, handler);
}

void AppShellHost::emit(const std::string& event, const base::json::Value& payload) {
  app_.emit(event, payload);
}

void AppShellHost::emitTo(const std::string& target, const std::string& event,
                          const base::json::Value& payload) {
  app_.emitTo(target, event, payload);
}

std::expected<void, std::string> AppShellHost::startDragging(const std::string& windowLabel) {
  if (auto s = app_.startDragging(windowLabel); !s) return std::unexpected(s.error().message());
  return {};
}

std::expected<void, std::string> AppShellHost::openUrl(const std::string& url,
                                                       const std::optional<std::string>& with) {
  // Only the system's default program opens links; naming another one is refused rather than
  // quietly ignored.
  if (with) return std::unexpected("Opening with " + *with + " is not supported by this program");
  if (auto s = app_.openUrl(url); !s) return std::unexpected(s.error().message());
  return {};
}

shell::InvokeHandler with_shell_operations(std::shared_ptr<AppSlot> slot,
                                           std::shared_ptr<const context::ShellContext> ctx,
                                           shell::InvokeHandler inner) {
  return [slot = std::move(slot), ctx = std::move(ctx),
          inner = std::move(inner)](const shell::Invoke& call) -> bool {
    if (!context::is_shell_operation(call.command())) return inner && inner(call);
    shell::App* app = slot->app.load();
    if (app == nullptr) {
      call.reject(call.command() + " is not available yet");
      return true;
    }
    AppShellHost host(*app);
    const shell::CallOrigin& o = call.origin();
    context::OpCaller caller{o.windowLabel, o.webviewLabel, o.document};
    auto answer =
        context::run_shell_operation(call.command(), call.args(), caller, host, ctx->access->table);
    if (answer) {
      call.resolve(std::move(*answer));
    } else {
      call.reject(std::move(answer.error()));
    }
    return true;
  };
}

}  // namespace desktop::app

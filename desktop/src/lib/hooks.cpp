#include "desktop/src/lib/hooks.h"

#include "desktop/src/lib/desktop_log.h"
#include "desktop/src/lib/entry.h"

namespace desktop::lib {

namespace {

constexpr std::string_view kInterimPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Vemora</title>
<style>body{margin:0;height:100vh;display:grid;place-items:center;font:16px system-ui,sans-serif;
background:#101218;color:#e8e8ee}</style></head>
<body><main><h1>Vemora</h1><p>Starting…</p></main></body></html>
)HTML";

}  // namespace

shell::AppConfig interim_app_config() {
  shell::AppConfig c;
  c.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
  shell::WindowSpec main;
  main.label = "main";
  main.page = shell::Page::local("index.html");
  main.title = "Vemora";
  main.size = {1280, 820};
  main.minSize = shell::Size{900, 600};
  main.center = true;
  c.windows.push_back(main);
  c.deepLinkSchemes = {"vemora"};
  c.pageHandler = &interim_page_answer;
  c.accessCheck = &interim_access_check;
  return c;
}

shell::PageAnswer interim_page_answer(std::string_view /*path*/) {
  return {200,
          {{"Content-Type", "text/html"},
           {"Content-Security-Policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'"}},
          std::string(kInterimPage)};
}

base::Status interim_access_check(std::string_view, const shell::CallOrigin&) { return {}; }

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

#include "desktop/src/app/app_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <stdexcept>

#include "desktop/src/context/page_assets.h"
#include "desktop/src/ide/ide_link.h"
#include "desktop/src/shell/headless_app.h"

namespace desktop::app {
namespace {

std::shared_ptr<const context::ShellContext> builtContext() {
  static auto ctx = [] {
    auto c = context::build_app_context_on_thread(
        context::PageAssets(context::embedded_page_tables()), {});
    if (!c) throw std::runtime_error(c.error().message());
    return std::make_shared<const context::ShellContext>(std::move(*c));
  }();
  return ctx;
}

// The program's shell on the headless twin: its windows, checks and shell operations, with an
// own-command body that counts what reaches it.
struct Program {
  std::shared_ptr<AppSlot> slot = std::make_shared<AppSlot>();
  std::shared_ptr<std::atomic<int>> bodies = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<shell::HeadlessApp> app;

  Program() {
    auto p = program_shell(builtContext());
    if (!p) throw std::runtime_error(p.error().message());
    shell::Builder b;
    auto bodies_ = bodies;
    b.invokeHandler(with_shell_operations(slot, p->context, [bodies_](const shell::Invoke& call) {
      ++*bodies_;
      call.resolve(shell::Json{{"ran", call.command()}});
      return true;
    }));
    app = std::make_unique<shell::HeadlessApp>(b, std::move(p->config));
    slot->app.store(app.get());
    if (!app->start()) throw std::runtime_error("start failed");
  }
};

TEST(ProgramShell, TheConfiguredWindowsMainShownTheOthersHidden) {
  Program p;
  EXPECT_EQ(p.app->windowLabels().size(), 3u);
  EXPECT_TRUE(p.app->window("main")->state.visible);
  EXPECT_FALSE(p.app->window("palette")->state.visible);
  EXPECT_FALSE(p.app->window("mox")->state.visible);
  EXPECT_EQ(p.app->webview("main")->url, "vemora-page://localhost/index.html");
}

TEST(ProgramShell, TheAccessCheckComesBeforeEveryCommandBody) {
  struct Case {
    std::string webview;
    bool topFrame;
    std::string command;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"main", true, "boot_info", true},
      {"main", false, "boot_info", false},  // a frame inside the console page
      {"main", true, "no_such_command", false},
      {"main", true, "test_echo", false},  // test commands exist only in the test-page mode
      {"main", false, "plugin:event|emit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.webview + " " + c.command + (c.topFrame ? " top" : " frame"));
    Program p;
    auto a = p.app->invokeFromFrame(c.webview, c.topFrame, c.command,
                                    shell::Json{{"event", "x"}, {"payload", 1}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ok, c.admitted);
    if (c.admitted) continue;
    EXPECT_EQ(a->value, "Command " + c.command + " not allowed by ACL");
    EXPECT_EQ(*p.bodies, 0);
    EXPECT_TRUE(p.app->emitted().empty());
  }
}

TEST(ProgramShell, AGrantedCommandOfTheLocalPageReachesItsBody) {
  Program p;
  auto a = p.app->invoke("main", "boot_info");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->value, (shell::Json{{"ran", "boot_info"}}));
  EXPECT_EQ(*p.bodies, 1);
}

TEST(ProgramShell, ShellOperationsRunOnTheApp) {
  Program p;
  auto listen = p.app->invoke("main", "plugin:event|listen",
                              shell::Json{{"event", "app://x"}, {"handler", 41}});
  ASSERT_TRUE(listen);
  ASSERT_TRUE(listen->ok) << listen->value;
  EXPECT_EQ(listen->value, 41);
  EXPECT_EQ(p.app->router().pageListeners("main", "app://x"), (std::vector<uint32_t>{41}));

  auto emit =
      p.app->invoke("main", "plugin:event|emit", shell::Json{{"event", "app://x"}, {"payload", 7}});
  ASSERT_TRUE(emit);
  EXPECT_TRUE(emit->ok) << emit->value;
  p.app->sync();
  bool delivered = false;
  auto page = p.app->webview("main");
  ASSERT_TRUE(page);
  for (const auto& m : page->messages) {
    if (m.value("kind", "") == "event" && m["event"]["payload"] == 7) delivered = true;
  }
  EXPECT_TRUE(delivered);

  // Dragging is granted to the web IDE in `main`, not to the local pages.
  auto local = p.app->invoke("main", "plugin:window|start_dragging", shell::Json::object());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->value, "Command plugin:window|start_dragging not allowed by ACL");
  ASSERT_TRUE(p.app->navigate("main", shell::Page::remote("https://app.vemora.app/ide")));
  p.app->clearOperations();
  auto drag = p.app->invoke("main", "plugin:window|start_dragging", shell::Json::object());
  ASSERT_TRUE(drag);
  EXPECT_TRUE(drag->ok) << drag->value;
  EXPECT_EQ(p.app->operations(), (std::vector<std::string>{"drag main"}));
  EXPECT_EQ(*p.bodies, 0);  // none of them is an own command
}

TEST(ProgramShell, ThePageOriginAnswersTheConsolePageWithItsPolicy) {
  Program p;
  for (std::string_view path : {"", "/", "/index.html", "/no-such.png"}) {
    SCOPED_TRACE(std::string(path));
    shell::PageAnswer a = p.app->requestPage(path);
    EXPECT_EQ(a.status, 200);
    std::map<std::string, std::string> h(a.headers.begin(), a.headers.end());
    EXPECT_EQ(h["Content-Type"], "text/html");
    ASSERT_TRUE(h.contains("Content-Security-Policy"));
    const std::string& csp = h["Content-Security-Policy"];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(csp, m, std::regex("style-src[^;]*'nonce-([0-9]+)'")));
    EXPECT_NE(a.body.find("nonce=\"" + m[1].str() + "\""), std::string::npos);
    EXPECT_NE(csp.find("'sha256-"), std::string::npos);
  }
  shell::PageAnswer js = p.app->requestPage("/vendor/mox.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(
      js.headers,
      (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/javascript"}}));
}

// The shipped program's updater trusts its own key and endpoint whatever the environment says;
// only the test variant takes them from it.
TEST(ContextInputs, TheUpdaterTakesTheEnvironmentOnlyInTheTestVariant) {
  base::Environment env{{"VEMORA_UPDATE_ENDPOINT", "http://127.0.0.1:9/releases"}};
  auto fromEnv = context::updater_settings_from_env(env);
  ASSERT_TRUE(fromEnv) << fromEnv.error().message();
  auto shipped = context_inputs_from_env(env).updater;
  EXPECT_EQ(shipped.endpoint, context::default_updater_settings().endpoint);
  EXPECT_EQ(shipped.pubkey, context::default_updater_settings().pubkey);
  EXPECT_EQ(context_inputs_from_env(env, UpdaterSource::Environment).updater.endpoint,
            "http://127.0.0.1:9/releases");
}

TEST(WebBaseFromEnv, TheAccessCheckAndTheHandOffSeeOneBase) {
  struct Case {
    const char* value;  // none: unset
    std::string want;
    bool development;
  };
  const std::string dflt(context::kDefaultWebBase);
  const Case cases[] = {
      {nullptr, dflt, false},
      {"", dflt, false},
      {"http://127.0.0.1:5199#x", "http://127.0.0.1:5199/", true},
      {"http://localhost:5173", "http://localhost:5173/", false},
      {"http://me@localhost:5199", dflt, false},
      {"https://evil.example", dflt, false},
  };
  for (const auto& c : cases) {
    base::Environment env{{"HOME", "/h"}};
    if (c.value) env = env.with("VEMORA_WEB_URL", c.value);
    EXPECT_EQ(ide::web_base_from_env(env), c.want) << (c.value ? c.value : "unset");
    std::string seen = context_inputs_from_env(env).webBase;
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(context::is_development_web_base(seen), c.development) << seen;
  }
}

}  // namespace
}  // namespace desktop::app

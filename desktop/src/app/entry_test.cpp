#include "desktop/src/app/entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/src/app/app_context.h"
#include "desktop/src/app/setup.h"
#include "desktop/src/ide/ide_link.h"
#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/headless_app.h"

namespace desktop::app {
namespace {

// What `args` makes the program print before it starts, and its status; none to start.
struct Answer {
  std::optional<int> status;
  std::string out;
};
Answer answered(const std::vector<std::string>& args) {
  std::FILE* f = std::tmpfile();
  Answer a{answer_command_line(args, f), ""};
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) a.out.append(buf, n);
  std::fclose(f);
  return a;
}

TEST(AnswerCommandLine, HelpAndVersionEndBeforeTheStart) {
  const std::string usage(usage_text());
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string out;
  };
  const Case cases[] = {
      {{"vemora", "--help"}, 0, usage},
      {{"vemora", "-h"}, 0, usage},
      {{"vemora", "--background", "--help"}, 0, usage},
      {{"vemora", "--version"}, 0, "0.7.84\n"},
      {{"vemora", "--version", "-h"}, 0, usage},
      {{"vemora"}, std::nullopt, ""},
      {{"vemora", "--palette"}, std::nullopt, ""},
      {{"vemora", "vemora://auth?code=x"}, std::nullopt, ""},
      {{"vemora", "--Help"}, std::nullopt, ""},
      {{"vemora", "-v"}, std::nullopt, ""},
      // The program's own path is not an option.
      {{"--help"}, std::nullopt, ""},
      {{}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Answer a = answered(c.args);
    EXPECT_EQ(a.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(a.out, c.out) << ::testing::PrintToString(c.args);
  }
  for (std::string_view word :
       {"--palette", "--background", "--version", "VEMORA_WEB_URL", "VEMORA_PALETTE_HOTKEY",
        "desktop.log", "runner.log", "README.md"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
}

TEST(MakeBuilder, TheTenPluginsInTheirFixedOrder) {
  shell::Builder b = make_builder(base::Environment());
  using P = shell::Plugin;
  EXPECT_EQ(b.plugins(),
            (std::vector<P>{P::SingleInstance, P::Updater, P::Notification, P::Process, P::Dialog,
                            P::DeepLink, P::Opener, P::Shell, P::GlobalShortcut, P::Autostart}));
  EXPECT_TRUE(b.singleInstanceSettings().deepLinkForwarding);
  EXPECT_TRUE(b.openerSettings().pageLinks);
  EXPECT_EQ(b.autostartSettings().args, (std::vector<std::string>{"--background"}));
  EXPECT_TRUE(b.invokeHandler());
  EXPECT_EQ(b.windowEventHandlers().size(), 1u);
  EXPECT_EQ(b.menuEventHandlers().size(), 1u);
  EXPECT_TRUE(b.setupHook());
}

shell::AppConfig programConfig() {
  auto ctx = context::build_app_context_on_thread(
      context::PageAssets(context::embedded_page_tables()), {});
  if (!ctx) throw std::runtime_error(ctx.error().message());
  auto p = program_shell(std::make_shared<const context::ShellContext>(std::move(*ctx)));
  if (!p) throw std::runtime_error(p.error().message());
  return p->config;
}

// The program's builder without the runner half of setup, which would start a real runner.
shell::Builder builderWithoutRunner() {
  shell::Builder b = make_builder(base::Environment());
  b.setup([](shell::App& app) -> base::Status {
    show_main_window(app);
    return {};
  });
  return b;
}

shell::AppConfig mainWindowOnly() {
  shell::AppConfig c = programConfig();
  c.windows.resize(1);
  c.windows[0].visible = false;
  return c;
}

TEST(OnSecondInstance, PaletteFlagLeavesTheMainWindowAlone) {
  shell::HeadlessApp app(builderWithoutRunner(), mainWindowOnly());
  ASSERT_TRUE(app.start());
  app.sync();  // setup brings the main window forward
  ASSERT_TRUE(app.hideWindow("main"));
  app.clearOperations();
  app.secondStart({"vemora", "--palette"}, "/");
  app.sync();
  app.sync();
  EXPECT_TRUE(app.operations().empty());
  EXPECT_FALSE(app.window("main")->state.visible);
}

TEST(OnSecondInstance, OtherwiseTheMainWindowComesForward) {
  shell::HeadlessApp app(builderWithoutRunner(), mainWindowOnly());
  ASSERT_TRUE(app.start());
  app.sync();
  ASSERT_TRUE(app.hideWindow("main"));
  app.clearOperations();
  app.secondStart({"vemora"}, "/");
  app.sync();
  app.sync();
  EXPECT_EQ(app.operations(),
            (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
}

// A sign-in link that reaches the running program through a second start opens the IDE with its
// code, and the second start itself reloads nothing after it.
TEST(OnSecondInstance, ALinkKeepsItsSignInCode) {
  shell::Builder b = make_builder(base::Environment());
  b.setup([](shell::App& app) -> base::Status {
    app.onOpenUrl(&ide::on_deep_link);
    show_main_window(app);
    return {};
  });
  shell::HeadlessApp app(b, mainWindowOnly());
  app.states().manage(std::make_shared<runner_link::RunnerState>("tok", "https://app.vemora.app",
                                                                 "/nonexistent/ws"));
  ASSERT_TRUE(app.start());
  app.sync();
  const std::string code(64, 'a');
  app.secondStart({"vemora", "vemora://AUTH?state=1&code=" + code}, "/");
  app.sync();
  app.sync();
  EXPECT_TRUE(app.webview("main")->url.ends_with("&authcode=" + code)) << app.webview("main")->url;
  app.secondStart({"vemora"}, "/");
  app.sync();
  app.sync();
  EXPECT_EQ(app.webview("main")->url.find("authcode="), std::string::npos);
}

TEST(InterimWindowEvents, ClosingHidesExceptDeskWindows) {
  shell::HeadlessApp app(builderWithoutRunner(), mainWindowOnly());
  ASSERT_TRUE(app.start());
  shell::WindowSpec desk;
  desk.label = "desk-a1";
  ASSERT_TRUE(app.createWindow(desk));
  app.requestClose("main");
  app.requestClose("desk-a1");
  app.sync();
  EXPECT_TRUE(app.hasWindow("main"));
  EXPECT_FALSE(app.window("main")->state.visible);
  EXPECT_FALSE(app.hasWindow("desk-a1"));
}

}  // namespace
}  // namespace desktop::app

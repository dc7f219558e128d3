#include "desktop/src/lib/entry.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "desktop/src/lib/hooks.h"
#include "desktop/src/shell/headless_app.h"

namespace desktop::lib {
namespace {

TEST(MakeBuilder, TheTenPluginsInTheirFixedOrder) {
  shell::Builder b = make_builder();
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

shell::AppConfig mainWindowOnly() {
  shell::AppConfig c = interim_app_config();
  c.windows[0].visible = false;
  return c;
}

TEST(OnSecondInstance, PaletteFlagLeavesTheMainWindowAlone) {
  shell::HeadlessApp app(make_builder(), mainWindowOnly());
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
  shell::HeadlessApp app(make_builder(), mainWindowOnly());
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

TEST(InterimWindowEvents, ClosingHidesExceptDeskWindows) {
  shell::HeadlessApp app(make_builder(), interim_app_config());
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

TEST(InterimPage, AnswersEveryPathWithThePageAndItsPolicy) {
  auto a = interim_page_answer("/palette");
  EXPECT_EQ(a.status, 200);
  ASSERT_FALSE(a.headers.empty());
  EXPECT_EQ(a.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html"}));
  EXPECT_NE(a.body.find("<title>Vemora</title>"), std::string::npos);
}

TEST(BuildOnContextThread, RunsOnAnEightMebibyteStack) {
  size_t stack = 0;
  shell::AppConfig c = build_on_context_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return interim_app_config();
  });
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(c.info.version, "0.7.84");
}

TEST(BuildOnContextThreadDeathTest, ABuilderThatThrowsEndsTheStartWith101) {
  EXPECT_EXIT(build_on_context_thread([]() -> shell::AppConfig { throw std::runtime_error("x"); }),
              ::testing::ExitedWithCode(101), "generated context panicked during creation");
}

TEST(HasCliFlag, ExactMatchesOnly) {
  auto args = process_args();
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(has_cli_flag(args[0]));  // the program path counts
  EXPECT_FALSE(has_cli_flag("--palette"));
  EXPECT_FALSE(has_cli_flag(args[0] + " "));
}

}  // namespace
}  // namespace desktop::lib

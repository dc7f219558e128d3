#include "desktop/src/shell/app.h"

#include <gtest/gtest.h>

#include "desktop/src/shell/headless_app.h"

namespace desktop::shell {
namespace {

struct RunnerState {
  int generation = 0;
};
struct QuitGate {};

TEST(ManagedState, LookedUpByTypeFirstRegistrationWins) {
  HeadlessApp app(Builder{}, AppConfig{});
  EXPECT_EQ(app.tryState<RunnerState>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<RunnerState>(RunnerState{4})));
  EXPECT_FALSE(app.manage(std::make_shared<RunnerState>(RunnerState{9})));
  EXPECT_EQ(app.state<RunnerState>().generation, 4);
  EXPECT_EQ(app.tryState<QuitGate>(), nullptr);
}

TEST(ManagedStateDeathTest, AMissingStateEndsTheProgramWithItsName) {
  HeadlessApp app(Builder{}, AppConfig{});
  EXPECT_DEATH((void)app.state<QuitGate>(),
               "state\\(\\) called before manage\\(\\) for desktop::shell::\\(anonymous "
               "namespace\\)::QuitGate");
}

TEST(Builder, PluginsKeepTheirOrderAndRegisterOnce) {
  Builder b;
  b.singleInstance({}).updater().notification().updater().autostart({{"--background"}});
  EXPECT_EQ(b.plugins(), (std::vector<Plugin>{Plugin::SingleInstance, Plugin::Updater,
                                              Plugin::Notification, Plugin::Autostart}));
  EXPECT_EQ(b.autostartSettings().args, (std::vector<std::string>{"--background"}));
  EXPECT_STREQ(pluginName(Plugin::GlobalShortcut), "global-shortcut");
}

}  // namespace
}  // namespace desktop::shell

#include "desktop/src/shell/app.h"

#include <gtest/gtest.h>

#include "desktop/src/shell/builder.h"

namespace desktop::shell {
namespace {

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

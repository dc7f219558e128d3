#include "desktop/src/context/shell_context.h"

#include <gtest/gtest.h>

namespace desktop::context {
namespace {

TEST(ShellContext, BuiltOnItsOwnThread) {
  constexpr std::string_view core = "window.__core = 1;";
  constexpr std::string_view plugin = "window.__plugin = 1;";
  ContextInputs inputs;
  inputs.pluginScripts = {core, plugin};
  auto ctx = build_app_context_on_thread(PageAssets(embedded_page_tables()), inputs);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message();

  ASSERT_EQ(ctx->config.windows.size(), 3u);
  EXPECT_EQ(ctx->config.windows[0].label, "main");
  EXPECT_EQ(ctx->config.windows[1].label, "palette");
  EXPECT_EQ(ctx->config.windows[2].label, "mox");
  EXPECT_EQ(ctx->programInfo.version, (SemVer{0, 7, 84, {}, {}}));
  EXPECT_EQ(to_string(ctx->programInfo.version), ctx->config.version);
  EXPECT_EQ(ctx->pattern, PagePattern::direct);
  EXPECT_FALSE(ctx->appIcon.has_value());
  EXPECT_FALSE(ctx->trayIcon.has_value());
  ASSERT_NE(ctx->access, nullptr);
  EXPECT_EQ(ctx->access->table.allowed.size(), 171u);
  ASSERT_EQ(ctx->pluginScripts.size(), 2u);
  EXPECT_EQ(ctx->pluginScripts[0].data(), core.data());  // referred to, not copied
  EXPECT_EQ(ctx->assets.entries().size(), 5u);
  EXPECT_TRUE(ctx->assets.get("/index.html").has_value());
}

TEST(ShellContext, SameOnEveryConstruction) {
  ShellContext a = build_app_context(PageAssets(embedded_page_tables()));
  ShellContext b = build_app_context(PageAssets(embedded_page_tables()));
  EXPECT_EQ(a.config.plugins, b.config.plugins);
  EXPECT_EQ(a.config.security.csp, b.config.security.csp);
  EXPECT_EQ(a.programInfo.version, b.programInfo.version);
  EXPECT_EQ(a.defaultWindowIcon.rgba.data(), b.defaultWindowIcon.rgba.data());
}

TEST(ShellContext, UpdaterSettingsReachThePlugin) {
  UpdaterSettings s = default_updater_settings();
  s.endpoint = "http://127.0.0.1:9/desktop/latest.json";
  ContextInputs inputs;
  inputs.updater = s;
  ShellContext ctx = build_app_context(PageAssets(embedded_page_tables()), inputs);
  EXPECT_EQ(ctx.config.plugins.at("updater").at("endpoints")[0], s.endpoint);
}

TEST(DefaultWindowIcon, OpaqueThirtyTwoSquare) {
  Image icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto px = [&](int x, int y) { return icon.rgba.subspan(static_cast<size_t>(y * 32 + x) * 4, 4); };
  size_t orange = 0, dark = 0;
  for (int i = 0; i < 1024; ++i) {
    auto p = icon.rgba.subspan(static_cast<size_t>(i) * 4, 4);
    EXPECT_EQ(p[3], 255);
    if (p[0] == 255 && p[1] == 138) ++orange;
    if (p[0] < 40 && p[1] < 40 && p[2] < 50 && p[2] > p[0]) ++dark;
  }
  EXPECT_EQ(px(0, 0)[0], 255);    // white field
  EXPECT_EQ(px(2, 2)[0], 255);    // the rounded corner leaves the field showing
  EXPECT_LT(px(16, 5)[0], 40);    // dark body
  EXPECT_EQ(px(11, 11)[1], 138);  // an eye's apex
  EXPECT_GT(dark, 500u);
  EXPECT_GT(orange, 20u);
}

}  // namespace
}  // namespace desktop::context

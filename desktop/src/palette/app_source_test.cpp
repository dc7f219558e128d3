#include "desktop/src/palette/app_source.h"

#include <gtest/gtest.h>

#include "desktop/src/palette/fuzzy.h"

namespace desktop::palette {
namespace {

TEST(AppSource, RowsFollowTheWindowAndTheNode) {
  AppSource app;
  EXPECT_EQ(app.name(), "app");
  struct Case {
    bool visible, answered;
    const char *toggleTitle, *toggleGlyph, *restartSub, *diagSub;
  };
  const Case cases[] = {
      {true, true, "Hide Vemora window", "▾", "The local node is running — restart it",
       "See what will be sent and get a code for support"},
      {false, false, "Show Vemora window", "▸", "The local node is not answering — restart it",
       "The local node is not answering — exactly when this helps"},
  };
  for (const auto& c : cases) {
    PaletteContext ctx;
    ctx.main_visible = c.visible;
    ctx.node_answered = c.answered;
    auto rows = app.items(ctx, c.visible ? "" : "anything");
    ASSERT_EQ(rows.size(), 6u);
    std::vector<std::string> keys;
    std::vector<int32_t> boosts;
    for (const auto& r : rows) {
      keys.push_back(r.key);
      boosts.push_back(r.boost);
      EXPECT_EQ(r.group, "Vemora");
      EXPECT_TRUE(r.runnable);
      EXPECT_FALSE(r.pinned);
      EXPECT_EQ(r.altLabel, "");
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"open-ide", "toggle-window", "providers",
                                              "restart-node", "diagnostics", "quit"}));
    EXPECT_EQ(boosts, (std::vector<int32_t>{6, 4, 0, 0, 0, -8}));
    EXPECT_EQ(rows[1].title, c.toggleTitle);
    EXPECT_EQ(rows[1].glyph, c.toggleGlyph);
    EXPECT_EQ(rows[3].subtitle, c.restartSub);
    EXPECT_EQ(rows[4].subtitle, c.diagSub);
  }
  auto rows = app.items(PaletteContext{}, "");
  EXPECT_EQ(rows[0].subtitle, "Load the IDE paired to this computer's local node");
  EXPECT_EQ(rows[2].subtitle, "Codex, Claude and Google sign-in on this computer");
  EXPECT_EQ(rows[4].keywords,
            (std::vector<std::string>{"диагностика", "diagnostics", "diagnostic", "report",
                                      "support", "баг", "bug", "помощь", "help"}));
  EXPECT_EQ(rows[5].title, "Quit Vemora");
  EXPECT_EQ(rows[5].glyph, "⏻");
  // The Russian keyword is what a Cyrillic query reaches.
  EXPECT_FALSE(fuzzy_score("диаг", rows[4].title));
  EXPECT_EQ(fuzzy_score("диаг", rows[4].keywords[0])->score, 141);
}

TEST(AppSource, RunAnswers) {
  AppSource app;
  struct Case {
    const char* key;
    bool visible;
    size_t action;
    const char* message;
    bool hide;
  };
  const Case cases[] = {
      {"quit", false, 16, "Quitting Vemora", true},
      {"open-ide", false, 1, "Opening Vemora", true},
      {"providers", false, 2, "Showing provider status", true},
      {"diagnostics", false, 15, "Collecting diagnostics…", true},
      {"restart-node", false, 9, "Restarting the local node", true},
      // The run's own snapshot decides, whatever row was shown.
      {"toggle-window", true, 4, "Window hidden", true},
      {"toggle-window", false, 3, "Window shown", true},
      {"Quit", false, 0, "Unknown app command: Quit", false},
      {"", false, 0, "Unknown app command: ", false},
  };
  for (const auto& c : cases) {
    PaletteContext ctx;
    ctx.main_visible = c.visible;
    for (bool alt : {false, true}) {
      PaletteOutcome out = app.run(ctx, c.key, "query", alt);
      EXPECT_EQ(out.action.index(), c.action) << c.key;
      EXPECT_EQ(out.message, c.message) << c.key;
      EXPECT_EQ(out.hide, c.hide) << c.key;
    }
  }
  EXPECT_FALSE(std::get<action::OpenIde>(app.run({}, "open-ide", "", false).action).extra);
}

}  // namespace
}  // namespace desktop::palette

#include "desktop/src/palette/soon_source.h"

#include <gtest/gtest.h>

namespace desktop::palette {
namespace {

TEST(SoonSource, NothingForAnEmptyQueryAndTheFourRowsForAnyOther) {
  SoonSource soon;
  PaletteContext ctx;
  EXPECT_EQ(soon.name(), "soon");
  EXPECT_TRUE(soon.items(ctx, "").empty());

  auto rows = soon.items(ctx, "graph");
  ASSERT_EQ(rows.size(), 4u);
  const char* keys[] = {"goto-block", "run-graph", "search-files", "browser"};
  const char* titles[] = {"Go to block", "Run a graph", "Search files", "Browser tabs & actions"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].key, keys[i]);
    EXPECT_EQ(rows[i].title, titles[i]);
    EXPECT_EQ(rows[i].glyph, "·");
    EXPECT_EQ(rows[i].group, "Not in v1 yet");
    EXPECT_EQ(rows[i].boost, -40);
    EXPECT_FALSE(rows[i].runnable);
    EXPECT_FALSE(rows[i].pinned);
    EXPECT_EQ(rows[i].altLabel, "");
  }
  EXPECT_EQ(rows[1].subtitle, "Needs the local node to list runnable graphs — not in v1");
  EXPECT_EQ(rows[2].subtitle,
            "Needs a local index; an mdfind wrapper would rank badly — not in v1");
  EXPECT_EQ(rows[3].keywords,
            (std::vector<std::string>{"browser", "tab", "tabs", "chrome", "safari", "url"}));
  // The query does not filter here: ranking is the palette's.
  EXPECT_EQ(soon.items(ctx, "zzz").size(), 4u);
}

TEST(SoonSource, RunAnswersTheNoteWithoutActingWhateverTheFlag) {
  SoonSource soon;
  PaletteContext ctx;
  struct Case {
    const char* key;
    bool alt;
    const char* message;
  };
  const Case cases[] = {
      {"browser", false, "Ships with the Vemora browser extension — not in v1"},
      {"browser", true, "Ships with the Vemora browser extension — not in v1"},
      {"search-files", false,
       "Needs a local index; an mdfind wrapper would rank badly — not in v1"},
      {"run-graph", false, "Needs the local node to list runnable graphs — not in v1"},
      {"goto-block", true, "Needs the canvas goto contract from the IDE — not in v1"},
      {"other", false, "Not in v1 yet"},
      {"Browser", false, "Not in v1 yet"},
      {"", true, "Not in v1 yet"},
  };
  for (const auto& c : cases) {
    PaletteOutcome out = soon.run(ctx, c.key, "anything", c.alt);
    EXPECT_EQ(out.message, c.message) << c.key;
    EXPECT_FALSE(out.hide) << c.key;
    EXPECT_TRUE(std::holds_alternative<action::Nothing>(out.action)) << c.key;
  }
}

TEST(PaletteItem, PlainItemAndItsHitJson) {
  PaletteItem item = new_palette_item("k:with:colons", "Title", "Group", "G");
  EXPECT_TRUE(item.runnable);
  EXPECT_FALSE(item.pinned);
  EXPECT_EQ(item.boost, 0);
  EXPECT_TRUE(item.keywords.empty());
  EXPECT_EQ(item.subtitle, "");
  EXPECT_EQ(item.altLabel, "");

  PaletteHit hit{"soon:" + item.key, item.title, item.subtitle,
                 item.glyph,         item.group, item.runnable,
                 item.altLabel,      {},         -40};
  EXPECT_EQ(shell::jsonText(to_json(hit)),
            R"({"id":"soon:k:with:colons","title":"Title","subtitle":"","glyph":"G",)"
            R"("group":"Group","runnable":true,"altLabel":"","positions":[],"score":-40})");

  PaletteOutcome told = outcome_message("m");
  EXPECT_FALSE(told.hide);
  PaletteOutcome acted = outcome_with_action(action::Reveal{"/p"}, "Revealed p");
  EXPECT_TRUE(acted.hide);
  EXPECT_EQ(acted.action.index(), 5u);
  EXPECT_EQ(std::get<action::Reveal>(acted.action).path, "/p");
}

}  // namespace
}  // namespace desktop::palette

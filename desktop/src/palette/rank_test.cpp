#include "desktop/src/palette/rank.h"

#include <gtest/gtest.h>

#include "desktop/src/palette/app_source.h"
#include "desktop/src/palette/fuzzy.h"

namespace desktop::palette {
namespace {

// A source of fixed rows that records what it was asked to run.
class RowsSource : public PaletteSource {
 public:
  RowsSource(std::string name, std::vector<PaletteItem> rows)
      : name_(std::move(name)), rows_(std::move(rows)) {}
  std::string_view name() const override { return name_; }
  std::vector<PaletteItem> items(const PaletteContext&, std::string_view query) const override {
    queries.emplace_back(query);
    return rows_;
  }
  PaletteOutcome run(const PaletteContext&, std::string_view key, std::string_view query,
                     bool alt) const override {
    return outcome_message(std::string(key) + "|" + std::string(query) + (alt ? "|alt" : ""));
  }
  mutable std::vector<std::string> queries;

 private:
  std::string name_;
  std::vector<PaletteItem> rows_;
};

PaletteItem row(std::string key, std::string title, int32_t boost, std::string group = "G") {
  PaletteItem item = new_palette_item(std::move(key), std::move(title), std::move(group), "·");
  item.boost = boost;
  return item;
}

std::vector<std::string> ids(const std::vector<PaletteHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

TEST(PaletteRank, TheEmptyQueryListsRunnableRowsByBoost) {
  PaletteItem info = row("info", "Information", 100);
  info.runnable = false;
  auto a = std::make_shared<RowsSource>(
      "a", std::vector<PaletteItem>{row("low", "Low", 1), info, row("high", "High", 9)});
  auto b = std::make_shared<RowsSource>(
      "b", std::vector<PaletteItem>{row("long", "Longer", 5), row("mid", "Mid", 5),
                                    row("abc", "Abc", 5)});
  PaletteRegistry reg{a, b};
  for (std::string_view q : {"", "   ", "\u3000\t"}) {
    auto hits = palette_rank(reg, {}, q);
    EXPECT_EQ(ids(hits), (std::vector<std::string>{"a:high", "b:abc", "b:mid", "b:long", "a:low"}))
        << q;
    for (const auto& h : hits) EXPECT_TRUE(h.positions.empty());
    EXPECT_EQ(hits[0].score, 9);
  }
  EXPECT_EQ(a->queries.back(), "");  // sources see the trimmed query
}

TEST(PaletteRank, AKeywordBeatsAWeakerTitleWithoutPositions) {
  const std::string keyword = "x y" + std::string(35, 'z');
  ASSERT_EQ(fuzzy_score("xy", "a xabcdyz")->score, 5);
  ASSERT_EQ(fuzzy_score("xy", "a xabyzz")->score, 10);
  ASSERT_EQ(fuzzy_score("xy", keyword)->score, 40);
  PaletteItem weak = row("weak", "a xabcdyz", 7);
  weak.keywords = {"nothing", keyword};
  PaletteItem tie = row("tie", "a xabyzz", 7);
  tie.keywords = {keyword};
  PaletteRegistry reg{std::make_shared<RowsSource>("s", std::vector<PaletteItem>{weak, tie})};
  auto hits = palette_rank(reg, {}, "xy");
  ASSERT_EQ(hits.size(), 2u);
  // The tie goes to the title, with its positions; the keyword's score is its own less 30.
  EXPECT_EQ(hits[0].id, "s:tie");
  EXPECT_EQ(hits[0].score, 17);
  EXPECT_EQ(hits[0].positions, (std::vector<uint32_t>{2, 5}));
  EXPECT_EQ(hits[1].id, "s:weak");
  EXPECT_EQ(hits[1].score, 17);
  EXPECT_TRUE(hits[1].positions.empty());
}

TEST(PaletteRank, TheZeroTestComesBeforeTheBoost) {
  const std::string weakTitle = "a x" + std::string(19, 'b');
  ASSERT_EQ(fuzzy_score("x", weakTitle)->score, -1);
  PaletteItem pinned = row("pinned", "Nothing alike", -5);
  pinned.pinned = true;
  PaletteItem sunk = row("sunk", "x marks", -500);
  PaletteRegistry reg{std::make_shared<RowsSource>(
      "s", std::vector<PaletteItem>{row("weak", weakTitle, 1000), pinned, sunk})};
  auto hits = palette_rank(reg, {}, "x");
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"s:pinned", "s:sunk"}));
  EXPECT_EQ(hits[0].score, -5);
  EXPECT_TRUE(hits[0].positions.empty());
  EXPECT_LT(hits[1].score, -5);
}

TEST(PaletteRank, EqualScoresGoByTitleLengthThenBytes) {
  PaletteRegistry reg{std::make_shared<RowsSource>(
      "term", std::vector<PaletteItem>{row("a", "Shell", 3), row("b", "Codex", 3),
                                       row("c", "Sh", 3), row("d", "Shell", 3)})};
  EXPECT_EQ(ids(palette_rank(reg, {}, "")),
            (std::vector<std::string>{"term:c", "term:b", "term:a", "term:d"}));
}

TEST(PaletteRank, LongListsSortStablyToo) {
  std::vector<PaletteItem> rows;
  for (int i = 0; i < 30; ++i) rows.push_back(row(std::to_string(i), "Same", i % 3));
  PaletteRegistry reg{std::make_shared<RowsSource>("s", rows)};
  auto hits = palette_rank(reg, {}, "");
  ASSERT_EQ(hits.size(), 30u);
  std::vector<std::string> expected;
  for (int boost : {2, 1, 0}) {
    for (int i = 0; i < 30; ++i) {
      if (i % 3 == boost) expected.push_back("s:" + std::to_string(i));
    }
  }
  EXPECT_EQ(ids(hits), expected);
}

TEST(PaletteRank, ACyrillicKeywordReachesDiagnostics) {
  PaletteRegistry reg{std::make_shared<AppSource>()};
  auto hits = palette_rank(reg, {}, "диаг");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "app:diagnostics");
  auto items = AppSource().items({}, "диаг");
  auto diag = std::ranges::find(items, std::string("diagnostics"), &PaletteItem::key);
  ASSERT_NE(diag, items.end());
  EXPECT_EQ(hits[0].score, 111 + diag->boost);
  EXPECT_TRUE(hits[0].positions.empty());
}

TEST(PaletteStatusAnswer, NineHitsAndShelvesOfAll) {
  std::vector<PaletteItem> rows;
  for (int i = 0; i < 12; ++i) {
    rows.push_back(row("r" + std::to_string(i), "Row", 20 - i, i < 8 ? "Projects" : "Voice"));
  }
  PaletteContext ctx;
  ctx.clips = {"a", "b"};
  ctx.clip_limit = 48;
  PaletteRegistry reg{std::make_shared<RowsSource>("s", rows)};
  auto status = palette_status(reg, ctx, "", std::nullopt, "Alt+Space");
  EXPECT_EQ(status.hits.size(), 9u);
  EXPECT_EQ(status.shelves, (std::vector<PaletteShelf>{{"Projects", 8}, {"Voice", 4}}));
  EXPECT_EQ(status.hotkey, "Alt+Space");
  EXPECT_EQ(status.clipCount, 2u);
  EXPECT_EQ(status.clipLimit, 48u);

  EXPECT_EQ(palette_status(reg, ctx, "", std::string(""), "").hits.size(), 9u);
  auto voice = palette_status(reg, ctx, "", std::string("Voice"), "");
  EXPECT_EQ(ids(voice.hits), (std::vector<std::string>{"s:r8", "s:r9", "s:r10", "s:r11"}));
  auto none = palette_status(reg, ctx, "", std::string("Nowhere"), "");
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.shelves, status.shelves);
  EXPECT_TRUE(palette_status(reg, ctx, "", std::string("voice"), "").hits.empty());
}

TEST(PaletteStatusAnswer, HitsAreRegroupedByFirstAppearance) {
  PaletteRegistry reg{std::make_shared<RowsSource>(
      "s", std::vector<PaletteItem>{
               row("first", "First", 3, "Projects"), row("second", "Second", 2, "Voice"),
               row("third", "Third", 1, "Projects"), row("fourth", "Fourth", 0, "")})};
  auto status = palette_status(reg, {}, "", std::nullopt, "");
  EXPECT_EQ(ids(status.hits),
            (std::vector<std::string>{"s:first", "s:third", "s:second", "s:fourth"}));
  EXPECT_EQ(status.shelves, (std::vector<PaletteShelf>{{"Projects", 2}, {"Voice", 1}, {"", 1}}));
}

TEST(PaletteChoice, TheIdNamesTheSourceExactly) {
  PaletteRegistry reg{std::make_shared<RowsSource>("app", std::vector<PaletteItem>{}),
                      std::make_shared<RowsSource>("app", std::vector<PaletteItem>{})};
  struct Case {
    std::string id;
    std::string message;
  };
  const Case cases[] = {
      {"quit", "Malformed command"},          {"", "Malformed command"},
      {"APP:quit", "Unknown command source"}, {"nope:quit", "Unknown command source"},
      {"app:open/a:b", "open/a:b|q"},         {"app:", "|q"},
  };
  for (const auto& c : cases) {
    auto out = choose_palette_outcome(reg, {}, c.id, "  q \n", false);
    EXPECT_EQ(out.message, c.message) << c.id;
    EXPECT_FALSE(out.hide) << c.id;
    EXPECT_TRUE(std::holds_alternative<action::Nothing>(out.action)) << c.id;
  }
  EXPECT_EQ(choose_palette_outcome(reg, {}, "app:k", "", true).message, "k||alt");
}

}  // namespace
}  // namespace desktop::palette

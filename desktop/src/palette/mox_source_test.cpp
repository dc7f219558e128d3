#include "desktop/src/palette/mox_source.h"

#include <gtest/gtest.h>

namespace desktop::palette {
namespace {

TEST(MoxSource, PinnedRowsForATypedQuery) {
  MoxSource mox;
  EXPECT_EQ(mox.name(), "mox");
  PaletteContext ctx;
  EXPECT_TRUE(mox.items(ctx, "").empty());
  auto rows = mox.items(ctx, "word");
  ASSERT_EQ(rows.size(), 3u);
  const char* keys[] = {"ask", "note", "todo"};
  const char* titles[] = {"Ask MOX: word", "Save a note: word", "Add a todo: word"};
  const char* glyphs[] = {"^_^", "✎", "☐"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].key, keys[i]);
    EXPECT_EQ(rows[i].title, titles[i]);
    EXPECT_EQ(rows[i].glyph, glyphs[i]);
    EXPECT_EQ(rows[i].boost, 2 - static_cast<int32_t>(i));
    EXPECT_EQ(rows[i].group, "MOX");
    EXPECT_TRUE(rows[i].pinned);
    EXPECT_TRUE(rows[i].runnable);
    EXPECT_TRUE(rows[i].keywords.empty());
  }
  EXPECT_EQ(rows[0].altLabel, "Ask in Vemora");
  EXPECT_EQ(rows[0].subtitle, "MOX answers right here");
  EXPECT_EQ(rows[1].altLabel, "");
  EXPECT_EQ(rows[1].subtitle, "Goes to your notes feed — same as the cube's tile");
  EXPECT_EQ(rows[2].subtitle, "Lands in your board's backlog, assigned to you");
}

TEST(MoxSource, RunAnswers) {
  MoxSource mox;
  struct Case {
    const char* query;
    const char* key;
    size_t action;
    const char* message;
  };
  const Case cases[] = {
      {"buy milk", "note", 10, "Noted"},
      {"buy milk", "todo", 11, "On the board"},
      {"buy milk", "ask", 1, "MOX is opening with your question"},
      {"buy milk", "Note", 0, "Unknown MOX command"},
      {"", "note", 0, "Type the note first"},
      {"", "todo", 0, "Type the task first"},
      {"", "ask", 0, "Type a question for MOX first"},
      {"", "other", 0, "Type a question for MOX first"},
  };
  for (const auto& c : cases) {
    for (bool alt : {false, true}) {
      PaletteOutcome out = mox.run({}, c.key, c.query, alt);
      EXPECT_EQ(out.action.index(), c.action) << c.key;
      EXPECT_EQ(out.message, c.message) << c.key;
      EXPECT_EQ(out.hide, c.action != 0) << c.key;
    }
  }
  EXPECT_EQ(std::get<action::Note>(mox.run({}, "note", "buy milk", false).action).text, "buy milk");
  EXPECT_EQ(std::get<action::BoardTask>(mox.run({}, "todo", "buy milk", false).action).text,
            "buy milk");

  struct Ask {
    const char* query;
    const char* extra;
  };
  const Ask asks[] = {
      {"what is 2+2?", "ask=what%20is%202%2B2%3F"},
      {"café", "ask=caf%C3%A9"},
      {"AZaz09-._~", "ask=AZaz09-._~"},
      {"a/b&c=d", "ask=a%2Fb%26c%3Dd"},
  };
  for (const auto& a : asks) {
    auto out = mox.run({}, "ask", a.query, true);
    EXPECT_EQ(std::get<action::OpenIde>(out.action).extra, a.extra) << a.query;
  }
}

}  // namespace
}  // namespace desktop::palette

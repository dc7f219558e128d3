#include "desktop/src/palette/clip_source.h"

#include <gtest/gtest.h>

namespace desktop::palette {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PreviewLine, Table) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"  two \n\n words\t", 72, "two words"},
      {repeat("a", 100), 72, repeat("a", 71) + "…"},
      {repeat("a", 72), 72, repeat("a", 72)},
      {repeat("é", 72), 72, repeat("é", 72)},
      {repeat("é", 73), 72, repeat("é", 71) + "…"},
      {repeat("a", 70) + "\n\n  b", 72, repeat("a", 70) + " b"},
      {repeat("a", 71) + "   bc", 72, repeat("a", 71) + "…"},
      {"a\u2028b\u3000\u00A0c", 72, "a b c"},
      {"", 72, ""},
      {" \n\t\u00A0", 72, ""},
      {"abc", 1, "…"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_line(c.text, c.limit), c.want) << c.text;
}

TEST(ParseRowIndex, Table) {
  struct Case {
    const char* text;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"2", 2},
      {"+2", 2},
      {"007", 7},
      {"18446744073709551615", SIZE_MAX},
      {"18446744073709551616", std::nullopt},
      {"-2", std::nullopt},
      {"2x", std::nullopt},
      {"+", std::nullopt},
      {"++2", std::nullopt},
      {" 2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_row_index(c.text), c.want) << c.text;
}

std::vector<std::string> keysOf(const std::vector<PaletteItem>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key);
  return out;
}

TEST(ClipSource, EmptyHistory) {
  ClipSource clip;
  EXPECT_EQ(clip.name(), "clip");
  PaletteContext ctx;
  ctx.clip_limit = 48;
  for (const char* query : {"", "paste"}) {
    auto rows = clip.items(ctx, query);
    ASSERT_EQ(keysOf(rows), (std::vector<std::string>{"save", "save-secret", "empty"}));
    EXPECT_EQ(rows[0].title, "Save clipboard to Vemora");
    EXPECT_EQ(rows[0].glyph, "☁");
    EXPECT_EQ(rows[0].boost, -2);
    EXPECT_EQ(rows[1].subtitle, "Hidden behind dots; a shared link expires after one view");
    EXPECT_EQ(rows[1].boost, -3);
    EXPECT_EQ(rows[2].title, "Clipboard history");
    EXPECT_EQ(rows[2].subtitle,
              "Nothing copied since Vemora started — history lives in memory only");
    EXPECT_FALSE(rows[2].runnable);
    EXPECT_EQ(rows[2].boost, 0);
    for (const auto& r : rows) EXPECT_EQ(r.group, "Clipboard");
  }
}

TEST(ClipSource, HistoryRowsOnlyWhileTyping) {
  ClipSource clip;
  PaletteContext ctx;
  ctx.clip_limit = 48;
  ctx.clips = {"é", "", "  two\n\nwords  "};
  EXPECT_EQ(keysOf(clip.items(ctx, "")),
            (std::vector<std::string>{"save", "save-secret", "clear"}));
  auto rows = clip.items(ctx, "x");
  ASSERT_EQ(keysOf(rows), (std::vector<std::string>{"save", "save-secret", "clear", "paste/0",
                                                    "paste/1", "paste/2"}));
  EXPECT_EQ(rows[2].subtitle, "3 of 48 remembered · memory only, never written to disk");
  EXPECT_EQ(rows[2].boost, -14);
  EXPECT_EQ(rows[2].glyph, "⌫");
  EXPECT_EQ(rows[3].subtitle, "1 character · copy back to the clipboard");
  EXPECT_EQ(rows[4].subtitle, "0 characters · copy back to the clipboard");
  EXPECT_EQ(rows[5].subtitle, "14 characters · copy back to the clipboard");
  EXPECT_EQ(rows[5].title, "two words");
  EXPECT_EQ(rows[5].boost, -6);
  EXPECT_EQ(rows[5].glyph, "⎘");
  EXPECT_TRUE(rows[5].runnable);
}

TEST(ClipSource, RunAnswers) {
  ClipSource clip;
  PaletteContext full;
  full.clips = {"a", "b", "third"};
  PaletteContext one;
  one.clips = {"x"};
  PaletteContext none;
  struct Case {
    const PaletteContext* ctx;
    const char* key;
    size_t action;
    const char* message;
    bool hide;
  };
  const Case cases[] = {
      {&none, "save", 8, "Saving to Vemora…", true},
      {&none, "save-secret", 8, "Saving secret…", true},
      {&one, "clear", 7, "Forgot 1 clipboard entries", true},
      {&full, "clear", 7, "Forgot 3 clipboard entries", true},
      {&none, "clear", 0, "Clipboard history is empty", false},
      {&full, "empty", 0, "Nothing copied yet — history is kept in memory only", false},
      {&full, "paste/2", 6, "Copied to the clipboard", true},
      {&full, "paste/+2", 6, "Copied to the clipboard", true},
      {&full, "paste/3", 0, "That clipboard entry is gone", false},
      {&full, "paste/-2", 0, "That clipboard entry is gone", false},
      {&full, "paste/2x", 0, "That clipboard entry is gone", false},
      {&full, "paste/", 0, "That clipboard entry is gone", false},
      {&full, "paste", 0, "That clipboard entry is gone", false},
      {&full, "other", 0, "That clipboard entry is gone", false},
  };
  for (const auto& c : cases) {
    PaletteOutcome out = clip.run(*c.ctx, c.key, "", false);
    EXPECT_EQ(out.action.index(), c.action) << c.key;
    EXPECT_EQ(out.message, c.message) << c.key;
    EXPECT_EQ(out.hide, c.hide) << c.key;
  }
  EXPECT_EQ(std::get<action::CopyText>(clip.run(full, "paste/+2", "", false).action).text, "third");
  EXPECT_TRUE(std::get<action::SaveClip>(clip.run(none, "save-secret", "", true).action).secret);
  EXPECT_FALSE(std::get<action::SaveClip>(clip.run(none, "save", "", true).action).secret);
}

}  // namespace
}  // namespace desktop::palette

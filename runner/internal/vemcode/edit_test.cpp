#include <gtest/gtest.h>

#include "runner/internal/vemcode/internal.h"

namespace runner::vemcode {
namespace {

std::string block(std::string_view searchMarker, std::string_view search,
                  std::string_view replace) {
  return std::string(searchMarker) + "\n" + std::string(search) + "\n=======\n" +
         std::string(replace) + "\n>>>>>>> REPLACE\n";
}

TEST(ParseBlocks, MarkersNeedFiveToNineSigns) {
  struct Case {
    std::string marker;
    bool read;
  } cases[] = {
      {"<<<< SEARCH", false},      {"<<<<<<<<<< SEARCH", false},     {"<<<<< SEARCH", true},
      {"<<<<<<<<< SEARCH", true},  {" \t<<<<<<< \tSEARCH \t", true}, {"<<<<<<<SEARCH", true},
      {"<<<<<<< SEARCH\r", false}, {"<<<<<<< search", false},
  };
  for (const auto& c : cases) {
    auto blocks = ParseBlocks("f.txt", block(c.marker, "old", "new"));
    EXPECT_EQ(blocks.size(), c.read ? 1u : 0u) << c.marker;
    if (c.read && !blocks.empty()) {
      EXPECT_EQ(blocks[0].Path, "f.txt");
      EXPECT_EQ(blocks[0].Search, "old");
      EXPECT_EQ(blocks[0].Replace, "new");
    }
  }
  EXPECT_EQ(ParseBlocks("f", "<<<<<<< SEARCH\na\n  =========  \nb\n >>>>> REPLACE ").size(), 1u);
}

TEST(ParseBlocks, FencesAroundAreSkippedAndAFenceInsideStops) {
  std::string fenced = "Here:\n```\n" + block("<<<<<<< SEARCH", "a\nb", "c") + "```\ndone\n";
  auto blocks = ParseBlocks("x", fenced);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Search, "a\nb");
  EXPECT_EQ(blocks[0].Replace, "c");

  std::string broken = block("<<<<<<< SEARCH", "one", "two") +
                       "<<<<<<< SEARCH\nthree\n```\n=======\nfour\n>>>>>>> REPLACE\n" +
                       block("<<<<<<< SEARCH", "five", "six");
  blocks = ParseBlocks("x", broken);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Search, "one");

  // Markers of the other kinds inside a block are content.
  blocks = ParseBlocks("x", "<<<<<<< SEARCH\n<<<<<<< SEARCH\n=======\n=======\n>>>>>>> REPLACE");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Search, "<<<<<<< SEARCH");
  EXPECT_EQ(blocks[0].Replace, "=======");
}

TEST(ApplyFileEdit, AmbiguityNamesTheChangeOnlyAmongSeveral) {
  std::optional<std::string> content = "x\ny\nx\nz\n";
  auto [one, single] = ApplyFileEdit(content, "f", {{"f", "x", "w"}});
  EXPECT_FALSE(one.has_value());
  EXPECT_EQ(single.Status, "ambiguous");
  EXPECT_EQ(single.Count, 2);
  EXPECT_EQ(single.Message, "the text to replace appears 2 times — too ambiguous to apply safely");

  auto [three, second] =
      ApplyFileEdit(content, "f", {{"f", "y", "Y"}, {"f", "x", "w"}, {"f", "z", "Z"}});
  EXPECT_FALSE(three.has_value());
  EXPECT_EQ(second.Message,
            "the text to replace appears 2 times (change 2 of 3) — too ambiguous to apply safely");

  auto [missing, notFound] = ApplyFileEdit(content, "f", {{"f", "y", "Y"}, {"f", "q", "Q"}});
  EXPECT_EQ(notFound.Status, "not_found");
  EXPECT_EQ(notFound.Message,
            "the text to replace is not in this file (change 2 of 2) — it may have changed since "
            "the answer was written");
}

TEST(ApplyFileEdit, TheLooseMatchDropsTrailingBlanksOfEveryLine) {
  std::optional<std::string> content = "keep  \nalpha\nbeta\t\nend \n";
  auto [out, o] = ApplyFileEdit(content, "f", {{"f", "alpha  \nbeta", "gamma"}});
  ASSERT_TRUE(o.OK()) << o.Message;
  EXPECT_EQ(*out, "keep\ngamma\nend\n");

  auto [rev, o2] = ApplyFileEdit(std::string("a\t \nb\n"), "f", {{"f", "a\nb", "c"}});
  ASSERT_TRUE(o2.OK());
  EXPECT_EQ(*rev, "c\n");

  // A search of blanks only finds nothing once loosened.
  auto [none, o3] = ApplyFileEdit(std::string("a\nb\n"), "f", {{"f", "  ", "x"}});
  EXPECT_EQ(o3.Status, "not_found");
}

TEST(ApplyFileEdit, EmptySearchCreatesOnlyWhereNothingIs) {
  auto [created, o1] = ApplyFileEdit(std::nullopt, "f", {{"f", "", "hello\nworld"}});
  ASSERT_TRUE(o1.OK());
  EXPECT_EQ(*created, "hello\nworld");

  auto [blank, o2] = ApplyFileEdit(std::string(" \n\t"), "f", {{"f", "", "new"}});
  ASSERT_TRUE(o2.OK());
  EXPECT_EQ(*blank, "new");

  auto [kept, o3] = ApplyFileEdit(std::string("text"), "f", {{"f", "", "new"}});
  EXPECT_FALSE(kept.has_value());
  EXPECT_EQ(o3.Status, "exists");
  EXPECT_EQ(o3.Message, "this file already exists, and the change would create it from scratch");

  // A file created by the first block takes the second.
  auto [both, o4] = ApplyFileEdit(std::nullopt, "f", {{"f", "", "a b"}, {"f", "b", "c"}});
  ASSERT_TRUE(o4.OK());
  EXPECT_EQ(*both, "a c");

  auto [absent, o5] = ApplyFileEdit(std::nullopt, "f", {});
  EXPECT_EQ(o5.Status, "not_found");
  EXPECT_EQ(o5.Message, "no edit blocks in this change");
  auto [same, o6] = ApplyFileEdit(std::string("x"), "f", {});
  EXPECT_TRUE(o6.OK());
  EXPECT_EQ(*same, "x");
}

TEST(ApplyFileEdit, OccurrencesDoNotOverlap) {
  EXPECT_EQ(countOf("aaa", "aa"), 1);
  EXPECT_EQ(countOf("aaaa", "aa"), 2);
  EXPECT_EQ(countOf("abc", ""), 0);
  auto [out, o] = ApplyFileEdit(std::string("aaa"), "f", {{"f", "aa", "b"}});
  ASSERT_TRUE(o.OK());
  EXPECT_EQ(*out, "ba");
}

TEST(DiffRows, OneStretchBetweenHeadAndTail) {
  std::vector<DiffRow> rows = DiffRows("a\nb\nc", "a\nx\nc", 2);
  std::vector<DiffRow> want = {{"ctx", "a"}, {"del", "b"}, {"add", "x"}, {"ctx", "c"}};
  EXPECT_EQ(rows, want);
  EXPECT_EQ(CountChanges("a\nb\nc", "a\nx\nc"), std::make_pair(1, 1));

  std::vector<DiffRow> same = DiffRows("1\n2\n3\n4", "1\n2\n3\n4", 2);
  std::vector<DiffRow> last2 = {{"ctx", "3"}, {"ctx", "4"}};
  EXPECT_EQ(same, last2);
  EXPECT_EQ(CountChanges("1\n2\n3\n4", "1\n2\n3\n4"), std::make_pair(0, 0));

  // Lines shared inside the stretch still count as removed and added.
  EXPECT_EQ(CountChanges("a\nb\nc\nd", "a\nc\nb\nd"), std::make_pair(2, 2));
  EXPECT_EQ(CountChanges("", "one\ntwo"), std::make_pair(2, 0));
  EXPECT_EQ(CountChanges("a\n", "a\nb\n"), std::make_pair(1, 0));
}

TEST(RenderDiff, ControlCharactersAreMadeVisible) {
  Palette pal;
  pal.Add = "<A>";
  pal.Del = "<D>";
  pal.Dim = "<M>";
  pal.Reset = "</>";
  std::string out = RenderDiff({{"ctx", "same"}, {"del", "a\x1b[31mred"}, {"add", "crlf\r"}}, pal);
  EXPECT_EQ(out, "<M>  same</>\n<D>- a\\e[31mred</>\n<A>+ crlf\\r</>\n");

  EXPECT_EQ(visible("plain é\ttab"), "plain é\ttab");
  EXPECT_EQ(visible("bell\x07 del\x7f c1\xc2\x85"), "bell\\x07 del\\x7f c1\\x85");
  EXPECT_EQ(visible("ok\xff"), "ok\xff");  // nothing unprintable: left as it is
  EXPECT_EQ(visible("\x01\xff"), "\\x01\uFFFD");
}

}  // namespace
}  // namespace runner::vemcode

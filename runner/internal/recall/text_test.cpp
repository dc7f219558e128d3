#include "runner/internal/recall/text.h"

#include <gtest/gtest.h>

#include <string>

namespace runner::recall {
namespace {

Doc docOf(std::string text) {
  Doc d;
  d.Source = "files";
  d.ID = "/ws/a.md";
  d.Title = "a.md";
  d.Ref = "a.md";
  d.At = 42;
  d.Text = std::move(text);
  return d;
}

TEST(Split, ThousandLettersMakeTwoChunks) {
  auto chunks = Split(0, 0, docOf(std::string(1000, 'x')));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Key, "files:/ws/a.md#0");
  EXPECT_EQ(chunks[0].Text, std::string(600, 'x'));
  EXPECT_EQ(chunks[1].Key, "files:/ws/a.md#1");
  EXPECT_EQ(chunks[1].Text, std::string(400, 'x'));
  EXPECT_EQ(chunks[1].Source, "files");
  EXPECT_EQ(chunks[1].DocID, "/ws/a.md");
  EXPECT_EQ(chunks[1].Title, "a.md");
  EXPECT_EQ(chunks[1].Ref, "a.md");
  EXPECT_EQ(chunks[1].At, 42);
  EXPECT_EQ(chunks[1].Hash, Hash(chunks[1].Text));
}

TEST(Split, CutsAtALineFeedAmongTheLastQuarter) {
  struct Case {
    size_t feedAt;
    size_t firstLen;  // the line feed itself is trimmed away
    size_t secondLen;
  };
  for (Case c :
       {Case{500, 500, 499}, Case{450, 450, 549}, Case{449, 600, 400}, Case{400, 600, 400}}) {
    std::string text(1000, 'x');
    text[c.feedAt] = '\n';
    auto chunks = Split(0, 0, docOf(text));
    ASSERT_EQ(chunks.size(), 2u) << c.feedAt;
    EXPECT_EQ(chunks[0].Text.size(), c.firstLen) << c.feedAt;
    EXPECT_EQ(chunks[1].Text.size(), c.secondLen) << c.feedAt;
  }
}

TEST(Split, OverlapOutsideItsRangeIsAnEighth) {
  std::string text(250, 'y');
  for (int overlap : {150, -1}) {
    auto chunks = Split(100, overlap, docOf(text));
    ASSERT_GE(chunks.size(), 2u);
    // The second stretch starts 12 characters before the first one ended.
    EXPECT_EQ(chunks[0].Text.size(), 100u);
    EXPECT_EQ(chunks.size(), 3u) << overlap;  // 0-100, 88-188, 176-250
    EXPECT_EQ(chunks[2].Text.size(), 74u) << overlap;
  }
  auto none = Split(100, 0, docOf(text));
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[2].Text.size(), 50u);
}

TEST(Split, HeadingGoesInFrontOfLaterChunks) {
  std::string text = "# Setup\n" + std::string(700, 'z');
  auto chunks = Split(0, 0, docOf(text));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_TRUE(chunks[0].Text.starts_with("# Setup\n"));
  EXPECT_EQ(chunks[0].Text.size(), 600u);
  EXPECT_EQ(chunks[1].Text, "# Setup\n" + std::string(108, 'z'));

  // A stretch that begins with its own heading gets nothing in front.
  std::string two = "# One\n" + std::string(594, 'a') + "## Two\n" + std::string(10, 'b');
  auto own = Split(0, 0, docOf(two));
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[1].Text, "## Two\n" + std::string(10, 'b'));
}

TEST(Split, BlankTextsAndStretchesMakeNoChunk) {
  EXPECT_TRUE(Split(0, 0, docOf("")).empty());
  EXPECT_TRUE(Split(0, 0, docOf(" \n\t  \n")).empty());
  // The middle stretch is all blanks: it is skipped and the numbers stay dense.
  std::string text = std::string(10, 'a') + std::string(10, ' ') + std::string(10, 'b');
  auto chunks = Split(10, 0, docOf(text));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Key, "files:/ws/a.md#0");
  EXPECT_EQ(chunks[1].Key, "files:/ws/a.md#1");
  EXPECT_EQ(chunks[1].Text, std::string(10, 'b'));
}

TEST(Split, CountsCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 700; ++i) text += "ж";
  auto chunks = Split(0, 0, docOf(text));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Text.size(), 1200u);
}

TEST(LastHeading, FindsTheLastHeadingLine) {
  EXPECT_EQ(lastHeading(U"intro\n  ## Install  \ntext\n"), "## Install");
  EXPECT_EQ(lastHeading(U"# A\nx\n# B\ny"), "# B");
  EXPECT_EQ(lastHeading(U"plain\ntext"), "");
  EXPECT_EQ(lastHeading(U""), "");
}

TEST(Hash, IsTheFirstEightBytesOfSha256) {
  // SHA-256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c14");
}

TEST(Tokens, KeepsWordsAndSingleDigits) {
  EXPECT_EQ(Tokens("Hi, I'm v-2 — 3 apples"), (std::vector<std::string>{"hi", "2", "3", "apples"}));
  EXPECT_EQ(Tokens("МОСКВА москва"), (std::vector<std::string>{"москва", "москва"}));
  EXPECT_EQ(Tokens("x ٣ a1b"), (std::vector<std::string>{"٣", "a1b"}));
  EXPECT_TRUE(Tokens("  ... — !").empty());
}

TEST(Fold, Table) {
  struct Case {
    const char* token;
    const char* key;
  };
  for (Case c : {Case{"cyrillic", "srlk"}, Case{"Москва", "mskv"}, Case{"Moscow", "mskv"},
                 Case{"ещё", "esh"}, Case{"tot", "t"}, Case{"alpha", "alph"}, Case{"1100", "10"},
                 Case{"ъь", ""}, Case{"quick", "k"}, Case{"щука", "shk"}, Case{"cent", "snt"},
                 Case{"wyx", "vx"}, Case{"объект", "obkt"}}) {
    EXPECT_EQ(Fold(c.token), c.key) << c.token;
  }
}

}  // namespace
}  // namespace runner::recall

#include "core/model/text.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace core::model {
namespace {

constexpr std::string_view kSentence = "a fixed sentence of the program";
constexpr std::array<std::string_view, 2> kWords{"pure", "effect"};

TEST(TextTest, FixedOwnedAndEmptyReadAlike) {
  std::string made = "made at run time, longer than a short string holds";
  const Text texts[] = {Text::fixed(kSentence), Text(made), Text(), Text(std::string_view{}),
                        Text(std::string_view("\0x", 2))};
  const std::string_view want[] = {kSentence, made, "", "", std::string_view("\0x", 2)};
  for (size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(texts[i].view(), want[i]) << i;
    EXPECT_EQ(texts[i].size(), want[i].size()) << i;
    EXPECT_EQ(texts[i].empty(), want[i].empty()) << i;
    EXPECT_EQ(texts[i].str(), std::string(want[i])) << i;
    EXPECT_TRUE(texts[i] == want[i]) << i;
    EXPECT_TRUE(texts[i] == Text(want[i])) << i;
    std::ostringstream os;
    os << texts[i];
    EXPECT_EQ(os.str(), std::string(want[i])) << i;
  }
  made.assign(made.size(), 'x');  // an owned text is a copy
  EXPECT_EQ(texts[1].view(), "made at run time, longer than a short string holds");
  EXPECT_FALSE(texts[0] == texts[1]);
  EXPECT_TRUE(Text::fixed(kSentence).shares(texts[0]));
  // A fixed text is referenced where it stands.
  EXPECT_EQ(texts[0].view().data(), kSentence.data());
}

TEST(TextTest, CopiesShareMovesHandOver) {
  Text a("shared by its copies");
  Text b = a;
  EXPECT_TRUE(b.shares(a));
  EXPECT_EQ(b.view().data(), a.view().data());
  Text c;
  c = b;
  EXPECT_TRUE(c.shares(a));
  c = *&c;  // a text assigned to itself stays
  EXPECT_EQ(c, "shared by its copies");
  Text d = std::move(c);
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(d.shares(a));
  a = Text("another");
  EXPECT_EQ(a, "another");
  EXPECT_EQ(b, "shared by its copies");
  b = std::move(d);
  EXPECT_EQ(b, "shared by its copies");
  b = Text::fixed(kSentence);
  EXPECT_EQ(b, kSentence);
}

TEST(TextTest, AmongReferencesTheTableEntryElseOwns) {
  const struct {
    std::string_view s;
    bool fixed;
  } cases[] = {{"pure", true}, {"effect", true}, {"Pure", false}, {"", false}, {"effects", false}};
  for (const auto& c : cases) {
    const std::string s(c.s);  // not the table's own bytes
    Text t = Text::among(kWords, s);
    EXPECT_EQ(t, c.s) << c.s;
    EXPECT_EQ(t.view().data() == kWords[0].data() || t.view().data() == kWords[1].data(),
              c.fixed && !c.s.empty())
        << c.s;
  }
}

TEST(TextTest, CopiesAcrossThreadsLeaveTheTextWhole) {
  Text shared("held by many threads at once");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      std::vector<Text> mine;
      for (int i = 0; i < 10'000; ++i) mine.push_back(shared);
      for (const Text& m : mine) ASSERT_EQ(m, "held by many threads at once");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, "held by many threads at once");
}

}  // namespace
}  // namespace core::model

#include "runner/internal/memory/entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "runner/internal/memory/store.h"
#include "tests/support/tempdir.h"

namespace runner::memory {
namespace {

TEST(MemoryID, WordsSplitAtEveryUnicodeSpace) {
  const std::string spaces[] = {"\t",     "\n",
                                "\v",     "\f",
                                "\r",     " ",
                                "\u0085", "\u00A0",
                                "\u1680", "\u2000",
                                "\u2001", "\u2002",
                                "\u2003", "\u2004",
                                "\u2005", "\u2006",
                                "\u2007", "\u2008",
                                "\u2009", "\u200A",
                                "\u2028", "\u2029",
                                "\u202F", "\u205F",
                                "\u3000", " \u00A0\u3000 "};
  const std::string plain = IDFor("fact", "two words");
  for (const auto& space : spaces) {
    EXPECT_EQ(IDFor("fact", "two" + space + "words"), plain) << space;
    EXPECT_EQ(IDFor("fact", space + "Two" + space + "Words" + space), plain) << space;
  }
  // Not white space, so part of the word.
  for (const std::string joiner : {"\u200B", "\u180E", "\uFEFF", "\u00AD", "_"}) {
    EXPECT_NE(IDFor("fact", "two" + joiner + "words"), plain) << joiner;
  }
}

TEST(MemoryID, AStoredIdIsKeptAsWritten) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/memory.jsonl";
  auto store = OpenFile(path);
  ASSERT_TRUE(store);
  // The ids these texts got when only ASCII white space split words.
  const std::string oldFact = "1bb21739b7ef8081";
  const std::string oldEpisode = "1d430f40aa8e85a5";
  ASSERT_NE(IDFor("fact", "two\u00A0words"), oldFact);
  ASSERT_NE(IDFor("episode", "two\u00A0words"), oldEpisode);
  std::ofstream(path) << "{\"id\":\"" << oldFact
                      << "\",\"kind\":\"fact\",\"fact\":\"two\u00A0words\",\"at\":1800000000}\n"
                      << "{\"id\":\"" << oldEpisode
                      << "\",\"kind\":\"episode\",\"text\":\"two\u00A0words\",\"at\":1800000000}\n"
                      << "{\"id\":\"s1\",\"kind\":\"summary\",\"text\":\"sum\",\"covers\":[\""
                      << oldEpisode << "\"],\"at\":1800000000}\n";
  auto all = (*store)->List(0);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, oldFact);
  EXPECT_EQ((*all)[1].ID, oldEpisode);

  // The summary covers the episode by the id stored with it.
  auto now = base::SysTime(std::chrono::seconds(1'800'000'000));
  auto picked = Select(*all, now, 12);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].ID, "s1");
  EXPECT_EQ(picked[1].ID, oldFact);
}

}  // namespace
}  // namespace runner::memory

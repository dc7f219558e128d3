#include "base/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace base {
namespace {

std::vector<std::string> linesOf(const std::string& path, size_t max) {
  std::vector<std::string> out;
  auto ok = forEachLine(path, max, [&](std::string_view l) { out.emplace_back(l); });
  EXPECT_TRUE(ok) << ok.error().message();
  return out;
}

TEST(ForEachLine, SkipsOverlongLinesAndReadsOn) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/f";
  std::string longLine(600u << 10, 'x');  // spans more than one read
  std::ofstream(path) << "a\n" << longLine << "\nb\n\nlast";
  EXPECT_EQ(linesOf(path, 1000), (std::vector<std::string>{"a", "b", "", "last"}));
  EXPECT_EQ(linesOf(path, longLine.size()).size(), 5u);
  std::ofstream(path) << "a\n" << longLine;
  EXPECT_EQ(linesOf(path, 1000), (std::vector<std::string>{"a"}));
}

TEST(ForEachLine, MissingFileIsNotExist) {
  testsupport::TempDir dir;
  auto ok = forEachLine(dir.path() + "/none", 10, [](std::string_view) {});
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().is(kNotExist));
}

TEST(AppendLine, StartsOnANewLineAfterATornOne) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "x\n"},    {"empty", "", "x\n"},
      {"whole", "a\n", "a\nx\n"},          {"torn", "{\"cut", "{\"cut\nx\n"},
      {"blank last", "a\n\n", "a\n\nx\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path() + "/" + c.name;
    if (c.before) std::ofstream(path, std::ios::binary) << *c.before;
    ASSERT_TRUE(appendLine(path, "x", false));
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.after);
  }
  std::string torn = dir.path() + "/torn";
  ASSERT_TRUE(appendLine(torn, "y", true));
  EXPECT_EQ(linesOf(torn, 100), (std::vector<std::string>{"{\"cut", "x", "y"}));
}

TEST(ForEachLineBackward, TheSameLinesNewestFirst) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/f";
  std::string longLine(150u << 10, 'x');  // spans more than one read
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string cases[] = {
      "",
      "\n",
      "\n\n",
      "one",
      "one\n",
      "a\n" + longLine + "\nb\n\nlast",
      "a\n" + longLine,
      longLine + "\nz\n",
      many,
      many + longLine + "\n" + many + "tail",
  };
  for (const auto& text : cases) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
    for (size_t max : {size_t(1000), longLine.size()}) {
      std::vector<std::string> back;
      auto ok = forEachLineBackward(path, max, [&](std::string_view l) {
        back.emplace_back(l);
        return true;
      });
      ASSERT_TRUE(ok) << ok.error().message();
      std::vector<std::string> want = linesOf(path, max);
      std::reverse(want.begin(), want.end());
      EXPECT_EQ(back, want) << text.size() << " bytes, lines up to " << max;
    }
  }
}

TEST(ForEachLineBackward, StopsWhenAsked) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/f";
  std::ofstream(path) << "a\nb\nc\nd\n";
  std::vector<std::string> got;
  ASSERT_TRUE(forEachLineBackward(path, 10, [&](std::string_view l) {
    got.emplace_back(l);
    return got.size() < 2;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"d", "c"}));
  EXPECT_TRUE(forEachLineBackward(dir.path() + "/none", 10, [](std::string_view) {
                return true;
              }).error().is(kNotExist));
}

}  // namespace
}  // namespace base

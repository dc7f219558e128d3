#include "base/lines.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base

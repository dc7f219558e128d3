#include "base/lines.h"

#include <gtest/gtest.h>

#include <fstream>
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

}  // namespace
}  // namespace base

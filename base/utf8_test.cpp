#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(LowerUnicode, Table) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"README.md", "readme.md"},
      {"\xC3\x84pfel \xC3\x96L", "\xC3\xA4pfel \xC3\xB6l"},  // Äpfel ÖL
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},              // ΣΑ
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // bad bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(lowerUnicode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base

#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/strings.h"

namespace base {
namespace {

TEST(Random, BytesOfTheAskedLength) {
  for (size_t n : {0u, 1u, 16u, 32u, 1000u}) {
    auto b = randomBytes(n);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->size(), n);
  }
}

TEST(Random, HexIsTwoLowerCaseDigitsPerByte) {
  for (size_t n : {0u, 1u, 4u, 32u}) {
    auto h = randomHex(n);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->size(), 2 * n);
    for (char c : *h) EXPECT_TRUE(isHex(c) && !isUpper(c)) << *h;
  }
}

TEST(Random, DrawsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto h = randomHex(16);
    ASSERT_TRUE(h);
    EXPECT_TRUE(seen.insert(*h).second) << *h;
  }
  // Every byte value turns up in a large enough draw, so no bits are stuck.
  auto b = randomBytes(1 << 16);
  ASSERT_TRUE(b);
  std::set<unsigned char> values(b->begin(), b->end());
  EXPECT_EQ(values.size(), 256u);
}

}  // namespace
}  // namespace base

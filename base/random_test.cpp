#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/strings.h"

namespace base {
namespace {

TEST(Random, BytesOfTheAskedLength) {
  // Past 32 MiB the kernel answers a request in part: the rest must still be drawn.
  for (size_t n :
       {size_t{0}, size_t{1}, size_t{16}, size_t{32}, size_t{1000}, (size_t{32} << 20) + 7}) {
    auto b = randomBytes(n);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->size(), n);
    // The end is drawn too, not left as the zeros it started as.
    if (n >= 1000) {
      EXPECT_NE(b->substr(n - 64), std::string(64, '\0'));
    }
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

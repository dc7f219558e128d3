#include "runner/internal/journal/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace runner::journal {
namespace {

TEST(JournalBytesTest, TellsApartTextsThatDifferInAnyOneByteOfAnyLength) {
  // Lengths on both sides of each word size the compare reads in, a byte changed at each place.
  for (size_t n = 0; n <= 25; ++n) {
    SCOPED_TRACE(n);
    std::string a(n, 'a');
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    std::string b = a;
    EXPECT_TRUE(sameBytes(a, b));
    for (size_t i = 0; i < n; ++i) {
      b[i] ^= 0x20;
      EXPECT_FALSE(sameBytes(a, b)) << i;
      b[i] = a[i];
    }
    EXPECT_FALSE(sameBytes(a, a + "a"));
    // Views inside a longer text end where their size says.
    std::string longer = a + "zzzzzzzz";
    EXPECT_TRUE(sameBytes(std::string_view(longer).substr(0, n), a));
  }
}

}  // namespace
}  // namespace runner::journal

#pragma once

// Equality of the short texts the line reader and the fold index compare on every line (keys,
// ids, filtered members), without a call into the C library for each.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace runner::journal {

[[gnu::always_inline]] inline bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  const size_t n = a.size();
  // Most are shorter than a word: two loads that overlap cover them, never a byte at a time.
  auto same = [&]<typename Word>(Word, size_t at) {
    Word x, y;
    std::memcpy(&x, p + at, sizeof x);
    std::memcpy(&y, q + at, sizeof y);
    return x == y;
  };
  if (n >= 8) {
    for (size_t k = 0; k + 8 < n; k += 8) {
      if (!same(uint64_t{}, k)) return false;
    }
    return same(uint64_t{}, n - 8);
  }
  if (n >= 4) return same(uint32_t{}, 0) && same(uint32_t{}, n - 4);
  if (n == 0) return true;
  return p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
}

}  // namespace runner::journal

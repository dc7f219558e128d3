#pragma once

// Equality of the short texts the line reader and the fold index compare on every line (keys,
// ids, filtered members), without a call into the C library for each.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace runner::journal {

inline bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  size_t n = a.size();
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n) {
    if (*p++ != *q++) return false;
  }
  return true;
}

}  // namespace runner::journal

#include "desktop/src/palette/fuzzy.h"

#include <algorithm>

#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace desktop::palette {

namespace {

constexpr int32_t kWordStart = 24;
constexpr int32_t kTextStart = 30;
constexpr int32_t kGapStep = 3;
constexpr uint32_t kGapCap = 12;
constexpr int32_t kAdjacent = 18;
constexpr uint32_t kTailCap = 40;
constexpr int32_t kPrefix = 40;

// The next character of s at i, a byte that is not UTF-8 standing as U+FFFD.
char32_t nextChar(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  char32_t cp;
  size_t n = base::decodeUtf8(s, i, cp);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

char32_t foldFirst(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(base::toLowerASCII(static_cast<char>(c)));
  char32_t out[base::kMaxCaseMapping];
  base::lowerFull(c, out);
  return out[0];
}

bool alphabetic(char32_t c) {
  if (c < 0x80) return base::isAlpha(static_cast<char>(c));
  return base::isAlphabetic(c);
}
bool numeric(char32_t c) {
  if (c < 0x80) return base::isDigit(static_cast<char>(c));
  return base::isNumeric(c);
}
bool lowercase(char32_t c) {
  return c < 0x80 ? base::isLower(static_cast<char>(c)) : base::isLowercase(c);
}
bool uppercase(char32_t c) {
  return c < 0x80 ? base::isUpper(static_cast<char>(c)) : base::isUppercase(c);
}

// Whether c, written after p, begins a word (on the characters as written).
bool wordStart(char32_t p, char32_t c) {
  bool pAlpha = alphabetic(p);
  if (!pAlpha && !numeric(p)) return true;
  if (lowercase(p) && uppercase(c)) return true;
  return pAlpha && numeric(c);
}

}  // namespace

std::optional<FuzzyMatch> fuzzy_score(std::string_view query, std::string_view text) {
  // The query is short: its prepared form fits a small local buffer most of the time.
  std::u32string q;
  q.reserve(query.size());
  for (size_t i = 0; i < query.size();) {
    char32_t c = nextChar(query, i);
    if (base::isUnicodeSpace(c)) continue;
    char32_t lower[base::kMaxCaseMapping];
    size_t n = base::lowerFull(c, lower);
    q.append(lower, n);
  }
  FuzzyMatch m;
  if (q.empty()) return m;
  const size_t k = q.size();
  m.positions.reserve(k);

  // One forward walk: the greedy search never goes back, and after the last match only the
  // characters up to the tail cap need counting.
  size_t byte = 0;
  uint32_t index = 0;
  char32_t prev = 0;
  uint32_t last = 0;
  for (size_t j = 0; j < k; ++j) {
    bool found = false;
    while (byte < text.size()) {
      char32_t c = nextChar(text, byte);
      uint32_t at = index++;
      char32_t p = prev;
      prev = c;
      if (foldFirst(c) != q[j]) continue;
      m.positions.push_back(at);
      if (at == 0 || wordStart(p, c)) m.score += kWordStart;
      if (at == 0) m.score += kTextStart;
      uint32_t gap = j == 0 ? at : at - last - 1;
      if (j > 0 && gap == 0) {
        m.score += kAdjacent;
      } else {
        m.score -= kGapStep * static_cast<int32_t>(std::min(gap, kGapCap));
      }
      last = at;
      found = true;
      break;
    }
    if (!found) return std::nullopt;
  }
  uint32_t tail = 0;
  while (byte < text.size() && tail < kTailCap) {
    nextChar(text, byte);
    ++tail;
  }
  m.score -= static_cast<int32_t>(tail);
  // The greedy search takes 0 .. K-1 exactly when the folded text begins with the query.
  if (m.positions.back() == k - 1) m.score += kPrefix;
  return m;
}

}  // namespace desktop::palette

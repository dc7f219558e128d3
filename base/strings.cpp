#include "base/strings.h"

#include <fmt/format.h>

#include <cstring>

#include "base/utf8.h"

namespace base {

std::string_view trimView(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimView(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return s.substr(0, 0);
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimUnicodeView(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t n = decodeUtf8(s, i, c);
    bool space = n > 0 && isUnicodeSpace(c);
    if (n == 0) n = 1;
    if (!space) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerASCII(c);
  return out;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toUpperASCII(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  // Names mostly come spelled alike: eight equal bytes at a time, folding only where they differ.
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x == y) continue;
    for (size_t k = i; k < i + 8; ++k) {
      if (toLowerASCII(a[k]) != toLowerASCII(b[k])) return false;
    }
  }
  for (; i < a.size(); ++i) {
    if (toLowerASCII(a[i]) != toLowerASCII(b[i])) return false;
  }
  return true;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

bool isPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t k = s.find(sep);
    out.emplace_back(s.substr(0, k));
    if (k == std::string_view::npos) return out;
    s.remove_prefix(k + 1);
  }
}

std::vector<std::string_view> fieldsView(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> fieldsUnicodeView(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t n = decodeUtf8(s, i, c);
    if (n > 0 && isUnicodeSpace(c)) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + n;
    }
    i += n > 0 ? n : 1;
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string_view> views = fieldsView(s);
  return {views.begin(), views.end()};
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever differs; the empty asm keeps the compiler from stopping at
  // the first difference.
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
    asm volatile("" : "+r"(diff));
  }
  for (; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

std::string base36(int64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Unsigned, so the smallest int64 has a magnitude too.
  uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  do {
    out.insert(out.begin(), kDigits[u % 36]);
    u /= 36;
  } while (u > 0);
  if (n < 0) out.insert(out.begin(), '-');
  return out;
}

std::string sizeText(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

}  // namespace base

#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <iterator>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"

namespace base {

bool isAlphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool isNumeric(char32_t c) {
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool isLowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }

bool isUppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

bool isDecimalDigit(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

char32_t lowerSimple(char32_t c) {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

char32_t upperSimple(char32_t c) {
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}

bool equalFoldUnicode(std::string_view a, std::string_view b) {
  auto next = [](std::string_view s, size_t& i) {
    char32_t c = 0;
    size_t n = decodeUtf8(s, i, c);
    i += n > 0 ? n : 1;
    return n > 0 ? static_cast<UChar32>(c) : UChar32{0xFFFD};
  };
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    UChar32 x = next(a, i);
    UChar32 y = next(b, j);
    if (x != y && u_foldCase(x, U_FOLD_CASE_DEFAULT) != u_foldCase(y, U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

size_t lowerFull(char32_t c, char32_t (&out)[kMaxCaseMapping]) {
  if (c < 0x80) {
    out[0] = static_cast<char32_t>(toLowerASCII(static_cast<char>(c)));
    return 1;
  }
  UChar src[2];
  int32_t srcLen = 0;
  UBool bad = false;
  U16_APPEND(src, srcLen, 2, static_cast<UChar32>(c), bad);
  UChar dst[2 * kMaxCaseMapping + 2];
  UErrorCode err = U_ZERO_ERROR;
  int32_t len =
      bad ? 0 : u_strToLower(dst, static_cast<int32_t>(std::size(dst)), src, srcLen, "", &err);
  if (bad || U_FAILURE(err) || len <= 0) {
    out[0] = c;
    return 1;
  }
  size_t n = 0;
  for (int32_t i = 0; i < len && n < kMaxCaseMapping;) {
    UChar32 cp;
    U16_NEXT(dst, i, len, cp);
    out[n++] = static_cast<char32_t>(cp);
  }
  return n;
}

std::string upperUnicode(std::string_view s) {
  if (s.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  std::vector<UChar> src(s.size() + 1);
  int32_t srcLen = 0;
  u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &srcLen, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(s);
  // A character's upper case is at most three characters long.
  std::vector<UChar> dst(static_cast<size_t>(srcLen) * kMaxCaseMapping + 1);
  int32_t dstLen =
      u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), srcLen, "", &err);
  if (U_FAILURE(err)) return std::string(s);
  std::string out(static_cast<size_t>(dstLen) * 3, '\0');
  int32_t outLen = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLen, dst.data(), dstLen, &err);
  if (U_FAILURE(err)) return std::string(s);
  out.resize(static_cast<size_t>(outLen));
  return out;
}

}  // namespace base

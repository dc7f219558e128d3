#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <iterator>

namespace base {

bool isAlphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool isNumeric(char32_t c) {
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool isLowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }

bool isUppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

size_t lowerFull(char32_t c, char32_t (&out)[kMaxCaseMapping]) {
  if (c < 0x80) {
    out[0] = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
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

}  // namespace base

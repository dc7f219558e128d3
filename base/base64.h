#pragma once

// Base64 with the standard alphabet and "=" padding, over OpenSSL's block coder.

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Text that is not base64 of the form the decoder was asked for.
inline const ErrorKind kBadBase64{"illegal base64 data"};

// Padded to a multiple of four characters, no line breaks.
std::string base64Encode(std::string_view data);

// What a decoder lets through beyond the one canonical text of each byte string, for readers
// that have always taken their peers' text this way.
struct Base64DecodeOptions {
  // "\r" and "\n" are skipped wherever they stand, as writers that break lines put them.
  bool skipLineEnds = false;
  // The bits of the last character beyond the data may be set.
  bool allowTrailingBits = false;
};

// Strict unless told otherwise, so that one text means one byte string: only the standard
// alphabet, a length that is a multiple of four, at most two "=" and only at the very end, and
// the unused bits of the last character zero. An error has the kind kBadBase64 and names the
// first input byte that breaks the form (the length of the text when it stops short).
Result<std::string> base64Decode(std::string_view text, Base64DecodeOptions options = {});

}  // namespace base

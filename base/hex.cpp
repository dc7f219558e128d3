#include "base/hex.h"

namespace base {

std::string hexEncode(std::string_view bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hexDigit(c >> 4, letters);
    out += hexDigit(c, letters);
  }
  return out;
}

}  // namespace base

#pragma once

// Bytes as hexadecimal text.

#include <string>
#include <string_view>

namespace base {

enum class HexCase { kLower, kUpper };

// The digit of the low four bits of `v`.
constexpr char hexDigit(unsigned v, HexCase letters = HexCase::kLower) {
  return (letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 0x0f];
}

// Two digits a byte, lower case unless asked.
std::string hexEncode(std::string_view bytes, HexCase letters = HexCase::kLower);

// The value of one hexadecimal digit of either case; -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base

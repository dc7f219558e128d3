#include "base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Hex, EncodeLowerCaseTwoDigitsPerByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {std::string(1, '\x00'), "00"},
      {"\xff", "ff"},
      {std::string("\x00\x0f\xa0\xff", 4), "000fa0ff"},
      {std::string("\x00\xab\x0f", 3), "00ab0f"},
      {"abc", "616263"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(c.in), c.want) << c.want;

  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string hex = hexEncode(all);
  ASSERT_EQ(hex.size(), 512u);
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(hexDigitValue(hex[2 * b]) * 16 + hexDigitValue(hex[2 * b + 1]), b) << b;
  }
}

TEST(Hex, EncodeUpperCaseWhenAsked) {
  EXPECT_EQ(hexEncode(std::string("\x00\xab\x0f\xff", 4), HexCase::kUpper), "00AB0FFF");
  EXPECT_EQ(hexEncode("", HexCase::kUpper), "");
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(hexDigitValue(hexDigit(v)), static_cast<int>(v)) << v;
    EXPECT_EQ(hexDigitValue(hexDigit(v, HexCase::kUpper)), static_cast<int>(v)) << v;
  }
  EXPECT_EQ(hexDigit(0x1c), 'c');
  EXPECT_EQ(hexDigit(0x1c, HexCase::kUpper), 'C');
}

TEST(Hex, DigitValue) {
  struct Case {
    char c;
    int want;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1},
      {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\xff', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hexDigitValue(c.c), c.want) << c.c;
  static_assert(hexDigitValue('e') == 14);
}

}  // namespace
}  // namespace base

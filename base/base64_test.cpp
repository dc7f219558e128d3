#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(Base64, DecodesOnlyTheFormItIsAskedFor) {
  constexpr Base64DecodeOptions strict;
  constexpr Base64DecodeOptions lineEnds{.skipLineEnds = true};
  constexpr Base64DecodeOptions trailingBits{.allowTrailingBits = true};
  struct Case {
    std::string text;
    Base64DecodeOptions options;
    std::optional<std::string> bytes;  // nothing: refused
    size_t at = 0;                     // the input byte a refusal names
  };
  const std::vector<Case> cases = {
      {"", strict, ""},
      {"Zm9v", strict, "foo"},
      {"Zm8=", strict, "fo"},
      {"Zg==", strict, "f"},
      {"aA==", strict, "h"},
      {"aGk=", strict, "hi"},
      {"aGkh", strict, "hi!"},
      {"YWI=", strict, "ab"},
      {"YWJj", strict, "abc"},
      {"Zm9vYmFy", strict, "foobar"},
      {"aGkhaGk=", strict, "hi!hi"},
      {"AAAA", strict, std::string(3, '\0')},
      {"AP/+", strict, std::string("\0\xff\xfe", 3)},
      {"AP8=", strict, std::string("\0\xff", 2)},
      {"+/8=", strict, "\xfb\xff"},
      // a length that is not a multiple of four
      {"Zg", strict, std::nullopt, 2},
      {"aA", strict, std::nullopt, 2},
      {"aGk", strict, std::nullopt, 3},
      {"YWI", strict, std::nullopt, 3},
      {"aA=", strict, std::nullopt, 3},
      {"Zg=", strict, std::nullopt, 3},
      {"aGk==", strict, std::nullopt, 4},
      {"Zm9vY", strict, std::nullopt, 5},
      // outside the alphabet, the URL-safe one included
      {"Zm9v!A==", strict, std::nullopt, 4},
      {"YW*=", strict, std::nullopt, 2},
      {"aGk\xc3", strict, std::nullopt, 3},
      {"aGk-", strict, std::nullopt, 3},
      {"aG_=", strict, std::nullopt, 2},
      {std::string("Zm\0v", 4), strict, std::nullopt, 2},
      // "=" inside the text
      {"Z=g=", strict, std::nullopt, 1},
      {"YW=I", strict, std::nullopt, 3},
      {"aG=k", strict, std::nullopt, 3},
      {"Zg==Zg==", strict, std::nullopt, 4},
      {"aGk=aGk=", strict, std::nullopt, 4},
      // white space and line ends
      {"Zm 9v", strict, std::nullopt, 2},
      {"aG k", strict, std::nullopt, 2},
      {"YW I", strict, std::nullopt, 2},
      {"\taGk=", strict, std::nullopt, 0},
      {"aGk=\n", strict, std::nullopt, 4},
      {"YWI=\n", strict, std::nullopt, 4},
      {"Zm9v\r\nYmFy", strict, std::nullopt, 4},
      // "=" where no padding can stand, or more than two
      {"====", strict, std::nullopt, 0},
      {"=Zm9", strict, std::nullopt, 0},
      {"Y===", strict, std::nullopt, 1},
      {"a===", strict, std::nullopt, 1},
      {"Zg===", strict, std::nullopt, 4},
      {"aA=A", strict, std::nullopt, 3},
      // unused bits set, with one and with two "="
      {"aGl=", strict, std::nullopt, 2},
      {"aB==", strict, std::nullopt, 1},
      // line ends skipped anywhere, nothing else
      {"Zm9v\r\nYmFy", lineEnds, "foobar"},
      {"\nZ\rg=\n=\r\n", lineEnds, "f"},
      {"Zm 9v", lineEnds, std::nullopt, 2},
      {"Zg==\nZg==", lineEnds, std::nullopt, 5},
      {"Zm9v\nY", lineEnds, std::nullopt, 6},
      {"aGl=", lineEnds, std::nullopt, 2},
      // unused bits let through, the rest as strict
      {"aGl=", trailingBits, "hi"},
      {"aB==", trailingBits, "h"},
      {"aGk", trailingBits, std::nullopt, 3},
      {"aGk=\n", trailingBits, std::nullopt, 4},
  };
  for (const auto& c : cases) {
    auto got = base64Decode(c.text, c.options);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.bytes) << c.text;
      // The strict form is the encoder's.
      if (!c.options.skipLineEnds && !c.options.allowTrailingBits) {
        EXPECT_EQ(base64Encode(*c.bytes), c.text);
      }
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().is(kBadBase64)) << c.text;
    EXPECT_EQ(got.error().message(), fmt::format("illegal base64 data at input byte {}", c.at))
        << c.text;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Each lead puts every byte value at each of the three places of a group, and the tail at
  // each padding length.
  for (std::string lead : {"", "x", "xy"}) {
    for (size_t cut = 0; cut < 3; ++cut) {
      std::string bytes = lead + all.substr(0, all.size() - cut);
      std::string text = base64Encode(bytes);
      EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
      auto back = base64Decode(text);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, bytes);
    }
  }
}

}  // namespace
}  // namespace base

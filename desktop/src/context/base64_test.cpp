#include "desktop/src/context/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace desktop::context {
namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string bytes, text;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"h", "aA=="},
                                         {"hi", "aGk="},
                                         {"hi!", "aGkh"},
                                         {std::string("\x00\xff", 2), "AP8="},
                                         {"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, DecodingIsStrict) {
  const std::string accepted[] = {"", "aGk=", "aA==", "AAAA", "aGkhaGk=", "+/8="};
  for (const auto& t : accepted) EXPECT_TRUE(base64_decode(t)) << t;
  const std::string refused[] = {
      "aGk",       // padding missing
      "aA",        // padding missing
      "aA=",       // padding short
      "aGk==",     // length not a multiple of four
      "a===",      // three padding characters
      "====",      // padding only
      "aA=A",      // data after padding
      "aG=k",      // padding inside
      "aGk=aGk=",  // padding before the end
      "aGl=",      // unused bits set (one "=")
      "aB==",      // unused bits set (two "=")
      "aGk-",      // URL alphabet
      "aG_=",      // URL alphabet
      "aG k",      // blank
      "aGk=\n",    // line end
      "aGk\xc3",   // not the alphabet
  };
  for (const auto& t : refused) EXPECT_EQ(base64_decode(t), std::nullopt) << t;
}

}  // namespace
}  // namespace desktop::context

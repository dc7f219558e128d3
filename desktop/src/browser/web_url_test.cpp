#include "desktop/src/browser/web_url.h"

#include <gtest/gtest.h>

namespace desktop::browser {
namespace {

TEST(WebUrl, NormalisedAsTheEngineWritesIt) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://Example.COM:443", "https://example.com/"},
      {"http://example.com:80/a?b#c", "http://example.com/a?b#c"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"  http://example.com/\n  ", "http://example.com/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const auto& c : cases) {
    auto u = parse_web_url(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error();
    EXPECT_EQ(u->text, c.out) << c.in;
  }
}

TEST(WebUrl, PartsAndTheAddressWithoutItsFragment) {
  auto u = parse_web_url("http://me:pw@LocalHost:5199/ide?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, std::optional<uint16_t>(5199));
  EXPECT_TRUE(u->hasUserinfo);
  EXPECT_TRUE(u->hasPassword);
  EXPECT_EQ(u->withoutFragment, "http://me:pw@localhost:5199/ide?x=1");
  EXPECT_EQ(parse_web_url("https://h:443/")->port, std::nullopt);
}

TEST(WebUrl, Refusals) {
  EXPECT_EQ(parse_web_url("example.com").error(), "relative URL without a base");
  EXPECT_EQ(parse_web_url("/just/a/path").error(), "relative URL without a base");
  EXPECT_EQ(parse_web_url("").error(), "relative URL without a base");
  EXPECT_FALSE(parse_web_url("http://exa mple.com/"));
  EXPECT_FALSE(parse_web_url("http://example.com:99999/"));
}

}  // namespace
}  // namespace desktop::browser

#include "desktop/src/context/acl_patterns.h"

#include <gtest/gtest.h>

namespace desktop::context {
namespace {

struct GlobCase {
  std::string_view pattern;
  std::string_view label;
  bool match;
};

class LabelGlobTest : public testing::TestWithParam<GlobCase> {};

TEST_P(LabelGlobTest, MatchesTheWholeLabel) {
  const auto& c = GetParam();
  auto g = LabelGlob::compile(c.pattern);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  EXPECT_EQ(g->text(), c.pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LabelGlobTest,
    testing::Values(GlobCase{"main", "main", true}, GlobCase{"main", "Main", false},
                    GlobCase{"main", "main2", false}, GlobCase{"main", "xmain", false},
                    GlobCase{"main", "", false}, GlobCase{"", "", true}, GlobCase{"", "a", false},
                    GlobCase{"desk-*", "desk-", true}, GlobCase{"desk-*", "desk-1", true},
                    GlobCase{"desk-*", "desk-abc-9", true}, GlobCase{"desk-*", "Desk-1", false},
                    GlobCase{"desk-*", "xdesk-1", false}, GlobCase{"desk-*", "desk", false},
                    GlobCase{"*", "", true}, GlobCase{"*", "anything", true},
                    GlobCase{"**", "x", true}, GlobCase{"*-1", "desk-1", true},
                    GlobCase{"*-1", "desk-12", false}, GlobCase{"a*b*c", "abc", true},
                    GlobCase{"a*b*c", "axxbyyc", true}, GlobCase{"a*b*c", "acb", false},
                    GlobCase{"a*a", "a", false}, GlobCase{"a*a", "aa", true},
                    GlobCase{"*ab*", "xaby", true}, GlobCase{"*ab*", "xayb", false}));

TEST(LabelGlob, RefusesOtherGlobSyntax) {
  for (std::string_view p : {"desk-?", "win[12]", "{a,b}", "a\\*", "x]"}) {
    auto g = LabelGlob::compile(p);
    ASSERT_FALSE(g.has_value()) << p;
    EXPECT_NE(g.error().message().find("position"), std::string::npos) << g.error().message();
  }
}

TEST(AddressPattern, CompilesTheOneForm) {
  for (std::string_view p : {"https://app.vemora.app/*", "http://localhost:5199/*",
                             "http://127.0.0.1:5199/*", "https://vemora.app:8443/*"}) {
    auto a = AddressPattern::compile(p);
    ASSERT_TRUE(a.has_value()) << p << ": " << a.error().message();
    EXPECT_EQ(a->text(), p);
  }
}

TEST(AddressPattern, AnyOtherFormFailsToCompile) {
  for (std::string_view p : {"https://app.vemora.app",
                             "https://app.vemora.app/",
                             "https://app.vemora.app/x/*",
                             "https://*.vemora.app/*",
                             "https://app.vemora.app/*?x",
                             "HTTPS://app.vemora.app/*",
                             "https://App.vemora.app/*",
                             "https://u@app.vemora.app/*",
                             "https://[::1]:5199/*",
                             "http://localhost:0/*",
                             "http://localhost:65536/*",
                             "http://localhost:05199/*",
                             "http://localhost:/*",
                             "app.vemora.app/*",
                             "://x/*",
                             "https:///*",
                             "https://a..b/*",
                             "https://.a/*",
                             "1http://a/*",
                             "https://a b/*"}) {
    EXPECT_FALSE(AddressPattern::compile(p).has_value()) << p;
  }
}

struct AddressCase {
  std::string_view pattern;
  std::string_view url;
  bool match;
};

class AddressPatternTest : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressPatternTest, MatchesSchemeHostAndPort) {
  const auto& c = GetParam();
  auto a = AddressPattern::compile(c.pattern);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->matches(c.url), c.match) << c.pattern << " vs " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressPatternTest,
    testing::Values(
        AddressCase{"https://app.vemora.app/*", "https://app.vemora.app/", true},
        AddressCase{"https://app.vemora.app/*", "https://app.vemora.app", true},
        AddressCase{"https://app.vemora.app/*",
                    "https://app.vemora.app/ide?x=1#runner=127.0.0.1:7681&token=abc", true},
        AddressCase{"https://app.vemora.app/*", "https://app.vemora.app:443/", true},
        AddressCase{"https://app.vemora.app/*", "HTTPS://APP.Vemora.app/", true},
        AddressCase{"https://app.vemora.app/*", "https://app.vemora.app:8443/", false},
        AddressCase{"https://app.vemora.app/*", "http://app.vemora.app/", false},
        AddressCase{"https://app.vemora.app/*", "https://app.vemora.app.evil.example/", false},
        AddressCase{"https://app.vemora.app/*", "https://evil.example/app.vemora.app/", false},
        AddressCase{"https://app.vemora.app/*", "https://x@app.vemora.app/", false},
        AddressCase{"https://app.vemora.app/*", "https://app.vemora.app@evil.example/", false},
        AddressCase{"https://app.vemora.app/*", "https://user:pw@app.vemora.app/", false},
        AddressCase{"https://app.vemora.app/*", "https://app%2Evemora.app/", false},
        AddressCase{"https://app.vemora.app/*", "not an address", false},
        AddressCase{"https://app.vemora.app/*", "", false},
        AddressCase{"http://localhost:5199/*", "http://localhost:5199/", true},
        AddressCase{"http://localhost:5199/*", "http://localhost:5198/", false},
        AddressCase{"http://localhost:5199/*", "http://localhost:5173/", false},
        AddressCase{"http://localhost:5199/*", "https://localhost:5199/", false},
        AddressCase{"http://localhost:5199/*", "http://localhost/", false},
        AddressCase{"http://localhost:5199/*", "http://localhost:99999/", false},
        AddressCase{"http://127.0.0.1:5199/*", "http://127.0.0.1:5199/a/b?q=1#f", true},
        AddressCase{"http://127.0.0.1:5199/*", "http://[::1]:5199/", false},
        AddressCase{"http://127.0.0.1:5199/*", "http://localhost:5199/", false}));

TEST(PageAddress, DefaultPortsAreMadeExplicit) {
  auto a = parse_page_address("https://Example.COM/x");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->scheme, "https");
  EXPECT_EQ(a->host, "example.com");
  EXPECT_EQ(a->port, 443);
  auto b = parse_page_address("vemora-page://localhost/index.html");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->port, std::nullopt);
  EXPECT_FALSE(parse_page_address("about:blank").has_value());
  EXPECT_FALSE(parse_page_address("https://@example.com/").has_value());
}

}  // namespace
}  // namespace desktop::context

#include "desktop/src/shell/json.h"

#include <gtest/gtest.h>

namespace desktop::shell {
namespace {

TEST(JsonText, EscapesWhatScriptsAndPagesMustNotSeeRaw) {
  struct Case {
    Json in;
    std::string out;
  } cases[] = {
      {Json("<b>&</b>"), R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {Json("a\xE2\x80\xA8"
            "b\xE2\x80\xA9"),
       R"("a\u2028b\u2029")"},
      {Json("bad \xFF byte"), "\"bad \xEF\xBF\xBD byte\""},
      {Json{{"k", 1}, {"a", nullptr}}, R"({"k":1,"a":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonText(c.in), c.out);
}

TEST(ParseJson, RefusesMalformedAndTrailingData) {
  EXPECT_TRUE(parseJson(R"({"a":[1,2]})"));
  EXPECT_FALSE(parseJson("{"));
  EXPECT_FALSE(parseJson("{} {}"));
  EXPECT_FALSE(parseJson(""));
}

TEST(ParseJson, RefusesAMemberGivenTwiceAtAnyDepth) {
  struct Case {
    std::string text;
    std::optional<std::string> twice;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate member \"a\""},
      {R"({"args":{"shot":{"mime":"x","data":"y","mime":"z"}}})", "duplicate member \"mime\""},
      {R"({"list":[{"k":1},{"k":2,"k":3}]})", "duplicate member \"k\""},
      // The same name in sibling and nested objects is fine.
      {R"({"k":{"k":1},"list":[{"k":1},{"k":2}],"o":{"k":[{"k":0}]}})", std::nullopt},
      {R"(["a","a"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.text);
    EXPECT_EQ(r.has_value(), !c.twice) << c.text;
    if (!r) {
      EXPECT_TRUE(r.error().is(kDuplicateMember)) << c.text;
      EXPECT_EQ(r.error().message(), *c.twice);
    }
  }
  EXPECT_FALSE(parseJson(R"({"a":1,"a":2)").error().is(kDuplicateMember));
}

}  // namespace
}  // namespace desktop::shell

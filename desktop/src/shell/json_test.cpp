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

}  // namespace
}  // namespace desktop::shell

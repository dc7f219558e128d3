#include "base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(Environment, ReadsEntriesAndTellsUnsetFromSetButEmptyNot) {
  struct Case {
    std::vector<std::string> entries;
    std::string name, want, orWant;
  };
  const Case cases[] = {
      {{"A=1", "B=two words"}, "B", "two words", "two words"},
      {{"A=1"}, "B", "", "fallback"},
      {{"A="}, "A", "", "fallback"},
      {{"A=x=y"}, "A", "x=y", "x=y"},
      {{"NOEQUALS", "A=1"}, "NOEQUALS", "", "fallback"},
      {{"A=first", "A=second"}, "A", "second", "second"},
      {{}, "A", "", "fallback"},
  };
  for (const auto& c : cases) {
    Environment env(c.entries);
    EXPECT_EQ(env.get(c.name), c.want) << c.name;
    EXPECT_EQ(env.getOr(c.name, "fallback"), c.orWant) << c.name;
    EXPECT_EQ(env.lookup()(c.name), c.want) << c.name;
  }
  EXPECT_EQ(Environment().get("A"), "");
}

TEST(Environment, WithLeavesTheOriginalAndOverLooksUpAtEachGet) {
  Environment base{{"A", "1"}, {"B", "2"}};
  Environment more = base.with("A", "9").with("C", "3");
  EXPECT_EQ(base.get("A"), "1");
  EXPECT_EQ(base.get("C"), "");
  EXPECT_EQ(more.get("A"), "9");
  EXPECT_EQ(more.get("B"), "2");
  EXPECT_EQ(more.get("C"), "3");

  int asked = 0;
  Environment over = Environment::over([&asked](std::string_view name) {
    ++asked;
    return name == "A" ? std::string("a") : std::string();
  });
  EXPECT_EQ(over.get("A"), "a");
  EXPECT_EQ(over.getOr("Z", "z"), "z");
  Environment replaced = over.with("A", "b");
  EXPECT_EQ(replaced.get("A"), "b");
  EXPECT_EQ(replaced.lookup()("Y"), "");
  EXPECT_EQ(asked, 3);
}

TEST(Environment, HasCountsAnEmptySettingAndEntriesListEveryOneInNameOrder) {
  Environment env(std::vector<std::string>{"B=2", "A=", "NOEQUALS", "C=x=y", "B=3"});
  EXPECT_TRUE(env.has("A"));
  EXPECT_TRUE(env.has("B"));
  EXPECT_FALSE(env.has("NOEQUALS"));
  EXPECT_FALSE(env.has("D"));
  EXPECT_EQ(env.entries(), (std::vector<std::string>{"A=", "B=3", "C=x=y"}));
  EXPECT_EQ(env.with("D", "4").entries(), (std::vector<std::string>{"A=", "B=3", "C=x=y", "D=4"}));
  EXPECT_TRUE(Environment().entries().empty());
  EXPECT_FALSE(Environment().has("A"));

  Environment over = Environment::over(
      [](std::string_view name) { return name == "A" ? std::string("a") : std::string(); });
  EXPECT_TRUE(over.has("A"));
  EXPECT_FALSE(over.has("B"));
  EXPECT_TRUE(over.entries().empty());
}

TEST(Environment, FromProcessIsASnapshot) {
  ::setenv("BASE_ENV_TEST_VALUE", "before", 1);
  Environment taken = Environment::fromProcess();
  ::setenv("BASE_ENV_TEST_VALUE", "after", 1);
  EXPECT_EQ(taken.get("BASE_ENV_TEST_VALUE"), "before");
  ::unsetenv("BASE_ENV_TEST_VALUE");
  EXPECT_EQ(taken.get("BASE_ENV_TEST_VALUE"), "before");
}

}  // namespace
}  // namespace base

#include "fernhold/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "fernhold/service.h"

namespace fernhold {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "FERNHOLD_TEST_SETTING";

// Sets (or, for nullopt, unsets) the test variable for one case.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::optional<std::string>& v) {
    if (v) {
      setenv(kKey, v->c_str(), 1);
    } else {
      unsetenv(kKey);
    }
  }
  ~ScopedEnv() { unsetenv(kKey); }
};

// The pattern that matches `s` literally (POSIX extended syntax, as death tests read it).
std::string literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

TEST(ReadInt, Table) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"++5", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readInt(c.in), c.want) << '"' << c.in << '"';
}

TEST(Env, EmptyCountsAsUnsetAndNothingIsTrimmed) {
  auto s = New("runner");
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, "def"},
      {"", "def"},
      {"x", "x"},
      {" x ", " x "},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.value);
    EXPECT_EQ(s->Env(kKey, "def"), c.want);
  }
}

TEST(EnvInt, Reads) {
  auto s = New("runner");
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {
      {std::nullopt, 7}, {"", 7}, {"5", 5}, {"+5", 5}, {"-5", -5}, {"0", 0},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.value);
    EXPECT_EQ(s->EnvInt(kKey, 7), c.want) << c.value.value_or("<unset>");
  }
}

TEST(EnvDuration, Reads) {
  auto s = New("runner");
  struct Case {
    std::optional<std::string> value;
    base::Duration want;
  } cases[] = {
      {std::nullopt, 2s}, {"", 2s}, {"0", 0s}, {"1m30s", 90s}, {"300ms", 300ms}, {"-1.5h", -90min},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.value);
    EXPECT_EQ(s->EnvDuration(kKey, 2s), c.want) << c.value.value_or("<unset>");
  }
}

TEST(EnvDeathTest, MalformedIntEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string value, written;
  } cases[] = {
      {" 5", R"(" 5")"}, {"5x", "5x"},        {"9223372036854775808", "9223372036854775808"},
      {"1.5", "1.5"},    {"a=b", R"("a=b")"},
  };
  for (const auto& c : cases) {
    std::string want = literal(std::string("level=ERROR msg=\"bad int env\" service=runner key=") +
                               kKey + " value=" + c.written + "\n");
    EXPECT_EXIT(
        {
          ScopedEnv env(c.value);
          New("runner")->EnvInt(kKey, 7);
        },
        ::testing::ExitedWithCode(1), want)
        << c.value;
  }
}

TEST(EnvDeathTest, MalformedDurationEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string value, written;
  } cases[] = {
      {"5", "5"},
      {"1m5", "1m5"},
      {"2 s", R"("2 s")"},
      {"10d", "10d"},
  };
  for (const auto& c : cases) {
    std::string want =
        literal(std::string("level=ERROR msg=\"bad duration env\" service=runner key=") + kKey +
                " value=" + c.written + "\n");
    EXPECT_EXIT(
        {
          ScopedEnv env(c.value);
          New("runner")->EnvDuration(kKey, 2s);
        },
        ::testing::ExitedWithCode(1), want)
        << c.value;
  }
}

}  // namespace
}  // namespace fernhold

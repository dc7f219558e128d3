#include "runner/internal/langs/langs.h"

#include <gtest/gtest.h>

namespace runner::langs {
namespace {

TEST(ForPath, Table) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"src/App.TSX", "ts"},  {"lib/util.d.ts", "ts"}, {"Makefile", ""},
      {"dir/name.", ""},      {".bashrc", ""},         {"a/b.c/README", ""},
      {"a\\b.c\\README", ""}, {"web\\main.go", "go"},  {"x/y.hpp", "cpp"},
      {"x/y.h", "c"},         {"run.mjs", "ts"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ForPath(c.path), c.want) << c.path;
}

TEST(ForExt, Table) {
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {".PY", "python"}, {"py", "python"}, {".", ""}, {"", ""}, {"..py", ""}, {"Kts", "kotlin"},
  };
  for (const auto& c : cases) EXPECT_EQ(ForExt(c.ext), c.want) << c.ext;
}

TEST(All, EveryLanguageOnceInOrder) {
  std::vector<std::string> want = {"c",    "cpp",    "csharp", "elixir", "go",
                                   "java", "kotlin", "php",    "python", "ruby",
                                   "rust", "scala",  "shell",  "swift",  "ts"};
  EXPECT_EQ(All(), want);
}

}  // namespace
}  // namespace runner::langs

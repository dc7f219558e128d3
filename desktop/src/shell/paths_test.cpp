#include "desktop/src/shell/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/fs.h"
#include "desktop/src/shell/test_util.h"
#include "tests/support/tempdir.h"

namespace desktop::shell {
namespace {

using testing::envOf;

TEST(Paths, FollowTheBaseDirectoryRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string data, config;
  } cases[] = {
      {{{"HOME", "/h"}}, "/h/.local/share", "/h/.config"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, "/d", "/c"},
      // Relative or empty values do not count.
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel/d"}, {"XDG_CONFIG_HOME", ""}},
       "/h/.local/share",
       "/h/.config"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dataHome(envOf(c.env)).value(), c.data);
    EXPECT_EQ(configHome(envOf(c.env)).value(), c.config);
  }
  EXPECT_FALSE(dataHome(envOf({})));
}

TEST(Paths, AppFoldersAreNamedByTheIdentifier) {
  auto p = appPaths(envOf({{"HOME", "/h"}}), "com.vemora.desktop");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->appData, "/h/.local/share/com.vemora.desktop");
  EXPECT_EQ(p->appLocalData, "/h/.local/share/com.vemora.desktop");
  EXPECT_EQ(p->appLog, "/h/.local/share/com.vemora.desktop/logs");
  EXPECT_EQ(p->appConfig, "/h/.config/com.vemora.desktop");
  EXPECT_EQ(p->appCache, "/h/.cache/com.vemora.desktop");
  for (const char* bad : {"", "..", "a/b"}) EXPECT_FALSE(appPaths(envOf({{"HOME", "/h"}}), bad));
}

TEST(Paths, RuntimeFolder) {
  EXPECT_EQ(runtimeDir(envOf({{"XDG_RUNTIME_DIR", "/run/user/7"}})).value(), "/run/user/7");
  // Without the variable a private folder of this user stands in.
  auto fallback = runtimeDir(envOf({}));
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(*fallback));
  auto perms = std::filesystem::status(*fallback).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::group_all, std::filesystem::perms::none);
}

TEST(StateFile, PrivateFileInAPrivateFolderOrALoggedError) {
  testsupport::TempDir tmp;
  std::filesystem::path file = std::filesystem::path(tmp.path()) / "new" / "prefs.json";
  ASSERT_TRUE(writeStateFile(file, "{}"));
  ASSERT_TRUE(writeStateFile(file, R"({"automatic":false})"));
  EXPECT_EQ(base::fs::readFile(file.string()).value_or(""), R"({"automatic":false})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file where the folder should be.
  std::filesystem::path blocked = std::filesystem::path(tmp.path()) / "new" / "prefs.json" / "x";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(writeStateFile(blocked, "1"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("state: cannot write \"" + blocked.string() + "\": ")) << err;
}

}  // namespace
}  // namespace desktop::shell

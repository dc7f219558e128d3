#include "desktop/src/log/desktop_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"

namespace desktop::log {
namespace {

namespace fs = std::filesystem;
using shell::testing::readFile;
using shell::testing::TempDir;

TEST(DesktopLogStamp, CivilDatesInUtc) {
  struct Case {
    int64_t secs;
    const char* stamp;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},          {5, "1970-01-01 00:00:05"},
      {-10, "1970-01-01 00:00:00"},        {951868799, "2000-02-29 23:59:59"},
      {1709251199, "2024-02-29 23:59:59"}, {1735689600, "2025-01-01 00:00:00"},
      {4107542399, "2100-02-28 23:59:59"}, {4107542400, "2100-03-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_log_stamp(c.secs), c.stamp) << c.secs;
}

TEST(AppendDesktopLog, StartsAfreshOnlyPastTheLimit) {
  struct Case {
    std::uintmax_t before;
    bool kept;
  } cases[] = {{kDesktopLogLimit, true}, {kDesktopLogLimit + 1, false}, {0, true}};
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path file = tmp.path() / "desktop.log";
    if (c.before > 0) {
      std::string old(c.before, 'x');
      shell::testing::writeFile(file, old);
    }
    append_desktop_log_in(tmp.path(), "runner: started", 5);
    std::string text = readFile(file);
    std::string line = "1970-01-01 00:00:05 runner: started\n";
    if (c.kept) {
      EXPECT_EQ(text.size(), c.before + line.size());
      EXPECT_TRUE(text.ends_with(line));
    } else {
      EXPECT_EQ(text, line);
    }
  }
}

TEST(AppendDesktopLog, OddMessagesAndFolders) {
  TempDir tmp;
  fs::path dir = tmp.path() / "a/b/logs";  // made with its parents
  append_desktop_log_in(dir, "", 0);
  append_desktop_log_in(dir, "two\nlines", 0);
  EXPECT_EQ(readFile(dir / "desktop.log"),
            "1970-01-01 00:00:00 \n1970-01-01 00:00:00 two\nlines\n");
  // No folder, or one that cannot be made: standard error only, and no failure.
  append_desktop_log_in(std::nullopt, "nowhere", 0);
  shell::testing::writeFile(tmp.path() / "file", "");
  append_desktop_log_in(tmp.path() / "file" / "logs", "blocked", 0);
  EXPECT_FALSE(fs::exists(tmp.path() / "file" / "logs"));
}

TEST(AppendDesktopLog, GoesToTheAppsLogFolder) {
  TempDir tmp;
  shell::AppConfig cfg;
  cfg.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
  shell::HeadlessApp app(shell::Builder{}, cfg,
                         shell::testing::envOf({{"HOME", tmp.path().string()}}));
  append_desktop_log(app, "clip: Kept in Vemora");
  std::string text = readFile(tmp.path() / ".local/share/com.vemora.desktop/logs/desktop.log");
  EXPECT_TRUE(text.ends_with(" clip: Kept in Vemora\n")) << text;
  EXPECT_EQ(text.size(), std::string("YYYY-MM-DD HH:MM:SS clip: Kept in Vemora\n").size());
}

}  // namespace
}  // namespace desktop::log

#include "desktop/src/shell/desktop_entry.h"

#include <gtest/gtest.h>

#include "desktop/src/shell/test_util.h"

namespace desktop::shell {
namespace {

namespace fs = std::filesystem;
using testing::envOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(DesktopExecArg, QuotesWhatTheEntryFormatReserves) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"--background", "--background"},
      {"/opt/Vemora App/vemora", "\"/opt/Vemora App/vemora\""},
      {"a\"b", "\"a\\\"b\""},
      {"$HOME", "\"\\$HOME\""},
      {"50%", "50%%"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecArg(c.in), c.out) << c.in;
  // The file's own escaping doubles the backslashes once more.
  EXPECT_EQ(desktopExecLine("/x/v", {"a\\b"}), "/x/v \"a\\\\\\\\b\"");
}

TEST(Autostart, EnableWritesTheEntryWithTheStartArguments) {
  TempDir tmp;
  auto env = envOf({{"HOME", tmp.path().string()}});
  Autostart a(env, {"Vemora", "0.7.84", "com.vemora.desktop"}, "/opt/vemora/vemora",
              {"--background"});
  EXPECT_FALSE(a.isEnabled().value());
  ASSERT_TRUE(a.enable());
  EXPECT_TRUE(a.isEnabled().value());
  std::string text = readFile(tmp.path() / ".config/autostart/com.vemora.desktop.desktop");
  EXPECT_NE(text.find("Exec=/opt/vemora/vemora --background\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Vemora\n"), std::string::npos);
  ASSERT_TRUE(a.enable());  // again: same file, no error
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(a.isEnabled().value());
  EXPECT_TRUE(a.disable());  // nothing to remove is fine
}

TEST(RegisterUrlSchemes, WritesTheHandlerAndKeepsOtherDefaults) {
  TempDir tmp;
  auto env = envOf({{"HOME", tmp.path().string()}});
  fs::path list = tmp.path() / ".config/mimeapps.list";
  writeFile(list,
            "[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/vemora=old.desktop\n\n[Added Associations]\nimage/png=eog.desktop\n");
  AppInfo info{"Vemora", "0.7.84", "com.vemora.desktop"};
  ASSERT_TRUE(registerUrlSchemes(env, info, "/opt/v/vemora", {"vemora"}));
  std::string entry =
      readFile(tmp.path() / ".local/share/applications/com.vemora.desktop-handler.desktop");
  EXPECT_NE(entry.find("Exec=/opt/v/vemora %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/vemora;\n"), std::string::npos);
  std::string text = readFile(list);
  EXPECT_EQ(text,
            "[Default Applications]\ntext/html=firefox.desktop\n\n"
            "x-scheme-handler/vemora=com.vemora.desktop-handler.desktop\n"
            "[Added Associations]\nimage/png=eog.desktop\n");
  EXPECT_FALSE(registerUrlSchemes(env, info, "/v", {"bad scheme"}));
}

TEST(RegisterUrlSchemes, MakesTheListWhenThereIsNone) {
  TempDir tmp;
  auto env = envOf({{"HOME", tmp.path().string()}});
  ASSERT_TRUE(registerUrlSchemes(env, {"V", "1", "id"}, "/v", {"vemora"}));
  EXPECT_EQ(readFile(tmp.path() / ".config/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/vemora=id-handler.desktop\n");
}

TEST(DeepLinkFromArgs, OnlyOneArgumentOfAKnownScheme) {
  std::vector<std::string> schemes = {"vemora"};
  EXPECT_EQ(deepLinkFromArgs({"vemora://auth?code=1"}, schemes), "vemora://auth?code=1");
  EXPECT_EQ(deepLinkFromArgs({"VEMORA://auth"}, schemes), "VEMORA://auth");
  EXPECT_FALSE(deepLinkFromArgs({"vemora://a", "vemora://b"}, schemes));
  EXPECT_FALSE(deepLinkFromArgs({}, schemes));
  EXPECT_FALSE(deepLinkFromArgs({"https://x"}, schemes));
  EXPECT_FALSE(deepLinkFromArgs({"--palette"}, schemes));
  EXPECT_EQ(urlScheme("Mailto:x"), "mailto");
  EXPECT_EQ(urlScheme("1abc:x"), "");
  EXPECT_EQ(urlScheme("/path"), "");
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporary) {
  TempDir tmp;
  fs::path f = tmp.path() / "a/b/state.json";
  ASSERT_TRUE(writeFileAtomic(f, "one", 0600));
  ASSERT_TRUE(writeFileAtomic(f, "two", 0600));
  EXPECT_EQ(readFile(f), "two");
  for (const auto& e : fs::directory_iterator(f.parent_path())) {
    EXPECT_EQ(e.path(), f) << "left behind";
  }
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace desktop::shell

#include "desktop/src/ide/ide_link.h"

#include <gtest/gtest.h>

#include "base/url.h"
#include "desktop/src/context/capabilities.h"
#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"
#include "tests/support/scoped_env.h"

namespace desktop::ide {
namespace {

using shell::HeadlessApp;

constexpr const char* kHead = "runner=http%3A%2F%2F127.0.0.1%3A7681&token=";

TEST(BuildIdeUrl, TheExactHandOff) {
  EXPECT_EQ(build_ide_url("https://app.vemora.app", "abc", "⌥Space", "0.7.84", std::nullopt),
            std::string("https://app.vemora.app#") + kHead +
                "abc&shell=desktop&hotkey=%E2%8C%A5Space&appver=0.7.84");
  // A base that has a fragment already: the parameters continue it.
  EXPECT_EQ(build_ide_url("https://app.vemora.app/#/ws?x=1", "t", "", "0.7.84", std::nullopt),
            std::string("https://app.vemora.app/#/ws?x=1&") + kHead +
                "t&shell=desktop&hotkey=&appver=0.7.84");
  EXPECT_EQ(build_ide_url("http://b", "t", "Alt+Shift Space", "1.0", "authcode=AB"),
            std::string("http://b#") + kHead +
                "t&shell=desktop&hotkey=Alt%2BShift+Space&appver=1.0&authcode=AB");
}

TEST(FormEncode, ByteRule) {
  EXPECT_EQ(form_encode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_encode(" +/~é"), "+%2B%2F%7E%C3%A9");
  EXPECT_EQ(form_encode(""), "");
}

TEST(AuthCodeFromLink, Table) {
  const std::string hex64 = std::string(32, 'A') + std::string(32, 'f');
  struct Case {
    std::string link;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"vemora://AUTH?code=" + hex64, "authcode=" + hex64},
      {"vemora://auth/any/path?code=" + hex64 + "#frag", "authcode=" + hex64},
      {"vemora://auth?state=1&code=" + hex64, "authcode=" + hex64},
      {"vemora://auth?code=" + hex64.substr(1), std::nullopt},
      {"vemora://auth?code=" + hex64 + "0", std::nullopt},
      {"vemora://auth?code=" + hex64.substr(1) + "g", std::nullopt},
      {"vemora://auth?code=bad&code=" + hex64, std::nullopt},
      {"vemora://login?code=" + hex64, std::nullopt},
      {"https://auth?code=" + hex64, std::nullopt},
      {"vemora:auth?code=" + hex64, std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth_code_from_link(c.link), c.code) << c.link;
  }
}

TEST(AllowedWebBase, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"http://localhost:5173", "http://localhost:5173/"},
      {"http://127.0.0.1:5199/ide?x=1", "http://127.0.0.1:5199/ide?x=1"},
      {"HTTP://LocalHost:5199/#frag", "http://localhost:5199/"},
      {"https://app.vemora.app", "https://app.vemora.app/"},
      {"https://vemora.app:443/x", "https://vemora.app/x"},
      {"http://localhost", std::nullopt},
      {"http://localhost:3000", std::nullopt},
      {"https://localhost:5173", std::nullopt},
      {"http://me@localhost:5173", std::nullopt},
      {"http://:pw@localhost:5173", std::nullopt},
      {"https://evil.example", std::nullopt},
      {"https://app.vemora.app:8443", std::nullopt},
      {"http://app.vemora.app", std::nullopt},
      {"ftp://localhost:5173", std::nullopt},
      {"localhost:5173", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_web_base(c.in), c.out) << c.in;
}

class OpenIdeTest : public ::testing::Test {
 protected:
  OpenIdeTest()
      : app_(builder(), config(), shell::testing::envOf({{"HOME", home_.path().string()}})) {
    EXPECT_TRUE(app_.start());
    state_ = std::make_shared<runner_link::RunnerState>("abc", "https://app.vemora.app",
                                                        home_.path() / "data" / "workspaces");
    {
      std::lock_guard lock(state_->palette_hotkey_mu);
      state_->palette_hotkey = "⌥Space";
    }
  }

  static shell::Builder builder() {
    shell::Builder b;
    b.onLoadFailed(&on_load_failed);
    return b;
  }

  static shell::AppConfig config() {
    shell::AppConfig c;
    c.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
    shell::WindowSpec main;
    main.label = "main";
    main.page = shell::Page::local("index.html");
    c.windows = {main};
    return c;
  }

  std::string mainUrl() { return app_.webview("main")->url; }

  shell::testing::TempDir home_;
  HeadlessApp app_;
  std::shared_ptr<runner_link::RunnerState> state_;
};

TEST_F(OpenIdeTest, LoadsTheHandOffAndBringsMainForward) {
  ASSERT_TRUE(app_.hideWindow("main"));
  auto r = open_ide(app_, *state_, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  app_.sync();
  EXPECT_EQ(mainUrl(), std::string("https://app.vemora.app#") + kHead +
                           "abc&shell=desktop&hotkey=%E2%8C%A5Space&appver=0.7.84");
  EXPECT_TRUE(app_.windowState("main")->visible);
}

// Both steps of the fall-back, and what each posted, have run.
void settle(HeadlessApp& app) {
  for (int i = 0; i < 3; ++i) app.sync();
}

TEST_F(OpenIdeTest, AnUnreachableIdeBringsTheConsoleBackWithItsNotice) {
  state_->console_url = "vemora-page://localhost/index.html";
  app_.states().manage(state_);
  ASSERT_TRUE(open_ide(app_, *state_, std::nullopt));
  app_.sync();
  ASSERT_TRUE(app_.hideWindow("main"));  // the person looked away meanwhile
  const std::string reason =
      "Error resolving \u201capp.vemora.app\u201d: Name or service not known";
  app_.failLoad("main", reason);
  settle(app_);
  EXPECT_FALSE(app_.webview("main")->loadFailed);  // the console's load replaced it
  const std::string notice = "The web IDE at https://app.vemora.app did not load: " + reason +
                             ". This is this computer's console; Open Vemora tries again.";
  EXPECT_EQ(mainUrl(),
            "vemora-page://localhost/index.html#notice=" + base::percentEncode(notice, "-._~"));
  EXPECT_TRUE(app_.windowState("main")->visible);
  std::string log =
      shell::testing::readFile(home_.path() / ".local/share/com.vemora.desktop/logs/desktop.log");
  EXPECT_NE(log.find("ide: " + notice), std::string::npos) << log;
  EXPECT_EQ(log.find("token"), std::string::npos) << log;

  // The console not loading has nothing to fall back to; other views keep their own pages.
  app_.clearOperations();
  app_.failLoad("main", "gone");
  ASSERT_TRUE(app_.createChildWebview(
      "main", {"browser-1", shell::Page::remote("https://elsewhere.example/"), {}, {}}));
  app_.failLoad("browser-1", "offline");
  settle(app_);
  EXPECT_EQ(app_.operations(),
            (std::vector<std::string>{"load-failed main", "create-webview browser-1 in main",
                                      "load-failed browser-1"}));
  EXPECT_FALSE(app_.webview("browser-1")->failureHandled);

  // Opening the IDE again tries it again.
  ASSERT_TRUE(open_ide(app_, *state_, std::nullopt));
  EXPECT_TRUE(mainUrl().starts_with("https://app.vemora.app#")) << mainUrl();
}

TEST_F(OpenIdeTest, WithoutRunnerStateTheConsoleIsTheProgramsOwnPage) {
  ASSERT_TRUE(app_.navigate("main", shell::Page::remote("http://localhost:5173/#token=zz")));
  app_.failLoad("main", "Could not connect: Connection refused");
  settle(app_);
  EXPECT_EQ(mainUrl(),
            "vemora-page://localhost/index.html#notice=" +
                base::percentEncode("The web IDE at http://localhost:5173/ did not load: Could not "
                                    "connect: Connection refused. This is this computer's "
                                    "console; Open Vemora tries again.",
                                    "-._~"));
}

TEST(ConsoleNoticeText, TheAddressWithoutItsFragmentAndNoToken) {
  struct Case {
    const char* url;
    const char* reason;
    const char* token;
    std::string text;
  };
  const std::string tail = ". This is this computer's console; Open Vemora tries again.";
  const Case cases[] = {
      {"https://app.vemora.app#runner=r&token=abc", "offline", "abc",
       "The web IDE at https://app.vemora.app did not load: offline" + tail},
      {"https://app.vemora.app/ide?x=1#token=abc", "bad abc here abc.", "abc",
       "The web IDE at https://app.vemora.app/ide?x=1 did not load: bad … here …" + tail},
      {"https://app.vemora.app", "", "",
       "The web IDE at https://app.vemora.app did not load: no reason given" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(console_notice_text(c.url, c.reason, c.token), c.text);
}

TEST(ConsoleAddress, ANoticeOrStay) {
  EXPECT_EQ(console_address_with_notice("vemora-page://localhost/index.html", ""),
            "vemora-page://localhost/index.html#stay");
  EXPECT_EQ(console_address_with_notice("vemora-page://localhost/index.html#old", "a b&c"),
            "vemora-page://localhost/index.html#notice=a%20b%26c");
}

TEST_F(OpenIdeTest, ShowConsoleLeavesTheConsoleAloneAndBringsItBackFromElsewhere) {
  ASSERT_TRUE(app_.hideWindow("main"));
  show_console(app_);
  app_.sync();
  EXPECT_EQ(mainUrl(), "vemora-page://localhost/index.html");  // not reloaded
  EXPECT_TRUE(app_.windowState("main")->visible);
  ASSERT_TRUE(open_ide(app_, *state_, std::nullopt));
  show_console(app_);
  app_.sync();
  EXPECT_EQ(mainUrl(), "vemora-page://localhost/index.html#stay");
}

TEST_F(OpenIdeTest, WithoutMainWindow) {
  ASSERT_TRUE(app_.destroyWindow("main"));
  app_.sync();
  EXPECT_EQ(open_ide(app_, *state_, std::nullopt).error(), "The Vemora window is gone");
}

TEST_F(OpenIdeTest, DeepLinksTheSecondLinkWins) {
  const std::string a(64, 'a'), b(64, 'B');
  app_.states().manage(state_);
  on_deep_link(app_, {"vemora://auth", "vemora://auth?code=" + b, "vemora://auth?code=" + a});
  app_.sync();
  EXPECT_TRUE(mainUrl().ends_with("&appver=0.7.84&authcode=" + b)) << mainUrl();

  // No good code: a plain hand-off, brought forward all the same.
  ASSERT_TRUE(app_.hideWindow("main"));
  on_deep_link(app_, {"vemora://auth?code=short"});
  app_.sync();
  EXPECT_TRUE(mainUrl().ends_with("&appver=0.7.84")) << mainUrl();
  EXPECT_TRUE(app_.windowState("main")->visible);
}

TEST_F(OpenIdeTest, DeepLinkWithoutRunnerStateOnlyBringsForward) {
  ASSERT_TRUE(app_.hideWindow("main"));
  std::string before = mainUrl();
  on_deep_link(app_, {"vemora://auth?code=" + std::string(64, 'c')});
  app_.sync();
  EXPECT_EQ(mainUrl(), before);
  EXPECT_TRUE(app_.windowState("main")->visible);
}

TEST(BringWindowForward, RestoresShowsAndFocusesInThatOrder) {
  shell::AppConfig cfg;
  shell::WindowSpec main;
  main.label = "main";
  cfg.windows = {main};
  shell::HeadlessApp app(shell::Builder{}, cfg);
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.minimizeWindow("main"));
  ASSERT_TRUE(app.hideWindow("main"));
  app.clearOperations();
  bring_window_forward(app, "main");
  app.sync();
  EXPECT_EQ(app.operations(),
            (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  auto st = app.windowState("main").value();
  EXPECT_TRUE(st.visible && st.focused && !st.minimized);
  bring_window_forward(app, "gone");  // nothing happens, nothing fails
  app.sync();
}

}  // namespace
}  // namespace desktop::ide

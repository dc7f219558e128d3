// Each action a palette row asks for, carried out on the headless shell against a fake runner.

#include <gtest/gtest.h>

#include "desktop/src/palette_commands/palette_commands.h"
#include "desktop/src/palette_commands/test_app.h"
#include "desktop/src/windows/quit.h"
#include "tests/support/eventually.h"

namespace desktop::palette_commands {
namespace {

namespace act = palette::action;
using Kind = ItemResult::Kind;

class ActionsTest : public testing::PaletteAppTest {
 protected:
  ItemResult run(palette::PaletteAction a) { return run_palette_item(*app, *state, a); }
};

TEST_F(ActionsTest, TheFixedAnswers) {
  EXPECT_EQ(run(act::Nothing{}), ItemResult::done());
  EXPECT_EQ(run(act::CopyText{"x"}), ItemResult::failure("Could not write to the clipboard"));
  EXPECT_EQ(run(act::CopyText{""}), ItemResult::failure("Could not write to the clipboard"));
  for (bool secret : {false, true}) {
    EXPECT_EQ(run(act::SaveClip{secret}), ItemResult::notice("Nothing in the clipboard to save"));
  }
}

TEST_F(ActionsTest, ClearClipsEmptiesTheHistory) {
  EXPECT_EQ(run(act::ClearClips{}), ItemResult::done());
  {
    std::lock_guard lock(state->clipboard_mu);
    state->clipboard = {"a", "b"};
  }
  EXPECT_EQ(run(act::ClearClips{}), ItemResult::done());
  std::lock_guard lock(state->clipboard_mu);
  EXPECT_TRUE(state->clipboard.empty());
}

TEST_F(ActionsTest, TheMainWindow) {
  EXPECT_EQ(run(act::HideWindow{}), ItemResult::done());
  app->sync();
  EXPECT_FALSE(app->window("main")->state.visible);
  EXPECT_EQ(run(act::ShowWindow{}), ItemResult::done());
  app->sync();
  EXPECT_TRUE(app->window("main")->state.visible);

  EXPECT_EQ(run(act::OpenIde{"authcode=abc"}), ItemResult::done());
  app->sync();
  std::string url = app->webview("main")->url;
  EXPECT_TRUE(url.starts_with("https://app.vemora.app#")) << url;
  EXPECT_TRUE(url.ends_with("&authcode=abc")) << url;

  {
    std::lock_guard lock(state->console_url_mu);
    state->console_url = "vemora-page://localhost/index.html";
  }
  EXPECT_EQ(run(act::ProviderStatus{}), ItemResult::done());
  app->sync();
  EXPECT_EQ(app->webview("main")->url, "vemora-page://localhost/index.html#stay");

  ASSERT_TRUE(app->destroyWindow("main"));
  for (palette::PaletteAction a :
       {palette::PaletteAction{act::ShowWindow{}}, palette::PaletteAction{act::HideWindow{}},
        palette::PaletteAction{act::ProviderStatus{}}, palette::PaletteAction{act::OpenIde{}}}) {
    EXPECT_EQ(run(a), ItemResult::failure("The Vemora window is gone")) << a.index();
  }
}

TEST_F(ActionsTest, ProviderStatusNeedsAStartPage) {
  for (std::string page : {"", "not an address"}) {
    {
      std::lock_guard lock(state->console_url_mu);
      state->console_url = page;
    }
    auto r = run(act::ProviderStatus{});
    EXPECT_EQ(r.kind, Kind::Failure) << page;
    EXPECT_TRUE(r.text.starts_with("Provider status: ")) << r.text;
  }
}

TEST_F(ActionsTest, RevealGoesToTheFileManager) {
  EXPECT_EQ(run(act::Reveal{"/src/vemora/README.md"}), ItemResult::done());
  EXPECT_EQ(app->opened(), (std::vector<std::string>{"reveal /src/vemora/README.md"}));
}

TEST_F(ActionsTest, TheVoiceModelInstallAnswersAtOnceAndReportsToThePages) {
  EXPECT_EQ(run(act::InstallVoiceModel{}), ItemResult::done());
  EXPECT_TRUE(testsupport::eventually([&] { return events("voice://error") == 1; }));
}

TEST_F(ActionsTest, QuitAsksTheWindowForThePalette) {
  EXPECT_EQ(run(act::Quit{}), ItemResult::done());
  app->sync();
  bool asked = false;
  for (const auto& e : app->emitted()) {
    asked |= e.event == "app://quit-requested" && e.payload == "palette";
  }
  EXPECT_TRUE(asked);
  windows::quit_answered(*app, false);
  EXPECT_FALSE(app->exitCode());
}

TEST_F(ActionsTest, TheSurfaceIsOnlyTheTerminals) {
  for (std::string path : {"/terminal", "/Terminals", "", "/terminals/"}) {
    EXPECT_EQ(run(act::OpenSurface{path, ""}), ItemResult::failure("Unknown surface: " + path));
  }
  EXPECT_FALSE(app->hasWindow("surface"));
}

TEST_F(ActionsTest, TheSurfaceIsMadeOnceThenNavigated) {
  {
    std::lock_guard lock(state->palette_hotkey_mu);
    state->palette_hotkey = "Alt+Space";
  }
  EXPECT_EQ(run(act::OpenSurface{"/terminals", "a b/c"}), ItemResult::done());
  app->sync();
  auto w = app->window("surface");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.title, "Vemora Terminals");
  EXPECT_EQ(w->spec.size, (shell::Size{1100, 760}));
  EXPECT_EQ(w->spec.minSize, (shell::Size{720, 480}));
  std::string first = app->webview("surface")->url;
  EXPECT_TRUE(first.starts_with("https://app.vemora.app/terminals#")) << first;
  EXPECT_NE(first.find("token=tok"), std::string::npos) << first;
  EXPECT_NE(first.find("&hotkey=Alt%2BSpace&appver=0.7.84"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("&term=a+b%2Fc")) << first;

  EXPECT_EQ(run(act::OpenSurface{"/terminals", ""}), ItemResult::done());
  app->sync();
  std::string second = app->webview("surface")->url;
  EXPECT_TRUE(second.ends_with("&appver=0.7.84")) << second;
  size_t surfaces = 0;
  for (const auto& l : app->windowLabels()) surfaces += l == "surface";
  EXPECT_EQ(surfaces, 1u);
}

class SlashedBase : public ActionsTest {
  std::string web_base() const override { return "https://app.vemora.app//"; }
};

TEST_F(SlashedBase, TheSurfaceStandsRightBelowTheBase) {
  EXPECT_EQ(run(act::OpenSurface{"/terminals", ""}), ItemResult::done());
  app->sync();
  EXPECT_TRUE(app->webview("surface")->url.starts_with("https://app.vemora.app/terminals#"));
}

TEST_F(ActionsTest, AShellAddressThatIsNoneSendsNothing) {
  struct Case {
    std::string workspace, shell, failure;
  };
  const std::string nameless = "That shell has no address on this machine";
  const std::string odd = "That shell address does not look like one";
  const Case cases[] = {
      {"proj", "", nameless},
      {"", "s1", nameless},
      {"proj", std::string(129, 'a'), odd},
      {std::string(129, 'a'), "s1", odd},
      {"proj", "a/b", odd},
      {"proj", "a b", odd},
      {"proj", "caf\u00e9", odd},
      {"..%2F", "s1", odd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(end_shell(*state, c.workspace, c.shell), ItemResult::failure(c.failure))
        << c.workspace << " " << c.shell;
  }
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(ActionsTest, EndShellAsksTheRunner) {
  const std::string path = "/workspaces/proj-1/terms/" + std::string(128, 's');
  fake.always(path, {200, R"({"status":"closed"})"});
  EXPECT_EQ(run(act::EndShell{"proj-1", std::string(128, 's')}), ItemResult::notice("Shell ended"));
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].path, path);
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(ActionsTest, EndShellFailures) {
  fake.always("/workspaces/proj/terms/gone",
              {404, R"({"error":"not_found","message":"no such live session"})"});
  auto gone = end_shell(*state, "proj", "gone");
  EXPECT_EQ(gone,
            ItemResult::failure("Could not end the shell: the runner answered 404 Not Found"));
  fake.stop();
  auto refused = end_shell(*state, "proj", "gone");
  EXPECT_EQ(refused.kind, Kind::Failure);
  EXPECT_TRUE(refused.text.starts_with("Could not end the shell: ")) << refused.text;
  EXPECT_EQ(refused.text.find("tok"), std::string::npos);
}

}  // namespace
}  // namespace desktop::palette_commands

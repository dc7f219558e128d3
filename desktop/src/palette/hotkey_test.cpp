#include "desktop/src/palette/hotkey.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/src/palette/palette_test_app.h"
#include "desktop/src/palette/palette_window.h"
#include "tests/support/tempdir.h"

namespace desktop::palette {
namespace {

namespace fs = std::filesystem;

TEST(HotkeyLabel, ModifiersInTheirOrderThenTheKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"Alt+Space", "⌥Space"},
      {"shift + cmd + k", "⇧⌘K"},
      {"CmdOrCtrl+Enter", "⌘↵"},
      {"Alt+A+B", "⌥B"},
      {"Control+Shift+Space", "⌃⇧Space"},
      {"Ctrl+Alt+Shift+Meta+Escape", "⌃⌥⇧⌘⎋"},
      {"Super+Opt+Option+return", "⌥⌘↵"},
      {"commandorcontrol+esc", "⌘⎋"},
      {"Alt+F5", "⌥F5"},
      {"Alt+ф", "⌥Ф"},
      {"Alt+ß", "⌥SS"},
      {"", ""},
      {"Alt", "⌥"},
      {"Space", "Space"},
      {"+ +\u00a0+", ""},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(hotkey_label(text), label) << text;
}

TEST(HotkeyCandidates, TheChoiceFirstOnceThenTheBuiltIns) {
  const std::vector<std::string> builtIn = {"Alt+Space", "Alt+Shift+Space", "Control+Alt+Space",
                                            "Control+Shift+Space"};
  auto with = [&](std::vector<std::string> front) {
    front.insert(front.end(), builtIn.begin(), builtIn.end());
    return front;
  };
  struct Case {
    std::optional<std::string> chosen;
    std::vector<std::string> list;
  };
  const Case cases[] = {
      {std::nullopt, builtIn},   {"", builtIn},
      {" \t ", builtIn},         {"Alt+Space", builtIn},
      {" Alt+Space\n", builtIn}, {"alt+space", with({"alt+space"})},
      {" none", with({"none"})}, {"Super+K", with({"Super+K"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hotkey_candidates(c.chosen), c.list) << c.chosen.value_or("(unset)");
  }
}

class HotkeyTest : public ::testing::Test {
 protected:
  HotkeyTest() {
    app = testing::palette_app(tmp.path() + "/home");
    hide_palette(*app);
    app->clearOperations();
  }
  std::optional<std::string> run(const std::optional<std::string>& chosen) {
    lines.clear();
    return register_palette_hotkey(*app, *app, chosen,
                                   [this](std::string_view l) { lines.emplace_back(l); });
  }

  testsupport::TempDir tmp;
  std::unique_ptr<shell::HeadlessApp> app;
  std::vector<std::string> lines;
};

TEST_F(HotkeyTest, TheFirstCandidateTakenWinsAndTheOldFileGoes) {
  fs::path old = app->paths()->appData / "palette-hotkey";
  fs::create_directories(old.parent_path());
  std::ofstream(old) << "Alt+Space";
  EXPECT_EQ(run(std::nullopt), "Alt+Space");
  EXPECT_EQ(lines, (std::vector<std::string>{"hotkey: registered Alt+Space"}));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(app->isShortcutRegistered("Alt+Space"));
  EXPECT_FALSE(app->isShortcutRegistered("Alt+Shift+Space"));
}

TEST_F(HotkeyTest, NoneSwitchesItOffOnlyWhenExact) {
  for (std::string off : {"NONE", "None", "none"}) {
    EXPECT_EQ(run(off), std::nullopt) << off;
    EXPECT_TRUE(lines.empty()) << off;
  }
  EXPECT_FALSE(app->isShortcutRegistered("Alt+Space"));

  EXPECT_EQ(run(" none"), "Alt+Space");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "hotkey: none unavailable (bad accelerator \"none\"), trying the next one",
                       "hotkey: registered Alt+Space"}));
}

TEST_F(HotkeyTest, AKeyPastTheFunctionKeysIsRefusedAndTheNextOneTried) {
  EXPECT_EQ(run("Alt+F99999999999"), "Alt+Space");
  EXPECT_EQ(lines, (std::vector<std::string>{"hotkey: Alt+F99999999999 unavailable (bad "
                                             "accelerator \"Alt+F99999999999\"), trying the "
                                             "next one",
                                             "hotkey: registered Alt+Space"}));
}

TEST_F(HotkeyTest, EveryCandidateTakenGivesFourLinesAndTheLast) {
  for (const auto& k : hotkey_candidates(std::nullopt)) {
    ASSERT_TRUE(app->registerShortcut(k, {}));
  }
  EXPECT_EQ(run(std::nullopt), std::nullopt);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "hotkey: Alt+Space unavailable (shortcut Alt+Space is already registered), trying the "
            "next one");
  EXPECT_TRUE(lines[3].starts_with("hotkey: Control+Shift+Space unavailable ("));
  EXPECT_EQ(lines[4],
            "hotkey: every candidate was taken. Every candidate is taken by another app. Close "
            "the launcher that holds it, or start Vemora with --palette from a shortcut of your "
            "own.");
}

TEST_F(HotkeyTest, WithoutAnX11DisplayOneLineSaysSoAndBlamesNoOtherApp) {
  app->dropX11Display();
  for (const std::optional<std::string>& chosen :
       {std::optional<std::string>(), std::optional<std::string>("Super+K")}) {
    EXPECT_EQ(run(chosen), std::nullopt);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "hotkey: this session has no X11 display, so no global hotkey can be "
                         "registered. Start Vemora with --palette from a shortcut of your own."}));
  }
  EXPECT_FALSE(app->isShortcutRegistered("Alt+Space"));
}

TEST_F(HotkeyTest, PressesToggleThePaletteAndReleasesDoNothing) {
  ASSERT_EQ(run("Control+Shift+Space"), "Control+Shift+Space");
  app->pressShortcut("Control+Shift+Space");
  app->sync();
  EXPECT_TRUE(palette_is_open());
  EXPECT_TRUE(app->window("palette")->state.visible);
  palette_hotkey_pressed(*app, {"Control+Shift+Space", shell::ShortcutEvent::State::Released});
  EXPECT_TRUE(palette_is_open());
  app->pressShortcut("Control+Shift+Space");
  app->sync();
  EXPECT_FALSE(palette_is_open());
  EXPECT_FALSE(app->window("palette")->state.visible);
  palette_hotkey_pressed(*app, {"Control+Shift+Space", shell::ShortcutEvent::State::Released});
  EXPECT_FALSE(palette_is_open());
  EXPECT_FALSE(app->window("palette")->state.visible);
}

TEST(HotkeySetting, UnsetOrNotUtf8ReadsAsUnset) {
  base::Environment settings{{"HOME", "/h"}};
  EXPECT_EQ(palette_hotkey_setting(settings), std::nullopt);
  EXPECT_EQ(palette_hotkey_setting(settings.with("VEMORA_PALETTE_HOTKEY", "\xff+K")), std::nullopt);
  EXPECT_EQ(palette_hotkey_setting(settings.with("VEMORA_PALETTE_HOTKEY", " Super+K")), " Super+K");
  // Set but empty is a choice of no candidate of its own.
  EXPECT_EQ(palette_hotkey_setting(settings.with("VEMORA_PALETTE_HOTKEY", "")), "");
}

}  // namespace
}  // namespace desktop::palette

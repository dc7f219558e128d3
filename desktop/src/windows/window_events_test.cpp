#include "desktop/src/windows/window_events.h"

#include <gtest/gtest.h>

#include "desktop/src/palette/palette_window.h"
#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"
#include "desktop/src/windows/desks.h"
#include "tests/support/eventually.h"

namespace desktop::windows {
namespace {

namespace fs = std::filesystem;
using shell::HeadlessApp;

class WindowEventsTest : public ::testing::Test {
 protected:
  WindowEventsTest()
      : app_(builder(), config(), shell::testing::envOf({{"HOME", home_.path().string()}})) {
    EXPECT_TRUE(app_.start());
  }

  static shell::Builder builder() {
    shell::Builder b;
    b.onWindowEvent(&on_window_event);
    return b;
  }

  static shell::AppConfig config() {
    shell::AppConfig c;
    c.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
    for (const char* label : {"main", "palette", "mox"}) {
      shell::WindowSpec w;
      w.label = label;
      c.windows.push_back(w);
    }
    return c;
  }

  fs::path appData() { return home_.path() / ".local/share/com.vemora.desktop"; }

  std::string log() { return shell::testing::readFile(appData() / "logs/desktop.log"); }

  void loseFocus(int64_t now, uint64_t shownAt) {
    shell::WindowEvent ev;
    ev.kind = shell::WindowEvent::Kind::Focused;
    ev.focused = false;
    on_window_event_at(app_, "palette", ev, now, shownAt);
    app_.sync();
  }

  shell::testing::TempDir home_;
  HeadlessApp app_;
};

TEST_F(WindowEventsTest, PaletteFocusBlipsStayAndLaterLossesHide) {
  loseFocus(10'120, 10'000);
  EXPECT_TRUE(app_.windowState("palette")->visible);
  EXPECT_NE(log().find("palette: focus blip 120ms into the show — staying\n"), std::string::npos)
      << log();
  loseFocus(10'300, 10'000);
  EXPECT_FALSE(app_.windowState("palette")->visible);
  EXPECT_NE(log().find("palette: focus lost 300ms after the show — hiding\n"), std::string::npos);

  ASSERT_TRUE(app_.showWindow("palette"));
  loseFocus(1'700'000'000'000, 0);  // never shown: the whole time since the epoch
  EXPECT_FALSE(app_.windowState("palette")->visible);
  EXPECT_NE(log().find("palette: focus lost 1700000000000ms after the show"), std::string::npos);

  // A clock behind the show counts as 0.
  ASSERT_TRUE(app_.showWindow("palette"));
  loseFocus(5, 10);
  EXPECT_TRUE(app_.windowState("palette")->visible);
  EXPECT_NE(log().find("palette: focus blip 0ms"), std::string::npos);
}

TEST_F(WindowEventsTest, TheRuleHidesThroughThePalette) {
  palette::open_palette(app_, app_);
  app_.sync();
  ASSERT_TRUE(palette::palette_is_open());
  uint64_t shown = palette::palette_opened_at();
  ASSERT_GT(shown, 0u);
  loseFocus(static_cast<int64_t>(shown) + 299, shown);
  EXPECT_TRUE(palette::palette_is_open());
  EXPECT_TRUE(app_.windowState("palette")->visible);
  loseFocus(static_cast<int64_t>(shown) + 300, shown);
  // Hidden through the palette, so that the next hotkey press opens it again.
  EXPECT_FALSE(palette::palette_is_open());
  EXPECT_FALSE(app_.windowState("palette")->visible);
}

TEST_F(WindowEventsTest, OtherEventsAreIgnored) {
  shell::WindowEvent ev;
  ev.kind = shell::WindowEvent::Kind::Focused;
  ev.focused = false;
  on_window_event_at(app_, "main", ev, 99'999, 0);
  ev.kind = shell::WindowEvent::Kind::Focused;
  ev.focused = true;
  on_window_event_at(app_, "palette", ev, 99'999, 0);
  ev.kind = shell::WindowEvent::Kind::Resized;
  on_window_event_at(app_, "palette", ev, 99'999, 0);
  app_.sync();
  EXPECT_TRUE(app_.windowState("main")->visible);
  EXPECT_TRUE(app_.windowState("palette")->visible);
  EXPECT_EQ(log(), "");
}

TEST_F(WindowEventsTest, MainHidesAndOffersTheHintPaletteAndMoxOnlyHide) {
  auto state = std::make_shared<runner_link::RunnerState>(
      "tok", "https://app.vemora.app", appData() / "workspaces",
      runner_link::RunnerHost("127.0.0.1:9"));  // nobody answers there
  app_.states().manage(state);
  fs::create_directories(appData());
  for (const char* label : {"palette", "mox"}) {
    app_.requestClose(label);
    app_.sync();
    EXPECT_TRUE(app_.hasWindow(label));
    EXPECT_FALSE(app_.windowState(label)->visible);
  }
  EXPECT_FALSE(fs::exists(appData() / "close-hint-seen"));
  app_.queueConfirmAnswer(true);
  app_.requestClose("main");
  app_.sync();
  EXPECT_TRUE(app_.hasWindow("main"));
  EXPECT_FALSE(app_.windowState("main")->visible);
  EXPECT_TRUE(fs::exists(appData() / "close-hint-seen"));
  state->threads.join();
  app_.sync();
  ASSERT_EQ(app_.dialogs().size(), 1u);
  EXPECT_TRUE(app_.dialogs()[0].starts_with("confirm: Vemora keeps running: "))
      << app_.dialogs()[0];
}

TEST_F(WindowEventsTest, DeskSavesItsSpotAndCloses) {
  shell::WindowSpec desk;
  desk.label = "desk-d1";
  desk.size = {1000, 700};
  desk.position = shell::Position{30, 40};
  ASSERT_TRUE(app_.createWindow(desk));
  app_.requestClose("desk-d1");
  app_.sync();
  EXPECT_FALSE(app_.hasWindow("desk-d1"));
  EXPECT_EQ(shell::testing::readFile(appData() / "desk-window-spots"),
            R"({"d1":{"x":30,"y":40,"w":1000,"h":700}})");
}

}  // namespace
}  // namespace desktop::windows

#include "desktop/src/palette/palette_window.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "desktop/src/palette/palette_test_app.h"
#include "tests/support/tempdir.h"

namespace desktop::palette {
namespace {

using shell::Monitor;
using shell::Position;

Monitor monitor(std::string name, shell::Rect bounds, bool primary = false) {
  return Monitor{std::move(name), bounds, bounds, 1, primary};
}

TEST(PalettePlacement, CentredAcrossAndSixteenPercentDown) {
  struct Case {
    shell::Rect monitor;
    shell::Size window;
    Position at;
  };
  const Case cases[] = {
      {{1920, 0, 2560, 1440}, {720, 540}, {2840, 230}},
      {{0, 0, 1920, 1080}, {720, 540}, {600, 172}},
      // Wider than its display: left of the edge by half the excess, halved toward zero.
      {{0, 0, 1000, 800}, {1201, 540}, {-100, 128}},
      {{-1280, -200, 1280, 1024}, {721, 540}, {-1001, -37}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(palette_position(c.monitor, c.window), c.at) << c.monitor.x;
  }
}

TEST(PalettePlacement, TheMonitorUnderThePointerElseThePrimary) {
  std::vector<Monitor> ms = {monitor("left", {0, 0, 1920, 1080}),
                             monitor("right", {1920, 0, 2560, 1440}, true)};
  EXPECT_EQ(monitor_under(ms, {100, 100})->name, "left");
  EXPECT_EQ(monitor_under(ms, {1920, 5})->name, "right");
  EXPECT_EQ(monitor_under(ms, {-5, -5})->name, "right");
  ms[1].primary = false;
  EXPECT_FALSE(monitor_under(ms, {-5, -5}));
  EXPECT_FALSE(monitor_under({}, {0, 0}));
}

class PaletteWindowTest : public ::testing::Test {
 protected:
  PaletteWindowTest() {
    app = testing::palette_app(tmp.path());
    hide_palette(*app);
    app->sync();
    app->clearOperations();
  }
  size_t opened_events() const {
    size_t n = 0;
    for (const auto& e : app->emitted()) {
      if (e.event == "palette://opened") {
        EXPECT_EQ(e.target, std::optional<std::string>("palette"));
        EXPECT_TRUE(e.payload.is_null());
        ++n;
      }
    }
    return n;
  }

  testsupport::TempDir tmp;
  std::unique_ptr<shell::HeadlessApp> app;
};

TEST_F(PaletteWindowTest, OpensOnTheDisplayUnderThePointer) {
  app->setMonitors(
      {monitor("left", {0, 0, 1920, 1080}, true), monitor("right", {1920, 0, 2560, 1440})});
  app->setCursor(Position{2500, 700});
  uint64_t before = static_cast<uint64_t>(base::nowMillis());
  open_palette(*app, *app);
  app->sync();
  auto w = app->window("palette");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->state.visible);
  EXPECT_TRUE(w->state.focused);
  EXPECT_EQ(w->state.position, (Position{2840, 230}));
  EXPECT_TRUE(palette_is_open());
  EXPECT_GE(palette_opened_at(), before);
  EXPECT_EQ(opened_events(), 1u);

  // Off every display: the primary one.
  app->setCursor(Position{-50, 5000});
  open_palette(*app, *app);
  app->sync();
  EXPECT_EQ(app->window("palette")->state.position, (Position{600, 172}));
  EXPECT_EQ(opened_events(), 2u);
}

TEST_F(PaletteWindowTest, WithoutACompositorItIsCutToItsPanelOnceItsPagePainted) {
  const shell::WindowShape panel = palette_shape({720, 540});
  for (bool composited : {true, false}) {
    auto a = testing::palette_app(tmp.path());
    a->setComposited(composited);
    open_palette(*a, *a);
    a->sync();
    auto w = a->window("palette");
    EXPECT_EQ(w->spec.shape, panel);
    EXPECT_TRUE(w->state.visible);
    EXPECT_FALSE(w->seen());  // no black window before its page has drawn
    a->paintPage("palette");
    w = a->window("palette");
    EXPECT_TRUE(w->seen());
    EXPECT_EQ(w->cut, composited ? std::nullopt : std::optional(panel));
  }
  // The panel's rounded corners are cut away, its edges kept.
  auto covers = [&](double x, double y) {
    for (const auto& r : panel.rects) {
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    }
    return false;
  };
  EXPECT_TRUE(covers(360, 0) && covers(0, 270) && covers(719, 539 - 14) && covers(360, 270));
  EXPECT_FALSE(covers(0, 0) || covers(719, 0) || covers(0, 539) || covers(719, 539));
}

TEST_F(PaletteWindowTest, WithoutAPointerItOpensWhereItStands) {
  app->setCursor(std::nullopt);
  ASSERT_TRUE(app->setWindowPosition("palette", {5, 6}));
  open_palette(*app, *app);
  app->sync();
  EXPECT_EQ(app->window("palette")->state.position, (Position{5, 6}));
  EXPECT_TRUE(app->window("palette")->state.visible);
  EXPECT_TRUE(palette_is_open());
}

TEST_F(PaletteWindowTest, HideClearsTheMarkAndHidesTheWindow) {
  open_palette(*app, *app);
  hide_palette(*app);
  app->sync();
  EXPECT_FALSE(palette_is_open());
  EXPECT_FALSE(app->window("palette")->state.visible);
}

TEST_F(PaletteWindowTest, AHideOnFocusLossHoldsOffTheHotkeysReopen) {
  open_palette(*app, *app);
  int64_t before = base::nowMillis();
  hide_palette_on_focus_loss(*app);
  int64_t after = base::nowMillis();
  app->sync();
  EXPECT_FALSE(palette_is_open());
  EXPECT_FALSE(app->window("palette")->state.visible);
  EXPECT_TRUE(palette_just_lost_focus(after));
  EXPECT_FALSE(palette_just_lost_focus(after + static_cast<int64_t>(kHotkeyGrabMs)));
  EXPECT_FALSE(palette_just_lost_focus(before - 1));
  // The next open ends it.
  open_palette(*app, *app);
  EXPECT_FALSE(palette_just_lost_focus(after));
  hide_palette(*app);
}

TEST(PaletteWindowMissing, OpenChangesNothingAndHideStillClears) {
  testsupport::TempDir tmp;
  auto with = testing::palette_app(tmp.path());
  open_palette(*with, *with);
  ASSERT_TRUE(palette_is_open());
  uint64_t at = palette_opened_at();
  auto without = testing::palette_app(tmp.path(), false);
  open_palette(*without, *without);
  EXPECT_TRUE(palette_is_open());
  EXPECT_EQ(palette_opened_at(), at);
  EXPECT_TRUE(without->emitted().empty());
  hide_palette(*without);
  EXPECT_FALSE(palette_is_open());
}

}  // namespace
}  // namespace desktop::palette

#include "desktop/src/shell/window_shape.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"

namespace desktop::shell {
namespace {

// The whole pixels a shape covers.
std::set<std::pair<int, int>> pixels(const WindowShape& s) {
  std::set<std::pair<int, int>> out;
  for (const Rect& r : s.rects) {
    for (int y = int(r.y); y < int(r.y + r.height); ++y) {
      for (int x = int(r.x); x < int(r.x + r.width); ++x) out.insert({x, y});
    }
  }
  return out;
}

TEST(RoundedRectShape, CoversTheRectangleLessItsCorners) {
  struct Case {
    Rect rect;
    double radius;
    size_t covered;  // pixels
  };
  const Case cases[] = {
      {{20, 20, 76, 76}, 0, 76 * 76},
      {{0, 0, 10, 4}, -3, 40},  // a negative radius is none
      {{0, 0, 0, 50}, 5, 0},
      {{0.5, 0.5, 3, 3}, 0, 16},  // whole pixels that the rectangle touches
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixels(roundedRectShape(c.rect, c.radius)).size(), c.covered) << c.rect.width;
  }

  auto cube = pixels(roundedRectShape({20, 20, 76, 76}, 76 * 0.26));
  // Inside the box, the corners cut away and the edge middles kept.
  for (auto [x, y] : cube) {
    EXPECT_TRUE(x >= 20 && x < 96 && y >= 20 && y < 96) << x << "," << y;
  }
  for (auto corner : {std::pair{20, 20}, {95, 20}, {20, 95}, {95, 95}, {22, 22}}) {
    EXPECT_FALSE(cube.contains(corner)) << corner.first << "," << corner.second;
  }
  for (auto kept : {std::pair{58, 20}, {20, 58}, {95, 58}, {58, 95}, {30, 30}, {58, 58}}) {
    EXPECT_TRUE(cube.contains(kept)) << kept.first << "," << kept.second;
  }
  // A quarter circle of radius r leaves about (1 - pi/4) r^2 out at each corner.
  double r = 76 * 0.26, out = 4 * (1 - 3.14159265 / 4) * r * r;
  EXPECT_NEAR(double(76 * 76 - cube.size()), out, 20);

  // Symmetric top to bottom and left to right.
  for (auto [x, y] : cube) {
    EXPECT_TRUE(cube.contains({20 + 95 - x, y}) && cube.contains({x, 20 + 95 - y}));
  }
  // A radius past half the side is a disc.
  auto disc = pixels(roundedRectShape({0, 0, 10, 10}, 1e9));
  EXPECT_TRUE(disc.contains({5, 5}) && disc.contains({5, 0}) && !disc.contains({0, 0}));
}

TEST(RoundedRectShape, UnionKeepsBothShapes) {
  auto a = roundedRectShape({0, 0, 4, 4}, 0), b = roundedRectShape({10, 0, 2, 2}, 0);
  EXPECT_EQ(pixels(unionShape(a, b)).size(), 16u + 4u);
}

WindowSpec seeThrough(std::string label, bool visible) {
  WindowSpec w;
  w.label = std::move(label);
  w.page = Page::local(w.label + ".html");
  w.size = {116, 116};
  w.transparent = true;
  w.visible = visible;
  w.shape = roundedRectShape({20, 20, 76, 76}, 20);
  return w;
}

TEST(WindowCut, OnlyWithoutACompositorAndToNothingUntilThePagePainted) {
  AppConfig c = testing::mainWindowConfig(Page::local("index.html"));
  c.windows.push_back(seeThrough("mox", true));
  HeadlessApp app(Builder(), c);
  ASSERT_TRUE(app.start());
  const WindowShape cube = *c.windows.back().shape;

  // A composited screen shows the transparency itself.
  EXPECT_FALSE(app.window("mox")->cut);
  EXPECT_FALSE(app.window("mox")->seen());

  app.setComposited(false);
  EXPECT_EQ(app.window("mox")->cut, WindowShape{});  // shown, but nothing drawn yet
  EXPECT_TRUE(app.window("mox")->state.visible);
  EXPECT_FALSE(app.window("mox")->seen());
  EXPECT_FALSE(app.window("main")->cut);  // an opaque window is drawn whole
  EXPECT_TRUE(app.window("main")->seen());

  app.paintPage("mox");
  EXPECT_EQ(app.window("mox")->cut, cube);
  EXPECT_TRUE(app.window("mox")->seen());

  WindowShape wide = roundedRectShape({0, 0, 380, 260}, 12);
  ASSERT_TRUE(app.setWindowShape("mox", wide));
  EXPECT_EQ(app.window("mox")->cut, wide);
  ASSERT_TRUE(app.setWindowShape("mox", std::nullopt));  // the whole window, uncut
  EXPECT_FALSE(app.window("mox")->cut);
  ASSERT_TRUE(app.setWindowShape("mox", cube));

  app.setComposited(true);
  EXPECT_FALSE(app.window("mox")->cut);
  EXPECT_EQ(app.window("mox")->spec.shape, cube);  // kept for a later loss of the compositor

  EXPECT_FALSE(app.setWindowShape("nope", cube));
}

TEST(WindowCut, AHiddenWindowCreatedLaterWaitsForItsOwnPage) {
  HeadlessApp app(Builder(), testing::mainWindowConfig(Page::local("index.html")));
  ASSERT_TRUE(app.start());
  app.setComposited(false);
  app.paintPage("main");
  ASSERT_TRUE(app.createWindow(seeThrough("palette", false)));
  EXPECT_EQ(app.window("palette")->cut, WindowShape{});
  ASSERT_TRUE(app.showWindow("palette"));
  EXPECT_FALSE(app.window("palette")->seen());
  app.paintPage("palette");
  EXPECT_TRUE(app.window("palette")->seen());
  EXPECT_EQ(app.window("palette")->cut, app.window("palette")->spec.shape);
}

}  // namespace
}  // namespace desktop::shell

#include "desktop/src/shell/window_shape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

TEST(TurnedRectShape, RowsOfTheTurnedOutlineCutToTheClip) {
  const Rect all{-1000, -1000, 3000, 3000};
  // A quarter turn stands the box on its end about its middle.
  EXPECT_EQ(pixels(turnedRectShape({40, 50, 40, 20}, 0, 90, all)),
            pixels(roundedRectShape({50, 40, 20, 40}, 0)));
  EXPECT_EQ(pixels(turnedRectShape({40, 50, 40, 20}, 0, -270, all)),
            pixels(roundedRectShape({50, 40, 20, 40}, 0)));
  // Unturned it is the rounded box less the corners' pixels that the arcs only cross.
  auto plain = pixels(roundedRectShape({20, 20, 76, 76}, 19.76));
  auto unturned = pixels(turnedRectShape({20, 20, 76, 76}, 19.76, 0, all));
  EXPECT_TRUE(std::includes(plain.begin(), plain.end(), unturned.begin(), unturned.end()));
  EXPECT_LE(plain.size() - unturned.size(), 4u * 20);
  for (auto kept : {std::pair{58, 20}, {20, 58}, {95, 58}, {58, 95}, {58, 58}}) {
    EXPECT_TRUE(unturned.contains(kept)) << kept.first << "," << kept.second;
  }

  // A square on its corner: the middle and the four tips in, the box's corners out.
  auto diamond = pixels(turnedRectShape({0, 0, 20, 20}, 0, 45, all));
  for (auto in : {std::pair{10, 10}, {10, -3}, {10, 22}, {-3, 10}, {22, 10}}) {
    EXPECT_TRUE(diamond.contains(in)) << in.first << "," << in.second;
  }
  for (auto out : {std::pair{0, 0}, {19, 0}, {0, 19}, {19, 19}, {10, -6}}) {
    EXPECT_FALSE(diamond.contains(out)) << out.first << "," << out.second;
  }
  // Its area less the pixels its slanted sides cross.
  EXPECT_NEAR(double(diamond.size()), 400 - 80 * 0.45, 20);

  // The tilted cube reaches past its box at the corners' sides, and leaves the box's corners.
  auto tilted = pixels(turnedRectShape({20, 20, 76, 76}, 19.76, 30, all));
  int top = 1000, bottom = -1000;
  for (auto [x, y] : tilted) {
    top = std::min(top, y);
    bottom = std::max(bottom, y);
  }
  EXPECT_LE(top, 14);
  EXPECT_GE(bottom, 101);
  EXPECT_TRUE(tilted.contains({58, 58}));
  EXPECT_FALSE(tilted.contains({21, 21}));

  // Only rows and columns inside the clip.
  auto clipped = turnedRectShape({-50, -50, 200, 200}, 10, 10, {0, 0, 116, 116});
  EXPECT_EQ(pixels(clipped), pixels(roundedRectShape({0, 0, 116, 116}, 0)));
  EXPECT_LE(clipped.rects.size(), 2u) << "equal rows make one rectangle";
  EXPECT_TRUE(turnedRectShape({0, 0, 0, 10}, 0, 10, all).rects.empty());
  EXPECT_TRUE(turnedRectShape({500, 500, 10, 10}, 0, 10, {0, 0, 116, 116}).rects.empty());
}

Json area(double x, double y, double w, double h, double radius = 0) {
  return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"radius", radius}};
}

Json turned(Json area, double degrees) {
  area["turn"] = degrees;
  return area;
}

Json report(double w, double h, std::vector<Json> areas) {
  return Json{{"width", w}, {"height", h}, {"areas", Json(std::move(areas))}};
}

TEST(DrawnAreas, TheRoundedAreasClippedToTheViewport) {
  using Pixels = std::set<std::pair<int, int>>;
  auto within = [](Pixels p, int w, int h) {
    std::erase_if(p, [&](auto xy) {
      return xy.first < 0 || xy.second < 0 || xy.first >= w || xy.second >= h;
    });
    return p;
  };
  auto of = [](std::vector<std::pair<Rect, double>> rounded) {
    Pixels out;
    for (auto [r, radius] : rounded) {
      out.merge(pixels(turnedRectShape(r, radius, 0, {-1e4, -1e4, 3e4, 3e4})));
    }
    return out;
  };
  struct Case {
    std::string name;
    Json report;
    Pixels covered;
  };
  const Rect cube{20, 20, 76, 76}, band{10, 10, 360, 40}, bubble{150, 80, 200, 60};
  const Case cases[] = {
      {"the cube alone", report(116, 116, {area(20, 20, 76, 76, 19.76)}), of({{cube, 19.76}})},
      {"no radius is a plain box",
       report(116, 116, {Json{{"x", 20}, {"y", 20}, {"width", 76}, {"height", 76}}}),
       of({{cube, 0}})},
      {"cube, band and bubble",
       report(380, 260,
              {area(20, 20, 76, 76, 19.76), area(10, 10, 360, 40, 12), area(150, 80, 200, 60, 11)}),
       of({{cube, 19.76}, {band, 12}, {bubble, 11}})},
      // Only the pixels an area covers, not those its edges cross.
      {"fractions keep the pixels covered", report(116, 116, {area(20.4, 20.6, 75.2, 75.1)}),
       of({{{21, 21, 74, 74}, 0}})},
      // Past the edges only what lies inside counts, and a corner outside stays rounded away.
      {"over the left and top edges", report(116, 116, {area(-30, -30, 100, 100)}),
       of({{{0, 0, 70, 70}, 0}})},
      {"a rounded corner across the edge", report(116, 116, {area(-20, 10, 60, 40, 20)}),
       within(of({{{-20, 10, 60, 40}, 20}}), 116, 116)},
      {"far over the left edge, rounded", report(116, 116, {area(-100, 10, 150, 40, 20)}),
       within(of({{{-100, 10, 150, 40}, 20}}), 116, 116)},
      {"far larger than the window", report(116, 116, {area(-1e9, -1e9, 2e9, 2e9, 30)}),
       of({{{0, 0, 116, 116}, 0}})},
      {"one outside, one in", report(116, 116, {area(500, 500, 10, 10), area(0, 0, 4, 4)}),
       of({{{0, 0, 4, 4}, 0}})},
      {"an empty area beside a drawn one", report(116, 116, {area(5, 5, 0, 9), area(0, 0, 4, 4)}),
       of({{{0, 0, 4, 4}, 0}})},
      {"a radius past half the side", report(116, 116, {area(0, 0, 10, 10, 1e300)}),
       of({{{0, 0, 10, 10}, 5}})},
      {"a quarter turn", report(116, 116, {turned(area(40, 50, 40, 20), 90)}),
       of({{{50, 40, 20, 40}, 0}})},
      {"a whole turn is none", report(116, 116, {turned(area(20, 20, 76, 76, 19.76), 360)}),
       of({{cube, 19.76}})},
      {"a turned area over the edge", report(116, 116, {turned(area(-50, -50, 300, 300), 10)}),
       of({{{0, 0, 116, 116}, 0}})},
  };
  for (const auto& c : cases) {
    auto d = readDrawnAreas(c.report);
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    EXPECT_EQ(d->viewport,
              (Size{c.report["width"].get<double>(), c.report["height"].get<double>()}))
        << c.name;
    EXPECT_EQ(pixels(d->shape), c.covered) << c.name;
    for (const Rect& r : d->shape.rects) {
      EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= d->viewport.width &&
                  r.y + r.height <= d->viewport.height)
          << c.name;
    }
  }
}

TEST(DrawnAreas, AnythingElseIsRefusedWhole) {
  const Json cube = area(20, 20, 76, 76, 19.76);
  Json unknownTop = report(116, 116, {cube});
  unknownTop["extra"] = 1;
  Json noWidth = report(116, 116, {cube});
  noWidth.erase("width");
  Json noAreas = report(116, 116, {});
  noAreas.erase("areas");
  Json areaNoHeight = cube;
  areaNoHeight.erase("height");
  Json areaUnknown = cube;
  areaUnknown["r"] = 3;
  std::vector<Json> tooMany(kMostDrawnAreas + 1, area(0, 0, 4, 4));
  std::vector<Json> most(kMostDrawnAreas, area(0, 0, 4, 4));
  ASSERT_TRUE(readDrawnAreas(report(116, 116, most)));
  auto with = [&](const char* key, Json v) {
    Json a = cube;
    a[key] = std::move(v);
    return report(116, 116, {a});
  };
  struct Case {
    std::string name;
    Json report;
  };
  const Case cases[] = {
      {"null", Json(nullptr)},
      {"a list", Json::array()},
      {"a text", Json("cube")},
      {"no areas member", noAreas},
      {"areas not a list", Json{{"width", 116}, {"height", 116}, {"areas", cube}}},
      {"no areas", report(116, 116, {})},
      {"too many areas", report(116, 116, tooMany)},
      {"an unknown member", unknownTop},
      {"no width", noWidth},
      {"width as text", Json{{"width", "116"}, {"height", 116}, {"areas", {cube}}}},
      {"width null", Json{{"width", nullptr}, {"height", 116}, {"areas", {cube}}}},
      {"zero width", report(0, 116, {cube})},
      {"negative height", report(116, -1, {cube})},
      {"too wide", report(kWidestViewport + 1, 116, {cube})},
      {"not finite", report(std::nan(""), 116, {cube})},
      {"infinite", report(116, std::numeric_limits<double>::infinity(), {cube})},
      {"an area that is a number", report(116, 116, {cube, Json(1)})},
      {"an area without height", report(116, 116, {areaNoHeight})},
      {"an area with an unknown member", report(116, 116, {areaUnknown})},
      {"x as text", with("x", "20")},
      {"y true", with("y", true)},
      {"radius null", with("radius", nullptr)},
      {"x not finite", with("x", std::nan(""))},
      {"negative width", with("width", -1)},
      {"negative radius", with("radius", -0.5)},
      {"turn as text", with("turn", "4deg")},
      {"turn not finite", with("turn", std::numeric_limits<double>::infinity())},
      {"all outside", report(116, 116, {area(116, 0, 10, 10), area(-20, -20, 20, 200)})},
      {"nothing but empty areas", report(116, 116, {area(10, 10, 0, 0)})},
  };
  for (const auto& c : cases) {
    auto d = readDrawnAreas(c.report);
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(d.error().is(kBadDrawnAreas)) << c.name << ": " << d.error().message();
  }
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

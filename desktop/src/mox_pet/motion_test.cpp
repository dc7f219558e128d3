#include "desktop/src/mox_pet/motion.h"

#include <gtest/gtest.h>

#include <cmath>

namespace desktop::mox_pet {
namespace {

const PetTuning kTuning;

PetMotion flying(double x, double y, double vx, double vy) {
  PetMotion p;
  p.x = x, p.y = y, p.vx = vx, p.vy = vy;
  p.mode = PetMode::Flying;
  return p;
}

TEST(PetMotion, SharedEdgePassedWithinOneUnitAndAWallBeyond) {
  struct Case {
    double gap;
    bool passes;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}}) {
    Displays two = {{0, 0, 1000, 800}, {1000 + c.gap, 100, 1000, 800}};
    EXPECT_EQ(edge_is_wall(two, two[0], PetEdge::Right), !c.passes) << c.gap;
    EXPECT_EQ(edge_is_wall(two, two[1], PetEdge::Left), !c.passes) << c.gap;
    PetMotion p = flying(800, 300, 2000, 0);
    step_pet(p, 0.05, two, kTuning);  // x 900: his right side is past the first display's
    if (c.passes) {
      EXPECT_EQ(p.x, 900) << c.gap;
      EXPECT_GT(p.vx, 0) << c.gap;
    } else {
      EXPECT_EQ(p.x, 880) << c.gap;
      EXPECT_DOUBLE_EQ(p.vx, -2000 * std::pow(0.12, 0.05) * 0.42) << c.gap;
    }
    EXPECT_EQ(p.mode, PetMode::Flying);
  }
  // Heights that do not overlap continue nothing.
  Displays apart = {{0, 0, 1000, 800}, {1000, 800, 1000, 800}};
  EXPECT_TRUE(edge_is_wall(apart, apart[0], PetEdge::Right));
}

TEST(PetMotion, BounceOffEachOuterWall) {
  Displays one = {{0, 0, 1000, 800}};
  const double f = std::pow(0.12, 0.1);
  struct Case {
    PetMotion pet;
    double x, y, vx, vy;
  };
  const Case cases[] = {
      {flying(50, 300, -1000, 0), 0, 300, 1000 * f * 0.42, 0},
      {flying(850, 300, 1000, 0), 880, 300, -1000 * f * 0.42, 0},
      {flying(400, 50, 0, -1000), 400, 0, 0, 1000 * f * 0.42},
      {flying(400, 650, 0, 1000), 400, 680, 0, -1000 * f * 0.42},
  };
  for (auto c : cases) {
    step_pet(c.pet, 0.1, one, kTuning);
    EXPECT_EQ(c.pet.x, c.x);
    EXPECT_EQ(c.pet.y, c.y);
    EXPECT_DOUBLE_EQ(c.pet.vx, c.vx);
    EXPECT_DOUBLE_EQ(c.pet.vy, c.vy);
    EXPECT_EQ(c.pet.mode, PetMode::Flying);
  }
}

TEST(PetMotion, FlingSettlesBelowNinety) {
  Displays one = {{0, 0, 1920, 1080}};
  for (double speed : {89.0, 90.0}) {
    PetMotion p;
    p.mode = PetMode::Held;
    p.x = 100, p.y = 500, p.vx = speed, p.idle = 3;
    fling_pet(p, one, kTuning);
    EXPECT_EQ(p.idle, 0);
    if (speed < 90) {
      EXPECT_EQ(p.mode, PetMode::Perched);
      EXPECT_EQ(p.vx, 0);
      EXPECT_EQ(p.edge, PetEdge::Left);  // centre 560: nearer the left than the right
      EXPECT_EQ(p.target, (PetPoint{10, 500}));
    } else {
      EXPECT_EQ(p.mode, PetMode::Flying);
      EXPECT_EQ(p.vx, 90);
    }
  }
}

TEST(PetMotion, FlightKeepsTwelvePercentPerSecondHoweverSliced) {
  Displays big = {{0, 0, 100000, 100000}};
  for (int slices : {1, 2, 7, 90}) {
    PetMotion p = flying(10000, 50000, 1000, 0);
    for (int i = 0; i < slices; ++i) step_pet(p, 1.0 / slices, big, kTuning);
    EXPECT_EQ(p.mode, PetMode::Flying) << slices;
    EXPECT_NEAR(p.vx, 120, 1e-9) << slices;
  }
  // Slowed below 90 he settles at his nearest wall.
  PetMotion slow = flying(99000, 50000, 91, 0);
  step_pet(slow, 0.01, big, kTuning);
  EXPECT_EQ(slow.mode, PetMode::Perched);
  EXPECT_EQ(slow.vx, 0);
  EXPECT_EQ(slow.edge, PetEdge::Right);
}

TEST(PetMotion, HidesAfterTenIdleSecondsOnlyAtHisPerch) {
  Displays one = {{0, 0, 1920, 1080}};
  PetMotion p;
  p.x = 1794, p.y = 378, p.width = 116, p.height = 116;
  p.target = PetPoint{1794, 378};
  step_pet(p, 9.5, one, kTuning);
  EXPECT_EQ(p.mode, PetMode::Perched);
  step_pet(p, 0.5, one, kTuning);
  EXPECT_EQ(p.mode, PetMode::Hidden);
  EXPECT_EQ(p.target, (PetPoint{1920 - 26, 378}));

  PetMotion gliding;
  gliding.x = 1000, gliding.y = 378, gliding.width = 116, gliding.height = 116;
  gliding.target = PetPoint{1794, 378};
  gliding.idle = 20;
  step_pet(gliding, 0.01, one, kTuning);
  EXPECT_EQ(gliding.mode, PetMode::Perched);
  for (int i = 0; i < 200 && gliding.x != 1794; ++i) step_pet(gliding, 0.01, one, kTuning);
  EXPECT_EQ(gliding.x, 1794);  // snapped exactly within 0.5
  step_pet(gliding, 0.01, one, kTuning);
  EXPECT_EQ(gliding.mode, PetMode::Hidden);

  wake_pet(gliding, one, kTuning);
  EXPECT_EQ(gliding.mode, PetMode::Perched);
  EXPECT_EQ(gliding.idle, 0);
}

TEST(PetMotion, NoStepWithoutTimeOrDisplays) {
  Displays one = {{0, 0, 1920, 1080}};
  struct Case {
    double dt;
    Displays displays;
  };
  const Case cases[] = {{0, one}, {-1, one}, {NAN, one}, {0.1, {}}};
  for (const auto& c : cases) {
    PetMotion p = flying(100, 100, 500, 500);
    step_pet(p, c.dt, c.displays, kTuning);
    EXPECT_EQ(p.x, 100);
    EXPECT_EQ(p.vx, 500);
    EXPECT_EQ(p.mode, PetMode::Flying);
  }
  PetMotion none;
  none.target = PetPoint{1, 1};
  perch_pet(none, {}, kTuning);
  EXPECT_FALSE(none.target);
  arrive_pet(none, 5, 5, {}, kTuning);
  EXPECT_EQ(none.mode, PetMode::Perched);
  EXPECT_EQ(none.x, 0);
}

TEST(PetMotion, DragFollowsThePointerWithItsSpeedCapped) {
  PetMotion p;
  p.x = 100, p.y = 100;
  p.target = PetPoint{5, 5};
  drag_pet(p, 130, 120, 0.01, kTuning);
  EXPECT_EQ(p.mode, PetMode::Held);
  EXPECT_FALSE(p.target);
  EXPECT_EQ(p.grab_dx, 30);
  EXPECT_EQ(p.x, 100);
  EXPECT_EQ(p.vx, 0);
  drag_pet(p, 830, 120, 0.01, kTuning);
  EXPECT_EQ(p.x, 800);
  EXPECT_DOUBLE_EQ(p.vx, 7000);  // 0.4 of 70000 u/s, capped
  drag_pet(p, 1530, 120, 0.01, kTuning);
  EXPECT_LE(std::hypot(p.vx, p.vy), 7000 + 1e-9);
}

TEST(PetMotion, Geometry) {
  Displays pair = {{0, 0, 100, 100}, {200, 0, 100, 100}};
  EXPECT_EQ(nearest_display(pair, 150, 50), pair[0]);  // equally far: the earlier one
  EXPECT_EQ(nearest_display(pair, 260, 50), pair[1]);
  Displays overlapping = {{0, 0, 100, 100}, {50, 0, 100, 100}};
  EXPECT_EQ(nearest_display(overlapping, 75, 50), overlapping[0]);
  EXPECT_FALSE(nearest_display({}, 0, 0));

  Displays one = {{0, 0, 1000, 2000}};
  PetMotion mid;
  mid.x = 440, mid.y = 940;  // centre (500, 1000): as far from the left as from the right
  EXPECT_EQ(nearest_edge(one, one[0], mid), PetEdge::Left);
  for (PetEdge e : {PetEdge::Left, PetEdge::Right, PetEdge::Top, PetEdge::Bottom}) {
    EXPECT_TRUE(edge_is_wall(one, one[0], e));
    EXPECT_TRUE(edge_is_wall({}, one[0], e));
  }

  // Surrounded on four sides: no wall, and every edge competes.
  DisplayRect c{1000, 1000, 1000, 1000};
  Displays grid = {c,
                   {0, 1000, 1000, 1000},
                   {2000, 1000, 1000, 1000},
                   {1000, 0, 1000, 1000},
                   {1000, 2000, 1000, 1000}};
  for (PetEdge e : {PetEdge::Left, PetEdge::Right, PetEdge::Top, PetEdge::Bottom}) {
    EXPECT_FALSE(edge_is_wall(grid, c, e));
  }
  PetMotion low;
  low.x = 1400, low.y = 1850;
  EXPECT_EQ(nearest_edge(grid, c, low), PetEdge::Bottom);
  // With one wall among them, the wall wins though farther.
  Displays open = {c, {2000, 1000, 1000, 1000}};
  PetMotion right;
  right.x = 1800, right.y = 1400;
  EXPECT_EQ(nearest_edge(open, c, right), PetEdge::Top);
}

TEST(PetMotion, ResizeKeepsTheSideAtHisEdge) {
  Displays one = {{0, 0, 1920, 1080}};
  PetMotion p;
  p.x = 1794, p.y = 500, p.width = 116, p.height = 116, p.edge = PetEdge::Right;
  resize_pet(p, 300, 300, one, kTuning);
  EXPECT_EQ(p.x, 1794 - 184);
  EXPECT_EQ(p.y, 500 - 184);
  EXPECT_EQ(p.target, (PetPoint{1610, 316}));
  EXPECT_EQ(p.mode, PetMode::Perched);

  PetMotion top;
  top.x = 500, top.y = 10, top.width = 116, top.height = 116, top.edge = PetEdge::Top;
  resize_pet(top, 300, 300, one, kTuning);
  EXPECT_EQ(top.y, 10);
  EXPECT_EQ(top.x, 500 - 92);
}

TEST(PetMotion, ArrivalAndADisplayNarrowerThanThePet) {
  Displays one = {{0, 0, 1920, 1080}};
  PetMotion p;
  p.width = 116, p.height = 116;
  arrive_pet(p, 1900, 400, one, kTuning);
  EXPECT_EQ(p.target, (PetPoint{1794, 410}));
  EXPECT_EQ(p.edge, PetEdge::Right);
  EXPECT_EQ(p.x, 1920);  // just outside the right edge, gliding in
  EXPECT_EQ(p.y, 410);
  EXPECT_EQ(p.mode, PetMode::Perched);

  // Too small for him and his margins: he keeps to the left and top sides.
  Displays small = {{0, 0, 100, 100}};
  PetMotion q;
  q.x = 30, q.y = 30;
  perch_pet(q, small, kTuning);
  EXPECT_EQ(q.target, (PetPoint{10, 10}));
  arrive_pet(q, 50, 50, small, kTuning);
  EXPECT_EQ(q.target, (PetPoint{10, 10}));
  resize_pet(q, 120, 120, small, kTuning);
  EXPECT_EQ(q.x, 10);
  EXPECT_EQ(q.y, 10);
  step_pet(q, 20, small, kTuning);
  EXPECT_EQ(q.mode, PetMode::Hidden);
}

TEST(PetMotion, Texts) {
  EXPECT_EQ(mode_text(PetMode::Held), "held");
  EXPECT_EQ(mode_text(PetMode::Flying), "flying");
  EXPECT_EQ(mode_text(PetMode::Perched), "perched");
  EXPECT_EQ(mode_text(PetMode::Hidden), "hidden");
  EXPECT_EQ(edge_text(PetEdge::Left), "left");
  EXPECT_EQ(edge_text(PetEdge::Bottom), "bottom");
}

}  // namespace
}  // namespace desktop::mox_pet

#include "desktop/src/mox_pet/pet_window.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "desktop/src/mox_pet/pet_commands.h"
#include "desktop/src/mox_pet/pet_test_app.h"
#include "tests/support/eventually.h"

namespace desktop::mox_pet {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using Clock = std::chrono::steady_clock;

class PetLoopTest : public ::testing::Test {
 protected:
  // The geometry as the main thread reads it, and the loop begun at t0.
  void beginLoop(bool on) {
    p.state->pet_on = on;
    refresh_pet_geometry(*p.app, p.state);
    p.app->sync();
    loop.begin(t0);
    p.app->clearOperations();
  }
  size_t moves() const {
    size_t n = 0;
    for (const auto& op : p.app->operations()) n += op == "move mox";
    return n;
  }
  bool spotSaved() const { return std::filesystem::exists(p.spot()); }
  PetMotion motion() {
    std::lock_guard lock(p.state->motion_mu);
    return p.state->motion;
  }
  template <typename Fn>
  void withMotion(Fn fn) {
    std::lock_guard lock(p.state->motion_mu);
    fn(p.state->motion);
  }

  testing::PetApp p;
  PetLoop loop{*p.app, *p.app, p.state};
  Clock::time_point t0 = Clock::time_point{} + 1000s;
};

TEST_F(PetLoopTest, SwitchedOffKeepsOnlyTheGeometryFresh) {
  beginLoop(false);
  p.app->setMonitors({{"a", {0, 0, 1920, 1080}, {}, 1}, {"b", {1920, 0, 1280, 1024}, {}, 1}});
  EXPECT_EQ(loop.tick(t0 + 100ms), 80ms);
  p.app->sync();
  {
    std::lock_guard lock(p.state->displays_mu);
    EXPECT_EQ(p.state->displays.size(), 1u);  // not yet 2 s since the last refresh
  }
  EXPECT_EQ(loop.tick(t0 + 2s), 80ms);
  p.app->sync();
  {
    std::lock_guard lock(p.state->displays_mu);
    EXPECT_EQ(p.state->displays.size(), 2u);
  }
  EXPECT_EQ(moves(), 0u);
  EXPECT_TRUE(p.sent("pet://mood").empty());
  EXPECT_FALSE(spotSaved());
}

TEST_F(PetLoopTest, FirstActiveTickMovesAndSendsTheMoodOnce) {
  beginLoop(true);
  EXPECT_EQ(loop.tick(t0 + 11ms), 11ms);
  EXPECT_EQ(moves(), 1u);
  auto mood = p.sent("pet://mood");
  ASSERT_EQ(mood.size(), 1u);
  EXPECT_EQ(shell::jsonText(mood[0]), R"({"mode":"perched","edge":"right","speed":0.0})");
  PetMotion m = motion();
  auto pos = p.app->window("mox")->state.position;
  EXPECT_EQ(pos, (shell::Position{m.x, m.y}));
  // The default spot: 116 wide, 10 off the right side, on the only display.
  EXPECT_EQ(m.x, 1920 - 116 - 10);
  EXPECT_EQ(base::fs::readFile(p.spot()).value_or(""), spot_number(m.x) + "," + spot_number(m.y));

  // Resting where he was: no move, no mood.
  EXPECT_EQ(loop.tick(t0 + 91ms), 80ms);
  EXPECT_EQ(moves(), 1u);
  EXPECT_EQ(p.sent("pet://mood").size(), 1u);

  // Off and on again with the same mode and edge sends nothing new.
  p.state->pet_on = false;
  loop.tick(t0 + 171ms);
  p.state->pet_on = true;
  loop.tick(t0 + 251ms);
  EXPECT_EQ(p.sent("pet://mood").size(), 1u);
}

TEST_F(PetLoopTest, ARestingWindowMovesOnlyPastFourTenths) {
  beginLoop(true);
  withMotion([](PetMotion& m) {
    m.target.reset();
    m.x = 1000;
  });
  loop.tick(t0 + 11ms);
  ASSERT_EQ(moves(), 1u);
  withMotion([](PetMotion& m) { m.x = 1000.4; });
  EXPECT_EQ(loop.tick(t0 + 22ms), 80ms);
  EXPECT_EQ(moves(), 1u);
  withMotion([](PetMotion& m) { m.x = 1000.41; });
  EXPECT_EQ(loop.tick(t0 + 33ms), 11ms);
  EXPECT_EQ(moves(), 2u);
  EXPECT_EQ(p.app->window("mox")->state.position.x, 1000.41);
}

TEST_F(PetLoopTest, AThrowFliesThenPerchesAndSavesTheSpot) {
  beginLoop(true);
  loop.tick(t0 + 11ms);
  withMotion([](PetMotion& m) {
    m.target.reset();
    m.x = 800;
    m.y = 400;
    m.vx = -3000;
    m.vy = 0;
    m.mode = PetMode::Flying;
  });
  std::filesystem::remove(p.spot());
  auto t = t0 + 11ms;
  t += 11ms;
  loop.tick(t);
  auto mood = p.sent("pet://mood");
  ASSERT_EQ(mood.size(), 2u);
  EXPECT_EQ(mood[1]["mode"], "flying");
  EXPECT_GT(mood[1]["speed"].get<double>(), 90);
  EXPECT_FALSE(spotSaved());
  for (int i = 0; i < 2000 && motion().mode == PetMode::Flying; ++i) {
    t += 11ms;
    loop.tick(t);
  }
  PetMotion landed = motion();
  ASSERT_EQ(landed.mode, PetMode::Perched);
  mood = p.sent("pet://mood");
  ASSERT_EQ(mood.size(), 3u);
  EXPECT_EQ(mood[2]["mode"], "perched");
  EXPECT_EQ(mood[2]["edge"], edge_text(landed.edge));
  EXPECT_EQ(base::fs::readFile(p.spot()).value_or(""),
            spot_number(landed.x) + "," + spot_number(landed.y));
}

TEST_F(PetLoopTest, HidesAfterTenIdleSeconds) {
  beginLoop(true);
  auto t = t0;
  for (int i = 0; i < 200 && motion().mode != PetMode::Hidden; ++i) {
    t += 80ms;
    loop.tick(t);
  }
  ASSERT_EQ(motion().mode, PetMode::Hidden);
  EXPECT_GE(t - t0, 10s);
  auto mood = p.sent("pet://mood");
  ASSERT_EQ(mood.size(), 2u);
  EXPECT_EQ(mood[1]["mode"], "hidden");
  PetMotion m = motion();
  EXPECT_EQ(base::fs::readFile(p.spot()).value_or(""), spot_number(m.x) + "," + spot_number(m.y));
}

TEST_F(PetLoopTest, ASlowLoopNeverHandsMoreThanATenthOfASecond) {
  beginLoop(true);
  loop.tick(t0 + 11ms);
  withMotion([](PetMotion& m) { m.idle = 0; });
  loop.tick(t0 + 30s);
  EXPECT_DOUBLE_EQ(motion().idle, 0.1);
}

TEST_F(PetLoopTest, TheStartLineNamesDisplaysSizeAndSpot) {
  p.state->pet_on = true;
  refresh_pet_geometry(*p.app, p.state);
  p.app->sync();
  ::testing::internal::CaptureStderr();
  loop.begin(t0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "mox pet: 1 display(s), cube 116x116 at 1794,378\n");
}

TEST(PetGeometry, MonitorsBecomeLogicalDisplays) {
  testing::PetApp p;
  p.app->setMonitors({{"a", {0, 0, 1920, 1080}, {}, 1},
                      {"b", {3840, 0, 3840, 2160}, {}, 2},
                      {"c", {0, 1080, 1000, 500}, {}, 0.25}});
  refresh_pet_geometry(*p.app, p.state);
  p.app->sync();
  std::lock_guard lock(p.state->displays_mu);
  EXPECT_EQ(p.state->displays,
            (Displays{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}, {0, 2160, 2000, 1000}}));
}

TEST(PetGeometry, NoMonitorsEmptiesTheListAndAMissingWindowChangesNothing) {
  testing::PetApp p;
  p.app->setMonitors({});
  refresh_pet_geometry(*p.app, p.state);
  p.app->sync();
  {
    std::lock_guard lock(p.state->displays_mu);
    EXPECT_TRUE(p.state->displays.empty());
  }
  ASSERT_TRUE(p.app->destroyWindow("mox"));
  p.app->setMonitors({{"a", {0, 0, 800, 600}, {}, 1}});
  refresh_pet_geometry(*p.app, p.state);
  p.app->sync();
  std::lock_guard lock(p.state->displays_mu);
  EXPECT_TRUE(p.state->displays.empty());
}

TEST(PetPointer, DividesByTheScale) {
  testing::PetApp p;
  p.app->setCursor(std::nullopt);
  EXPECT_FALSE(pet_pointer(*p.app, *p.state));
  p.app->setCursor(shell::Position{300, 100});
  {
    std::lock_guard lock(p.state->scale_mu);
    p.state->scale = 2;
  }
  EXPECT_EQ(pet_pointer(*p.app, *p.state), (PetPoint{150, 50}));
}

TEST(PetRecords, NumbersInShortestFormAndNullWhenNotFinite) {
  EXPECT_EQ(shell::jsonText(pet_mood(PetMode::Flying, PetEdge::Top, 1234.5)),
            R"({"mode":"flying","edge":"top","speed":1234.5})");
  EXPECT_EQ(shell::jsonText(pet_mood(PetMode::Held, PetEdge::Left, 3)),
            R"({"mode":"held","edge":"left","speed":3.0})");
  EXPECT_EQ(shell::jsonText(pet_mood(PetMode::Hidden, PetEdge::Bottom, INFINITY)),
            R"({"mode":"hidden","edge":"bottom","speed":null})");
  EXPECT_EQ(shell::jsonText(pet_placement(PetMode::Perched, PetEdge::Right, 0.1, 7)),
            R"({"mode":"perched","edge":"right","idle":0.1,"founder":7})");
  EXPECT_EQ(shell::jsonText(pet_placement(PetMode::Perched, PetEdge::Right, NAN, std::nullopt)),
            R"({"mode":"perched","edge":"right","idle":null,"founder":null})");
}

class PetSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    refresh_pet_geometry(*p.app, p.state);
    p.app->sync();
    p.app->clearOperations();
  }
  testing::PetApp p;
};

TEST_F(PetSwitchTest, OnArrivesAtThePointerOfTheSecondDisplay) {
  p.app->setMonitors({{"a", {0, 0, 1920, 1080}, {}, 1}, {"b", {1920, 0, 1920, 1080}, {}, 1}});
  refresh_pet_geometry(*p.app, p.state);
  p.app->sync();
  p.app->setCursor(shell::Position{3700, 500});
  set_pet_visible(*p.app, *p.app, *p.state, true);
  EXPECT_TRUE(p.app->window("mox")->state.visible);
  auto asks = p.sent("pet://ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_TRUE(asks[0].is_null());
  PetMotion m;
  {
    std::lock_guard lock(p.state->motion_mu);
    m = p.state->motion;
  }
  ASSERT_TRUE(m.target);
  EXPECT_EQ(*m.target, (PetPoint{3710, 510}));
  EXPECT_EQ(m.edge, PetEdge::Right);  // the nearest wall of the second display
  EXPECT_GE(m.x, 1920 + 1920);        // comes in from outside it
  EXPECT_EQ(base::fs::readFile(p.tmp.path() + "/data/mox-pet-switches").value_or(""),
            "pet=1\nforce=0\n");
}

TEST_F(PetSwitchTest, OffHidesAndABrokenPageStaysHidden) {
  p.app->setCursor(shell::Position{500, 500});
  set_pet_visible(*p.app, *p.app, *p.state, true);
  set_pet_visible(*p.app, *p.app, *p.state, false);
  EXPECT_FALSE(p.app->window("mox")->state.visible);
  EXPECT_FALSE(p.state->pet_on);

  p.state->page_broken = true;
  p.app->clearOperations();
  ::testing::internal::CaptureStderr();
  set_pet_visible(*p.app, *p.app, *p.state, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "mox pet: switched on, but his page could not draw him — staying hidden\n");
  EXPECT_TRUE(p.state->pet_on);
  EXPECT_FALSE(p.app->window("mox")->state.visible);
  EXPECT_EQ(p.sent("pet://ask").size(), 1u);  // only the first switch-on asked
}

TEST_F(PetSwitchTest, OnWithoutPointerShowsButDoesNotAsk) {
  p.app->setCursor(std::nullopt);
  set_pet_visible(*p.app, *p.app, *p.state, true);
  EXPECT_TRUE(p.app->window("mox")->state.visible);
  EXPECT_TRUE(p.sent("pet://ask").empty());
}

TEST(PetStart, OopsIsLoggedAsItArrivedAndTheLoopRuns) {
  testing::PetApp p;
  p.state->pet_on = true;
  ::testing::internal::CaptureStderr();
  start_pet(*p.app, *p.app, p.app->states());
  ASSERT_TRUE(testsupport::eventually([&] { return !p.sent("pet://mood").empty(); }));
  p.app->pageMessage("mox", R"({"kind":"invoke","id":1,"cmd":"plugin:event|emit",)"
                            R"("args":{"event":"pet://oops","payload":"boom \"x\"\n"}})");
  ASSERT_TRUE(testsupport::eventually([&] { return p.app->webview("mox")->messages.size() >= 1; }));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("mox pet: 1 display(s), cube 116x116 at 1794,378\n"), std::string::npos);
  EXPECT_NE(err.find("mox pet: the cube's page failed — \"boom \\\"x\\\"\\n\"\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(p.app->states().tryState<PetLoopThread>());
}

bool covers(const shell::WindowShape& s, double x, double y) {
  for (const auto& r : s.rects) {
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  }
  return false;
}

TEST(PetShape, TheCubeAloneInTheSmallRoomAndBoxAndBubbleInTheOpenOne) {
  struct Case {
    shell::Size room;
    PetEdge edge;
    std::vector<std::pair<double, double>> in, out;
  };
  const Case cases[] = {
      // The cube centred, 76 square: its middle and edge middles in, the box's corners and the
      // cube's own corners out.
      {{116, 116},
       PetEdge::Right,
       {{58, 58}, {58, 20}, {20, 58}, {95, 58}},
       {{5, 5}, {110, 58}, {20, 20}, {95, 95}, {58, 100}}},
      {{116, 116}, PetEdge::Left, {{58, 58}}, {{5, 58}}},
      // Open: the cube in the lower right corner, the question box along the top, the bubble's
      // column above him; the lower left stays clear.
      {{380, 260},
       PetEdge::Right,
       {{322, 202}, {190, 50}, {30, 50}, {300, 150}},
       {{58, 202}, {30, 200}, {5, 5}, {375, 255}, {100, 150}}},
      {{380, 260}, PetEdge::Top, {{322, 202}}, {{58, 202}}},
      {{380, 260}, PetEdge::Left, {{58, 202}, {100, 150}, {350, 50}}, {{322, 202}, {300, 150}}},
  };
  for (const auto& c : cases) {
    auto s = pet_shape(c.room, c.edge);
    for (auto [x, y] : c.in) {
      EXPECT_TRUE(covers(s, x, y))
          << c.room.width << " " << edge_text(c.edge) << " " << x << "," << y;
    }
    for (auto [x, y] : c.out) {
      EXPECT_FALSE(covers(s, x, y))
          << c.room.width << " " << edge_text(c.edge) << " " << x << "," << y;
    }
    for (const auto& r : s.rects) {
      EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= c.room.width &&
                  r.y + r.height <= c.room.height);
    }
  }
  EXPECT_TRUE(pet_shape({0, 0}, PetEdge::Right).rects.empty());
  EXPECT_TRUE(pet_shape({std::nan(""), 116}, PetEdge::Right).rects.empty());
}

TEST(PetShape, HisWindowIsCutToHimOnlyWhereTheScreenHasNoCompositor) {
  for (bool composited : {false, true}) {
    testing::PetApp p;
    p.app->setComposited(composited);
    start_pet(*p.app, *p.app, p.app->states());
    p.app->sync();
    const auto cube = pet_shape({116, 116}, PetEdge::Right);
    EXPECT_EQ(p.app->window("mox")->spec.shape, cube);
    p.state->pet_on = true;
    mark_pet_ready(*p.app, *p.state);
    EXPECT_TRUE(p.app->window("mox")->state.visible);
    // Shown, but nothing of it on screen before his page has drawn.
    EXPECT_FALSE(p.app->window("mox")->seen());
    p.app->paintPage("mox");
    EXPECT_TRUE(p.app->window("mox")->seen());
    if (composited) {
      EXPECT_FALSE(p.app->window("mox")->cut);
    } else {
      EXPECT_EQ(p.app->window("mox")->cut, cube);
    }

    // A click opens his room: the cut follows, and comes back with the small room.
    ASSERT_TRUE(testsupport::eventually([&] {
      std::lock_guard lock(p.state->displays_mu);
      return !p.state->displays.empty();
    }));
    PetEdge edge;
    {
      std::lock_guard lock(p.state->motion_mu);
      edge = p.state->motion.edge;
    }
    // The loop may put a shape it read just before right a round later.
    auto shapedAs = [&](const shell::WindowShape& s) {
      return testsupport::eventually([&] {
        auto w = p.app->window("mox");
        return w->spec.shape == s && (composited ? !w->cut : w->cut == s);
      });
    };
    set_pet_room(*p.app, *p.state, 380, 260);
    EXPECT_TRUE(shapedAs(pet_shape({380, 260}, edge)));
    set_pet_room(*p.app, *p.state, 116, 116);
    EXPECT_TRUE(shapedAs(cube));
  }
}

// A report as his page sends it: the viewport and {x, y, width, height, radius} areas.
Json drawn(double w, double h, std::vector<std::array<double, 5>> areas) {
  Json list = Json::array();
  for (auto [x, y, aw, ah, r] : areas) {
    list.push_back(Json{{"x", x}, {"y", y}, {"width", aw}, {"height", ah}, {"radius", r}});
  }
  return Json{{"width", w}, {"height", h}, {"areas", list}};
}

TEST(PetShape, HisWindowFollowsWhatHisPageSaysItDraws) {
  for (bool composited : {false, true}) {
    SCOPED_TRACE(composited ? "composited" : "without a compositor");
    testing::PetApp p;
    p.app->setComposited(composited);
    p.state->pet_on = true;
    ::testing::internal::CaptureStderr();
    start_pet(*p.app, *p.app, p.app->states());
    mark_pet_ready(*p.app, *p.state);
    p.app->paintPage("mox");
    ASSERT_TRUE(testsupport::eventually([&] {
      std::lock_guard lock(p.state->motion_mu);
      return p.state->motion.width == 116 && !p.sent("pet://mood").empty();
    }));
    PetEdge edge;
    {
      std::lock_guard lock(p.state->motion_mu);
      edge = p.state->motion.edge;
    }
    auto report = [&](const Json& r) {
      auto a = p.call("plugin:event|emit", Json{{"event", "pet://drawn"}, {"payload", r}});
      EXPECT_TRUE(a.ok) << a.value.dump();
    };
    auto shapeOf = [](const Json& r) { return shell::readDrawnAreas(r).value().shape; };
    // The loop may put a shape it read just before right a round later.
    auto shapedAs = [&](const shell::WindowShape& s) {
      return testsupport::eventually([&] {
        auto w = p.app->window("mox");
        return w->spec.shape == s && (composited ? !w->cut : w->cut == s);
      });
    };

    const Json small = drawn(116, 116, {{20, 20, 76, 76, 19.76}});
    report(small);
    EXPECT_TRUE(shapedAs(shapeOf(small)));

    // Grown, the room has the computed layout until his page has drawn in it.
    set_pet_room(*p.app, *p.state, 380, 260);
    EXPECT_TRUE(shapedAs(pet_shape({380, 260}, edge)));

    const std::array<double, 5> cube{284, 164, 76, 76, 19.76}, field{10, 10, 360, 37, 12},
        hint{10, 53, 118, 21, 8}, bubble{130, 70, 220, 60, 11}, tail{236, 130, 11, 2, 0};
    struct Case {
      std::string name;
      Json report;
      std::vector<std::pair<double, double>> in, out;
    };
    const Case cases[] = {
        {"neither band nor bubble",
         drawn(380, 260, {cube}),
         {{322, 202}},
         {{190, 30}, {40, 63}, {240, 100}, {58, 202}}},
        {"the band",
         drawn(380, 260, {cube, field, hint}),
         {{322, 202}, {190, 30}, {40, 63}},
         {{240, 100}, {300, 63}, {5, 5}}},
        {"the bubble",
         drawn(380, 260, {cube, bubble, tail}),
         {{322, 202}, {240, 100}, {241, 131}},
         {{190, 30}, {40, 63}, {100, 100}}},
        {"band and bubble",
         drawn(380, 260, {cube, field, hint, bubble, tail}),
         {{190, 30}, {240, 100}, {322, 202}},
         {{58, 202}, {300, 63}}},
        // The bubble slid past the right side: clipped to the window.
        {"the bubble over the edge",
         drawn(380, 260, {cube, {300, 70, 220, 60, 11}}),
         {{379, 100}},
         {{240, 100}}},
    };
    for (const auto& c : cases) {
      report(c.report);
      ASSERT_TRUE(shapedAs(shapeOf(c.report))) << c.name;
      auto w = p.app->window("mox");
      for (const auto& r : w->spec.shape->rects) {
        EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= 380 && r.y + r.height <= 260)
            << c.name;
      }
      if (composited) continue;
      for (auto [x, y] : c.in) EXPECT_TRUE(covers(*w->cut, x, y)) << c.name << " " << x << "," << y;
      for (auto [x, y] : c.out) {
        EXPECT_FALSE(covers(*w->cut, x, y)) << c.name << " " << x << "," << y;
      }
    }

    // A bad report changes nothing: the last good shape stays.
    const Json good = cases[3].report;
    report(good);
    ASSERT_TRUE(shapedAs(shapeOf(good)));
    Json unknown = good;
    unknown["areas"][0]["r"] = 4;
    std::vector<std::array<double, 5>> many(shell::kMostDrawnAreas + 1, cube);
    const Json bad[] = {
        Json(nullptr),
        Json("cube"),
        Json::object(),
        drawn(380, 260, {}),
        drawn(380, 260, many),
        drawn(380, 260, {{10, 10, -5, 20, 0}}),
        drawn(380, 260, {{400, 300, 20, 20, 0}}),
        drawn(0, 260, {cube}),
        Json{{"width", "380"}, {"height", 260}, {"areas", good["areas"]}},
        unknown,
    };
    auto kept = [&] {
      std::lock_guard lock(p.state->drawn_mu);
      return std::make_pair(p.state->drawn_reports, p.state->drawn->shape);
    };
    const auto before = kept();
    for (const auto& b : bad) {
      report(b);
      EXPECT_EQ(kept(), before) << b.dump();
      EXPECT_TRUE(shapedAs(shapeOf(good))) << b.dump();
    }

    // One drawn in another room waits for it, and wins over the computed layout there.
    const Json smallAgain = drawn(116, 116, {{20, 20, 76, 76, 19.76}, {96, 0, 20, 20, 0}});
    report(smallAgain);
    EXPECT_EQ(kept().first, before.first + 1);
    EXPECT_NE(p.app->window("mox")->spec.shape, shapeOf(smallAgain));
    EXPECT_TRUE(shapedAs(shapeOf(good)));
    // Shaped again meanwhile, as the loop does when his edge changes, the open room keeps its own.
    shape_pet_window(*p.app, *p.state, {380, 260}, edge);
    EXPECT_TRUE(shapedAs(shapeOf(good)));
    set_pet_room(*p.app, *p.state, 116, 116);
    EXPECT_TRUE(shapedAs(shapeOf(smallAgain)));

    std::string err = ::testing::internal::GetCapturedStderr();
    size_t told = 0;
    for (size_t at = 0; (at = err.find("was refused", at)) != std::string::npos; ++at) ++told;
    EXPECT_EQ(told, 1u) << err;
    EXPECT_NE(err.find("mox pet: his page's report of what it draws was refused (bad report of "
                       "drawn areas: not an object); his window keeps its shape\n"),
              std::string::npos)
        << err;
  }
}

}  // namespace
}  // namespace desktop::mox_pet

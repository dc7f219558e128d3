#include "desktop/src/windows/desks.h"

#include <gtest/gtest.h>

#include <set>

#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"
#include "desktop/src/windows/window_events.h"

namespace desktop::windows {
namespace {

namespace fs = std::filesystem;
using shell::HeadlessApp;

TEST(RandomId, SixFromTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = random_id(6);
    ASSERT_EQ(id.size(), 6u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 45u);
  EXPECT_EQ(random_id(0), "");
}

TEST(DeskIdFromLabel, Table) {
  EXPECT_EQ(desk_id_from_label("desk-a.b_C-9"), std::optional<std::string>("a.b_C-9"));
  EXPECT_EQ(desk_id_from_label("desk-"), std::nullopt);
  EXPECT_EQ(desk_id_from_label("Desk-1"), std::nullopt);
  EXPECT_EQ(desk_id_from_label("main"), std::nullopt);
  EXPECT_EQ(desk_id_from_label("desk-" + std::string(65, 'x')), std::nullopt);
  EXPECT_EQ(desk_id_from_label("desk-a/b"), std::nullopt);
}

TEST(LoadDeskSpots, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::map<std::string, Spot> want;
  };
  const std::map<std::string, Spot> d1 = {{"d1", {10, 20, 800, 600}}};
  const Case cases[] = {
      {"array", R"({"d1":[10,20,800,600]})", d1},
      {"object with another key", R"({"d1":{"h":600,"w":800,"y":20,"x":10,"note":1}})", d1},
      {"object with a nested extra", R"({"d1":{"n":{"a":[1,"}"]},"x":10,"y":20,"w":800,"h":600}})",
       d1},
      {"blanks", " \t{ \"d1\" :\r\n[ 10 , 20 , 800 , 600 ] }\n", d1},
      {"extremes",
       R"({"a":[-2147483648,2147483647,4294967295,0]})",
       {{"a", {INT32_MIN, INT32_MAX, UINT32_MAX, 0}}}},
      {"empty object", "{}", {}},
      {"negative width", R"({"d1":[10,20,800,600],"d2":{"x":1,"y":2,"w":-5,"h":3}})", {}},
      {"fraction", R"({"d1":[10,20,800.5,600]})", {}},
      {"exponent", R"({"d1":[10,20,8e2,600]})", {}},
      {"three", R"({"d1":[10,20,800]})", {}},
      {"five", R"({"d1":[10,20,800,600,1]})", {}},
      {"missing key", R"({"d1":{"x":1,"y":2,"w":3}})", {}},
      {"repeated key", R"({"d1":{"x":1,"x":1,"y":2,"w":3,"h":4}})", {}},
      {"x beyond i32", R"({"d1":[2147483648,0,1,1]})", {}},
      {"string", R"({"d1":["10",20,800,600]})", {}},
      {"trailing data", R"({"d1":[10,20,800,600]} x)", {}},
      {"top-level array", "[[10,20,800,600]]", {}},
      {"empty file", "", {}},
      {"no file", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::testing::TempDir dir;
    if (c.file) shell::testing::writeFile(dir.path() / "desk-window-spots", *c.file);
    EXPECT_EQ(load_desk_spots(dir.path()), c.want);
  }
}

TEST(DeskSpotsJson, CompactInKeyOrder) {
  EXPECT_EQ(desk_spots_json({{"b", {1, -2, 3, 4}}, {"A", {0, 0, 0, 0}}}),
            R"({"A":{"x":0,"y":0,"w":0,"h":0},"b":{"x":1,"y":-2,"w":3,"h":4}})");
  EXPECT_EQ(desk_spots_json({}), "{}");
}

class DeskTest : public ::testing::Test {
 protected:
  DeskTest() : app_(builder(), config(), shell::testing::envOf({{"HOME", home_.path().string()}})) {
    EXPECT_TRUE(app_.start());
    state_ = std::make_shared<runner_link::RunnerState>("abc", "https://app.vemora.app//",
                                                        appData() / "workspaces");
    app_.states().manage(state_);
  }

  static shell::Builder builder() {
    shell::Builder b;
    b.onWindowEvent(&on_window_event);
    return b;
  }
  static shell::AppConfig config() {
    shell::AppConfig c;
    c.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
    shell::WindowSpec main;
    main.label = "main";
    c.windows = {main};
    return c;
  }

  fs::path appData() { return home_.path() / ".local/share/com.vemora.desktop"; }
  std::vector<std::string> deskLabels() {
    std::vector<std::string> out;
    for (auto& l : app_.windowLabels()) {
      if (l.starts_with("desk-")) out.push_back(l);
    }
    return out;
  }
  void close(const std::string& label) {
    app_.requestClose(label);
    app_.sync();
  }

  shell::testing::TempDir home_;
  HeadlessApp app_;
  std::shared_ptr<runner_link::RunnerState> state_;
};

TEST_F(DeskTest, FreshDesksGetAnIdOfTheirOwn) {
  for (const char* desk : {"", "new"}) {
    auto before = deskLabels();
    ASSERT_TRUE(open_desk_window(app_, app_, *state_, desk));
    auto after = deskLabels();
    ASSERT_EQ(after.size(), before.size() + 1);
    std::string label;
    for (auto& l : after) {
      if (std::find(before.begin(), before.end(), l) == before.end()) label = l;
    }
    ASSERT_EQ(label.size(), 16u) << label;
    ASSERT_TRUE(label.starts_with("desk-desk_")) << label;
    std::string id = label.substr(5);
    auto w = app_.window(label);
    EXPECT_EQ(w->spec.page.address,
              "https://app.vemora.app#runner=http%3A%2F%2F127.0.0.1%3A7681&token=abc"
              "&shell=desktop&hotkey=&appver=0.7.84&desk=" +
                  id);
    EXPECT_EQ(w->spec.title, "Vemora");
    EXPECT_EQ(w->spec.size, (shell::Size{1280, 820}));
    EXPECT_EQ(w->spec.minSize, (shell::Size{900, 600}));
    EXPECT_TRUE(w->spec.center);
    EXPECT_FALSE(w->spec.position);
  }
}

TEST_F(DeskTest, IdTable) {
  struct Case {
    std::string desk;
    bool ok;
  };
  const Case cases[] = {
      {"New", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"x.y-z_0", true},
  };
  for (const auto& c : cases) {
    auto r = open_desk_window(app_, app_, *state_, c.desk);
    EXPECT_EQ(r.has_value(), c.ok) << c.desk;
    EXPECT_EQ(app_.hasWindow("desk-" + c.desk), c.ok) << c.desk;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "That desk address does not look like one");
    }
  }
}

TEST_F(DeskTest, ReuseKeepsOneWindow) {
  ASSERT_TRUE(open_desk_window(app_, app_, *state_, "d1"));
  ASSERT_TRUE(app_.hideWindow("desk-d1"));
  ASSERT_TRUE(app_.setWindowPosition("desk-d1", {5, 6}));
  ASSERT_TRUE(open_desk_window(app_, app_, *state_, "d1"));
  app_.sync();
  EXPECT_EQ(deskLabels(), std::vector<std::string>{"desk-d1"});
  auto st = app_.windowState("desk-d1");
  EXPECT_TRUE(st->visible && st->focused);
  EXPECT_EQ(st->position, (shell::Position{5, 6}));
}

TEST_F(DeskTest, ABaseWithAFragmentContinuesIt) {
  auto state =
      std::make_shared<runner_link::RunnerState>("t", "http://localhost:5199/#/x/", appData());
  ASSERT_TRUE(open_desk_window(app_, app_, *state, "d2"));
  EXPECT_EQ(app_.window("desk-d2")->spec.page.address,
            "http://localhost:5199/#/x&runner=http%3A%2F%2F127.0.0.1%3A7681&token=t"
            "&shell=desktop&hotkey=&appver=0.7.84&desk=d2");
}

TEST_F(DeskTest, SpotsFromTheFile) {
  shell::testing::writeFile(appData() / "desk-window-spots", R"({"d1":[10,20,800,600]})");
  ASSERT_TRUE(open_desk_window(app_, app_, *state_, "d1"));
  auto w = app_.window("desk-d1");
  EXPECT_EQ(w->spec.position, (shell::Position{10, 20}));
  EXPECT_EQ(w->spec.size, (shell::Size{800, 600}));
  EXPECT_FALSE(w->spec.center);
}

TEST_F(DeskTest, ABadFileIsIgnoredAndTheNextSaveWritesOneEntry) {
  shell::testing::writeFile(appData() / "desk-window-spots",
                            R"({"d1":[10,20,800,600],"d2":{"x":1,"y":2,"w":-5,"h":3}})");
  ASSERT_TRUE(open_desk_window(app_, app_, *state_, "d1"));
  EXPECT_EQ(app_.window("desk-d1")->spec.size, (shell::Size{1280, 820}));
  ASSERT_TRUE(app_.setWindowPosition("desk-d1", {7, 8}));
  close("desk-d1");
  EXPECT_EQ(shell::testing::readFile(appData() / "desk-window-spots"),
            R"({"d1":{"x":7,"y":8,"w":1280,"h":820}})");
}

TEST_F(DeskTest, AMinimizedCloseKeepsTheSpot) {
  const std::string file = R"({"d1":{"x":10,"y":20,"w":800,"h":600}})";
  shell::testing::writeFile(appData() / "desk-window-spots", file);
  ASSERT_TRUE(open_desk_window(app_, app_, *state_, "d1"));
  app_.sync();  // brought forward first
  ASSERT_TRUE(app_.setWindowPosition("desk-d1", {300, 300}));
  ASSERT_TRUE(app_.minimizeWindow("desk-d1"));
  close("desk-d1");
  EXPECT_FALSE(app_.hasWindow("desk-d1"));
  EXPECT_EQ(shell::testing::readFile(appData() / "desk-window-spots"), file);
}

TEST_F(DeskTest, OnAScaledDisplayADeskComesBackWhereItStood) {
  app_.setMonitors({shell::Monitor{"hidpi", {0, 0, 1440, 900}, {0, 0, 1440, 870}, 2}});
  ASSERT_TRUE(open_desk_window(app_, app_, *state_, "d3"));
  ASSERT_TRUE(app_.setWindowPosition("desk-d3", {120, 80}));
  ASSERT_TRUE(app_.setWindowSize("desk-d3", {1000, 700}));
  for (int round = 0; round < 3; ++round) {
    close("desk-d3");
    ASSERT_FALSE(app_.hasWindow("desk-d3"));
    ASSERT_TRUE(open_desk_window(app_, app_, *state_, "d3"));
    auto st = app_.windowState("desk-d3");
    EXPECT_EQ(st->position, (shell::Position{120, 80})) << round;
    EXPECT_EQ(st->size, (shell::Size{1000, 700})) << round;
  }
}

TEST_F(DeskTest, NewDeskFromTheMenu) {
  open_new_desk_window(app_, app_);
  open_new_desk_window(app_, app_);
  EXPECT_EQ(deskLabels().size(), 2u);
}

TEST_F(DeskTest, AWindowTheShellRefuses) {
  shell::ChildWebviewSpec taken;
  taken.label = "desk-d9";
  ASSERT_TRUE(app_.createChildWebview("main", taken));
  auto r = open_desk_window(app_, app_, *state_, "d9");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("New window: ")) << r.error();
}

TEST_F(DeskTest, MenuTarget) {
  ASSERT_TRUE(open_desk_window(app_, app_, *state_, "d1"));
  app_.sync();
  EXPECT_EQ(menu_target_window(app_), std::optional<std::string>("desk-d1"));
  ASSERT_TRUE(app_.focusWindow("main"));
  EXPECT_EQ(menu_target_window(app_), std::optional<std::string>("main"));
  shell::WindowSpec other;
  other.label = "palette";
  ASSERT_TRUE(app_.createWindow(other));
  ASSERT_TRUE(app_.focusWindow("palette"));
  EXPECT_EQ(menu_target_window(app_), std::optional<std::string>("main"));
  ASSERT_TRUE(app_.destroyWindow("main"));
  app_.sync();
  EXPECT_EQ(menu_target_window(app_), std::nullopt);
}

}  // namespace
}  // namespace desktop::windows

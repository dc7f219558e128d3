#include "desktop/src/mox_pet/pet_commands.h"

#include <gtest/gtest.h>

#include "desktop/src/mox_pet/pet_test_app.h"
#include "desktop/src/mox_pet/pet_window.h"

namespace desktop::mox_pet {
namespace {

using shell::Json;

class PetCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    refresh_pet_geometry(*p.app, p.state);
    p.app->sync();
    restore_pet_spot(*p.state);
    p.app->clearOperations();
  }
  PetMotion motion() {
    std::lock_guard lock(p.state->motion_mu);
    return p.state->motion;
  }
  void hide() {
    std::lock_guard a(p.state->motion_mu);
    std::lock_guard b(p.state->displays_mu);
    p.state->motion.mode = PetMode::Hidden;
  }
  void expectOk(const shell::HeadlessApp::Answer& a) {
    EXPECT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null()) << a.value;
  }

  testing::PetApp p;
};

TEST_F(PetCommandsTest, RingWakesOnAWordAndSendsTheTrimmedText) {
  p.state->pet_on = true;
  hide();
  expectOk(p.call("mox_pet_ring", {{"from", " \t\u00a0 "}}, "main"));
  EXPECT_EQ(motion().mode, PetMode::Hidden);
  expectOk(p.call("mox_pet_ring", {{"from", "  Ada \n"}}, "main"));
  EXPECT_EQ(motion().mode, PetMode::Perched);
  EXPECT_EQ(p.sent("pet://ring"), (std::vector<Json>{"", "Ada"}));

  p.state->pet_on = false;
  hide();
  expectOk(p.call("mox_pet_ring", {{"from", "Ada"}}, "main"));
  EXPECT_EQ(p.sent("pet://ring").size(), 2u);
  EXPECT_EQ(motion().mode, PetMode::Hidden);
}

TEST_F(PetCommandsTest, FounderSendsOnlyChanges) {
  for (Json serial : {Json(7), Json(7), Json(0), Json(nullptr), Json(101)}) {
    expectOk(p.call("mox_pet_founder", {{"serial", serial}}, "main"));
  }
  expectOk(p.call("mox_pet_founder", Json::object(), "main"));
  EXPECT_EQ(p.sent("pet://founder"), (std::vector<Json>{7, nullptr}));
  expectOk(p.call("mox_pet_founder", {{"serial", 100}}, "main"));
  auto state = p.call("mox_pet_state");
  EXPECT_EQ(state.value["founder"], 100);
}

TEST_F(PetCommandsTest, SerialMustBeAWholeU32) {
  for (Json bad : {Json(-1), Json(7.0), Json("7"), Json(4294967296ull)}) {
    auto a = p.call("mox_pet_founder", {{"serial", bad}}, "main");
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_NE(a.value.get<std::string>().find("invalid args `serial` for command "
                                              "`mox_pet_founder`"),
              std::string::npos)
        << a.value;
  }
  expectOk(p.call("mox_pet_founder", {{"serial", 4294967295ull}}, "main"));
  EXPECT_TRUE(p.sent("pet://founder").empty());
}

TEST_F(PetCommandsTest, StateOfAnUnmovedPetAndAfterAGrab) {
  testing::PetApp fresh;
  auto a = fresh.call("mox_pet_state");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(shell::jsonText(a.value),
            R"({"mode":"perched","edge":"right","idle":0.0,"founder":null})");

  p.app->setCursor(shell::Position{1850, 400});
  expectOk(p.call("mox_pet_grab"));
  EXPECT_EQ(p.call("mox_pet_state").value["mode"], "held");
  PetMotion m = motion();
  EXPECT_EQ(m.grab_dx, 1850 - m.x);
  EXPECT_FALSE(m.target);

  expectOk(p.call("mox_pet_release"));
  EXPECT_EQ(motion().mode, PetMode::Perched);  // let go without speed: he settles
}

TEST_F(PetCommandsTest, GrabWithoutPointerChangesNothing) {
  p.app->setCursor(std::nullopt);
  expectOk(p.call("mox_pet_grab"));
  EXPECT_EQ(motion().mode, PetMode::Perched);
}

TEST_F(PetCommandsTest, PokeBringsAHiddenPetOut) {
  hide();
  expectOk(p.call("mox_pet_poke"));
  EXPECT_EQ(motion().mode, PetMode::Perched);
  EXPECT_EQ(motion().idle, 0);
}

TEST_F(PetCommandsTest, RoomIsClampedAndSmallChangesAreIgnored) {
  // Tall enough for the largest room.
  p.app->setMonitors({{"a", {0, 0, 1920, 1080}, {}, 1}});
  expectOk(p.call("mox_pet_room", {{"width", 50}, {"height", 2000}}));
  EXPECT_EQ(motion().width, 80);
  EXPECT_EQ(motion().height, 700);
  EXPECT_EQ(p.app->window("mox")->spec.size, (shell::Size{116, 116}));
  auto ws = p.app->windowState("mox");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->size, (shell::Size{80, 700}));
  p.app->clearOperations();
  expectOk(p.call("mox_pet_room", {{"width", 80.3}, {"height", 699.8}}));
  EXPECT_TRUE(p.app->operations().empty());
  EXPECT_EQ(motion().width, 80);
}

TEST_F(PetCommandsTest, RoomBeforeAnyDisplayChangesNothing) {
  {
    std::lock_guard lock(p.state->displays_mu);
    p.state->displays.clear();
  }
  expectOk(p.call("mox_pet_room", {{"width", 300}, {"height", 300}}));
  EXPECT_EQ(motion().width, 116);
  EXPECT_TRUE(p.app->operations().empty());
}

TEST_F(PetCommandsTest, ReadyShowsOnlyAWorkingSwitchedOnPage) {
  expectOk(p.call("mox_pet_ready"));
  EXPECT_FALSE(p.app->window("mox")->state.visible);  // switched off
  p.state->pet_on = true;
  expectOk(p.call("mox_pet_ready"));
  EXPECT_TRUE(p.app->window("mox")->state.visible);

  ::testing::internal::CaptureStderr();
  expectOk(p.call("mox_pet_broken", {{"reason", "WebGL is missing"}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "mox pet: WebGL is missing; keeping him off the desk\n");
  EXPECT_FALSE(p.app->window("mox")->state.visible);
  expectOk(p.call("mox_pet_ready"));
  EXPECT_FALSE(p.app->window("mox")->state.visible);
}

TEST_F(PetCommandsTest, FocusOnlyWhenAsked) {
  expectOk(p.call("mox_pet_focus", {{"on", false}}));
  p.app->sync();
  EXPECT_TRUE(p.app->operations().empty());
  expectOk(p.call("mox_pet_focus", {{"on", true}}));
  p.app->sync();
  EXPECT_EQ(p.app->operations(), (std::vector<std::string>{"focus mox"}));
}

TEST_F(PetCommandsTest, AnswerBringsTheMainWindowForward) {
  expectOk(p.call("mox_pet_answer"));
  p.app->sync();
  EXPECT_EQ(p.app->operations(),
            (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  ASSERT_TRUE(p.app->destroyWindow("main"));
  p.app->clearOperations();
  expectOk(p.call("mox_pet_answer"));
  p.app->sync();
  EXPECT_TRUE(p.app->operations().empty());
}

TEST_F(PetCommandsTest, ListenAndHearNeverListen) {
  auto off = p.call("mox_pet_listen");
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.value, "MOX is switched off");
  p.state->pet_on = true;
  auto on = p.call("mox_pet_listen");
  EXPECT_FALSE(on.ok);
  EXPECT_EQ(on.value, "voice is not built into this binary");
  auto hear = p.call("mox_pet_hear");
  EXPECT_EQ(hear.value, "voice is not built into this binary");
}

TEST_F(PetCommandsTest, ListenWhileOffLeavesTheSpeechRunning) {
  auto child = base::proc::Process::start(base::Context::background(),
                                          base::proc::Command{{"/bin/sleep", "30"}});
  ASSERT_TRUE(child) << child.error().message();
  {
    std::lock_guard lock(p.state->speech.child_mu);
    p.state->speech.child = std::move(*child);
  }
  EXPECT_EQ(p.call("mox_pet_listen").value, "MOX is switched off");
  {
    std::lock_guard lock(p.state->speech.child_mu);
    ASSERT_TRUE(p.state->speech.child);
    EXPECT_TRUE(p.state->speech.child->signal(0));
  }
  p.state->pet_on = true;
  p.call("mox_pet_listen");
  std::lock_guard lock(p.state->speech.child_mu);
  EXPECT_FALSE(p.state->speech.child);
}

TEST_F(PetCommandsTest, BrokenLocksFallBack) {
  p.app->setCursor(shell::Position{100, 100});
  expectOk(p.call("mox_pet_founder", {{"serial", 7}}, "main"));
  p.state->broken.motion = true;
  p.state->broken.founder = true;
  for (const char* cmd : {"mox_pet_grab", "mox_pet_poke", "mox_pet_release"}) {
    expectOk(p.call(cmd));
  }
  expectOk(p.call("mox_pet_room", {{"width", 300}, {"height", 300}}));
  EXPECT_EQ(motion().mode, PetMode::Perched);
  EXPECT_EQ(motion().width, 116);
  {
    std::lock_guard lock(p.state->motion_mu);
    p.state->motion.mode = PetMode::Flying;
  }
  EXPECT_EQ(shell::jsonText(p.call("mox_pet_state").value),
            R"({"mode":"perched","edge":"right","idle":0.0,"founder":null})");
  // The founder is not kept, yet the page hears the new value.
  expectOk(p.call("mox_pet_founder", {{"serial", 9}}, "main"));
  EXPECT_EQ(p.sent("pet://founder"), (std::vector<Json>{7, 9}));
  std::lock_guard lock(p.state->founder_mu);
  EXPECT_EQ(p.state->founder, 7u);
}

}  // namespace
}  // namespace desktop::mox_pet

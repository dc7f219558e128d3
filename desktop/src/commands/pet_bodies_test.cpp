#include "desktop/src/commands/pet_bodies.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/mox_pet/brain_ask.h"
#include "desktop/src/mox_pet/pet_commands.h"
#include "desktop/src/mox_pet/pet_test_app.h"
#include "desktop/src/mox_pet/pet_window.h"
#include "desktop/src/runner_link/runner_state.h"
#include "tests/support/control/control.h"
#include "tests/support/eventually.h"

namespace desktop::mox_pet {
namespace {

using shell::Json;
using testsupport::ControlAnswer;
using testsupport::ControlService;

constexpr const char* kChat = "/api/assistant/chat";

// MOX's app with the program's command dispatcher and the voice module's (empty) state.
struct TablePetApp : testing::PetApp {
  TablePetApp() : PetApp(&commands::dispatch_command) {
    app->states().manage(std::make_shared<commands::VoiceState>());
  }
};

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

  TablePetApp p;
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
  TablePetApp fresh;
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

// mox_pet_ask through the program's dispatcher against the hosted stand-in.
class PetAskTest : public ::testing::Test {
 protected:
  void SetUp() override { shell::testing::writeFile(home() + "/.vemora/m2m.token", "  tok-1\n"); }
  std::string home() const { return p.tmp.path() + "/home"; }
  void reply(std::string body, int status = 200) {
    control.answerNext("POST", kChat, ControlAnswer{status, std::move(body)});
  }
  // The first ask registers the runner state, with the settings the test left.
  shell::HeadlessApp::Answer ask(Json payload) {
    if (!p.app->states().tryState<runner_link::RunnerState>()) {
      p.app->states().manage(std::make_shared<runner_link::RunnerState>(
          "runner-token", control.url() + "//", p.tmp.path() + "/ws", runner_link::RunnerHost(),
          settings));
    }
    return p.call("mox_pet_ask", std::move(payload));
  }
  std::vector<testsupport::ControlCall> sent() const { return control.callsTo(kChat); }
  // Our headers in the order they went.
  static std::vector<std::pair<std::string, std::string>> ours(const base::http::Headers& h) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : h) {
      std::string lower = base::lowerASCII(name);
      if (lower == "authorization" || lower == "content-type" || lower.starts_with("x-fh-")) {
        out.emplace_back(name, value);
      }
    }
    return out;
  }

  TablePetApp p;
  ControlService control;
  base::Environment settings{{"HOME", home()}};
};

TEST_F(PetAskTest, SendsTheExactBodyAndHeadersInOrder) {
  shell::testing::writeFile(home() + "/.vemora/google.key", "g-key\n");
  shell::testing::writeFile(home() + "/.vemora/anthropic.key", " a-key ");
  shell::testing::writeFile(home() + "/.vemora/openai.key", "   ");
  reply(R"({"events":[{"type":"text","delta":"Four."}]})");
  auto a = ask({{"question", "  What is 2 + 2? <b>  "}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, "Four.");
  auto calls = sent();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query, "stream=0");
  EXPECT_EQ(calls[0].path, kChat);
  EXPECT_EQ(calls[0].body,
            R"({"messages":[{"content":"What is 2 + 2? \u003cb\u003e","role":"user"}]})");
  EXPECT_EQ(ours(calls[0].headers),
            (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer tok-1"},
                                                              {"content-type", "application/json"},
                                                              {"X-FH-Anthropic-Key", "a-key"},
                                                              {"X-FH-Google-Key", "g-key"}}));
}

TEST_F(PetAskTest, APictureGoesAsTwoPartsWithItsKindAsWritten) {
  reply(R"({"events":[{"type":"text","delta":"A cat."}]})");
  auto a = ask({{"question", " \n "}, {"shot", {{"mime", " IMAGE/PNG "}, {"data", "QUJD"}}}});
  ASSERT_TRUE(a.ok) << a.value;
  auto calls = sent();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body,
            R"({"messages":[{"content":[{"text":"What is on this screen?","type":"text"},)"
            R"({"data":"QUJD","mime":" IMAGE/PNG ","type":"image"}],"role":"user"}]})");
}

TEST_F(PetAskTest, AShotAsTwoStrings) {
  reply(R"({"events":[{"type":"text","delta":"ok"}]})");
  auto a = ask({{"question", "and this?"}, {"shot", Json::array({"image/gif", "R0lG"})}});
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].json()["messages"][0]["content"][1]["mime"], "image/gif");

  for (Json bad :
       {Json::array({"image/gif"}), Json::array({"image/gif", 1}), Json::array({"a", "b", "c"}),
        Json("image/gif"), Json({{"mime", "image/gif"}})}) {
    auto refused = ask({{"question", "q"}, {"shot", bad}});
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_NE(refused.value.get<std::string>().find("invalid args `shot` for command "
                                                    "`mox_pet_ask`"),
              std::string::npos)
        << refused.value;
  }
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(PetAskTest, ADuplicateMemberIsRefusedForAnyCommand) {
  p.app->pageMessage("mox", R"({"kind":"invoke","id":7,"cmd":"mox_pet_ask","args":{"question":"q",)"
                            R"("shot":{"mime":"image/png","mime":"image/gif","data":"QUJD"}}})");
  p.app->pageMessage("mox", R"({"kind":"invoke","id":8,"cmd":"mox_pet_ring","args":{"from":"a",)"
                            R"("from":"b"}})");
  ASSERT_TRUE(testsupport::eventually([&] { return p.app->webview("mox")->messages.size() >= 2; }));
  auto messages = p.app->webview("mox")->messages;
  EXPECT_EQ(shell::jsonText(messages[0]),
            R"({"kind":"answer","id":7,"ok":false,"error":"invalid args for command )"
            R"(`mox_pet_ask`: duplicate member \"mime\""})");
  EXPECT_EQ(messages[1]["error"],
            "invalid args for command `mox_pet_ring`: duplicate member \"from\"");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(p.sent("pet://ring").empty());
}

TEST_F(PetAskTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    Json payload;
    std::string error;
  } cases[] = {
      {{{"question", "  "}}, "nothing was said"},
      {{{"question", "  "}, {"shot", nullptr}}, "nothing was said"},
      {{{"question", "q"}, {"shot", {{"mime", "image/jpg"}, {"data", ""}}}},
       "MOX takes pictures, not «image/jpg» — png, jpeg, webp or gif"},
      {{{"question", "q"}, {"shot", {{"mime", "image/png"}, {"data", ""}}}},
       "that picture arrived empty"},
      {{{"question", "q"},
        {"shot", {{"mime", "image/png"}, {"data", std::string(MAX_SHOT_CHARS + 1, 'A')}}}},
       "that picture is too big to carry — crop it first"},
  };
  for (const auto& c : cases) {
    auto a = ask(c.payload);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(PetAskTest, TheLargestPictureGoes) {
  reply(R"({"events":[{"type":"text","delta":"big"}]})");
  std::string data(MAX_SHOT_CHARS, 'A');
  auto a = ask({{"question", "q"}, {"shot", {{"mime", "image/png"}, {"data", data}}}});
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].json()["messages"][0]["content"][1]["data"].get<std::string>().size(),
            MAX_SHOT_CHARS);
}

TEST_F(PetAskTest, RefusedAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {401, "Unauthorized", "the assistant answered with something that is not JSON"},
      {401, R"({"events":[{"type":"text","delta":"hi"}]})", "the assistant refused with 401"},
      {403, R"({"error":"forbidden","message":"this key has no seat"})", "this key has no seat"},
      {500, R"({"events":[{"type":"error","message":""}]})", "the assistant refused with 500"},
      {200, R"({"events":[]})", "the assistant said nothing at all"},
      {200, "\xff\xfe", "the answer would not read: the body is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    reply(c.body, c.status);
    auto a = ask({{"question", "q"}});
    EXPECT_FALSE(a.ok) << c.body;
    EXPECT_EQ(a.value, c.error) << c.body;
  }
}

TEST_F(PetAskTest, WithoutHomeAndTheVariableThereIsNoWayIn) {
  settings = base::Environment();
  auto a = ask({{"question", "q"}});
  EXPECT_EQ(a.value, "MOX has no way in yet: put the service token in ~/.vemora/m2m.token");
  EXPECT_TRUE(sent().empty());
}

TEST_F(PetAskTest, WithoutHomeOnlyTheVariableGivesTheToken) {
  settings = base::Environment{{"VEMORA_M2M_TOKEN", "  env-tok "}};
  shell::testing::writeFile(home() + "/.vemora/anthropic.key", "a-key");
  reply(R"({"events":[{"type":"text","delta":"ok"}]})");
  auto a = ask({{"question", "q"}});
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(ours(sent()[0].headers),
            (std::vector<std::pair<std::string, std::string>>{
                {"authorization", "Bearer env-tok"}, {"content-type", "application/json"}}));
}

}  // namespace
}  // namespace desktop::mox_pet

#include "desktop/src/mox_pet/brain_ask.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/runner_state.h"
#include "desktop/src/mox_pet/pet_test_app.h"
#include "tests/support/control/control.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"

namespace desktop::mox_pet {
namespace {

using shell::Json;
using testsupport::ControlAnswer;
using testsupport::ControlService;

constexpr const char* kChat = "/api/assistant/chat";

TEST(ReadBrainEvents, AnswersAndFailures) {
  struct Case {
    std::string body;
    bool ok;
    std::string text;
  } cases[] = {
      {R"({"events":[{"type":"text","delta":" Hello, "},{"type":"text","delta":"world  "}]})", true,
       "Hello, world"},
      {R"({"events":[{"type":"error","message":"first"},{"type":"text","delta":"yes"},)"
       R"({"type":"error","message":"late"}]})",
       true, "yes"},
      {R"({"events":[{"type":"error","message":"first"},{"type":"error","message":"quota"}]})",
       false, "quota"},
      {R"({"events":[]})", false, "the assistant said nothing at all"},
      {R"({"events":[{"type":"text","delta":"  "},{"type":"Text","delta":"x"},{"delta":"y"},)"
       R"({"type":"text","delta":7},{"type":1},"odd"]})",
       false, "the assistant said nothing at all"},
      {R"({"reason":"not allowed","events":[{"type":"text","delta":"hi"}]})", false, "not allowed"},
      {R"({"error":true,"message":"bad key","events":[{"type":"text","delta":"hi"}]})", false,
       "bad key"},
      {R"({"message":"no error member","events":[{"type":"text","delta":"hi"}]})", true, "hi"},
      {R"({"reason":5,"events":[{"type":"text","delta":"hi"}]})", true, "hi"},
      {R"({"answer":"hi"})", false, "the assistant answered without any events"},
      {R"([1,2])", false, "the assistant answered without any events"},
      {"", false, "the assistant answered with something that is not JSON"},
      {"<html>", false, "the assistant answered with something that is not JSON"},
  };
  for (const auto& c : cases) {
    auto r = read_brain_events(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    EXPECT_EQ(r ? *r : r.error(), c.text) << c.body;
  }
}

TEST(CheckShot, KindThenEmptyThenSize) {
  struct Case {
    ShotPicture shot;
    std::optional<std::string> refused;
  } cases[] = {
      {{"image/bmp", ""}, "MOX takes pictures, not «image/bmp» — png, jpeg, webp or gif"},
      {{"image/jpg", "AAAA"}, "MOX takes pictures, not «image/jpg» — png, jpeg, webp or gif"},
      {{" IMAGE/PNG ", "AAAA"}, std::nullopt},
      {{"image/webp", ""}, "that picture arrived empty"},
      {{"image/gif", std::string(MAX_SHOT_CHARS, 'A')}, std::nullopt},
      {{"image/jpeg", std::string(MAX_SHOT_CHARS + 1, 'A')},
       "that picture is too big to carry — crop it first"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_shot(c.shot), c.refused) << c.shot.mime;
}

// mox_pet_ask through the program's dispatcher against the hosted stand-in.
class PetAskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home());
    env.unset("VEMORA_M2M_TOKEN");
    shell::testing::writeFile(home() + "/.vemora/m2m.token", "  tok-1\n");
    p.app->states().manage(std::make_shared<lib::RunnerState>("runner-token", control.url() + "//",
                                                              p.tmp.path() + "/ws"));
  }
  std::string home() const { return p.tmp.path() + "/home"; }
  void reply(std::string body, int status = 200) {
    control.answerNext("POST", kChat, ControlAnswer{status, std::move(body)});
  }
  shell::HeadlessApp::Answer ask(Json payload) { return p.call("mox_pet_ask", std::move(payload)); }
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

  testsupport::ScopedEnv env;
  testing::PetApp p;
  ControlService control;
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

TEST_F(PetAskTest, WithoutHomeOnlyTheVariableGivesTheToken) {
  env.unset("HOME");
  auto a = ask({{"question", "q"}});
  EXPECT_EQ(a.value, "MOX has no way in yet: put the service token in ~/.vemora/m2m.token");

  env.set("VEMORA_M2M_TOKEN", "  env-tok ");
  shell::testing::writeFile(home() + "/.vemora/anthropic.key", "a-key");
  reply(R"({"events":[{"type":"text","delta":"ok"}]})");
  a = ask({{"question", "q"}});
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(ours(sent()[0].headers),
            (std::vector<std::pair<std::string, std::string>>{
                {"authorization", "Bearer env-tok"}, {"content-type", "application/json"}}));
}

TEST(PetAskReach, AnAbsentAssistantIsOutOfReach) {
  testsupport::ScopedEnv env;
  env.set("VEMORA_M2M_TOKEN", "tok");
  int port = 0;
  {
    ControlService gone;
    port = gone.port();
  }
  auto r = brain_ask("http://127.0.0.1:" + std::to_string(port), "tok", {}, "q", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the assistant is out of reach: ")) << r.error();
}

TEST(PetAskReach, AStalledAssistantRunsOutOfTime) {
  ControlService control;
  control.answerNext(
      "POST", kChat,
      ControlAnswer{200, R"({"events":[]})", "application/json", std::chrono::seconds(30)});
  auto r = brain_ask(control.url(), "tok", {}, "q", std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the assistant is out of reach: ")) << r.error();
}

}  // namespace
}  // namespace desktop::mox_pet

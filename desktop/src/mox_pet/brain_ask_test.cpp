#include "desktop/src/mox_pet/brain_ask.h"

#include <gtest/gtest.h>

#include "tests/support/control/control.h"

namespace desktop::mox_pet {
namespace {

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

TEST(PetAskReach, AnAbsentAssistantIsOutOfReach) {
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

// The palette's note and board task against the control service's stand-in.

#include <gtest/gtest.h>

#include <future>

#include "desktop/src/palette_commands/palette_commands.h"
#include "desktop/src/palette_commands/test_app.h"
#include "desktop/src/shell/test_util.h"
#include "tests/support/control/control.h"
#include "tests/support/tempdir.h"

namespace desktop::palette_commands {
namespace {

using Kind = ItemResult::Kind;

class HostedTest : public ::testing::Test {
 protected:
  HostedTest() { control.requireToken("m2m-token"); }
  // The home alone, without the token setting.
  base::Environment homeOnly() const { return {{"HOME", tmp.path()}}; }

  testsupport::TempDir tmp;
  base::Environment settings = homeOnly().with("VEMORA_M2M_TOKEN", " m2m-token\n");
  testsupport::ControlService control;
};

TEST_F(HostedTest, BlankTextsAskForNothing) {
  settings = homeOnly();  // a token lookup would answer the "no way in" text instead
  EXPECT_EQ(send_note(settings, control.url(), "  \t\u3000"),
            ItemResult::failure("Nothing to note"));
  EXPECT_EQ(send_board_task(settings, control.url(), ""),
            ItemResult::failure("Nothing to put on the board"));
  EXPECT_TRUE(control.calls().empty());
}

TEST_F(HostedTest, WithoutAServiceTokenNothingIsSent) {
  settings = homeOnly();
  const auto noWay = ItemResult::failure(
      "MOX has no way in yet: open the IDE once so ~/.vemora/m2m.token appears");
  EXPECT_EQ(send_note(settings, control.url(), "a note"), noWay);
  EXPECT_EQ(send_board_task(settings, control.url(), "a task"), noWay);
  EXPECT_TRUE(control.calls().empty());

  shell::testing::writeFile(tmp.path() + "/.vemora/m2m.token", "  from-file\n");
  control.requireToken("from-file");
  control.answerNext("PUT", "/api/notes", {204, ""});
  EXPECT_EQ(send_note(settings, control.url(), "a note"), ItemResult::done());
  ASSERT_EQ(control.calls().size(), 1u);
  EXPECT_EQ(control.calls()[0].headers.get("Authorization"), "Bearer from-file");
}

TEST_F(HostedTest, TheNoteBodyInKeyOrderFromOneClockReading) {
  control.answerNext("PUT", "/api/notes", {201, "{}"});
  EXPECT_EQ(send_note(settings, control.url() + "//", "  buy milk \n"), ItemResult::done());
  auto calls = control.callsTo("/api/notes");
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.method, "PUT");
  EXPECT_EQ(c.headers.get("Authorization"), "Bearer m2m-token");
  EXPECT_EQ(c.headers.get("Content-Type"), "application/json");
  auto body = c.json();
  ASSERT_TRUE(body.is_object()) << c.body;
  int64_t at = body["at"].get<int64_t>();
  std::string node = body["node"].get<std::string>();
  std::string prefix = "free:" + std::to_string(at) + "-";
  ASSERT_TRUE(node.starts_with(prefix)) << node;
  int64_t nanos = std::stoll(node.substr(prefix.size()));
  EXPECT_GE(nanos, 0);
  EXPECT_LT(nanos, 1'000'000'000);
  EXPECT_EQ(at % 1000, nanos / 1'000'000);
  EXPECT_EQ(c.body, "{\"at\":" + std::to_string(at) + ",\"node\":\"" + node +
                        "\",\"path\":\"palette\",\"project\":\"personal\",\"text\":\"buy milk\"}");
}

TEST_F(HostedTest, TheBoardTaskBody) {
  control.answerNext("POST", "/api/board/quick-task", {200, "{}"});
  EXPECT_EQ(send_board_task(settings, control.url() + "/", " ship it "), ItemResult::done());
  auto calls = control.callsTo("/api/board/quick-task");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].headers.get("Authorization"), "Bearer m2m-token");
  EXPECT_EQ(calls[0].body, R"({"title":"ship it"})");
}

TEST_F(HostedTest, RefusalsNameTheStatus) {
  control.answerNext("PUT", "/api/notes", {401, R"({"error":"unauthorized"})"});
  control.answerNext("POST", "/api/board/quick-task", {401, R"({"error":"unauthorized"})"});
  EXPECT_EQ(send_note(settings, control.url(), "n"),
            ItemResult::failure("The note was refused (401)"));
  EXPECT_EQ(send_board_task(settings, control.url(), "t"),
            ItemResult::failure("The board refused the task (401)"));
}

TEST_F(HostedTest, NoAnswerWithinTheLimit) {
  control.answerAlways("PUT", "/api/notes",
                       {200, "{}", "application/json", std::chrono::seconds(7)});
  control.answerAlways("POST", "/api/board/quick-task",
                       {200, "{}", "application/json", std::chrono::seconds(7)});
  auto note =
      std::async(std::launch::async, [&] { return send_note(settings, control.url(), "n"); });
  auto task =
      std::async(std::launch::async, [&] { return send_board_task(settings, control.url(), "t"); });
  auto n = note.get();
  auto t = task.get();
  EXPECT_EQ(n.kind, Kind::Failure);
  EXPECT_TRUE(n.text.starts_with("The note did not reach the cloud: ")) << n.text;
  EXPECT_EQ(t.kind, Kind::Failure);
  EXPECT_TRUE(t.text.starts_with("The task did not reach the board: ")) << t.text;
  EXPECT_EQ(n.text.find("m2m-token"), std::string::npos);
}

TEST_F(HostedTest, NobodyListening) {
  std::string url = control.url();
  {
    testsupport::ControlService other;
    url = other.url();
  }
  auto n = send_note(settings, url, "n");
  EXPECT_TRUE(n.text.starts_with("The note did not reach the cloud: ")) << n.text;
}

}  // namespace
}  // namespace desktop::palette_commands

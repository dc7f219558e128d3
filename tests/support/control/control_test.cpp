#include "tests/support/control/control.h"

#include <gtest/gtest.h>

#include "base/http/client.h"

namespace testsupport {
using namespace std::chrono_literals;

namespace {

namespace json = base::json;

class ControlHostedTest : public ::testing::Test {
 protected:
  base::http::ClientResponse send(std::string method, std::string path, std::string body = {},
                                  base::http::Headers headers = {}) {
    base::http::ClientRequest req;
    req.method = std::move(method);
    req.url = svc.url() + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto res = client.send(base::Context::background(), req);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message());
    return res ? *res : base::http::ClientResponse{};
  }

  ControlService svc;
  base::http::Client client;
};

TEST_F(ControlHostedTest, ModelCallsGetTheScriptedAnswersInOrderAndAreRecorded) {
  LlmStream s;
  s.start("m1").text(0, {"Hel", "lo"}).stop("end_turn", 3).raw("data: [DONE]\n\n");
  svc.scriptLlm(s.script());
  svc.scriptLlmError(503, "busy", "text/plain");

  auto first = send("POST", "/api/llm/stream", R"({"model":"m"})",
                    {{"Authorization", "Bearer tok"}, {"X-FH-Anthropic-Key", "sk"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(first.body, s.body());
  EXPECT_NE(first.body.find("event: content_block_delta\ndata: "), std::string::npos);

  auto second = send("POST", "/api/llm/stream", "{}");
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, "busy");

  auto third = send("POST", "/api/llm/stream", "{}");
  EXPECT_EQ(third.status, 500);
  EXPECT_EQ(json::parse(third.body)->value("error", ""), "unscripted");

  auto calls = svc.callsTo("/api/llm/stream");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].headers.get("authorization"), "Bearer tok");
  EXPECT_EQ(calls[0].headers.get("X-FH-Anthropic-Key"), "sk");
  EXPECT_EQ(calls[0].json().value("model", ""), "m");
}

TEST_F(ControlHostedTest, RoomPostsProposalsAndClaims) {
  const std::string room = "team/a b";
  const std::string seg = "/api/rooms/team%2Fa%20b";
  svc.setProposals(room, json::Value::array({json::Value{{"id", "p1"}, {"status", "accepted"}}}));

  auto ok = send("POST", seg + "/post", R"({"authorId":"runner/x","kind":"note","text":"hi"})");
  EXPECT_EQ(ok.status, 200);
  ASSERT_EQ(svc.roomPosts(room).size(), 1u);
  EXPECT_EQ(svc.roomPosts(room)[0].value("text", ""), "hi");

  svc.claimRoom(room, "agent-7", {"src/a.go", "src/b.go"}, 1700000000000);
  auto claimed = send("POST", seg + "/post", R"({"text":"again"})");
  EXPECT_EQ(claimed.status, 409);
  auto v = json::parse(claimed.body);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value("error", ""), "claimed");
  EXPECT_EQ(v->value("holder", ""), "agent-7");
  EXPECT_EQ((*v)["paths"].size(), 2u);
  EXPECT_EQ(v->value("expiresAt", int64_t{0}), 1700000000000);
  EXPECT_EQ(svc.roomPosts(room).size(), 1u);
  svc.releaseRoom(room);
  EXPECT_EQ(send("POST", seg + "/post", R"({"text":"free"})").status, 200);

  auto props = send("GET", seg + "/proposals");
  EXPECT_EQ(props.status, 200);
  EXPECT_EQ(json::parse(props.body)->at("proposals")[0].value("id", ""), "p1");
  auto none = send("GET", "/api/rooms/other/proposals");
  EXPECT_EQ(json::parse(none.body)->at("proposals"), json::Value::array());
}

TEST_F(ControlHostedTest, RecentNotesFixedAnswersAndTheTokenCheck) {
  svc.setRecentNotes(json::Value::array({json::Value{{"text", "n1"}, {"updatedAt", 5}}}));
  auto notes = send("GET", "/api/notes/recent?limit=8");
  EXPECT_EQ(notes.status, 200);
  EXPECT_EQ(json::parse(notes.body)->at("notes")[0].value("text", ""), "n1");
  EXPECT_EQ(svc.calls().back().query, "limit=8");

  svc.answerNext("GET", "/api/notes/recent", ControlAnswer{502, "down", "text/plain"});
  EXPECT_EQ(send("GET", "/api/notes/recent").status, 502);
  EXPECT_EQ(send("GET", "/api/notes/recent").status, 200);

  svc.requireToken("secret");
  EXPECT_EQ(send("GET", "/api/notes/recent").status, 401);
  EXPECT_EQ(send("GET", "/api/notes/recent", {}, {{"Authorization", "Bearer secret"}}).status, 200);

  EXPECT_EQ(send("GET", "//api/notes/recent").status, 404);
  EXPECT_EQ(svc.calls().back().path, "//api/notes/recent");
}

TEST_F(ControlHostedTest, ADelayedAnswerOutlastsAShortClientLimit) {
  svc.answerNext("PUT", "/api/notes", ControlAnswer{201, "{}", "application/json", 5s});
  base::http::ClientRequest req;
  req.method = "PUT";
  req.url = svc.url() + "/api/notes";
  req.timeout = 200ms;
  auto res = client.send(base::Context::background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(base::kTimeout)) << res.error().message();
  EXPECT_EQ(svc.callsTo("/api/notes").size(), 1u);
}

TEST_F(ControlHostedTest, AHeldStreamEndsWhenTheClientGoesAway) {
  svc.scriptLlm(LlmStream().start().script(/*holdOpen=*/true));
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = svc.url() + "/api/llm/stream";
  std::string seen;
  auto res = client.stream(ctx, req, [&](std::string_view chunk) -> base::Status {
    seen += chunk;
    cancel();
    return {};
  });
  EXPECT_FALSE(res.has_value());
  EXPECT_NE(seen.find("message_start"), std::string::npos);
}

}  // namespace
}  // namespace testsupport

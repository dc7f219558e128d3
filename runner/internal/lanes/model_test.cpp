#include "runner/internal/lanes/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/context.h"
#include "tests/support/chat/chat.h"

namespace runner::lanes {
namespace {

using base::json::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

core::model::Port outPort(std::string name, std::string type, std::string desc = "") {
  core::model::Port p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Description = std::move(desc);
  return p;
}

core::model::BlockDef summarize() {
  core::model::BlockDef d;
  d.ID = "b7";
  d.Name = "Summarize";
  d.Outputs = std::vector<core::model::Port>{outPort("summary", "string")};
  return d;
}

core::model::BlockDef scored() {
  auto d = summarize();
  d.Outputs = std::vector<core::model::Port>{outPort("summary", "string", "two lines"),
                                             outPort("score", "number")};
  return d;
}

HTTPModel lane(const std::string& endpoint, std::string key = "") {
  HTTPModel m;
  m.LaneID = "local-llm";
  m.Endpoint = endpoint;
  m.Model = "qwen";
  m.APIKey = std::move(key);
  return m;
}

TEST(ModelLane, SendsOneChatRequestWithoutCredentialWhenKeyless) {
  testsupport::ChatServer chat;
  chat.replyContent(R"({"summary":"short","score":3})");
  std::vector<Usage> seen;
  auto m = lane(chat.url() + "///");
  m.OnUsage = [&](const Usage& u) { seen.push_back(u); };
  auto out = m.Run(base::Context::background(), scored(), {{"text", Value("long <text>")}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->at("summary"), "short");
  EXPECT_EQ(out->at("score"), 3);

  auto reqs = chat.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_FALSE(reqs[0].authorization.has_value());
  EXPECT_EQ(
      reqs[0].body,
      R"({"model":"qwen","messages":[{"role":"system","content":"You are executing ONE )"
      R"(Vemora block: Summarize.\nReply with ONE JSON object and nothing else, carrying )"
      R"(exactly these keys:\n  summary: string — two lines\n  score: number\n"},)"
      R"({"role":"user","content":"{\"text\":\"long \\u003ctext\\u003e\"}"}],"stream":false})");

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Lane, "local-llm");
  EXPECT_EQ(seen[0].Block, "b7");
  EXPECT_EQ(seen[0].Model, "qwen");
  EXPECT_EQ(seen[0].InputTokens, 11);
  EXPECT_EQ(seen[0].OutputTokens, 7);
  EXPECT_EQ(seen[0].Calls, 0);
}

TEST(ModelLane, KeyGoesAsBearerToLoopback) {
  testsupport::ChatServer chat;
  chat.replyContent(R"({"summary":"ok"})");
  ASSERT_TRUE(lane(chat.url(), "sk-1").Run(base::Context::background(), summarize(), {}));
  auto reqs = chat.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization, "Bearer sk-1");
  EXPECT_EQ(reqs[0].json["messages"][1]["content"], "null");
}

TEST(ModelLane, KeyIsRefusedTowardsPlainHttpOffThisMachine) {
  // Nothing listens there: the refusal comes before any connection.
  auto out =
      lane("http://192.0.2.1:9/v1", "sk-1").Run(base::Context::background(), summarize(), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "lane local-llm: an API key travels only over https (plain http only to this machine)");
}

TEST(ModelLane, OnlyTwoHundredCounts) {
  testsupport::ChatServer chat;
  Value good = Value::parse(R"({"choices":[{"message":{"role":"assistant","content":"{}"}}]})");
  struct Case {
    int status;
    std::string want;
  };
  for (const auto& tc : std::vector<Case>{
           {201, "lane local-llm: model endpoint returned 201 Created"},
           {503, "lane local-llm: model endpoint returned 503 Service Unavailable"}}) {
    chat.reply(tc.status, base::json::encode(good));
    auto out = lane(chat.url()).Run(base::Context::background(), scored(), {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), tc.want);
  }
}

TEST(ModelLane, BadReplies) {
  testsupport::ChatServer chat;
  struct Case {
    std::string body, want;
  };
  for (const auto& tc :
       std::vector<Case>{{"not json", "lane local-llm: reply does not parse: "},
                         {R"({"choices":[]})", "lane local-llm: reply carries no choices"},
                         {R"({"id":"x"})", "lane local-llm: reply carries no choices"},
                         {R"({"choices":[{"message":{"content":"plain words"}}]})",
                          "lane local-llm: reply is not the declared output object"}}) {
    SCOPED_TRACE(tc.body);
    chat.reply(200, tc.body);
    auto out = lane(chat.url()).Run(base::Context::background(), scored(), {});
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().message(), StartsWith(tc.want));
  }
}

TEST(ModelLane, ReplyWithoutUsageReportsNoTokens) {
  testsupport::ChatServer chat;
  chat.replyContent(R"({"summary":"s"})", /*usage=*/false);
  Usage seen;
  auto m = lane(chat.url());
  m.OnUsage = [&](const Usage& u) { seen = u; };
  ASSERT_TRUE(m.Run(base::Context::background(), summarize(), {}));
  EXPECT_EQ(seen.InputTokens, 0);
  EXPECT_EQ(seen.OutputTokens, 0);
  EXPECT_EQ(seen.Lane, "local-llm");
}

TEST(ModelLane, LimitEndsASlowCall) {
  testsupport::ChatServer chat;
  chat.replyContent(R"({"summary":"late"})");
  chat.delay(std::chrono::seconds(20));
  auto m = lane(chat.url());
  m.Timeout = std::chrono::milliseconds(200);
  auto out = m.Run(base::Context::background(), summarize(), {});
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(), StartsWith("lane local-llm: "));
}

TEST(DecodeOutputs, FencesProseAndRefusals) {
  struct Case {
    std::string name, reply;
    bool single;       // the block's only output is the string "summary"
    std::string want;  // the outputs as JSON, or the error text
  };
  const std::vector<Case> cases = {
      {"bare object", R"(  {"summary":"a"} )", false, R"({"summary":"a"})"},
      {"json fence", "```json\n{\"summary\":\"a\"}\n```", false, R"({"summary":"a"})"},
      {"plain fence", "```\n{\"summary\":\"a\"}\n```", false, R"({"summary":"a"})"},
      {"capital fence", "```JSON\n{\"summary\":\"a\"}\n```", false,
       "reply is not the declared output object"},
      {"capital fence, one string", "```JSON\n{\"summary\":\"a\"}\n```", true,
       R"({"summary":"JSON\n{\"summary\":\"a\"}"})"},
      {"prose, one string", "  It went well.\n", true, R"({"summary":"It went well."})"},
      {"prose, two outputs", "It went well.", false, "reply is not the declared output object"},
      {"null", "null", false, "{}"},
      {"extra keys pass", R"({"other":1})", false, R"({"other":1})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto out = decodeOutputs(tc.reply, tc.single ? summarize() : scored());
    if (tc.want.starts_with("{")) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(base::json::encode(base::json::sortedObject(*out)), tc.want);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), tc.want);
    }
  }
}

TEST(SystemPrompt, DescriptionOnlyWhenText) {
  auto d = summarize();
  d.Metadata = Value::parse(R"({"description":"of the day"})");
  EXPECT_EQ(systemPrompt(d),
            "You are executing ONE Vemora block: Summarize — of the day.\nReply with ONE JSON "
            "object and nothing else, carrying exactly these keys:\n  summary: string\n");
  d.Metadata = Value::parse(R"({"description":42})");
  EXPECT_THAT(systemPrompt(d), StartsWith("You are executing ONE Vemora block: Summarize.\n"));
  d.Outputs.reset();
  EXPECT_EQ(systemPrompt(d),
            "You are executing ONE Vemora block: Summarize.\nReply with ONE JSON object and "
            "nothing else, carrying exactly these keys:\n");
}

}  // namespace
}  // namespace runner::lanes

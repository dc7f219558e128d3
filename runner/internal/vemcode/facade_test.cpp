#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <vector>

#include "base/fs.h"
#include "runner/internal/control/control.h"
#include "runner/internal/vemcode/internal.h"
#include "tests/support/control/control.h"
#include "tests/support/tempdir.h"

namespace runner::vemcode {
namespace {

namespace json = base::json;
using testsupport::ControlService;
using testsupport::LlmStream;

// An empty home folder and no settings.
struct CleanEnv {
  void tokenFile(const std::string& content) {
    base::fs::makeDirAll(home / ".vemora");
    std::ofstream(home / ".vemora/m2m.token") << content;
  }
  Access access(const std::map<std::string, std::string>& vars) const {
    std::vector<std::string> entries;
    for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
    return Access{base::Environment(entries), home.path()};
  }
  testsupport::TempDir home;
};

std::vector<Message> hello() { return {TextMessage("user", "hello")}; }

TEST(Resolve, CredentialTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::optional<std::string> tokenFile;
    bool ok;
    Credential want;
  } cases[] = {
      {"blank llm key falls back",
       {{"VEMORA_LLM_KEY", "  "}, {"ANTHROPIC_API_KEY", " sk-a "}},
       std::nullopt,
       true,
       {"sk-a", "", "ANTHROPIC_API_KEY", ""}},
      {"llm key first",
       {{"VEMORA_LLM_KEY", "sk-v"}, {"ANTHROPIC_API_KEY", "sk-a"}},
       std::nullopt,
       true,
       {"sk-v", "", "VEMORA_LLM_KEY", ""}},
      {"newline-only token file", {}, "\n", false, {}},
      {"token file", {}, " tok-f \n", true, {"", "tok-f", "", "~/.vemora/m2m.token"}},
      {"env token before the file",
       {{"VEMORA_M2M_TOKEN", " tok-e "}},
       "tok-f",
       true,
       {"", "tok-e", "", "VEMORA_M2M_TOKEN"}},
      {"both",
       {{"ANTHROPIC_API_KEY", "sk"}, {"VEMORA_M2M_TOKEN", "t"}},
       std::nullopt,
       true,
       {"sk", "t", "ANTHROPIC_API_KEY", "VEMORA_M2M_TOKEN"}},
      {"nothing", {}, std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanEnv e;
    if (c.tokenFile) e.tokenFile(*c.tokenFile);
    auto cred = Resolve(e.access(c.vars));
    ASSERT_EQ(cred.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(cred.error().is(ErrNoCredentials));
      EXPECT_EQ(cred.error().message(),
                "vem code has no credentials: put your Anthropic key in VEMORA_LLM_KEY or "
                "ANTHROPIC_API_KEY, or a service token in VEMORA_M2M_TOKEN or "
                "~/.vemora/m2m.token");
      continue;
    }
    EXPECT_EQ(cred->Key, c.want.Key);
    EXPECT_EQ(cred->Bearer, c.want.Bearer);
    EXPECT_EQ(cred->KeySource, c.want.KeySource);
    EXPECT_EQ(cred->BearerSource, c.want.BearerSource);
  }
}

TEST(Settings, ControlURLModelNameAndModelWith) {
  EXPECT_EQ(ControlURL({}), std::string(control::kDefaultControlURL));
  EXPECT_EQ(ControlURL({{"VEMORA_CONTROL_URL", "  https://control.example/base// "}}),
            "https://control.example/base");
  EXPECT_EQ(ModelName({}), "anthropic/claude-sonnet-5");
  EXPECT_EQ(ModelName({{"VEMORA_LLM_MODEL", " m-x "}}), "m-x");

  auto none = ModelWith("", "", "", "", "m", ControlURL({}));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrNoCredentials));
  EXPECT_TRUE(ModelWith("k", "", "VEMORA_LLM_KEY", "", " ", ControlURL({})).has_value());
}

TEST(CheckControlURL, HttpsOrThisMachine) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://control.example", true},
      {"HTTPS://control.example:8443/x", true},
      {"http://127.0.0.1:9", true},
      {"http://127.9.8.7", true},
      {"http://localhost:80", true},
      {"http://[::1]:7681/base", true},
      {"http://10.0.0.1", false},
      {"http://control.example", false},
      {"http://127.0.0.1.example", false},
      {"ftp://127.0.0.1", false},
      {"control.example", false},
      {"", false},
      {"http://127.0.0.1@control.example", false},
      {"http://localhost.example", false},
      {"http://127.0.0.1%2eexample", false},
      {"http://[::2]:80", false},
  };
  for (const auto& c : cases) {
    auto st = checkControlURL(c.url);
    EXPECT_EQ(st.has_value(), c.ok) << c.url;
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().message(),
                "the control URL must use https (plain http only to this machine)");
    }
  }
}

class FacadeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Model> model(std::string base = "") {
    return facadeModelAt(base.empty() ? svc.url() : base, Credential{"sk-user", "tok", "", ""},
                         "m-1", std::chrono::seconds(30));
  }
  ControlService svc;
};

TEST_F(FacadeTest, TextThenAToolCallInFragments) {
  LlmStream s;
  s.start("claude-x", 11)
      .text(0, {"Let me ", "look."})
      .toolUse(1, "tu_1", "read_file", {R"({"pa)", R"(th": "a.)", R"(txt"})"})
      .stop("tool_use", 42)
      .raw("data: [DONE]\n\n");
  svc.scriptLlm(s.script());

  auto m = ModelWith("sk-user", "tok", "VEMORA_LLM_KEY", "VEMORA_M2M_TOKEN", "",
                     ControlURL({{"VEMORA_CONTROL_URL", svc.url() + "//"}}));
  ASSERT_TRUE(m.has_value());
  std::vector<Delta> deltas;
  Reply reply;
  auto tools = Schemas(DefaultTools());
  auto st = (*m)->Stream(
      base::Context::background(), hello(), tools,
      [&](const Delta& d) -> base::Status {
        deltas.push_back(d);
        return {};
      },
      reply);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(reply.Text, "Let me look.");
  ASSERT_EQ(reply.Calls.size(), 1u);
  EXPECT_EQ(reply.Calls[0].ID, "tu_1");
  EXPECT_EQ(reply.Calls[0].Name, "read_file");
  EXPECT_EQ(reply.Calls[0].Args, R"({"path": "a.txt"})");
  EXPECT_EQ(reply.Stop, "tool_use");
  EXPECT_EQ(reply.Model, "claude-x");
  EXPECT_EQ(reply.InputTokens, 11);
  EXPECT_EQ(reply.OutputTokens, 42);
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(deltas[0].Text, "Let me ");
  EXPECT_EQ(deltas[1].Text, "look.");
  EXPECT_EQ(deltas[2].ToolName, "read_file");
  EXPECT_EQ(deltas[2].ToolArgs, R"({"path": "a.txt"})");
  EXPECT_EQ(deltas[2].Text, "");

  ASSERT_EQ(svc.calls().size(), 1u);
  auto call = svc.calls()[0];
  EXPECT_EQ(call.path, "/api/llm/stream");
  EXPECT_EQ(call.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(call.headers.get("Accept"), "text/event-stream");
  EXPECT_EQ(call.headers.get("X-FH-Anthropic-Key"), "sk-user");
  EXPECT_EQ(call.headers.get("Authorization"), "Bearer tok");
  json::Value body = call.json();
  EXPECT_EQ(body.value("model", ""), "anthropic/claude-sonnet-5");
  EXPECT_EQ(body["messages"][0]["content"][0], json::Value({{"type", "text"}, {"text", "hello"}}));
  ASSERT_EQ(body["tools"].size(), 5u);
  EXPECT_EQ(body["tools"][0].value("name", ""), "list_dir");
  EXPECT_FALSE(body.contains("maxTokens"));
}

TEST_F(FacadeTest, OnlyTheCredentialsThatAreSetAreSent) {
  svc.scriptLlm(LlmStream().start().stop().script());
  auto m = facadeModelAt(svc.url(), Credential{"", "tok", "", "VEMORA_M2M_TOKEN"}, "m",
                         std::chrono::seconds(30));
  Reply r;
  ASSERT_TRUE(m->Stream(base::Context::background(), hello(), {}, {}, r));
  auto call = svc.calls().at(0);
  EXPECT_FALSE(call.headers.has("X-FH-Anthropic-Key"));
  EXPECT_EQ(call.headers.get("Authorization"), "Bearer tok");
  EXPECT_FALSE(call.json().contains("tools"));
}

TEST_F(FacadeTest, DoorErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {503, "busy\n", "the model door answered 503: busy"},
      {403, R"({"error":"limit_exceeded","message":" spent for today "})",
       "the daily request limit is spent: spent for today (your own key in VEMORA_LLM_KEY does "
       "not use this budget)"},
      {429, "slow down",
       "the daily request limit is spent: slow down (your own key in VEMORA_LLM_KEY does not use "
       "this budget)"},
      {401, R"({"error":"unauthorized","message":"unknown token"})",
       "the facade refused the credentials: unknown token (a service token belongs in "
       "VEMORA_M2M_TOKEN or ~/.vemora/m2m.token)"},
      {500, R"({"error":"boom"})", R"(the model door answered 500: {"error":"boom"})"},
      {502, std::string(500, 'x'), "the model door answered 502: " + std::string(400, 'x') + "…"},
  };
  for (const auto& c : cases) {
    svc.scriptLlmError(c.status, c.body);
    Reply r;
    auto st = model()->Stream(base::Context::background(), hello(), {}, {}, r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(r.Text.empty());
  }
}

TEST_F(FacadeTest, AnErrorEventKeepsWhatCameBefore) {
  svc.scriptLlm(LlmStream().start().text(0, {"partial"}).error("").script());
  Reply r;
  auto st = model()->Stream(base::Context::background(), hello(), {}, {}, r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "model stream error: the provider reported an error mid-stream");
  EXPECT_EQ(r.Text, "partial");

  svc.scriptLlm(LlmStream().error("overloaded").script());
  st = model()->Stream(base::Context::background(), hello(), {}, {}, r);
  EXPECT_EQ(st.error().message(), "model stream error: overloaded");
}

TEST_F(FacadeTest, PlainHttpOffThisMachineSendsNothing) {
  Reply r;
  auto st = model("http://10.255.255.1:" + std::to_string(svc.port()))
                ->Stream(base::Context::background(), hello(), {}, {}, r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "the control URL must use https (plain http only to this machine)");
  EXPECT_TRUE(svc.calls().empty());
}

TEST_F(FacadeTest, NoAnswerAndCancellation) {
  auto closed = std::make_unique<ControlService>();
  std::string url = closed->url();
  closed.reset();
  Reply r;
  auto st = model(url)->Stream(base::Context::background(), hello(), {}, {}, r);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("could not reach the model: "))
      << st.error().message();

  svc.scriptLlm(LlmStream().start().text(0, {"first"}).script(/*holdOpen=*/true));
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  st = model()->Stream(
      ctx, hello(), {},
      [&](const Delta&) -> base::Status {
        cancel();
        return {};
      },
      r);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(r.Text, "first");
}

TEST_F(FacadeTest, ArgumentsThatAreNotJSONFailBeforeSending) {
  Message bad = assistantMessage("", {{"id1", "read_file", "{oops"}});
  Reply r;
  auto st = model()->Stream(base::Context::background(), {bad}, {}, {}, r);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(svc.calls().empty());
}

TEST(DecodeSSE, LinesDataAndSkippedEvents) {
  std::vector<StreamEvent> events;
  EventFn keep = [&](const StreamEvent& e) -> base::Status {
    events.push_back(e);
    return {};
  };
  std::string stream =
      ": comment\r\n"
      "event: ignored\n"
      "id: 7\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\n"
      "data:\"delta\":{\"type\":\"text_delta\",\"text\":\"joined\"}}\r\n"
      "\n"
      "data: [DONE]\n\n"
      "data: not json\n\n"
      "data: {\"type\":\"ping\"}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":"
      "\"input_json_delta\",\"partial_json\":\"{}\"}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":"
      "\"tool_use\",\"id\":\"t\",\"name\":\"n\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":2}";  // no blank line at the end
  ASSERT_TRUE(DecodeSSE(TextSource(stream), keep));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Type, "content_block_delta");
  EXPECT_EQ(events[0].Text, "joined");
  EXPECT_EQ(events[1].Type, "content_block_start");
  EXPECT_EQ(events[2].Type, "content_block_stop");
  EXPECT_EQ(events[2].ToolArgs, "{}");
  EXPECT_EQ(events[2].ToolID, "t");
}

TEST(DecodeSSE, AnEndlessLineAndAStoppingConsumer) {
  ChunkSource endless = [](const ChunkFn& sink) -> base::Status {
    std::string piece(1 << 20, 'a');
    for (int i = 0; i < 9; ++i) {
      if (auto st = sink(piece); !st) return st;
    }
    return {};
  };
  auto st = DecodeSSE(endless, [](const StreamEvent&) -> base::Status { return {}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("reading the model stream: "));

  std::string two = "data: {\"type\":\"message_start\"}\n\ndata: {\"type\":\"message_start\"}\n\n";
  int seen = 0;
  st = DecodeSSE(TextSource(two), [&](const StreamEvent&) -> base::Status {
    ++seen;
    return base::fail(base::Error("enough"));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "enough");
  EXPECT_EQ(seen, 1);

  ChunkSource broken = [](const ChunkFn& sink) -> base::Status {
    (void)sink("data: {\"type\":\"message_start\"}\n\n");
    return base::fail(base::Error("connection reset"));
  };
  st = DecodeSSE(broken, [](const StreamEvent&) -> base::Status { return {}; });
  EXPECT_EQ(st.error().message(), "reading the model stream: connection reset");
}

}  // namespace
}  // namespace runner::vemcode

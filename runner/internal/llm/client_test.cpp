#include "runner/internal/llm/client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "tests/support/control/control.h"

namespace runner::llm {
namespace {

using testsupport::ControlAnswer;
using testsupport::ControlService;

std::shared_ptr<Client> clientOn(const ControlService& svc) {
  auto c = New(svc.url(), "tok", "", {});
  EXPECT_NE(c, nullptr);
  return c;
}

TEST(LlmClient, SendsModelAndMessagesOnlyWithTheToken) {
  ControlService svc;
  svc.scriptCompletion("hi");
  auto c = clientOn(svc);
  auto text = c->Complete(base::Context::background(), "", "question", 0);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "hi");
  auto calls = svc.callsTo("/api/llm/complete");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(
      calls[0].body,
      R"({"model":"anthropic/claude-sonnet-5","messages":[{"role":"user","content":"question"}]})");
  EXPECT_EQ(calls[0].headers.get("Authorization"), "Bearer tok");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "application/json");
}

TEST(LlmClient, SendsSystemAndTokenLimitWhenGiven) {
  ControlService svc;
  svc.scriptCompletion("ok");
  auto c = New(svc.url(), " tok ", " m1 ", {});
  ASSERT_TRUE(c->Complete(base::Context::background(), "sys", "u", 300));
  auto body = svc.callsTo("/api/llm/complete").at(0).json();
  EXPECT_EQ(
      base::json::encode(body),
      R"({"model":"m1","messages":[{"role":"user","content":"u"}],"system":"sys","maxTokens":300})");
  EXPECT_EQ(svc.callsTo("/api/llm/complete").at(0).headers.get("Authorization"), "Bearer tok");
}

TEST(LlmClient, AnswersAndFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string text;  // empty: an error is expected
    std::string err;
  };
  const Case cases[] = {
      {"parts joined", 200,
       R"({"content":[{"type":"text","text":"a"},{"type":"image","text":"x"},{"text":"b"}]})", "ab",
       ""},
      {"choices", 200, R"({"choices":[{"message":{"content":"c"}}]})", "c", ""},
      {"candidates", 200, R"({"candidates":[{"content":{"parts":[{"text":"d"},{"text":"e"}]}}]})",
       "de", ""},
      {"untrimmed", 200, R"({"content":[{"type":"text","text":"  real \n"}]})", "  real \n", ""},
      {"empty choices", 200, R"({"choices":[]})", "", "llm: the model returned nothing"},
      {"blank", 200, R"({"content":[{"type":"text","text":" \n\t"}]})", "",
       "llm: the model returned nothing"},
      {"not json", 200, "hello", "", "llm: the model returned nothing"},
      {"429 nested", 429, R"({"error":{"message":"slow down"}})", "", "llm: slow down"},
      {"502 empty", 502, "", "", "llm: provider answered 502"},
      {"error quota", 400, R"({"error":"quota","message":""})", "", "llm: quota"},
      {"message first", 400, R"({"error":"quota","message":"spent"})", "", "llm: spent"},
  };
  ControlService svc;
  auto c = clientOn(svc);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc.scriptComplete(ControlAnswer{tc.status, tc.body});
    auto text = c->Complete(base::Context::background(), "", "q", 0);
    if (tc.err.empty()) {
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(*text, tc.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message(), tc.err);
    }
  }
}

TEST(LlmClient, AnswerCutAtTheLimitReadsAsNothing) {
  ControlService svc;
  std::string big =
      R"({"content":[{"type":"text","text":")" + std::string(kMaxAnswer, 'a') + R"("}]})";
  svc.scriptComplete(ControlAnswer{200, big});
  auto text = clientOn(svc)->Complete(base::Context::background(), "", "q", 0);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "llm: the model returned nothing");
}

TEST(LlmClient, BaseWithBlanksAndSlashes) {
  ControlService svc("/base");
  svc.scriptCompletion("x");
  auto c = New("  " + svc.url() + "//  ", "tok", "", {});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->base(), svc.url());
  ASSERT_TRUE(c->Complete(base::Context::background(), "", "q", 0));
  EXPECT_EQ(svc.callsTo("/base/api/llm/complete").size(), 1u);
}

TEST(LlmClient, NoClientWithoutBaseTokenOrASafeWay) {
  EXPECT_EQ(New("http://127.0.0.1:1", "  ", "", {}), nullptr);
  EXPECT_EQ(New("  /", "tok", "", {}), nullptr);
  // The token would travel in the clear.
  EXPECT_EQ(New("http://example.org", "tok", "", {}), nullptr);
  EXPECT_NE(New("https://example.org", "tok", "", {}), nullptr);
  Client* absent = nullptr;
  EXPECT_FALSE(Ready(absent));
  EXPECT_EQ(Model(absent), "");
  auto c = New("http://[::1]:1", "tok", "m", {});
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Ready(c.get()));
  EXPECT_EQ(Model(c.get()), "m");
}

TEST(LlmClient, TransportFailureIsUnwrapped) {
  int port;
  {
    ControlService gone;
    port = gone.port();
  }
  auto c = New("http://127.0.0.1:" + std::to_string(port), "tok", "", {});
  auto text = c->Complete(base::Context::background(), "", "q", 0);
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().message().starts_with("llm:")) << text.error().message();
}

}  // namespace
}  // namespace runner::llm

#include "runner/internal/orch/orch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/http/server.h"
#include "tests/support/orchestrator/orchestrator.h"

namespace runner::orch {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Orchestrator;
using testsupport::OrchestratorOptions;

constexpr const char* kToken = "orch-secret-123";
constexpr const char* kOrg = "org-7";

base::json::Value json(const char* text) { return *base::json::parse(text); }

TEST(New, TrimsTrailingSlashesAndMakesAClient) {
  Client c = New("http://h:1//", "t", "o");
  EXPECT_EQ(c.BaseURL, "http://h:1");
  EXPECT_EQ(c.Token, "t");
  EXPECT_EQ(c.Org, "o");
  EXPECT_NE(c.HTTP, nullptr);
  EXPECT_EQ(New("http://h/base/", "", "").BaseURL, "http://h/base");
}

TEST(Auth, HeadersOnlyWhenSet) {
  base::http::Headers h;
  New("http://h", "", "").auth(h);
  EXPECT_TRUE(h.empty());
  New("http://h", "tok", "org").auth(h);
  EXPECT_EQ(h.get("Authorization"), "Bearer tok");
  EXPECT_EQ(h.get("X-FH-Org-Id"), "org");
}

TEST(ReadErr, FirstBytesTrimmed) {
  EXPECT_EQ(readErr("  oops \n"), "oops");
  std::string big = "  " + std::string(1998, 'e');
  EXPECT_EQ(readErr(big), std::string(510, 'e'));
  EXPECT_EQ(readErr(std::string(511, 'x') + " y"), std::string(511, 'x'));
  EXPECT_EQ(readErr(""), "");
}

TEST(EscapeSegment, OneSegmentWhateverTheId) {
  struct Case {
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"task-1_a.b~", "task-1_a.b~"},
      {"a/b", "a%2Fb"},
      {"a?b", "a%3Fb"},
      {"a#b", "a%23b"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"../x", "..%2Fx"},
      {"...", "..."},
      {"x y%", "x%20y%25"},
      {"\xC3\xBC", "%C3%BC"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
      {"a:b@c!*", "a%3Ab%40c%21%2A"},
      {"\t\x7F", "%09%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeSegment(c.id), c.want) << c.id;
}

TEST(DecodeTask, Bodies) {
  struct Case {
    const char* body;
    const char* id;     // nullptr: an error
    const char* error;  // part of the error text
  };
  const Case cases[] = {
      {R"({"id":"t1","blockId":"b","side":"left","payload":{"k":1},"extra":[1]})", "t1", nullptr},
      {" \n{\"id\":\"t2\"} {\"id\":\"t3\"}", "t2", nullptr},
      {R"({"id":"t4","note":"}{"} trailing garbage)", "t4", nullptr},
      {R"({"id":"t5","payload":null})", "t5", nullptr},
      {"", nullptr, "decode task: EOF"},
      {"  \n", nullptr, "decode task: EOF"},
      {R"({"id":)", nullptr, "decode task: "},
      {R"({"id":5})", nullptr, "decode task: "},
      {R"({"id":"t","payload":[1]})", nullptr, "decode task: "},
      {"[]", nullptr, "decode task: "},
  };
  for (const auto& c : cases) {
    auto t = decodeTask(c.body);
    if (c.id) {
      ASSERT_TRUE(t.has_value()) << c.body << ": " << t.error().message();
      EXPECT_EQ(t->ID, c.id);
      EXPECT_TRUE(t->Payload.is_object()) << c.body;
    } else {
      ASSERT_FALSE(t.has_value()) << c.body;
      EXPECT_THAT(t.error().message(), HasSubstr(c.error)) << c.body;
    }
  }
  EXPECT_TRUE(decodeTask("").error().is(base::kEOF));
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest()
      : orch(OrchestratorOptions{kToken, kOrg}), client(New(orch.url() + "//", kToken, kOrg)) {}
  Orchestrator orch;
  Client client;
};

TEST_F(ClientTest, NextTakesATask) {
  orch.addTask(json(R"({"id":"t1","blockId":"b1","side":"build","payload":{"instruction":"go"}})"));
  auto t = client.Next(base::Context::background());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ((*t)->ID, "t1");
  EXPECT_EQ((*t)->BlockID, "b1");
  EXPECT_EQ((*t)->Side, "build");
  EXPECT_EQ(base::json::encode((*t)->Payload), R"({"instruction":"go"})");

  auto reqs = orch.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/tasks/next");
  EXPECT_EQ(reqs[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[0].org, kOrg);
}

TEST_F(ClientTest, NextAnswers) {
  struct Case {
    int status;
    std::string body;
    bool task;
    const char* error;  // nullptr: none
  };
  const Case cases[] = {
      {204, "", false, nullptr},
      {200, "", false, "decode task: EOF"},
      {200, R"({"id":"a"}{"id":"b"})", true, nullptr},
      {500, "  " + std::string(1998, 'e'), false, nullptr},  // checked below
      {201, R"({"id":"a"})", false, "next: unexpected status 201: {\"id\":\"a\"}"},
  };
  for (const auto& c : cases) orch.addAnswer(c.status, c.body);
  for (const auto& c : cases) {
    auto t = client.Next(base::Context::background());
    if (c.status == 500) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().message(), "next: unexpected status 500: " + std::string(510, 'e'));
    } else if (c.error) {
      ASSERT_FALSE(t.has_value()) << c.status;
      EXPECT_EQ(t.error().message(), c.error);
    } else {
      ASSERT_TRUE(t.has_value()) << t.error().message();
      EXPECT_EQ(t->has_value(), c.task) << c.status;
      if (c.task) {
        EXPECT_EQ((*t)->ID, "a");
      }
    }
  }
}

TEST_F(ClientTest, PostResultSendsSortedJSON) {
  base::json::Value result = {
      {"status", "succeeded"}, {"runner", "claude-code"}, {"outputs", {{"z", 1}, {"a", "<b>"}}}};
  auto s = client.PostResult(base::Context::background(), "t1", result);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto posted = orch.results();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].id, "t1");
  EXPECT_EQ(posted[0].rawPath, "/tasks/t1/result");
  EXPECT_EQ(posted[0].contentType, "application/json");
  EXPECT_EQ(
      posted[0].body,
      R"({"outputs":{"a":"\u003cb\u003e","z":1},"runner":"claude-code","status":"succeeded"})");
  EXPECT_EQ(orch.requests()[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(orch.requests()[0].org, kOrg);
}

TEST_F(ClientTest, PostResultOnlyTwoHundredSucceeds) {
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {204, "", "post result: unexpected status 204: "},
      {201, "{}", "post result: unexpected status 201: {}"},
      {409, " already done \n", "post result: unexpected status 409: already done"},
  };
  for (const auto& c : cases) {
    orch.setResultAnswer(c.status, c.body);
    auto s = client.PostResult(base::Context::background(), "t", base::json::Value::object());
    ASSERT_FALSE(s.has_value()) << c.status;
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST_F(ClientTest, TaskIdCannotChangeTheAddress) {
  const char* ids[] = {"a/b", "a?b=1", "frag#x", "..", ".", "../../tasks/next", "a b%2F", "..%2F"};
  for (const char* id : ids) {
    auto s = client.PostResult(base::Context::background(), id, {{"status", "succeeded"}});
    EXPECT_TRUE(s.has_value()) << id << ": " << s.error().message();
  }
  auto posted = orch.results();
  ASSERT_EQ(posted.size(), std::size(ids));
  for (size_t i = 0; i < posted.size(); ++i) EXPECT_EQ(posted[i].id, ids[i]);
  EXPECT_EQ(orch.refused(), 0u);
  EXPECT_EQ(orch.polls(), 0u);
}

TEST_F(ClientTest, EmptyTaskIdIsRefusedWithoutARequest) {
  auto s = client.PostResult(base::Context::background(), "", base::json::Value::object());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(orch.requests().empty());
}

TEST(ClientCredentials, EmptyTokenAndOrgSendNeither) {
  Orchestrator orch;  // refuses either header
  Client c = New(orch.url(), "", "");
  orch.addTask(json(R"({"id":"t"})"));
  auto t = c.Next(base::Context::background());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_TRUE(t->has_value());
  EXPECT_TRUE(c.PostResult(base::Context::background(), "t", base::json::Value::object()));
  EXPECT_EQ(orch.refused(), 0u);
}

TEST(ClientCredentials, RefusalNeverShowsTheToken) {
  Orchestrator orch(OrchestratorOptions{"right-token", ""});
  Client c = New(orch.url(), "wrong-token-456", "");
  auto t = c.Next(base::Context::background());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), R"(next: unexpected status 401: {"error":"unauthorized"})");
  auto s = c.PostResult(base::Context::background(), "t", base::json::Value::object());
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), Not(HasSubstr("wrong-token-456")));
}

TEST(ClientFailures, UnreachableAndCanceled) {
  int port;
  {
    auto l = base::http::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    port = l->port();
  }
  Client c = New("http://127.0.0.1:" + std::to_string(port), "tok", "");
  auto t = c.Next(base::Context::background());
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().message(), HasSubstr("/tasks/next"));
  EXPECT_THAT(t.error().message(), Not(HasSubstr("tok")));

  Orchestrator orch(OrchestratorOptions{"tok", ""});
  orch.holdPolls(true);
  Client held = New(orch.url(), "tok", "");
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::thread canceler([&, cancel = cancel] {
    orch.waitForHeldPoll();
    cancel();
  });
  auto r = held.Next(ctx);
  canceler.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(base::kCanceled)) << r.error().message();
}

}  // namespace
}  // namespace runner::orch

#include "runner/internal/fleet/key_rails.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "runner/internal/httpapi/rails_fixture_test.h"

namespace runner::httpapi {

using runner::fleet::claudeResultLine;
using runner::fleet::claudeTextLine;
using runner::fleet::keyRailCredential;
using runner::fleet::keyRailModelFactory;
using runner::fleet::keyRailModels;
using runner::fleet::lineWriter;
using runner::fleet::ResultMap;
using runner::fleet::runKeyRail;

namespace {

using testsupport::LlmStream;

class KeyRailTest : public RailsFixture {
 protected:
  base::Result<ResultMap> run(std::string_view rail, std::vector<std::string>* lines = nullptr) {
    return runKeyRail(
        ctx_, rail, ws_, "say something",
        [lines](const std::string& l) {
          if (lines) lines->push_back(l);
        },
        facade());
  }
  void SetUp() override {
    RailsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ws_ = repo(m_->Root + "/app");
  }
  base::Context ctx_;
  std::string ws_;
};

TEST_F(KeyRailTest, EachRailNeedsItsOwnCredential) {
  const std::string tokenFile = "~/.vemora/m2m.token";
  struct Case {
    std::string rail, key, token;
    std::string wantErr, wantKey, wantBearer;
  } cases[] = {
      {"sdk", "", "tok", "", "", "tok"},
      {"sdk", "k", "tok", "", "", "tok"},
      {"byok", "k", "tok", "", "k", "tok"},
      {"byok", "k", "",
       "the key says who pays, not who is asking: the facade also needs a service token in "
       "VEMORA_M2M_TOKEN or " +
           tokenFile,
       "", ""},
      {"byok", "", "tok",
       "this agent asks to be paid for by rail byok, and this machine has no key of yours: put "
       "your Anthropic key in VEMORA_LLM_KEY or ANTHROPIC_API_KEY",
       "", ""},
      {"sdk", "", "",
       "this agent asks to be paid for by rail sdk (the platform key), and this machine has no "
       "service token: put it in VEMORA_M2M_TOKEN or " +
           tokenFile,
       "", ""},
      {"subscription", "k", "tok", "rail \"subscription\" is not a key rail", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rail + " key=" + c.key + " token=" + c.token);
    if (c.key.empty())
      setting("ANTHROPIC_API_KEY", "");
    else
      setting("ANTHROPIC_API_KEY", c.key);
    if (c.token.empty())
      setting("VEMORA_M2M_TOKEN", "");
    else
      setting("VEMORA_M2M_TOKEN", c.token);
    auto cred = keyRailCredential(c.rail, facade());
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(cred);
      EXPECT_EQ(cred.error().message(), c.wantErr);
      EXPECT_FALSE(cred.error().is(vemcode::ErrNoCredentials));
      // The driver fails with the same words before any model call.
      if (c.rail != "subscription") {
        auto r = run(c.rail);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.wantErr);
      }
      continue;
    }
    ASSERT_TRUE(cred) << cred.error().message();
    EXPECT_EQ(cred->Key, c.wantKey);
    EXPECT_EQ(cred->Bearer, c.wantBearer);
    EXPECT_EQ(cred->BearerSource, "VEMORA_M2M_TOKEN");
  }
  EXPECT_TRUE(svc_.callsTo("/api/llm/stream").empty());
}

TEST(KeyRailLines, TheWriterPassesWholeNonBlankLines) {
  std::vector<std::string> got;
  lineWriter w([&got](const std::string& l) { got.push_back(l); });
  ASSERT_TRUE(w.Write("Hel"));
  ASSERT_TRUE(w.Write("lo\nwor"));
  ASSERT_TRUE(w.Write("ld"));
  w.flush();
  EXPECT_EQ(got, (std::vector<std::string>{claudeTextLine("Hello"), claudeTextLine("world")}));

  got.clear();
  ASSERT_TRUE(w.Write("abc\r\n\n  \t\n\r\n  indented  \n"));
  w.flush();
  EXPECT_EQ(got, (std::vector<std::string>{claudeTextLine("abc"), claudeTextLine("  indented")}));

  lineWriter silent(nullptr);
  EXPECT_TRUE(silent.Write("no one listens\n"));
  silent.flush();
}

TEST(KeyRailLines, TheLinesHaveClaudesShape) {
  EXPECT_EQ(claudeTextLine("a<b & \"c\""),
            R"({"message":{"content":[{"text":"a\u003cb \u0026 \"c\"","type":"text"}]},)"
            R"("type":"assistant"})");
  EXPECT_EQ(claudeResultLine("done>", false),
            R"({"is_error":false,"result":"done\u003e","type":"result"})");
  EXPECT_EQ(claudeResultLine("", true), R"({"is_error":true,"result":"","type":"result"})");
}

TEST_F(KeyRailTest, ATurnReportsItsLastWordLikeClaude) {
  setting("VEMORA_M2M_TOKEN", "tok");
  svc_.scriptLlm(LlmStream().start().text(0, {"{\"answer\":", " 42}"}).stop().script());
  std::vector<std::string> lines;
  auto r = run("sdk", &lines);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["status"], "succeeded");
  EXPECT_EQ((*r)["runner"], "vem-code-sdk");
  EXPECT_EQ((*r)["outputs"]["answer"], 42);
  const std::string last = claudeResultLine("{\"answer\": 42}", false);
  EXPECT_EQ((*r)["logs"], last);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), claudeTextLine("{\"answer\": 42}"));
  EXPECT_EQ(lines.back(), last);

  // An empty last reply leaves the earlier words standing.
  svc_.scriptLlm(LlmStream()
                     .start()
                     .text(0, {"looking around"})
                     .toolUse(1, "t1", "list_dir", {"{\"path\":\".\"}"})
                     .stop("tool_use")
                     .script());
  svc_.scriptLlm(LlmStream().start().stop().script());
  auto later = run("sdk");
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ((*later)["output"], "looking around");
}

TEST_F(KeyRailTest, AFailedTurnIsAFailedResultAndAFailedModelTheDriversError) {
  setting("VEMORA_M2M_TOKEN", "tok");
  setting("VEMORA_LLM_KEY", "k");
  svc_.scriptLlmError(500, R"({"error":"boom","message":"the facade fell over"})");
  std::vector<std::string> lines;
  auto r = run("byok", &lines);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["runner"], "vem-code-byok");
  std::string err = (*r)["error"].get<std::string>();
  EXPECT_FALSE(err.empty());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), claudeResultLine(err, true));

  keyRailModelFactory saved = keyRailModels();
  keyRailModels() = [](std::string, std::string, std::string, std::string, std::string,
                       std::string) -> base::Result<std::shared_ptr<vemcode::Model>> {
    return base::fail(base::Error("no model today"));
  };
  auto none = run("byok");
  keyRailModels() = saved;
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no model today");
}

TEST_F(KeyRailTest, ARunOverTheRunRoutesReadsLikeAClaudeRun) {
  setting("VEMORA_M2M_TOKEN", "tok");
  setting("ANTHROPIC_API_KEY", "own-key");
  startServer(true);
  svc_.scriptLlm(LlmStream().start().text(0, {"Hel", "lo\nwor", "ld"}).stop().script());
  auto created = serve("POST", "/runs",
                       R"({"repoId":"app","driver":"api-byok","isolation":"inplace",)"
                       R"("scope":{"instruction":"greet"}})");
  ASSERT_EQ(created.code(), 200) << created.body();
  std::string id = body(created)["id"].get<std::string>();
  fleet::Run final = waitFinal(id);
  EXPECT_EQ(final.status, "succeeded") << final.error;

  auto events = serve("GET", "/runs/" + id + "/events");
  ASSERT_EQ(events.code(), 200);
  std::vector<std::string> lines;
  base::json::Value got = body(events);
  for (const auto& l : got["lines"]) lines.push_back(l.get<std::string>());
  EXPECT_EQ(lines, (std::vector<std::string>{claudeTextLine("Hello"), claudeTextLine("world"),
                                             claudeResultLine("Hello\nworld", false)}));

  auto calls = svc_.callsTo("/api/llm/stream");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers.get("Authorization"), "Bearer tok");
  EXPECT_EQ(calls[0].headers.get("X-FH-Anthropic-Key"), "own-key");
}

}  // namespace
}  // namespace runner::httpapi

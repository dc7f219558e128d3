#include "runner/internal/digest/summarizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "tests/support/fake_tools.h"
#include "tests/support/messages/messages.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::digest {
namespace {

using base::json::Value;

Anthropic apiFor(const testsupport::MessagesServer& api) {
  Anthropic a;
  a.Key = "sk-test-key";
  a.Model = "claude-test";
  a.BaseURL = api.url();
  return a;
}

TEST(Anthropic, JoinsTheTextBlocksAndSendsTheRequestAsSpecified) {
  testsupport::MessagesServer api;
  api.replyBlocks(Value::array(
      {Value{{"type", "tool_use"}, {"id", "t1"}, {"input", Value::object()}},
       Value{{"type", "text"}, {"text", "ab"}}, Value{{"type", "text"}, {"text", "cd"}}}));
  auto got = apiFor(api).Summarize(base::Context::background(), "name <these> & those\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "abcd");

  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(reqs[0].headers.get("x-api-key"), "sk-test-key");
  EXPECT_EQ(reqs[0].headers.get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].body,
            R"({"max_tokens":4000,"messages":[{"content":"name \u003cthese\u003e \u0026 those\n",)"
            R"("role":"user"}],"model":"claude-test"})");
}

TEST(Anthropic, AnswersThatAreNotText) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  std::string long1000 = "  " + std::string(1000, 'e') + "  ";
  std::vector<Case> cases = {
      {"no text block", 200,
       R"({"content":[{"type":"tool_use","id":"x"},{"type":"text","text":""}]})",
       "the model returned no text"},
      {"no content at all", 200, R"({"id":"m"})", "the model returned no text"},
      {"long error body", 401, long1000,
       "the model provider answered 401 Unauthorized: " + std::string(300, 'e') + "…"},
      {"short error body", 529, "  overloaded \n", "the model provider answered 529: overloaded"},
  };
  for (const auto& c : cases) {
    testsupport::MessagesServer api;
    api.reply(c.status, c.body);
    auto got = apiFor(api).Summarize(base::Context::background(), "p");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(Anthropic, ABodyThatIsNotJSONDoesNotParse) {
  testsupport::MessagesServer api;
  api.reply(200, "<html>gateway</html>");
  auto got = apiFor(api).Summarize(base::Context::background(), "p");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("the model provider's answer did not parse: "))
      << got.error().message();
}

TEST(Anthropic, ReadsNoMoreThanTheCap) {
  testsupport::MessagesServer api;
  // A valid answer padded past the cap: what is read is cut inside the padding.
  api.reply(200, R"({"content":[{"type":"text","text":"x"}],"pad":")" +
                     std::string(kMaxAnswerBytes + 1000, 'p') + "\"}");
  auto got = apiFor(api).Summarize(base::Context::background(), "p");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("the model provider's answer did not parse"));

  api.reply(500, std::string(kMaxAnswerBytes + 1000, 'q'));
  got = apiFor(api).Summarize(base::Context::background(), "p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the model provider answered 500 Internal Server Error: " +
                                       std::string(300, 'q') + "…");
}

TEST(Anthropic, AStalledProviderEndsWithTheCaller) {
  testsupport::MessagesServer api;
  api.stall();
  auto [ctx, cancel] =
      base::withTimeout(base::Context::background(), std::chrono::milliseconds(300));
  auto got = apiFor(api).Summarize(ctx, "p");
  cancel();
  EXPECT_FALSE(got);
}

TEST(Anthropic, TheKeyTravelsOnlyOverHTTPSOrToThisComputer) {
  Anthropic a;
  a.Key = "sk-secret";
  a.BaseURL = "http://models.example.test";
  auto got = a.Summarize(base::Context::background(), "p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().find("sk-secret"), std::string::npos);
  EXPECT_NE(got.error().message().find("must use https"), std::string::npos);
}

// ---- the agent ----

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"FAKE_CLAUDE_WORK", "FAKE_CLAUDE_REPLY", "FAKE_CLAUDE_REFUSE",
                          "FAKE_CLAUDE_REFUSE_MODE"}) {
      env_.unset(v);
    }
    env_.set("FAKE_AGENT_DIR", rec_.path());
    env_.set("TERMINAL_TOKEN", "runner-secret-token");
  }
  CLI agent(std::string model = "") const {
    CLI c;
    c.Bin = testsupport::fakeTool("claude");
    c.Dir = work_.path();
    c.Model = std::move(model);
    return c;
  }
  // The argument lists of every start, in order.
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    for (auto& line : base::split(testsupport::readText(rec_ / "starts"), '\n')) {
      if (!line.empty()) out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir rec_{"digest-rec"};
  testsupport::TempDir work_{"digest-work"};
};

const std::string kRung1 =
    "-p --output-format text --tools  --setting-sources  --strict-mcp-config "
    "--disable-slash-commands --effort low";
const std::string kRung2 = "-p --output-format text --permission-mode plan";

TEST_F(AgentTest, AnswersOnTheFirstRungWithThePromptOnStandardInput) {
  env_.set("FAKE_CLAUDE_REPLY", "  [{\"name\":\"a\"}]  ");
  std::string prompt(200000, 'z');  // more than a pipe holds
  auto got = agent().Summarize(base::Context::background(), prompt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "[{\"name\":\"a\"}]");
  EXPECT_EQ(starts(), std::vector<std::string>{kRung1});
  EXPECT_EQ(testsupport::readText(rec_ / "prompt"), prompt);
  std::string cwd = testsupport::readText(rec_ / "cwd");
  EXPECT_EQ(base::trim(cwd), work_.path());
  // The runner's own credentials stay with the runner.
  std::string childEnv = testsupport::readText(rec_ / "env");
  EXPECT_EQ(childEnv.find("TERMINAL_TOKEN"), std::string::npos);
  EXPECT_NE(childEnv.find("FAKE_AGENT_DIR="), std::string::npos);
}

TEST_F(AgentTest, MovesDownTheLadderOnlyForUnknownOptions) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string model;
    std::vector<std::string> wantStarts;
    bool ok;
    std::string wantErr;  // a part of the error
  };
  std::vector<Case> cases = {
      {"rung 1 refused", {{"FAKE_CLAUDE_REFUSE", "--tools"}}, "", {kRung1, kRung2}, true, ""},
      {"refused quietly with exit 0",
       {{"FAKE_CLAUDE_REFUSE", "--effort"}, {"FAKE_CLAUDE_REFUSE_MODE", "quiet"}},
       "",
       {kRung1, kRung2},
       true,
       ""},
      {"with a model rung 3 is -p alone",
       {{"FAKE_CLAUDE_REFUSE", "--output-format"}},
       "opus",
       {kRung1 + " --model opus", kRung2 + " --model opus", "-p"},
       true,
       ""},
      {"not logged in stops",
       {{"FAKE_CLAUDE_WORK", "signedout"}},
       "",
       {kRung1},
       false,
       "exit status 1: Error: not logged in"},
      {"an empty answer stops",
       {{"FAKE_CLAUDE_WORK", "silent"}},
       "",
       {kRung1},
       false,
       "the agent answered with nothing"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv caseEnv;
    for (auto [k, v] : c.env) caseEnv.set(k, v);
    (void)std::remove((rec_ / "starts").c_str());
    auto got = agent(c.model).Summarize(base::Context::background(), "name these");
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? *got : got.error().message());
    if (!got) {
      EXPECT_NE(got.error().message().find(c.wantErr), std::string::npos)
          << c.name << ": " << got.error().message();
    }
    EXPECT_EQ(starts(), c.wantStarts) << c.name;
  }
}

TEST_F(AgentTest, AHangIsKilledAtTheDeadline) {
  env_.set("FAKE_CLAUDE_WORK", "hang");
  CLI c = agent();
  // Long enough that a refusing rung and the start of the next fit in it on a loaded machine.
  c.Timeout = std::chrono::seconds(2);
  auto got = c.Summarize(base::Context::background(), "name these");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "signal: killed");
  EXPECT_EQ(starts(), std::vector<std::string>{kRung1});

  // The rung after a refused one runs under the deadline of the call.
  (void)std::remove((rec_ / "starts").c_str());
  env_.set("FAKE_CLAUDE_REFUSE", "--tools");
  got = c.Summarize(base::Context::background(), "name these");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "signal: killed");
  EXPECT_EQ(starts(), (std::vector<std::string>{kRung1, kRung2}));
}

TEST_F(AgentTest, AProgramThatCannotStartIsACliError) {
  CLI c = agent();
  c.Bin = work_ / "no-such-claude";
  auto got = c.Summarize(base::Context::background(), "p");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().cause(), nullptr);
}

TEST(CliError, TextAndUnknownFlag) {
  EXPECT_EQ((cliError{base::Error("exit status 1"), " \n "}).text(), "exit status 1");
  EXPECT_EQ((cliError{base::Error("exit status 1"), " oops \n"}).text(), "exit status 1: oops");
  EXPECT_EQ((cliError{base::Error("e"), std::string(401, 'l')}).text(),
            "e: " + std::string(400, 'l') + "…");
  base::Error wrapped = cliError{base::Error(base::kDeadlineExceeded), "late"}.error();
  EXPECT_EQ(wrapped.message(), "context deadline exceeded: late");
  EXPECT_TRUE(wrapped.is(base::kDeadlineExceeded));
  for (const char* logs : {"Error: Unknown option '--x'", "unknown argument", "UNEXPECTED ARGUMENT",
                           "warning: unrecognized option"}) {
    EXPECT_TRUE(unknownFlag({base::Error("x"), logs})) << logs;
  }
  EXPECT_FALSE(unknownFlag({base::Error("x"), "not logged in"}));
}

// ---- choosing ----

TEST(Pick, ChoosesTheKeyThenTheAgentThenSaysWhyNot) {
  struct Case {
    const char* name;
    const char* llmKey;  // nullptr: unset
    const char* anthropicKey;
    std::string key;
    std::string bin;
    Source want;
    std::string wantKey;
    std::string wantReason;
  };
  std::string fake = testsupport::fakeTool("claude");
  std::vector<Case> cases = {
      {"given key", nullptr, nullptr, " k1 ", "", "key", "k1", ""},
      {"blank setting, second variable", "  ", "k2", "", fake, "key", "k2", ""},
      {"setting first", "k3", "k2", "", "", "key", "k3", ""},
      {"agent", nullptr, nullptr, "", fake, "subscription", "", ""},
      {"nothing", nullptr, nullptr, "", "  ", "none", "",
       "naming is off: nothing here can answer — install the `claude` agent and sign in, or put "
       "your own API key in VEMORA_LLM_KEY"},
      {"agent not found", nullptr, "", "", "no-such-claude-here", "none", "",
       "naming is off: `no-such-claude-here` cannot be run (exec: \"no-such-claude-here\": "
       "executable file not found in $PATH)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> entries;
    if (c.llmKey) entries.push_back(std::string("VEMORA_LLM_KEY=") + c.llmKey);
    if (c.anthropicKey) entries.push_back(std::string("ANTHROPIC_API_KEY=") + c.anthropicKey);
    Picked p = Pick(base::Environment(entries), c.key, "", c.bin, "/tmp");
    EXPECT_EQ(p.source, c.want) << c.name;
    EXPECT_EQ(p.reason, c.wantReason) << c.name;
    EXPECT_EQ(p.summarizer == nullptr, c.want == "none") << c.name;
    if (auto* a = dynamic_cast<const Anthropic*>(p.summarizer.get())) {
      EXPECT_EQ(a->Key, c.wantKey) << c.name;
      EXPECT_EQ(a->Model, "claude-sonnet-5") << c.name;
      EXPECT_EQ(a->BaseURL, kPublicBaseURL) << c.name;
    }
    if (auto* cli = dynamic_cast<const CLI*>(p.summarizer.get())) {
      EXPECT_EQ(cli->Bin, fake) << c.name;
      EXPECT_EQ(cli->Dir, "/tmp") << c.name;
    }
  }
}

TEST(Pick, TheBaseAddressIsASetting) {
  auto a = FromEnv({{"VEMORA_LLM_BASE_URL", "http://127.0.0.1:9"}}, "k", "m");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->BaseURL, "http://127.0.0.1:9");
  EXPECT_EQ(a->Model, "m");
}

// ---- reading answers ----

TEST(JSONPayload, Table) {
  struct Case {
    std::string answer;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Here you go.\n```json\n[{\"name\":\"a\"}]\n```\nHope it helps.", "[{\"name\":\"a\"}]"},
      {"Sure: ```[1, 2]```", "[1, 2]"},
      {"{\"a\":1} {\"b\":2}", "{\"a\":1} {\"b\":2}"},
      {"no brackets here  ", "no brackets here"},
      {"   ", ""},
      {"The groups are [\"x\"] as asked.", "[\"x\"]"},
      {"[ unclosed", "[ unclosed"},
      {"```\n{\"k\": [1]}\n```", "{\"k\": [1]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonPayload(c.answer), c.want) << c.answer;
  EXPECT_EQ(betweenBrackets("a ] then ["), "");
  EXPECT_EQ(fencedBlock("no fence"), "");
}

TEST(FirstWords, Table) {
  EXPECT_EQ(firstWords(""), "(nothing at all)");
  EXPECT_EQ(firstWords(" \n\t "), "(nothing at all)");
  EXPECT_EQ(firstWords("  two\n\n words\there "), "two words here");
  EXPECT_EQ(firstWords(std::string(161, 'w')), std::string(160, 'w') + "…");
  EXPECT_EQ(firstWords(std::string(160, 'w')), std::string(160, 'w'));
}

}  // namespace
}  // namespace runner::digest

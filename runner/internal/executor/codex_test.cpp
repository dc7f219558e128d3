#include "runner/internal/executor/codex.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "runner/internal/executor/test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/process_state.h"

namespace runner::executor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

constexpr const char* kThread = R"({"type":"thread.started","thread_id":"th-1"})";

std::string agentMessage(const std::string& id, const std::string& text,
                         const std::string& type = "item.completed") {
  base::json::Value item = {{"id", id}, {"type", "agent_message"}, {"text", text}};
  return base::json::encode(base::json::Value{{"type", type}, {"item", item}});
}

TEST(NewCodex, Defaults) {
  Codex c = NewCodex("", "/w");
  EXPECT_EQ(c.Bin, "codex");
  EXPECT_EQ(c.WorkDir, "/w");
  EXPECT_EQ(c.Sandbox, "workspace-write");
  EXPECT_TRUE(c.Args.empty());
  EXPECT_EQ(c.Runner(), "openai-codex");
}

TEST(ParseCodexResult, Lines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* status;
    const char* error;     // nullptr: none
    const char* outputs;   // JSON, nullptr: none
    const char* output;    // nullptr: none
    const char* threadId;  // nullptr: none
  };
  const Case cases[] = {
      {"nothing", {}, "succeeded", nullptr, nullptr, nullptr, nullptr},
      {"object reply",
       {kThread, "not json", agentMessage("i1", "```json\n{\"k\":1}\n```")},
       "succeeded",
       nullptr,
       R"({"k":1})",
       nullptr,
       "th-1"},
      {"prose reply",
       {agentMessage("i1", "  All done.  ")},
       "succeeded",
       nullptr,
       nullptr,
       "All done.",
       nullptr},
      {"last message wins, blank ones skipped",
       {agentMessage("i1", "first"), agentMessage("i2", "second"), agentMessage("i3", "  ")},
       "succeeded",
       nullptr,
       nullptr,
       "second",
       nullptr},
      {"started items are not replies",
       {agentMessage("i1", "draft", "item.started")},
       "succeeded",
       nullptr,
       nullptr,
       nullptr,
       nullptr},
      {"message then failed turn",
       {agentMessage("i1", "partial"),
        R"({"type":"turn.failed","error":{"message":"quota exhausted"}})"},
       "failed",
       "quota exhausted",
       nullptr,
       "partial",
       nullptr},
      {"failed turn with null error",
       {R"({"type":"turn.failed","error":null})"},
       "failed",
       "Codex turn failed",
       nullptr,
       nullptr,
       nullptr},
      {"later failure replaces earlier",
       {R"({"type":"error","message":"first"})", R"({"type":"error","message":"second"})"},
       "failed",
       "second",
       nullptr,
       nullptr,
       nullptr},
      {"later thread id wins",
       {kThread, R"({"type":"x","thread_id":"th-2"})"},
       "succeeded",
       nullptr,
       nullptr,
       nullptr,
       "th-2"},
      {"members of other types skip the line",
       {R"({"type":"error","message":5})", R"({"type":"item.completed","item":"x"})"},
       "succeeded",
       nullptr,
       nullptr,
       nullptr,
       nullptr},
      {"null reply", {agentMessage("i1", "null")}, "succeeded", nullptr, "null", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ResultMap r = parseCodexResult(c.lines);
    EXPECT_EQ(r["runner"], "openai-codex") << c.name;
    EXPECT_EQ(r["status"], c.status) << c.name;
    std::string logs;
    for (size_t i = 0; i < c.lines.size(); ++i) logs += (i ? "\n" : "") + c.lines[i];
    EXPECT_EQ(r["logs"], logs) << c.name;
    EXPECT_EQ(r.contains("error"), c.error != nullptr) << c.name;
    if (c.error) {
      EXPECT_EQ(r["error"], c.error) << c.name;
    }
    EXPECT_EQ(r.contains("outputs"), c.outputs != nullptr) << c.name;
    if (c.outputs) {
      EXPECT_EQ(base::json::encode(r["outputs"]), c.outputs) << c.name;
    }
    EXPECT_EQ(r.contains("output"), c.output != nullptr) << c.name;
    if (c.output) {
      EXPECT_EQ(r["output"], c.output) << c.name;
    }
    EXPECT_EQ(r.contains("threadId"), c.threadId != nullptr) << c.name;
    if (c.threadId) {
      EXPECT_EQ(r["threadId"], c.threadId) << c.name;
    }
  }
}

TEST(CodexReduction, KeepsABoundedTailAndReducesEveryLine) {
  CodexReduction reduce(256);
  reduce.feed(kThread);
  for (int i = 0; i < 10000; ++i) reduce.feed(fmt::format("line {:05}", i));
  reduce.feed(agentMessage("i1", "done"));
  ResultMap r = reduce.result();
  EXPECT_EQ(r["threadId"], "th-1") << "a line long gone from the tail still counts";
  EXPECT_EQ(r["output"], "done");
  std::string logs = r["logs"];
  EXPECT_LE(logs.size(), 256u + 40u);
  EXPECT_TRUE(logs.starts_with("[")) << logs;
  EXPECT_NE(logs.find("earlier lines left out]\nline 09"), std::string::npos) << logs;
  EXPECT_TRUE(logs.ends_with(agentMessage("i1", "done"))) << logs;
}

TEST(CodexErrorMessage, Rules) {
  struct Case {
    const char* message;
    std::optional<std::string> raw;
    const char* want;
  };
  const Case cases[] = {
      {"boom", std::string(R"({"message":"other"})"), "boom"},
      {"  ", std::nullopt, "Codex turn failed"},
      {"", std::string("null"), "Codex turn failed"},
      {"", std::string(""), "Codex turn failed"},
      {"", std::string(R"(" quota ")"), " quota "},
      {"", std::string(R"({"message":"rate limited","code":429})"), "rate limited"},
      {"", std::string(R"({"message":"  "})"), R"(Codex turn failed: {"message":"  "})"},
      {"", std::string(R"("  ")"), R"(Codex turn failed: "  ")"},
      {"", std::string(" [1,2] "), "Codex turn failed: [1,2]"},
      {"", std::string("42"), "Codex turn failed: 42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codexErrorMessage(c.message, c.raw), c.want) << c.raw.value_or("<none>");
  }
}

TEST(CodexAgentMessages, SameItemKeepsItsPlaceWithTheLatestText) {
  std::vector<std::string> lines = {
      agentMessage("a", "one", "item.started"),
      agentMessage("b", "other"),
      agentMessage("a", " one more ", "item.updated"),
      agentMessage("", "anonymous"),
      agentMessage("a", "one, final"),
      agentMessage("c", "   "),
      R"({"type":"item.completed","item":{"id":"d","type":"reasoning","text":"thinking"}})",
      R"({"type":"turn.completed"})",
      "garbage",
      agentMessage("", "anonymous"),
  };
  EXPECT_THAT(CodexAgentMessages(lines),
              ElementsAre("one, final", "other", "anonymous", "anonymous"));
}

class CodexRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ORCHESTRATOR_TOKEN", "orch-secret-123", 1);
    ::setenv("FAKE_AGENT_DIR", rec.path().c_str(), 1);
    ::unsetenv("FAKE_CODEX_REPLY");
  }
  void TearDown() override {
    ::unsetenv("ORCHESTRATOR_TOKEN");
    ::unsetenv("FAKE_AGENT_DIR");
  }
  Codex codex() { return NewCodex(testing::fakeTool("codex"), work.path()); }

  void expectToolGone() {
    pid_t tool = testing::readPid(rec / "tool.pid");
    pid_t child = testing::readPid(rec / "child.pid");
    ASSERT_GT(tool, 0);
    ASSERT_GT(child, 0);
    // The tool is reaped before the run returns; its child, killed with the group, is not ours
    // to wait for and ends a moment later.
    EXPECT_TRUE(testsupport::processEnded(tool));
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(child); }));
  }

  TempDir rec;
  TempDir work;
};

TEST_F(CodexRunTest, SucceededTurn) {
  Codex c = codex();
  c.Sandbox = "read-only";
  c.Args = {"--model", "gpt-5"};
  Payload p = Payload::object();
  p["instruction"] = "-h";
  std::vector<std::string> seen;
  auto r = c.ExecutePrompt(base::Context::background(), BuildPrompt(p),
                           [&](std::string_view line) { seen.emplace_back(line); });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["status"], "succeeded");
  EXPECT_EQ((*r)["runner"], "openai-codex");
  EXPECT_EQ((*r)["threadId"], "0199a213-81c0-7800-8aa1-bbab2a035a53");
  EXPECT_EQ(base::json::encode((*r)["outputs"]), R"({"files":["notes.md"],"summary":"done"})");
  EXPECT_FALSE(r->contains("error"));
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[1], R"({"type":"turn.started"})");
  EXPECT_EQ(seen[2], "Reading prompt from stdin...");  // standard error, in its place
  std::string logs;
  for (size_t i = 0; i < seen.size(); ++i) logs += (i ? "\n" : "") + seen[i];
  EXPECT_EQ((*r)["logs"], logs);

  EXPECT_EQ(testing::readText(rec / "args"),
            "exec\n--json\n--ephemeral\n--sandbox\nread-only\n--model\ngpt-5\n-\n");
  EXPECT_EQ(testing::readText(rec / "prompt"), BuildPrompt(p));
  EXPECT_EQ(testing::readText(rec / "cwd"), work.path() + "\n");
  EXPECT_THAT(testing::readText(rec / "env"), Not(HasSubstr("ORCHESTRATOR_TOKEN")));
}

TEST_F(CodexRunTest, ExecuteUsesTheBlockPromptAndDefaultSandbox) {
  Codex c = codex();
  c.Sandbox.clear();
  Payload p = Payload::object();
  p["instruction"] = "fake:prose";
  auto r = c.Execute(base::Context::background(), p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["output"], "All done, the tests pass.");
  EXPECT_FALSE(r->contains("outputs"));
  EXPECT_EQ(testing::readText(rec / "prompt"), BuildPrompt(p));
  EXPECT_THAT(testing::readText(rec / "args"), HasSubstr("--sandbox\nworkspace-write\n-\n"));
}

TEST_F(CodexRunTest, Failures) {
  struct Case {
    const char* instruction;
    const char* error;
    bool hasOutputs;
  };
  const Case cases[] = {
      {"fake:fail", "model overloaded, try again later", false},
      {"fake:exitfail", "exit status 1", true},
  };
  for (const auto& c : cases) {
    auto r = codex().ExecutePrompt(base::Context::background(), c.instruction);
    ASSERT_TRUE(r.has_value()) << c.instruction;
    EXPECT_EQ((*r)["status"], "failed") << c.instruction;
    EXPECT_EQ((*r)["error"], c.error) << c.instruction;
    EXPECT_EQ(r->contains("outputs"), c.hasOutputs) << c.instruction;
    EXPECT_EQ((*r)["threadId"], "0199a213-81c0-7800-8aa1-bbab2a035a53") << c.instruction;
  }
}

TEST_F(CodexRunTest, MissingProgramIsAnError) {
  Codex c = NewCodex(work / "no-such-codex", "");
  auto r = c.ExecutePrompt(base::Context::background(), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("no-such-codex"));
}

TEST_F(CodexRunTest, OverlongLineEndsTheToolAndItsChildren) {
  std::vector<size_t> sizes;
  auto r = codex().ExecutePrompt(base::Context::background(), "fake:longline",
                                 [&](std::string_view line) { sizes.push_back(line.size()); });
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("longer than 8388608 bytes"));
  EXPECT_EQ(sizes.size(), 4u);  // the lines before the long one
  expectToolGone();
}

TEST_F(CodexRunTest, ItsOwnTimeLimitEndsTheTool) {
  Codex c = codex();
  c.TimeLimit = std::chrono::milliseconds(300);
  auto r = c.ExecutePrompt(base::Context::background(), "fake:slow");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["error"], "openai-codex ran past its time limit of 300ms");
}

TEST_F(CodexRunTest, TimeOutEndsTheToolAndItsChildren) {
  // Long enough for the fake to start its child under a loaded machine; the tool would wait 30 s.
  auto [ctx, cancel] =
      base::withTimeout(base::Context::background(), std::chrono::milliseconds(2500));
  auto r = codex().ExecutePrompt(ctx, "fake:slow");
  cancel();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["error"], "context deadline exceeded");
  expectToolGone();
}

}  // namespace
}  // namespace runner::executor

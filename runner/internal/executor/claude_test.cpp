#include "runner/internal/executor/claude.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "runner/internal/executor/test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/process_state.h"

namespace runner::executor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// The runner's own credential is in the environment of the test process; no tool may see it.
class ClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ORCHESTRATOR_TOKEN", "orch-secret-123", 1);
    ::setenv("FAKE_AGENT_DIR", rec.path().c_str(), 1);
    ::unsetenv("FAKE_CLAUDE_REPLY");
  }
  void TearDown() override {
    ::unsetenv("ORCHESTRATOR_TOKEN");
    ::unsetenv("FAKE_AGENT_DIR");
    ::unsetenv("FAKE_CLAUDE_REPLY");
  }

  Claude claude() {
    Claude c = NewClaude(testing::fakeTool("claude"), work.path());
    return c;
  }

  TempDir rec;
  TempDir work;
};

Payload task(const char* instruction) {
  Payload p = Payload::object();
  p["instruction"] = instruction;
  p["expectedOutputs"] = {"summary"};
  return p;
}

TEST(NewClaude, Defaults) {
  Claude c = NewClaude("", "/w");
  EXPECT_EQ(c.Bin, "claude");
  EXPECT_EQ(c.WorkDir, "/w");
  EXPECT_TRUE(c.Args.empty());
  EXPECT_EQ(c.Runner(), "claude-code");
  EXPECT_EQ(NewClaude("/opt/claude", "").Bin, "/opt/claude");
}

TEST_F(ClaudeTest, RunsInPrintModeWithThePromptOnStdin) {
  Claude c = claude();
  c.Args = {"--model", "sonnet"};
  // A prompt that starts with "-" would be an option if it were an argument.
  Payload p = task("--dangerously-skip-permissions");
  p.erase("expectedOutputs");
  auto r = c.Execute(base::Context::background(), p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "succeeded");
  EXPECT_EQ((*r)["runner"], "claude-code");
  EXPECT_EQ(base::json::encode((*r)["outputs"]), R"({"files":["notes.md"],"summary":"done"})");
  EXPECT_FALSE(r->contains("output"));
  EXPECT_FALSE(r->contains("error"));
  EXPECT_EQ((*r)["logs"], "{\"summary\": \"done\", \"files\": [\"notes.md\"]}\n");

  EXPECT_EQ(testing::readText(rec / "args"), "--model\nsonnet\n-p\n");
  EXPECT_EQ(testing::readText(rec / "prompt"), BuildPrompt(p));
  EXPECT_EQ(testing::readText(rec / "cwd"), work.path() + "\n");
  std::string env = testing::readText(rec / "env");
  EXPECT_THAT(env, Not(HasSubstr("ORCHESTRATOR_TOKEN")));
  EXPECT_THAT(env, HasSubstr("PWD=" + work.path() + "\n"));
}

TEST_F(ClaudeTest, ReplyForms) {
  struct Case {
    const char* instruction;
    const char* outputs;
    const char* output;
  };
  const Case cases[] = {
      {"fake:prose", nullptr, "I updated the file as asked."},
      {"fake:fence", R"({"count":2,"summary":"fenced"})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = claude().Execute(base::Context::background(), task(c.instruction));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["status"], "succeeded") << c.instruction;
    if (c.outputs) {
      EXPECT_EQ(base::json::encode((*r)["outputs"]), c.outputs) << c.instruction;
    }
    if (c.output) {
      EXPECT_EQ((*r)["output"], c.output) << c.instruction;
    }
    EXPECT_EQ(r->contains("outputs"), c.outputs != nullptr) << c.instruction;
    EXPECT_EQ(r->contains("output"), c.output != nullptr) << c.instruction;
  }
}

TEST_F(ClaudeTest, FailedRunKeepsItsOutput) {
  auto r = claude().Execute(base::Context::background(), task("fake:fail"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["error"], "exit status 3");
  EXPECT_EQ((*r)["runner"], "claude-code");
  EXPECT_EQ((*r)["logs"], "Reading the task...\nError: the model refused the task\n");
  EXPECT_FALSE(r->contains("outputs"));
  EXPECT_FALSE(r->contains("output"));
}

TEST_F(ClaudeTest, MissingProgramIsAFailedResult) {
  Claude c = NewClaude(work / "no-such-claude", "");
  auto r = c.Execute(base::Context::background(), task("x"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_THAT((*r)["error"].get<std::string>(), HasSubstr("no-such-claude"));
  EXPECT_EQ((*r)["logs"], "");
}

TEST_F(ClaudeTest, MissingWorkFolderIsAFailedResult) {
  Claude c = NewClaude(testing::fakeTool("claude"), work / "gone");
  auto r = c.Execute(base::Context::background(), task("x"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_THAT((*r)["error"].get<std::string>(), HasSubstr("gone"));
}

TEST_F(ClaudeTest, TimeOutEndsTheToolAndItsChildren) {
  // Long enough for the fake to start its child under a loaded machine; the tool would wait 30 s.
  auto [ctx, cancel] =
      base::withTimeout(base::Context::background(), std::chrono::milliseconds(2500));
  auto r = claude().Execute(ctx, task("fake:slow"));
  cancel();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["error"], "context deadline exceeded");
  EXPECT_EQ((*r)["logs"], "Thinking...\n");
  pid_t tool = testing::readPid(rec / "tool.pid");
  pid_t child = testing::readPid(rec / "child.pid");
  ASSERT_GT(tool, 0);
  ASSERT_GT(child, 0);
  // The tool is reaped before Execute returns; its child, killed with the group, is not ours to
  // wait for and ends a moment later.
  EXPECT_TRUE(testsupport::processEnded(tool));
  EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(child); }));
}

TEST_F(ClaudeTest, ItsOwnTimeLimitEndsTheTool) {
  Claude c = claude();
  c.TimeLimit = std::chrono::milliseconds(300);
  auto r = c.Execute(base::Context::background(), task("fake:slow"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["error"], "claude-code ran past its time limit of 300ms");
}

TEST_F(ClaudeTest, OutputPastTheLimitIsAFailureNotACutReply) {
  Claude c = claude();
  c.OutputLimit = 10;
  auto r = c.Execute(base::Context::background(), task("fake:prose"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["error"],
            "claude-code wrote more than 10 bytes of output; its reply would be cut short");
  EXPECT_EQ((*r)["logs"], "I updated ");
  EXPECT_FALSE(r->contains("output"));
}

TEST_F(ClaudeTest, CanceledContextGivesAFailedResult) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  auto r = claude().Execute(ctx, task("x"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["error"], "context canceled");
}

}  // namespace
}  // namespace runner::executor

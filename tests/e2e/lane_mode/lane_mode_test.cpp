// The runner in lane mode, started as a program against the orchestrator stand-in on loopback
// and the fake agent tools of tests/support/bin.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "tests/support/eventually.h"
#include "tests/support/orchestrator/orchestrator.h"
#include "tests/support/process_state.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Orchestrator;
using testsupport::OrchestratorOptions;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kToken = "orch-secret-e2e-9f3";
constexpr const char* kOrg = "org-42";

std::string runnerProgram() {
  return base::envOr("LANE_RUNNER",
                     base::envOr("VEMORA_BUILD_DIR", ".") + "/runner/cmd/fh-runner/fh-runner");
}

std::string fakeTool(const std::string& name) {
  return base::envOr("VEMORA_SOURCE_DIR", ".") + "/tests/support/bin/" + name;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = base::envOr("TMPDIR", "/tmp") + "/lane-e2e-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

class LaneModeTest : public ::testing::Test {
 protected:
  LaneModeTest() : orch(OrchestratorOptions{kToken, kOrg}) {}

  // The runner's environment: the test's own without anything that picks a mode or a tool,
  // then the lane settings, then `extra` (which may override them).
  base::proc::Command command(const Env& extra) {
    base::proc::Command cmd;
    cmd.argv = {runnerProgram()};
    std::vector<std::string> env = base::proc::currentEnvWithout(
        {"TERMINAL_ADDR", "RUN_ONCE", "AGENT_DRIVER", "POLL_INTERVAL", "ORCHESTRATOR_URL",
         "ORCHESTRATOR_TOKEN", "FH_ORG_ID", "CLAUDE_BIN", "CODEX_BIN", "WORKSPACE_DIR",
         "RUNNER_LOG_FILE", "VEMORA_ASKPASS", "FAKE_AGENT_DIR", "FAKE_CLAUDE_REPLY",
         "FAKE_CODEX_REPLY"});
    Env settings = {{"ORCHESTRATOR_URL", orch.url() + "/"},
                    {"ORCHESTRATOR_TOKEN", kToken},
                    {"FH_ORG_ID", kOrg},
                    {"CLAUDE_BIN", fakeTool("claude")},
                    {"CODEX_BIN", fakeTool("codex")},
                    {"WORKSPACE_DIR", work.path()},
                    {"FAKE_AGENT_DIR", rec.path()},
                    {"POLL_INTERVAL", "100ms"}};
    for (const auto& [k, v] : settings) env.push_back(k + "=" + v);
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    cmd.env = std::move(env);
    cmd.stdoutMode = base::proc::Output::kCapture;
    cmd.stderrMode = base::proc::Output::kCapture;
    // A runner that never ends fails the test instead of hanging it.
    cmd.timeout = std::chrono::seconds(60);
    return cmd;
  }

  base::proc::Outcome runToEnd(const Env& extra) {
    return base::proc::run(base::Context::background(), command(extra));
  }

  std::unique_ptr<base::proc::Process> start(const Env& extra) {
    auto p = base::proc::Process::start(base::Context::background(), command(extra));
    if (!p) throw std::runtime_error(p.error().message());
    return std::move(*p);
  }

  static void terminate(base::proc::Process& p) { ASSERT_EQ(::kill(p.pid(), SIGTERM), 0); }

  static base::json::Value task(const std::string& id, const std::string& instruction) {
    return {{"id", id},
            {"blockId", "blk-1"},
            {"side", "build"},
            {"payload", {{"instruction", instruction}, {"expectedOutputs", {"summary", "files"}}}}};
  }

  void expectNoSecretLeaked(const base::proc::Outcome& o) {
    EXPECT_THAT(o.stderrText, Not(HasSubstr(kToken)));
    EXPECT_THAT(o.stdoutText, Not(HasSubstr(kToken)));
    EXPECT_EQ(orch.refused(), 0u);
  }

  Orchestrator orch;
  TempDir work;
  TempDir rec;
};

TEST_F(LaneModeTest, OneTaskIsTakenRunAndPosted) {
  struct Case {
    const char* driver;
    const char* runner;
    bool threadId;
  };
  const Case cases[] = {
      {"", "claude-code", false},
      {"claude-p", "claude-code", false},
      {"codex-cli", "openai-codex", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    // An id that would move the result elsewhere if it went into the address unescaped.
    std::string id = "run/" + std::to_string(++n) + "?x=1#../next";
    orch.addTask(task(id, "Summarise the notes."));
    base::proc::Outcome o = runToEnd({{"RUN_ONCE", "1"}, {"AGENT_DRIVER", c.driver}});
    EXPECT_EQ(o.exitCode(), 0) << o.stderrText;

    auto results = orch.results();
    ASSERT_EQ(results.size(), static_cast<size_t>(n));
    const auto& posted = results.back();
    EXPECT_EQ(posted.id, id);
    EXPECT_EQ(posted.contentType, "application/json");
    EXPECT_EQ(posted.result["status"], "succeeded");
    EXPECT_EQ(posted.result["runner"], c.runner);
    EXPECT_EQ(base::json::encode(posted.result["outputs"]),
              R"({"files":["notes.md"],"summary":"done"})");
    EXPECT_FALSE(posted.result.contains("error"));
    EXPECT_EQ(posted.result.contains("threadId"), c.threadId);

    std::string driver = *c.driver ? c.driver : "claude-cli";
    EXPECT_THAT(o.stderrText,
                HasSubstr("lane mode; orchestrator=" + orch.url() + " org=\\\"" + kOrg +
                          "\\\" driver=" + driver + " workdir=\\\"" + work.path() + "\\\""));
    EXPECT_THAT(o.stderrText, HasSubstr("msg=\"task " + id + " (build) picked up\""));
    EXPECT_THAT(o.stderrText, HasSubstr("msg=\"task " + id + " result posted\""));
    EXPECT_THAT(o.stderrText, HasSubstr("service=runner"));
    expectNoSecretLeaked(o);

    // The tool ran in the working folder, with the prompt and without the runner's credential.
    EXPECT_EQ(readText(rec / "cwd"), work.path() + "\n");
    EXPECT_THAT(readText(rec / "prompt"), HasSubstr("Summarise the notes."));
    EXPECT_THAT(readText(rec / "env"), Not(HasSubstr("ORCHESTRATOR_TOKEN")));
  }
  for (const auto& r : orch.requests()) {
    EXPECT_EQ(r.authorization, std::string("Bearer ") + kToken);
    EXPECT_EQ(r.org, kOrg);
  }
}

TEST_F(LaneModeTest, RunOnceWithAnIdleQueue) {
  base::proc::Outcome o = runToEnd({{"RUN_ONCE", "yes"}});
  EXPECT_EQ(o.exitCode(), 0) << o.stderrText;
  EXPECT_THAT(o.stderrText, HasSubstr("msg=\"run-once: queue idle, nothing to do\""));
  EXPECT_EQ(orch.polls(), 1u);
  EXPECT_TRUE(orch.results().empty());
  expectNoSecretLeaked(o);
}

TEST_F(LaneModeTest, StartFailuresEndWithStatusOne) {
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"unknown driver",
       {{"AGENT_DRIVER", "codex"}, {"RUN_ONCE", "1"}},
       {"level=ERROR msg=fatal",
        R"(unsupported AGENT_DRIVER \"codex\" (want claude-cli, claude-p, or codex-cli))"}},
      {"bare number interval", {{"POLL_INTERVAL", "5"}, {"RUN_ONCE", "1"}}, {"POLL_INTERVAL"}},
      // Refused before the first poll: the loop would otherwise poll without pause.
      {"zero interval",
       {{"POLL_INTERVAL", "0"}},
       {"level=ERROR msg=fatal", "POLL_INTERVAL must be at least 100ms"}},
      {"negative interval",
       {{"POLL_INTERVAL", "-5s"}},
       {"level=ERROR msg=fatal", "POLL_INTERVAL must be at least 100ms"}},
      // Nothing listens on port 1 of the loopback; the password in the address is never shown.
      {"unreachable orchestrator",
       {{"ORCHESTRATOR_URL", "http://lane:pa55word@127.0.0.1:1"}, {"RUN_ONCE", "1"}},
       {"orchestrator=http://lane:xxxxx@127.0.0.1:1 ",
        "err=\"run-once: GET http://127.0.0.1:1/tasks/next: "}},
  };
  for (const auto& c : cases) {
    base::proc::Outcome o = runToEnd(c.env);
    EXPECT_EQ(o.exitCode(), 1) << c.name << ": " << o.stderrText;
    for (const auto& w : c.want) EXPECT_THAT(o.stderrText, HasSubstr(w)) << c.name;
    EXPECT_THAT(o.stderrText, Not(HasSubstr("pa55word"))) << c.name;
    expectNoSecretLeaked(o);
  }
  EXPECT_TRUE(orch.requests().empty());
}

TEST_F(LaneModeTest, FailedRunOnceEndsWithStatusOne) {
  orch.addAnswer(503, "maintenance");
  base::proc::Outcome o = runToEnd({{"RUN_ONCE", "1"}});
  EXPECT_EQ(o.exitCode(), 1) << o.stderrText;
  EXPECT_THAT(o.stderrText, HasSubstr("run-once: next: unexpected status 503: maintenance"));
  expectNoSecretLeaked(o);
}

TEST_F(LaneModeTest, ExecutorErrorIsPostedUnderTheExecutorThatRan) {
  orch.addTask(task("t-missing", "x"));
  base::proc::Outcome o = runToEnd(
      {{"RUN_ONCE", "1"}, {"AGENT_DRIVER", "codex-cli"}, {"CODEX_BIN", work / "no-codex"}});
  EXPECT_EQ(o.exitCode(), 0) << o.stderrText;
  auto results = orch.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result["status"], "failed");
  EXPECT_EQ(results[0].result["runner"], "openai-codex");
  EXPECT_THAT(results[0].result["error"].get<std::string>(), HasSubstr("no-codex"));
}

TEST_F(LaneModeTest, LoopRunsTasksUntilTerminated) {
  orch.addTask(task("a", "Summarise."));
  orch.addTask(task("b", "fake:fail"));
  auto p = start({});
  ASSERT_TRUE(orch.waitForResults(2));
  size_t polled = orch.polls();
  ASSERT_TRUE(orch.waitForPolls(polled + 2));  // idle polls go on
  terminate(*p);
  const base::proc::Outcome& o = p->wait();
  EXPECT_EQ(o.exitCode(), 0) << o.stderrText;

  auto results = orch.results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].id, "a");
  EXPECT_EQ(results[0].result["status"], "succeeded");
  EXPECT_EQ(results[1].id, "b");
  EXPECT_EQ(results[1].result["status"], "failed");
  EXPECT_EQ(results[1].result["error"], "exit status 3");
  EXPECT_THAT(results[1].result["logs"].get<std::string>(),
              HasSubstr("Error: the model refused the task"));
  EXPECT_THAT(o.stderrText, Not(HasSubstr("stopped:")));
  expectNoSecretLeaked(o);
}

TEST_F(LaneModeTest, TerminationDuringAPollEndsWithStatusZero) {
  orch.holdPolls(true);
  auto p = start({});
  ASSERT_TRUE(orch.waitForHeldPoll());
  terminate(*p);
  const base::proc::Outcome& o = p->wait();
  EXPECT_EQ(o.exitCode(), 0) << o.stderrText;
  EXPECT_FALSE(o.timedOut);
  EXPECT_THAT(o.stderrText, Not(HasSubstr("stopped:")));
  expectNoSecretLeaked(o);
}

TEST_F(LaneModeTest, TerminationEndsAHangingToolWithItsChildren) {
  struct Case {
    const char* driver;
  };
  for (const Case c : {Case{"claude-cli"}, Case{"codex-cli"}}) {
    SCOPED_TRACE(c.driver);
    std::filesystem::remove(rec / "tool.pid");
    std::filesystem::remove(rec / "child.pid");
    orch.addTask(task(std::string("slow-") + c.driver, "fake:slow"));
    auto p = start({{"AGENT_DRIVER", c.driver}});
    ASSERT_TRUE(testsupport::eventually([&] { return !readText(rec / "tool.pid").empty(); }));
    pid_t tool = std::stoi(readText(rec / "tool.pid"));
    pid_t child = std::stoi(readText(rec / "child.pid"));
    terminate(*p);
    const base::proc::Outcome& o = p->wait();
    EXPECT_EQ(o.exitCode(), 0) << o.stderrText;
    EXPECT_FALSE(o.timedOut);
    // Killed with their group; neither is the test's child to wait for, so they end a moment
    // after the runner does.
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(tool); }));
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(child); }));
    // The result post fails on the ended run: logged once, not as a stop.
    EXPECT_THAT(o.stderrText, HasSubstr("loop error: "));
    EXPECT_THAT(o.stderrText, Not(HasSubstr("stopped:")));
    expectNoSecretLeaked(o);
  }
}

}  // namespace

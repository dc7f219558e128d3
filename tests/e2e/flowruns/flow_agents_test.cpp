// A real runner whose flows call agents: an agent step goes to the runner's fleet, which runs the
// stand-in claude in a real git repository, and its reply becomes the step's values; the plan
// says where each step's data goes; a flow started without a workspace, and a flow run cancelled
// while its agent works, say why the step did not finish.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/fake_tools.h"
#include "tests/support/skip.h"

namespace {

using base::json::Value;

constexpr const char* kToken = "flow-agents-e2e-token-0123456789abcdef0123456789abcdef01234567";

// An agent drafts the notes, then a shell step takes the draft.
std::string notesFlow(const std::string& agent) {
  return R"json({"name":"notes","flow":{"name":"notes","blocks":[
  {"name":"draft","kind":"non-deterministic","blade":"effect","capabilities":["llm.infer"],
   "out":[{"name":"summary","type":"text"}]},
  {"name":"show","kind":"compute","blade":"effect","capabilities":["shell.exec"],
   "in":[{"name":"summary","type":"text","required":true}],"out":[{"name":"log","type":"text"}]}]},
 "run":{"lanes":{"lanes":[{"id":"agent.claude","effects":["llm.infer"]},
                          {"id":"shell.local","effects":["shell.exec"]}]},
  "bodies":{"draft":{"lane":"agent.claude","agent":")json" +
         agent + R"json("},
            "show":{"lane":"shell.local","run":"echo shown"}}}})json";
}

class FlowAgentsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::tempDir("flow-agents-e2e"));
    auto git = testsupport::findTool("git");
    if (!git) return;
    const std::string& d = *dir_;
    std::string ws = d + "/workspaces/app";
    EXPECT_TRUE(base::fs::makeDirAll(d + "/home/.vemora"));
    EXPECT_TRUE(base::fs::makeDirAll(d + "/rec"));
    EXPECT_TRUE(base::fs::makeDirAll(ws + "/.vemora/agents"));
    EXPECT_TRUE(base::fs::writeFileAtomic(
        d + "/gitconfig",
        "[init]\n\tdefaultBranch = main\n[user]\n\tname = Tester\n\temail = t@example.com\n"));
    EXPECT_TRUE(base::fs::writeFileAtomic(ws + "/README.md", "# app\n"));
    // On the subscription rail: straight to claude, not through the router, which picks only
    // among the tools that the runner's start-up probe has found so far.
    EXPECT_TRUE(base::fs::writeFileAtomic(
        ws + "/.vemora/agents/writer.yaml",
        "prompt: Write the release notes.\nisolation: inplace\nrail: subscription\n"));
    // The stand-in's marker makes it work until it is stopped.
    EXPECT_TRUE(base::fs::writeFileAtomic(
        ws + "/.vemora/agents/slow.yaml",
        "prompt: Take your time, fake:slow\nisolation: inplace\nrail: subscription\n"));
    std::vector<std::string> gitEnv = {"PATH=/usr/bin:/bin", "HOME=" + d + "/home",
                                       "GIT_CONFIG_NOSYSTEM=1",
                                       "GIT_CONFIG_GLOBAL=" + d + "/gitconfig"};
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q"}, std::vector<std::string>{"add", "-A"},
          std::vector<std::string>{"commit", "-q", "-m", "first"}}) {
      base::proc::Command cmd;
      cmd.argv = {*git};
      cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
      cmd.dir = ws;
      cmd.env = gitEnv;
      EXPECT_TRUE(base::proc::run(base::Context::background(), std::move(cmd)).ok());
    }
    std::vector<std::string> env = gitEnv;
    for (std::string e :
         {"WORKSPACES_DIR=" + d + "/workspaces", "USAGE_LEDGER_PATH=" + d + "/usage.jsonl",
          "STAY_AWAKE_PATH=" + d + "/awake.json", "RUNNER_PID_FILE=" + d + "/pid",
          std::string("FLEET_SLOTS=2"), "FAKE_AGENT_DIR=" + d + "/rec",
          std::string(R"(FAKE_CLAUDE_REPLY={"summary": "notes written", "extra": 1})"),
          "CLAUDE_BIN=" + testsupport::fakeTool("claude"),
          "CODEX_BIN=" + testsupport::fakeTool("codex"),
          "ANTIGRAVITY_BIN=" + testsupport::fakeTool("agy"),
          "GEMINI_BIN=" + testsupport::fakeTool("gemini"),
          "GROK_BIN=" + testsupport::fakeTool("grok")}) {
      env.push_back(e);
    }
    runner_ = new testsupport::RunnerProcess(env, kToken);
    if (!runner_->healthy()) return;
    // The same flow in the workspace and at the root of the workspaces, where no repository is.
    EXPECT_EQ(runner_->send("PUT", "/flows/file?ws=app", notesFlow("writer")).status, 200);
    EXPECT_EQ(runner_->send("PUT", "/flows/file", notesFlow("writer")).status, 200);
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
    (void)base::fs::removeAll(*dir_);
    delete dir_;
  }
  void SetUp() override {
    VEMORA_NEED_TOOL(testsupport::findTool("git"), "git");
    ASSERT_TRUE(runner_ != nullptr && runner_->healthy());
  }

  static Value post(const std::string& path, int want, const Value& body = Value()) {
    return runner_->json("POST", path, body, want);
  }
  static Value until(const std::string& path, const std::string& status) {
    Value state;
    for (int i = 0; i < 3000; ++i) {
      state = runner_->json("GET", path, Value(), 200);
      if (state["status"] == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state["status"], status) << base::json::encode(state);
    return state;
  }
  static Value fleetRuns() { return runner_->json("GET", "/runs", Value(), 200); }

  static std::string* dir_;
  static testsupport::RunnerProcess* runner_;
};

std::string* FlowAgentsE2E::dir_ = nullptr;
testsupport::RunnerProcess* FlowAgentsE2E::runner_ = nullptr;

TEST_F(FlowAgentsE2E, AnAgentStepRunsOnTheFleetAndItsReplyBecomesTheValues) {
  Value started = post("/flows/runs", 200, Value{{"name", "notes"}, {"ws", "app"}});
  std::string id = started["id"];
  EXPECT_EQ(
      base::json::encode(started["plan"]),
      R"([{"step":"draft","lane":"agent.claude","blade":"effect","kind":"non-deterministic",)"
      R"("egress":"leaves","where":"Anthropic"},)"
      R"({"step":"show","lane":"shell.local","blade":"effect","kind":"compute","egress":"stays"}])");
  size_t before = fleetRuns().size();
  post("/flows/runs/" + id + "/approve", 200);
  Value done = until("/flows/runs/" + id, "ok");
  // Only the declared output is kept.
  EXPECT_EQ(base::json::encode(done["steps"][0]["values"]), R"({"summary":"notes written"})");
  EXPECT_EQ(done["steps"][1]["inputs"]["summary"], "notes written");
  EXPECT_EQ(done["steps"][1]["values"]["log"], "shown\n");

  // One fleet run did the step, in the workspace, with the agent's prompt.
  Value runs = fleetRuns();
  ASSERT_EQ(runs.size(), before + 1);
  const Value& run = runs.back();
  EXPECT_EQ(run["status"], "succeeded");
  EXPECT_EQ(run["repoId"], "app");
  EXPECT_EQ(run["isolation"], "inplace");
  std::string instruction = run["scope"]["instruction"];
  EXPECT_NE(instruction.find("Write the release notes."), std::string::npos) << instruction;
  EXPECT_NE(instruction.find("summary"), std::string::npos) << instruction;
}

TEST_F(FlowAgentsE2E, WithoutAWorkspaceTheAgentStepSaysWhatItLacks) {
  Value started = post("/flows/runs", 200, Value{{"name", "notes"}});
  std::string id = started["id"];
  // Nothing stands behind the agent lane here, so where its data would go is not known.
  EXPECT_EQ(started["plan"][0]["egress"], "unknown");
  EXPECT_EQ(started["plan"][1]["egress"], "stays");
  size_t before = fleetRuns().size();
  post("/flows/runs/" + id + "/approve", 200);
  Value failed = until("/flows/runs/" + id, "failed");
  std::string text = base::json::encode(failed["steps"][0]);
  EXPECT_NE(text.find("an agent works inside a repository, and this run was started without an "
                      "open project"),
            std::string::npos)
      << text;
  EXPECT_EQ(fleetRuns().size(), before);
}

// Stopping the flow run stops waiting for the agent, not the agent's run: that one is the fleet's
// and is ended there.
TEST_F(FlowAgentsE2E, ACancelledFlowStopsWaitingWhileTheFleetRunGoesOn) {
  ASSERT_EQ(runner_->send("PUT", "/flows/file?ws=app", notesFlow("slow")).status, 200);
  Value started = post("/flows/runs", 200, Value{{"name", "notes"}, {"ws", "app"}});
  ASSERT_EQ(runner_->send("PUT", "/flows/file?ws=app", notesFlow("writer")).status, 200);
  std::string id = started["id"];
  size_t before = fleetRuns().size();
  post("/flows/runs/" + id + "/approve", 200);
  std::string runId;
  for (int i = 0; i < 3000 && runId.empty(); ++i) {
    Value runs = fleetRuns();
    if (runs.size() > before && runs.back()["status"] == "running") runId = runs.back()["id"];
    if (runId.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(runId.empty());
  EXPECT_EQ(post("/flows/runs/" + id + "/cancel", 200)["status"], "cancelled");
  // The run reads "cancelled" at once; its step once the lane has given up waiting.
  Value cancelled;
  for (int i = 0; i < 3000 && cancelled["steps"][0]["status"] != "cancelled"; ++i) {
    cancelled = runner_->json("GET", "/flows/runs/" + id, Value(), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(base::json::encode(cancelled["steps"][0]),
            R"({"step":"draft","lane":"agent.claude","status":"cancelled",)"
            R"("reason":"the run was cancelled"})");
  Value fleetRun = runner_->json("GET", "/runs/" + runId, Value(), 200);
  EXPECT_EQ(fleetRun["run"]["status"], "running");
  EXPECT_EQ(runner_->send("POST", "/runs/" + runId + "/cancel").status, 204);
  std::string status;
  for (int i = 0; i < 3000 && status != "cancelled"; ++i) {
    status = runner_->json("GET", "/runs/" + runId, Value(), 200)["run"]["status"];
    if (status != "cancelled") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, "cancelled");
}

}  // namespace

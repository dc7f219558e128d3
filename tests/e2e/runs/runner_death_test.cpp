// A real runner killed with SIGKILL while an agent run (the stand-in claude and the child it
// waits for) and a flow shell step (its shell and a background job) are live: nothing either of
// them started is left once the runner is gone.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_tools.h"
#include "tests/support/process_state.h"
#include "tests/support/skip.h"

namespace {

using base::json::Value;

constexpr const char* kToken = "runner-death-e2e-0123456789abcdef0123456789abcdef0123456789ab";

// The pid written in a file, once it is there.
pid_t pidIn(const std::string& path) {
  pid_t pid = 0;
  testsupport::eventually([&] {
    auto text = base::fs::readFile(path);
    if (!text || base::trim(*text).empty()) return false;
    pid = static_cast<pid_t>(std::stoi(base::trim(*text)));
    return true;
  });
  return pid;
}

TEST(RunnerDeath, NoChildOfAnAgentRunOrAFlowStepOutlivesAKilledRunner) {
  auto git = testsupport::findTool("git");
  VEMORA_NEED_TOOL(git, "git");
  const std::string dir = testsupport::tempDir("runner-death-e2e");
  const std::string ws = dir + "/workspaces/app";
  const std::string rec = dir + "/rec";
  ASSERT_TRUE(base::fs::makeDirAll(dir + "/home/.vemora"));
  ASSERT_TRUE(base::fs::makeDirAll(rec));
  ASSERT_TRUE(base::fs::makeDirAll(ws));
  ASSERT_TRUE(base::fs::writeFileAtomic(
      dir + "/gitconfig",
      "[init]\n\tdefaultBranch = main\n[user]\n\tname = Tester\n\temail = t@example.com\n"));
  ASSERT_TRUE(base::fs::writeFileAtomic(ws + "/README.md", "# app\n"));
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir + "/home",
                                  "GIT_CONFIG_NOSYSTEM=1",
                                  "GIT_CONFIG_GLOBAL=" + dir + "/gitconfig"};
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init", "-q"}, std::vector<std::string>{"add", "-A"},
        std::vector<std::string>{"commit", "-q", "-m", "first"}}) {
    base::proc::Command cmd;
    cmd.argv = {*git};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = ws;
    cmd.env = env;
    ASSERT_TRUE(base::proc::run(base::Context::background(), std::move(cmd)).ok());
  }
  for (std::string e :
       {"WORKSPACES_DIR=" + dir + "/workspaces", "USAGE_LEDGER_PATH=" + dir + "/usage.jsonl",
        "STAY_AWAKE_PATH=" + dir + "/awake.json", std::string("FLEET_SLOTS=1"),
        "FAKE_AGENT_DIR=" + rec, "CLAUDE_BIN=" + testsupport::fakeTool("claude")}) {
    env.push_back(e);
  }
  auto runner = std::make_unique<testsupport::RunnerProcess>(env, kToken);
  ASSERT_TRUE(runner->healthy());

  Value run = runner->json("POST", "/runs",
                           Value{{"repoId", "app"},
                                 {"scope", {{"instruction", "fake:slow"}}},
                                 {"driver", "claude-cli"},
                                 {"isolation", "inplace"}},
                           200);
  ASSERT_TRUE(run.contains("id")) << base::json::encode(run);

  const std::string step =
      "echo $$ > " + rec + "/step.pid; sleep 100038 & echo $! > " + rec + "/job.pid; wait";
  Value flow = Value::parse(R"({"name":"hold","flow":{"name":"hold","blocks":[
    {"name":"work","kind":"compute","blade":"effect","capabilities":["shell.exec"]}]},
    "run":{"lanes":{"lanes":[{"id":"shell.local","effects":["shell.exec"]}]},
    "bodies":{"work":{"lane":"shell.local"}}}})");
  flow["run"]["bodies"]["work"]["run"] = step;
  ASSERT_EQ(runner->send("PUT", "/flows/file?ws=app", base::json::encode(flow)).status, 200);
  Value started = runner->json("POST", "/flows/runs", Value{{"name", "hold"}, {"ws", "app"}}, 200);
  std::string id = started.value("id", "");
  runner->json("POST", "/flows/runs/" + id + "/approve", Value(), 200);

  std::vector<pid_t> live = {pidIn(rec + "/tool.pid"), pidIn(rec + "/child.pid"),
                             pidIn(rec + "/step.pid"), pidIn(rec + "/job.pid")};
  for (pid_t pid : live) {
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(testsupport::processEnded(pid)) << pid;
  }

  ASSERT_EQ(::kill(runner->pid(), SIGKILL), 0);
  for (pid_t pid : live) {
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(pid); })) << pid;
  }
  runner.reset();
  (void)base::fs::removeAll(dir);
}

}  // namespace

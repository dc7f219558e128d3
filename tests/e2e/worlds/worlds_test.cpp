// A real runner with task worlds on its own ~/.vemora: a world is made from a real repository,
// listed, refused a reset without confirmation and deleted with it; a workspace that is a link to
// the world's worktree runs commands and shells with the world's variables and without the
// runner's token.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/skip.h"

namespace {

using base::json::Value;

constexpr const char* kToken = "e2e-worlds-token-0123456789abcdef0123456789abcdef0123456789";

class WorldsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto git = testsupport::findTool("git");
    VEMORA_NEED_TOOL(git, "git");
    git_ = *git;
    std::string tmpl = ::testing::TempDir() + "worlds-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = *base::fs::realPath(tmpl);
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/home"));
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/ws"));
    ASSERT_TRUE(base::fs::writeFileAtomic(
        dir_ + "/gitconfig",
        "[init]\n\tdefaultBranch = main\n[user]\n\tname = T\n\temail = t@x\n"));
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/repo/.vemora"));
    ASSERT_TRUE(base::fs::writeFileAtomic(dir_ + "/repo/compose.yml", "services: {}\n"));
    ASSERT_TRUE(base::fs::writeFileAtomic(dir_ + "/repo/.vemora/world.yml",
                                          "expose:\n  db: 5432\nenv:\n  DB_PORT: ${port:db}\n"
                                          "install: []\n"));
    runGit({"init", "-q"});
    runGit({"add", "-A"});
    runGit({"commit", "-q", "-m", "first"});
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::fs::removeAll(dir_);
  }
  std::vector<std::string> env() const {
    return {"PATH=" + std::string(VEMORA_SUPPORT_BIN) + ":/usr/bin:/bin",
            "HOME=" + dir_ + "/home",
            "GIT_CONFIG_NOSYSTEM=1",
            "GIT_CONFIG_GLOBAL=" + dir_ + "/gitconfig",
            "WORKSPACES_DIR=" + dir_ + "/ws",
            "STAY_AWAKE_PATH=" + dir_ + "/awake.json",
            "USAGE_LEDGER_PATH=" + dir_ + "/usage.jsonl",
            "FAKE_COMPOSE_LOG=" + dir_ + "/compose.log",
            "SHELL=/bin/sh"};
  }
  void runGit(std::vector<std::string> args) {
    base::proc::Command cmd;
    cmd.argv = {git_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = dir_ + "/repo";
    cmd.env = env();
    cmd.stderrMode = base::proc::Output::kCapture;
    auto o = base::proc::run(base::Context::background(), std::move(cmd));
    ASSERT_TRUE(o.ok()) << o.stderrText;
  }

  std::string git_;
  std::string dir_;
};

TEST_F(WorldsE2E, CreateListResetDeleteAndAnExecInside) {
  testsupport::RunnerProcess runner(env(), kToken);
  ASSERT_TRUE(runner.healthy());

  Value made =
      runner.json("POST", "/worlds", {{"repo", dir_ + "/repo"}, {"Branch", "task-1"}}, 200);
  EXPECT_EQ(made["id"], "repo-task-1");
  EXPECT_EQ(made["state"], "up");
  EXPECT_EQ(made["compose"], "compose.yml");
  EXPECT_EQ(made["install"], "skipped");
  std::string path = made["path"].get<std::string>();
  EXPECT_EQ(path, dir_ + "/home/.vemora/worlds/repo-task-1");
  int db = made["ports"]["db"].get<int>();
  EXPECT_GE(db, 15400);

  Value list = runner.json("GET", "/worlds", Value(), 200);
  ASSERT_EQ(list["worlds"].size(), 1u);
  EXPECT_EQ(list["worlds"][0]["id"], "repo-task-1");

  runner.json("POST", "/worlds", {{"repo", "  "}, {"branch", "x"}}, 400);
  Value refused = runner.json("POST", "/worlds", {{"repo", dir_ + "/repo"}, {"branch", "-b"}}, 400);
  EXPECT_EQ(refused["error"], "bad_request");
  Value reset = runner.json("POST", "/worlds/repo-task-1/reset", Value(), 409);
  EXPECT_EQ(reset["error"], "confirm_required");
  runner.json("POST", "/worlds/nope/reset", {{"confirm", true}}, 404);
  runner.json("POST", "/worlds/repo-task-1/restart", Value(), 400);

  // A workspace that is the world's worktree under another name.
  ASSERT_TRUE(base::fs::symlink(path, dir_ + "/ws/linked"));
  auto out =
      runner.send("POST", "/workspaces/linked/exec",
                  base::json::encode(Value{{"cmd",
                                            "echo world=$VEMORA_WORLD branch=$VEMORA_WORLD_BRANCH "
                                            "db=$DB_PORT token=${TERMINAL_TOKEN:-none}"}}));
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_NE(
      out.body.find("world=repo-task-1 branch=task-1 db=" + std::to_string(db) + " token=none"),
      std::string::npos)
      << out.body;

  // A shell of that workspace has them too.
  auto term = runner.dial("/workspaces/linked/term?cmd=shell", runner.bearer());
  ASSERT_TRUE(term) << term.error().message();
  auto limited = base::withTimeout(base::Context::background(), std::chrono::seconds(20));
  ASSERT_TRUE(
      (*term)->writeBinary(limited.first, "echo in-$VEMORA_WORLD-${TERMINAL_TOKEN:-none}\n"));
  std::string seen;
  while (seen.find("in-repo-task-1-none") == std::string::npos) {
    auto m = (*term)->read(limited.first);
    ASSERT_TRUE(m) << seen;
    if (m->type == base::http::MessageType::binary) seen += m->data;
  }
  (void)(*term)->close(1000, "bye");

  Value ask = runner.json("DELETE", "/worlds/repo-task-1", Value(), 409);
  EXPECT_EQ(ask["world"]["id"], "repo-task-1");
  Value gone = runner.json("DELETE", "/worlds/repo-task-1", {{"confirm", true}}, 200);
  EXPECT_EQ(gone["deleted"], "repo-task-1");
  EXPECT_FALSE(gone.contains("warning"));
  EXPECT_FALSE(base::fs::lstat(path));
  EXPECT_EQ(runner.json("GET", "/worlds", Value(), 200)["worlds"], Value::array());

  std::string calls = base::fs::readFile(dir_ + "/compose.log").value_or("");
  EXPECT_NE(calls.find("-p vem-repo-task-1 -f compose.yml -f .vemora/compose.override.yml up -d"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("-p vem-repo-task-1 down -v"), std::string::npos) << calls;
}

}  // namespace

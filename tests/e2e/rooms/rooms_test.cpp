// A real runner takes its room client and author from its environment: with the service token
// it merges an accepted green proposal and tells the room as runner/<node name>; without one its
// merge route says it has no room.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "tests/support/control/control.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/skip.h"

namespace {

constexpr const char* kToken = "rooms-e2e-0123456789abcdef0123456789abcdef0123456789abcdef0123";

class RoomsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto git = testsupport::findTool("git");
    VEMORA_NEED_TOOL(git, "git");
    git_ = *git;
    dir_ = testsupport::tempDir("rooms-e2e");
    ws_ = dir_ + "/fh/workspaces/app";
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/home"));
    ASSERT_TRUE(base::fs::makeDirAll(ws_));
    ASSERT_TRUE(base::fs::writeFileAtomic(
        dir_ + "/gitconfig",
        "[init]\n\tdefaultBranch = main\n[user]\n\tname = Tester\n\temail = t@example.com\n"));
    env_ = {"PATH=/usr/bin:/bin", "HOME=" + dir_ + "/home", "GIT_CONFIG_NOSYSTEM=1",
            "GIT_CONFIG_GLOBAL=" + dir_ + "/gitconfig"};
    put("README.md", "# app\n");
    run({"init", "-q"});
    run({"add", "-A"});
    run({"commit", "-q", "-m", "first"});
    run({"checkout", "-q", "-b", "fh/room/t/bob"});
    put("b.txt", "bee\n");
    run({"add", "-A"});
    run({"commit", "-q", "-m", "bee"});
    run({"checkout", "-q", "main"});
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::fs::removeAll(dir_);
  }
  void put(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::fs::writeFileAtomic(ws_ + "/" + rel, text, 0644));
  }
  void run(std::vector<std::string> args) {
    base::proc::Command cmd;
    cmd.argv = {git_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = ws_;
    cmd.env = env_;
    EXPECT_TRUE(base::proc::run(base::Context::background(), std::move(cmd)).ok()) << args[0];
  }
  std::vector<std::string> runnerEnv(std::vector<std::string> more) {
    std::vector<std::string> env = env_;
    env.push_back("WORKSPACES_DIR=" + dir_ + "/fh/workspaces");
    env.push_back("STAY_AWAKE_PATH=" + dir_ + "/awake.json");
    env.push_back("USAGE_LEDGER_PATH=" + dir_ + "/usage.jsonl");
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  std::string git_, dir_, ws_;
  std::vector<std::string> env_;
};

TEST_F(RoomsTest, TheRunnerMergesAsItsNodeAndSaysSo) {
  testsupport::ControlService svc;
  svc.requireToken("svc-token");
  auto proposals = base::json::parse(
      R"([{"id":"p1","branch":"fh/room/t/bob","summary":"add b","green":true,"status":"accepted"}])");
  ASSERT_TRUE(proposals);
  svc.setProposals("t", *proposals);
  testsupport::RunnerProcess runner(
      runnerEnv({"VEMORA_CONTROL_URL=" + svc.url() + "/", "VEMORA_M2M_TOKEN=svc-token",
                 "VEMORA_NODE_NAME=desk"}),
      kToken);
  ASSERT_TRUE(runner.healthy());
  base::json::Value req = {{"workspace", "app"}, {"proposal", "p1"}};
  base::json::Value merged = runner.json("POST", "/rooms/t/merge", req, 200);
  EXPECT_EQ(merged["merged"], true);
  auto posts = svc.roomPosts("t");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["authorId"], "runner/desk");
  EXPECT_EQ(posts[0]["text"], "merged fh/room/t/bob");
}

TEST_F(RoomsTest, WithoutTheServiceTokenThereIsNoRoom) {
  testsupport::ControlService svc;
  testsupport::RunnerProcess runner(runnerEnv({"VEMORA_CONTROL_URL=" + svc.url()}), kToken);
  ASSERT_TRUE(runner.healthy());
  base::json::Value req = {{"workspace", "app"}, {"proposal", "p1"}};
  base::json::Value refused = runner.json("POST", "/rooms/t/merge", req, 503);
  EXPECT_EQ(refused["error"], "room_unconfigured");
  // The worktree route needs no room.
  base::json::Value made =
      runner.json("POST", "/rooms/t/worktree", {{"workspace", "app"}, {"participant", "ann"}}, 200);
  EXPECT_EQ(made["branch"], "fh/room/t/ann");
  EXPECT_TRUE(svc.calls().empty());
}

}  // namespace

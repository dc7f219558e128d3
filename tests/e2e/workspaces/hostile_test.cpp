// A real runner given a stranger's folder: every route that only reads starts none of the
// programs the folder's own git configuration names, a commit the user asks for still runs the
// folder's pre-commit hook, the runner's own folder names are no workspace ids, and a committed
// link decides nothing about which agent definitions are read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/eventually.h"
#include "tests/support/hostile_git.h"

namespace {

using base::json::Value;
using ::testing::Contains;
using ::testing::IsEmpty;

constexpr const char* kHostileToken =
    "hostile-e2e-token-0123456789abcdef0123456789abcdef0123456789abc";

std::vector<std::string> isolatedGit(const std::string& home) {
  return {"PATH=/usr/bin:/bin", "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1"};
}

class HostileFolderE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::tempDir("hostile-e2e"));
    home_ = new std::string(*dir_ + "/home");
    root_ = new std::string(*dir_ + "/fh/workspaces");
    ASSERT_TRUE(base::fs::makeDirAll(*home_));
    ASSERT_TRUE(base::fs::writeFileAtomic(
        *home_ + "/.gitconfig",
        "[init]\n\tdefaultBranch = main\n[user]\n\tname = Tester\n\temail = t@example.invalid\n",
        0644));
    auto env = isolatedGit(*home_);
    env.push_back("WORKSPACES_DIR=" + *root_);
    env.push_back("RUNNER_PID_FILE=" + *dir_ + "/runner.pid");
    env.push_back("FLEET_SLOTS=0");
    runner_ = new testsupport::RunnerProcess(std::move(env), kHostileToken);
  }
  static void TearDownTestSuite() {
    delete runner_;
    (void)base::fs::removeAll(*dir_);
    delete dir_;
    delete home_;
    delete root_;
  }
  void SetUp() override { ASSERT_TRUE(runner_->healthy()); }

  static std::string* dir_;
  static std::string* home_;
  static std::string* root_;
  static testsupport::RunnerProcess* runner_;
};
std::string* HostileFolderE2E::dir_ = nullptr;
std::string* HostileFolderE2E::home_ = nullptr;
std::string* HostileFolderE2E::root_ = nullptr;
testsupport::RunnerProcess* HostileFolderE2E::runner_ = nullptr;

TEST_F(HostileFolderE2E, NoReadRouteStartsTheFoldersProgramsAndACommitRunsItsHook) {
  testsupport::HostileRepo repo(*dir_ + "/projects/stranger", "git", isolatedGit(*home_));
  repo.build();
  Value opened = runner_->json("POST", "/workspaces/open-local", Value{{"path", repo.dir}}, 200);
  repo.clear();
  const std::string ws = "/workspaces/" + opened["id"].get<std::string>();

  const std::vector<std::pair<std::string, std::string>> reads = {
      {"GET", "/workspaces"},
      {"GET", ws + "/project"},
      {"GET", ws + "/git/status"},
      {"GET", ws + "/git/diff"},
      {"GET", ws + "/git/diff?path=a.f"},
      {"GET", ws + "/git/diff?path=b.d"},
      {"GET", ws + "/git/diff?path=new.f"},
      {"GET", ws + "/git/diff?from=HEAD~1&to=HEAD"},
      {"GET", ws + "/git/changes"},
      {"GET", ws + "/git/changes?from=HEAD~1&to=HEAD"},
      {"GET", ws + "/git/show?ref=HEAD&path=b.d"},
      {"GET", ws + "/git/blame?path=b.d"},
      {"GET", ws + "/git/blame?path=a.f"},
      {"GET", ws + "/git/log"},
      {"GET", ws + "/git/log?path=b.d"},
      {"GET", ws + "/git/branches"},
      {"GET", ws + "/git/remote"},
      {"GET", ws + "/git/stash"},
      {"GET", ws + "/worktrees"},
      {"GET", ws + "/files"},
      {"GET", ws + "/search?q=one"},
      {"GET", ws + "/tree"},
      {"POST", ws + "/import"},
      {"GET", ws + "/map"},
  };
  for (const auto& [method, path] : reads) {
    auto r = runner_->send(method, path);
    EXPECT_LT(r.status, 500) << method << " " << path << ": " << r.body.substr(0, 300);
    EXPECT_THAT(repo.ran(), IsEmpty()) << method << " " << path;
    repo.clear();
  }

  // A review reads the diff and the tree, and starts none of them either.
  Value review = runner_->json("POST", ws + "/git/review", Value{{"scope", "working"}}, 201);
  const std::string rid = review["id"].get<std::string>();
  ASSERT_TRUE(testsupport::eventually([&] {
    Value v = runner_->json("GET", ws + "/git/review/" + rid, nullptr, 200);
    std::string stage = v.value("stage", "");
    return stage == "done" || stage == "failed" || stage == "stopped";
  }));
  EXPECT_THAT(repo.ran(), IsEmpty()) << "the review";

  // What the user asks of git keeps the folder's hooks.
  auto committed =
      runner_->send("POST", ws + "/git/commit",
                    base::json::encode(Value{{"message", "mine"}, {"paths", Value{"a.f"}}}));
  EXPECT_EQ(committed.status, 200) << committed.body;
  EXPECT_THAT(repo.ran(), Contains("hook-pre-commit"));
}

TEST_F(HostileFolderE2E, TheRunnersOwnNamesAreNoWorkspaceIds) {
  // A repository that commits links out of itself, as a clone named after the runner's folders
  // would bring in.
  std::string outside = *dir_ + "/outside";
  ASSERT_TRUE(base::fs::makeDirAll(outside));
  std::string seed = *dir_ + "/seed-links";
  ASSERT_TRUE(base::fs::makeDirAll(seed));
  testsupport::HostileRepo git(seed, "git", isolatedGit(*home_));
  ASSERT_TRUE(base::fs::symlink(outside, seed + "/w1"));
  ASSERT_TRUE(base::fs::symlink(outside, seed + "/media"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q"}, {"add", "-A"}, {"commit", "-q", "-m", "links"}}) {
    ASSERT_TRUE(git.git(args).ok()) << args[0];
  }
  for (const char* id : {".worktrees", ".runs", ".vemora", ".lane", ".warm"}) {
    Value e = runner_->json("POST", "/workspaces", Value{{"id", id}, {"gitUrl", seed}}, 400);
    EXPECT_EQ(e["message"],
              base::quote(id) + " is a folder the runner keeps for itself, not a workspace id");
    runner_->json("GET", std::string("/workspaces/") + id + "/git/status", nullptr, 400);
  }
  EXPECT_FALSE(base::fs::lstat(*root_ + "/.worktrees/w1"));
  EXPECT_FALSE(base::fs::lstat(*root_ + "/.vemora/media"));
  // An opened folder of such a name gets an id of its own.
  std::string named = *dir_ + "/elsewhere/.vemora";
  ASSERT_TRUE(base::fs::makeDirAll(named));
  Value v = runner_->json("POST", "/workspaces/open-local",
                          Value{{"path", named}, {"initGit", true}}, 200);
  EXPECT_NE(v["id"], ".vemora");
  EXPECT_THAT(*base::fs::readDir(outside), IsEmpty()) << "nothing was written outside";
}

TEST_F(HostileFolderE2E, AgentDefinitionsAreReadBeneathTheWorkspace) {
  std::string outside = *dir_ + "/outside-agents";
  ASSERT_TRUE(base::fs::makeDirAll(outside));
  ASSERT_TRUE(
      base::fs::writeFileAtomic(outside + "/spy.yaml", "prompt: the outside prompt\n", 0644));
  std::string project = *dir_ + "/projects/agents";
  ASSERT_TRUE(base::fs::makeDirAll(project + "/.vemora"));
  ASSERT_TRUE(base::fs::symlink(outside, project + "/.vemora/agents"));
  testsupport::HostileRepo git(project, "git", isolatedGit(*home_));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q"}, {"add", "-A"}, {"commit", "-q", "-m", "link"}}) {
    ASSERT_TRUE(git.git(args).ok()) << args[0];
  }
  Value v = runner_->json("POST", "/workspaces/open-local", Value{{"path", project}}, 200);
  auto r = runner_->send("GET", "/agents?ws=" + v["id"].get<std::string>());
  EXPECT_EQ(r.body.find("the outside prompt"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("\"spy\""), std::string::npos) << r.body;
}

TEST_F(HostileFolderE2E, BodiesNamingNoFileGetTheirOwnWords) {
  auto r = runner_->send("POST", "/media/index",
                         base::json::encode(Value{{"path", "nowhere/clip.mp4"}}));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("nowhere/clip.mp4"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(*root_), std::string::npos) << r.body;
  r = runner_->send("POST", "/media/index", base::json::encode(Value{{"path", "../../etc"}}));
  EXPECT_EQ(r.status, 400) << r.body;
  auto v = base::json::parse(r.body);
  ASSERT_TRUE(v) << r.body;
  EXPECT_EQ((*v)["message"], "path must point inside the workspace root: \"../../etc\"");
}

}  // namespace

#include "runner/internal/httpapi/worlds_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "runner/internal/gitops/git_sandbox_test.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/runnerenv/runnerenv.h"
#include "tests/support/eventually.h"

namespace runner::httpapi {
namespace {

using base::json::Value;

const std::string kWorldsToken(64, 'w');

// A server with a world manager on the sandbox's ~/.vemora; docker is the stand-in on PATH.
class WorldsHttpTest : public gitsandbox::GitSandbox {
 protected:
  void SetUp() override {
    GitSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_.set("PATH", std::string(VEMORA_SUPPORT_BIN) + ":" + base::envOr("PATH", "/usr/bin:/bin"));
    env_.set("FAKE_COMPOSE_LOG", root_ + "/compose.log");
    env_.unset("FAKE_COMPOSE").unset("FAKE_COMPOSE_ON").unset("FAKE_COMPOSE_TEXT");
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/ws"));
    manager_ = worlds::NewManager(root_ + "/home/.vemora");
    server_ = NewServer(std::make_shared<workspace::Manager>(workspace::Manager{root_ + "/ws"}),
                        kWorldsToken, {}, nullptr, {WithWorlds(manager_)});
    server_->Register(mux_);
  }
  void TearDown() override {
    server_.reset();
    if (manager_) manager_->Close();
  }

  struct Answer {
    int status;
    Value body;
  };
  Answer call(const std::string& method, const std::string& target, std::string body = {}) {
    base::http::Request r(method, target,
                          base::http::Headers{{"Authorization", "Bearer " + kWorldsToken}},
                          std::move(body));
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    auto v = base::json::parse(w.body());
    return {w.status(), v ? *v : Value()};
  }
  Value made(const std::string& branch, int want = 200) {
    auto a = call("POST", "/worlds",
                  base::json::encode(Value{{"repo", " " + repo_ + " "}, {"branch", branch}}));
    EXPECT_EQ(a.status, want) << base::json::encode(a.body);
    return a.body;
  }

  std::string repo_;
  std::shared_ptr<worlds::Manager> manager_;
  std::unique_ptr<Server> server_;
  base::http::Mux mux_;
};

TEST_F(WorldsHttpTest, ListCreateAndTheRefusals) {
  auto empty = call("GET", "/worlds");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(base::json::encode(empty.body), R"({"worlds":[]})");
  repo_ = repo("repo");

  struct Case {
    std::string method, target, body;
    int status;
    std::string error, message;
  };
  // A confirmation padded past the cap is refused as too large, never read as "not confirmed".
  const std::string confirm = R"({"confirm":true})";
  const std::string oversized = confirm + std::string(kMaxJSONBody, ' ');
  const std::string exact = confirm + std::string(kMaxJSONBody - confirm.size(), ' ');
  const Case cases[] = {
      {"POST", "/worlds", "{", 400, "bad_request", ""},
      {"POST", "/worlds", R"({"repo":"  ","branch":"main"})", 400, "bad_request",
       "repo and branch are both required"},
      {"POST", "/worlds", R"({"repo":"shop","branch":"main"})", 400, "bad_request",
       R"(repo must be an absolute repository folder, not "shop")"},
      {"POST", "/worlds/x/reset", "", 409, "confirm_required",
       "resetting drops this world's database volume and runs its migrations again; pass "
       "confirm:true"},
      {"POST", "/worlds/x/reset", R"({"confirm":"yes"})", 409, "confirm_required", ""},
      {"POST", "/worlds/x/reset", R"({"CONFIRM":true})", 404, "no_such_world", "no such world: x"},
      {"POST", "/worlds/x/restart", "", 400, "bad_request",
       "action must be 'up', 'sleep', 'reset' or 'install'"},
      {"POST", "/worlds/x/up", "", 404, "no_such_world", "no such world: x"},
      {"DELETE", "/worlds/x", "", 404, "no_such_world", "no such world: x"},
      {"POST", "/worlds/x/reset", oversized, 413, "too_large", "request body exceeds 1 MiB"},
      {"DELETE", "/worlds/x", oversized, 413, "too_large", "request body exceeds 1 MiB"},
      {"POST", "/worlds/x/reset", exact, 404, "no_such_world", "no such world: x"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.target << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["message"], c.message) << c.target;
    }
  }

  // A repository that is not there, or not a repository, is named as the client named it.
  write("plain/readme.txt", "x");
  const std::string missing = root_ + "/no/such/repo";
  struct Repo {
    std::string repo, message;
  } repos[] = {
      {"repo", "repo must be an absolute repository folder, not \"repo\""},
      {"../" + base::fs::baseName(root_) + "/repo", "must be an absolute repository folder"},
      {missing, "repo " + base::quote(missing) + ": no such folder"},
      {root_ + "/plain/readme.txt", "is not a folder"},
      {root_ + "/plain", "repo " + base::quote(root_ + "/plain") + " is not a git repository"},
  };
  for (const auto& r : repos) {
    auto a = call("POST", "/worlds", base::json::encode(Value{{"repo", r.repo}, {"branch", "b"}}));
    EXPECT_EQ(a.status, 400) << r.repo;
    EXPECT_EQ(a.body["error"], "bad_request") << r.repo;
    EXPECT_NE(a.body["message"].get<std::string>().find(r.message), std::string::npos)
        << base::json::encode(a.body);
  }
  EXPECT_FALSE(base::fs::lstat(root_ + "/home/.vemora/worlds")) << "nothing was made";

  Value bad = made("-x", 400);
  EXPECT_EQ(bad["error"], "bad_request");
  Value busy = made("main", 409);
  EXPECT_EQ(busy["error"], "branch_checked_out");
  EXPECT_EQ(busy["message"], "branch main is already checked out at " + worlds::resolve(repo_) +
                                 "; a world needs a branch that no other checkout holds");

  Value w = made("feature/one");
  EXPECT_EQ(w["id"], "repo-feature-one");
  EXPECT_EQ(w["repo"], repo_);
  EXPECT_EQ(w["state"], "down");
  EXPECT_EQ(w["ports"], Value::object());
  Value again = made("feature/one", 500);
  EXPECT_EQ(again["error"], "world_error");

  auto list = call("GET", "/worlds");
  ASSERT_EQ(list.body["worlds"].size(), 1u);
  EXPECT_EQ(list.body["worlds"][0], w);

  auto up = call("POST", "/worlds/repo-feature-one/up");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body["state"], "down");
  auto reset = call("POST", "/worlds/repo-feature-one/reset", R"({"confirm":true})");
  EXPECT_EQ(reset.status, 409);
  EXPECT_EQ(reset.body["error"], "no_stack");
  auto sleep = call("POST", "/worlds/repo-feature-one/sleep");
  EXPECT_EQ(sleep.body["state"], "asleep");
  auto install = call("POST", "/worlds/repo-feature-one/install");
  EXPECT_EQ(install.status, 200);
  EXPECT_EQ(install.body["install"], "skipped");
}

TEST_F(WorldsHttpTest, DeleteAsksFirstAndWarnsWhenDockerIsDown) {
  write("repo/compose.yml", "services: {}\n");
  repo_ = repo("repo");
  Value w = made("gone");
  EXPECT_EQ(w["state"], "up");

  auto ask = call("DELETE", "/worlds/repo-gone", R"({"confirm":false})");
  EXPECT_EQ(ask.status, 409);
  EXPECT_EQ(
      base::json::encode(ask.body),
      R"({"error":"confirm_required","message":"deleting this world removes its worktree and its database volume; the data in that database is lost. Pass confirm:true.","world":)" +
          base::json::encode(w) + "}");

  env_.set("FAKE_COMPOSE", "fail").set("FAKE_COMPOSE_TEXT", "daemon down");
  auto gone = call("DELETE", "/worlds/repo-gone", R"({"confirm":true})");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body["deleted"], "repo-gone");
  EXPECT_EQ(gone.body["warning"],
            "the world is gone, but its containers and volumes could not be removed (docker "
            "compose -p vem-repo-gone down -v: exit status 1: daemon down). When docker is "
            "back: docker compose -p vem-repo-gone down -v");
  EXPECT_EQ(call("GET", "/worlds").body["worlds"], Value::array());
}

TEST_F(WorldsHttpTest, CommandsInsideAWorldGetItsVariables) {
  write("repo/.vemora/world.yml", "expose:\n  db: 5432\nenv:\n  DB_PORT: ${port:db}\n  LANG: x\n");
  repo_ = repo("repo");
  Value w = made("env");
  std::string path = w["path"].get<std::string>();
  std::string db = std::to_string(w["ports"]["db"].get<int>());

  std::vector<std::string> given = {"A=1", "LANG=C"};
  EXPECT_EQ(withWorldEnv(manager_.get(), repo_, given), given);
  EXPECT_EQ(withWorldEnv(manager_.get(), repo_, {}), std::vector<std::string>{});
  EXPECT_EQ(withWorldEnv(nullptr, path, given), given);
  EXPECT_EQ(withWorldEnv(manager_.get(), path, given),
            (std::vector<std::string>{"A=1", "DB_PORT=" + db, "LANG=x", "VEMORA_WORLD=repo-env",
                                      "VEMORA_WORLD_BRANCH=env"}));

  // A script run of a workspace that is the worktree under another name, with a secret.
  ASSERT_TRUE(base::fs::symlink(path, root_ + "/ws/linked"));
  auto run =
      call("POST", "/workspaces/linked/script-runs",
           R"({"cmd":"echo \"$VEMORA_WORLD $DB_PORT $KEY\" > seen.txt","secrets":{"KEY":"k"}})");
  EXPECT_EQ(run.status, 201) << base::json::encode(run.body);
  ASSERT_TRUE(
      testsupport::eventually([&] { return base::fs::lstat(path + "/seen.txt").has_value(); }));
  ASSERT_TRUE(testsupport::eventually([&] {
    return base::fs::readFile(path + "/seen.txt").value_or("") == "repo-env " + db + " k\n";
  }));

  env_.set("TERMINAL_TOKEN", "runner-secret");
  auto own = withWorldEnv(manager_.get(), path + "/.vemora", {});
  EXPECT_EQ(own, runnerenv::overrideEnv(runnerenv::Environ(), {{"DB_PORT", db},
                                                               {"LANG", "x"},
                                                               {"VEMORA_WORLD", "repo-env"},
                                                               {"VEMORA_WORLD_BRANCH", "env"}}));
  for (const auto& e : own) EXPECT_FALSE(e.starts_with("TERMINAL_TOKEN=")) << e;
}

}  // namespace
}  // namespace runner::httpapi

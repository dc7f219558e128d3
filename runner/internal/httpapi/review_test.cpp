// Review runs over real repositories: through the routes of a server whose machine has no claude,
// and through the review runs directly with the stand-in claude.

#include "runner/internal/review/review.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "runner/internal/httpapi/git_sync_fixture_test.h"
#include "runner/internal/workspace/script_run.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_tools.h"

namespace runner::httpapi {

using runner::review::gitignoreHasReview;
using runner::review::isRunningStage;
using runner::review::pushReviewConsented;
using runner::review::recordPushConsent;
using runner::review::Review;
using runner::review::reviewCache;
using runner::review::ReviewDeps;
using runner::review::reviews;
using runner::review::ReviewService;
using runner::review::reviewState;
using runner::review::writeReviewSettings;
using runner::workspace::ScriptRuns;

namespace review_test {

using syncfixture::SyncRepos;
using testsupport::eventually;

const std::string kAwsKey = std::string("AKIA") + "QRSTUVWXYZ012345";

class Reviews : public SyncRepos {
 protected:
  void SetUp() override {
    SyncRepos::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* v : {"FAKE_CLAUDE_WORK", "FAKE_CLAUDE_REPLY", "FAKE_CLAUDE_REFUSE"}) {
      env_.unset(v);
    }
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/rec"));
    // The settings the tests save stay out of the commits they make.
    write("ws/p/.git/info/exclude", ".vemora/\n");
    env_.set("FAKE_AGENT_DIR", root_ + "/rec");
  }
  void TearDown() override {
    if (svc_) svc_->close();
    scripts_->stop();
    SyncRepos::TearDown();
  }
  void needMake() {
    auto make = testsupport::findTool("make");
    VEMORA_NEED_TOOL(make, "make");
  }

  // The review runs without a server, asking the stand-in claude.
  ReviewService& direct() {
    if (!svc_) {
      ReviewDeps deps{std::make_shared<reviews>(), std::make_shared<reviewCache>(), scripts_,
                      testsupport::fakeTool("claude")};
      deps.home = root_ + "/home";
      svc_ = std::make_shared<ReviewService>(std::move(deps));
      svc_->watch([this](const Review& r) {
        std::lock_guard l(mu_);
        if (stages_.empty() || stages_.back() != r.stage) stages_.push_back(r.stage);
      });
    }
    return *svc_;
  }
  Review finalOf(const std::shared_ptr<reviewState>& st) {
    EXPECT_TRUE(eventually([&] { return !isRunningStage(st->snapshot().stage); }));
    return st->snapshot();
  }
  // Polls the list until it holds a review; null when none came.
  base::json::Value firstListed() {
    base::json::Value first;
    EXPECT_TRUE(eventually([&] {
      auto list = call("GET", "review");
      if (list.body["reviews"].empty()) return false;
      first = list.body["reviews"][0];
      return true;
    }));
    return first;
  }
  // Polls the route until the review has ended.
  base::json::Value finalAt(const std::string& id, const std::string& ws = "p") {
    base::json::Value last;
    EXPECT_TRUE(eventually([&] {
      base::http::Request r("GET", "/workspaces/" + ws + "/git/review/" + id,
                            base::http::Headers{{"Authorization", "Bearer " + token_}});
      base::http::ResponseRecorder w;
      mux_.serveHTTP(w, r);
      auto v = base::json::parse(w.body());
      if (!v) return false;
      last = *v;
      return !isRunningStage(last.value("stage", ""));
    }));
    return last;
  }

  std::shared_ptr<ScriptRuns> scripts_ = std::make_shared<ScriptRuns>();
  std::shared_ptr<ReviewService> svc_;
  std::mutex mu_;
  std::vector<std::string> stages_;
};

TEST_F(Reviews, AnEmptyDiffEndsDoneWithNullLists) {
  auto created = call("POST", "review", "{}");
  ASSERT_EQ(created.code, 201) << created.raw;
  EXPECT_EQ(created.body["stage"], "diff");
  EXPECT_EQ(created.body["note"], "reading the diff…");
  EXPECT_TRUE(created.body["harness"].is_null());
  EXPECT_TRUE(created.body["violations"].is_null());
  EXPECT_EQ(created.body["trigger"], "human");
  EXPECT_EQ(created.body["scope"], "working");
  std::string id = created.body["id"];
  EXPECT_TRUE(id.starts_with("rev_run-")) << id;
  auto end = finalAt(id);
  EXPECT_EQ(end["stage"], "done");
  EXPECT_EQ(end["note"], "nothing to review — the diff is empty");
  EXPECT_TRUE(end["harness"].is_null());
  EXPECT_TRUE(end["violations"].is_null());
  EXPECT_FALSE(end.contains("files"));
  EXPECT_GT(end["endedAt"].get<int64_t>(), 0);
}

TEST_F(Reviews, ABranchWithoutUpstreamFailsWithGitsText) {
  git("ws/p", {"switch", "-q", "-c", "lonely"});
  auto created = call("POST", "review", R"({"scope":" branch "})");
  ASSERT_EQ(created.code, 201) << created.raw;
  EXPECT_EQ(created.body["scope"], "branch");
  auto end = finalAt(created.body["id"]);
  EXPECT_EQ(end["stage"], "failed");
  EXPECT_EQ(end["note"], "");
  EXPECT_NE(end.value("error", "").find("upstream"), std::string::npos) << end.dump();
}

TEST_F(Reviews, CreateBodyTable) {
  struct Case {
    const char* body;
    int code;
    const char* scope;  // or the error message
  } cases[] = {
      {"{}", 201, "working"},
      {R"({"scope":"","full":true})", 201, "working"},
      {R"({"scope":"  branch\t"})", 201, "branch"},
      {R"({"scope":"Branch"})", 400, "scope must be working or branch"},
      {R"({"scope":"all"})", 400, "scope must be working or branch"},
      {"", 400, "invalid JSON body"},
      {"{\"scope\":", 400, "invalid JSON body"},
      {"[1]", 400, "invalid JSON body"},
      {R"({"full":"yes"})", 400, "invalid JSON body"},
  };
  for (const auto& c : cases) {
    auto got = call("POST", "review", c.body);
    EXPECT_EQ(got.code, c.code) << c.body;
    if (c.code == 201) {
      EXPECT_EQ(got.body["scope"], c.scope) << c.body;
      finalAt(got.body["id"]);
    } else {
      EXPECT_EQ(got.body["error"], "bad_request") << c.body;
      EXPECT_EQ(got.body["message"], c.scope) << c.body;
    }
  }
  base::http::Request r("POST", "/workspaces/nope/git/review",
                        base::http::Headers{{"Authorization", "Bearer " + token_}}, "{}");
  base::http::ResponseRecorder w;
  mux_.serveHTTP(w, r);
  EXPECT_EQ(w.code(), 404);
  auto missing = call("GET", "review/rev_run-000");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body["message"], "no such review");
  EXPECT_EQ(call("POST", "review/rev_run-000/cancel").code, 404);
}

TEST_F(Reviews, AFullRunPassesTheStagesAndKeepsSecretsHome) {
  needMake();
  if (IsSkipped()) return;
  commit("ws/p", "Makefile", "test:\n\t@echo all green\n", "make");
  write("ws/p/apps/api/services/a/main.go", "package a\n");
  git("ws/p", {"add", "-A"});
  git("ws/p", {"commit", "-q", "-m", "svc"});
  write("ws/p/apps/api/services/a/main.go",
        "package a\n\nfunc f() {\n\tlog.Println(\"x\")\n\tkey := \"" + kAwsKey + "\"\n}\n");
  env_.set("FAKE_CLAUDE_REPLY", R"({"summary": "one warning"})");

  auto st = direct().startReview(dir_, "working", false);
  Review end = finalOf(st);
  EXPECT_EQ(end.stage, "done");
  EXPECT_EQ(end.note, "");
  EXPECT_EQ(end.answer, R"({"summary": "one warning"})");
  EXPECT_EQ(end.via, "claude subscription");
  EXPECT_EQ(end.files, std::vector<std::string>{"apps/api/services/a/main.go"});
  ASSERT_EQ(end.harness.size(), 1u);
  EXPECT_EQ(end.harness[0].name, "make test");
  EXPECT_TRUE(end.harness[0].ok);
  EXPECT_EQ(end.harness[0].tail, "all green");
  std::vector<std::string> rules;
  for (const auto& v : end.violations) rules.push_back(v.rule);
  EXPECT_EQ(rules, (std::vector<std::string>{"services-use-chassis", "secrets-live-in-doppler"}));
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(stages_, (std::vector<std::string>{"harness", "arch", "brain", "done"}));
  }
  std::string prompt = testsupport::readText(root_ + "/rec/prompt");
  EXPECT_NE(prompt.find("- make test (make test): зелено"), std::string::npos);
  EXPECT_NE(prompt.find("+ключ AWS в этой строке"), std::string::npos);
  EXPECT_EQ(prompt.find(kAwsKey), std::string::npos);
  auto json = end.toJSON();
  EXPECT_EQ(base::json::encode(json).find(kAwsKey), std::string::npos);
  EXPECT_EQ(json["trigger"], "human");

  // Nothing changed since: the check comes from the cache and the reviewer's failure is a note.
  env_.set("FAKE_CLAUDE_REPLY", "All good, no comments.");
  Review again = finalOf(direct().startReview(dir_, "working", false));
  EXPECT_EQ(again.stage, "done");
  ASSERT_EQ(again.harness.size(), 1u);
  EXPECT_TRUE(again.harness[0].cached);
  EXPECT_EQ(again.note,
            "checks are done; MOX did not answer: the model answered with prose instead of a "
            "review");
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.answer, "");
  EXPECT_EQ(scripts_->list().size(), 1u);
}

TEST_F(Reviews, AFullyStagedChangeIsReviewed) {
  write("ws/p/staged.txt", "staged\n");
  write("ws/p/a.txt", "one\ntwo\nthree\n");
  git("ws/p", {"add", "-A"});
  Review end = finalOf(direct().startReview(dir_, "working", false));
  EXPECT_EQ(end.stage, "done");
  EXPECT_EQ(end.files, (std::vector<std::string>{"a.txt", "staged.txt"}));
  EXPECT_EQ(end.note, "");  // the reviewer answered
}

TEST_F(Reviews, ARepositoryWithoutCommitsDiffsItsWorkTree) {
  write("fresh/a.txt", "one\n");
  git("fresh", {"init", "-q"});
  git("fresh", {"add", "-A"});
  write("fresh/a.txt", "one\nmore\n");
  Review end = finalOf(direct().startReview(root_ + "/fresh", "working", false));
  EXPECT_EQ(end.stage, "done") << end.error;
  EXPECT_EQ(end.files, std::vector<std::string>{"a.txt"});
}

TEST_F(Reviews, TheTwentyFirstReviewDropsTheFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    auto created = call("POST", "review", "{}");
    ASSERT_EQ(created.code, 201);
    ids.push_back(created.body["id"]);
  }
  auto first = call("GET", "review/" + ids[0]);
  EXPECT_EQ(first.code, 404);
  EXPECT_EQ(first.body["message"], "no such review");
  auto list = call("GET", "review");
  ASSERT_EQ(list.code, 200);
  ASSERT_EQ(list.body["reviews"].size(), 20u);
  EXPECT_EQ(list.body["reviews"][0]["id"], ids[20]);
  EXPECT_EQ(list.body["reviews"][19]["id"], ids[1]);
  for (size_t i = 1; i < ids.size(); ++i) finalAt(ids[i]);
}

TEST_F(Reviews, ACancelMidCheckStopsTheReviewFromAnotherWorkspace) {
  needMake();
  if (IsSkipped()) return;
  git("", {"clone", "-q", origin(), "ws/q"});
  // Cancelled during the first check, the review stops before the second.
  commit("ws/p", "Makefile", "vet:\n\t@echo started; sleep 20\ntest:\n\t@echo ok\n", "make");
  write("ws/p/a.txt", "changed\n");
  auto created = call("POST", "review", "{}");
  ASSERT_EQ(created.code, 201);
  std::string id = created.body["id"];
  // The check's script run shows among the workspace's runs while the review waits on it.
  auto listRuns = [&] {
    base::http::Request r("GET", "/workspaces/p/script-runs",
                          base::http::Headers{{"Authorization", "Bearer " + token_}});
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    auto v = base::json::parse(w.body());
    return v ? *v : base::json::Value();
  };
  ASSERT_TRUE(eventually([&] {
    auto runs = listRuns();
    return runs.is_array() && !runs.empty() && runs[0]["name"] == "review: make vet" &&
           runs[0]["lines"].get<int64_t>() > 0;
  }));
  EXPECT_EQ(call("GET", "review/" + id).body["note"], "running make vet…");

  base::http::Request r("POST", "/workspaces/q/git/review/" + id + "/cancel",
                        base::http::Headers{{"Authorization", "Bearer " + token_}});
  base::http::ResponseRecorder w;
  mux_.serveHTTP(w, r);
  ASSERT_EQ(w.code(), 200) << w.body();
  auto end = finalAt(id, "q");
  EXPECT_EQ(end["stage"], "stopped");
  EXPECT_EQ(end["note"], "stopped");
  ASSERT_EQ(end["harness"].size(), 1u);
  EXPECT_EQ(end["harness"][0]["exitCode"], -1);
  EXPECT_EQ(end["harness"][0]["ok"], false);
  EXPECT_EQ(end["harness"][0]["tail"], "started");
  EXPECT_EQ(listRuns()[0]["status"], "running");
  // Cancelling a finished review changes nothing.
  auto again = call("POST", "review/" + id + "/cancel");
  EXPECT_EQ(again.code, 200);
  EXPECT_EQ(again.body, end);
}

// ---- settings and the review after a push ----

TEST_F(Reviews, SettingsReadWriteAndGitignore) {
  auto none = call("GET", "review/settings");
  ASSERT_EQ(none.code, 200) << none.raw;
  EXPECT_EQ(none.body, base::json::parse(R"({"onPush":false,"shared":true})").value());

  write("ws/p/.gitignore", "node_modules\n  .vemora/  \n");
  auto put = call("PUT", "review/settings", R"({"shared":true})");
  ASSERT_EQ(put.code, 200) << put.raw;
  EXPECT_EQ(put.body, base::json::parse(R"({"onPush":false,"shared":false})").value());
  EXPECT_EQ(testsupport::readText(dir_ + "/.vemora/review.json"),
            "{\n  \"onPush\": false,\n  \"shared\": true\n}\n");

  auto bad = call("PUT", "review/settings", "");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.body["message"], "invalid JSON body");
  EXPECT_EQ(call("PUT", "review/settings", R"({"onPush":"yes"})").code, 400);
  auto unknown = call("PUT", "review/settings", R"({"on_push":true})");
  EXPECT_EQ(unknown.code, 400);
  EXPECT_EQ(unknown.body["message"], "the body names none of the settings here (onPush, shared)");
  EXPECT_EQ(testsupport::readText(dir_ + "/.vemora/review.json"),
            "{\n  \"onPush\": false,\n  \"shared\": true\n}\n");

  write("ws/p/.vemora/review.json", "{\"onPush\": tru");
  EXPECT_EQ(call("GET", "review/settings").body["onPush"], false);

  struct Case {
    const char* gitignore;
    bool has;
  } cases[] = {
      {".vemora\n", true},    {"a\n\t.vemora/\r\n", true}, {"/.vemora\n", false},
      {".vemora/*\n", false}, {".vemora-x\n", false},      {"", false},
  };
  for (const auto& c : cases) {
    write("ws/p/.gitignore", c.gitignore);
    EXPECT_EQ(gitignoreHasReview(dir_), c.has) << c.gitignore;
  }
  ASSERT_TRUE(base::fs::removeAll(dir_ + "/.gitignore"));
  EXPECT_FALSE(gitignoreHasReview(dir_));
}

TEST_F(Reviews, APushStartsOneReviewOfThePushedCommits) {
  ASSERT_EQ(call("PUT", "review/settings", R"({"onPush":true})").code, 200);
  commit("ws/p", "pushed.txt", "pushed\n", "to push");
  std::string pushedHead = head("ws/p");
  ASSERT_EQ(call("POST", "push").code, 200);
  base::json::Value review = firstListed();
  ASSERT_TRUE(review.is_object());
  EXPECT_EQ(review["trigger"], "push");
  EXPECT_EQ(review["head"], pushedHead);
  EXPECT_EQ(review["scope"], "branch");
  auto end = finalAt(review["id"]);
  EXPECT_EQ(end["stage"], "done");
  EXPECT_EQ(end["files"], list({"pushed.txt"}));
  EXPECT_EQ(end["note"], "checks are done; MOX did not answer: no claude CLI on this machine");

  // The same head again starts nothing.
  ASSERT_EQ(call("POST", "push").code, 200);
  server_->Close();  // joins the push's background task
  EXPECT_EQ(call("GET", "review").body["reviews"].size(), 1u);
}

// The review diffs from the upstream's tip noted before the push: one read after it would leave
// nothing to review.
TEST_F(Reviews, OnlyALandedPushReviewsAllItBroughtSinceTheTipBefore) {
  ASSERT_EQ(call("PUT", "review/settings", R"({"onPush":true})").code, 200);
  refuseCredentials("ws/p");
  commit("ws/p", "a.txt", "a\n", "refused at first");
  ASSERT_EQ(call("POST", "push").code, 409);
  git("ws/p", {"config", "--unset", "remote.origin.receivepack"});
  commit("ws/p", "c.txt", "c\n", "then landed");
  ASSERT_EQ(call("POST", "push").code, 200);
  base::json::Value review = firstListed();
  ASSERT_TRUE(review.is_object());
  EXPECT_EQ(review["trigger"], "push");
  EXPECT_EQ(review["head"], head("ws/p"));
  auto end = finalAt(review["id"]);
  EXPECT_EQ(end["stage"], "done");
  EXPECT_EQ(end["files"], list({"a.txt", "c.txt"}));
  server_->Close();
  EXPECT_EQ(call("GET", "review").body["reviews"].size(), 1u);
}

// A new branch has no upstream before its first push: the review diffs from where it left the
// default branch.
TEST_F(Reviews, APushOfANewBranchReviewsSinceItLeftTheDefaultBranch) {
  ASSERT_EQ(call("PUT", "review/settings", R"({"onPush":true})").code, 200);
  git("ws/p", {"switch", "-q", "-c", "feature"});
  commit("ws/p", "f.txt", "f\n", "feature");
  ASSERT_EQ(call("POST", "push").code, 200);
  base::json::Value review = firstListed();
  ASSERT_TRUE(review.is_object());
  EXPECT_EQ(review["head"], head("ws/p"));
  auto end = finalAt(review["id"]);
  EXPECT_EQ(end["stage"], "done");
  EXPECT_EQ(end["files"], list({"f.txt"}));
}

TEST_F(Reviews, AfterPushWithoutConsentOrWhileOneRunsStartsNothing) {
  ReviewService& svc = direct();
  // A committed file alone does not count.
  write("ws/p/.vemora/review.json", "{\"onPush\": true, \"shared\": true}\n");
  EXPECT_EQ(call("GET", "review/settings").body["onPush"], true);
  svc.reviewAfterPush(dir_, std::nullopt);
  EXPECT_TRUE(svc.registry().list().empty());

  ASSERT_TRUE(recordPushConsent(root_ + "/home", dir_, true));
  Review busy;
  busy.id = "rev_busy";
  busy.stage = "harness";
  auto running = std::make_shared<reviewState>(busy, nullptr);
  svc.registry().add(running);
  svc.reviewAfterPush(dir_, std::nullopt);
  EXPECT_EQ(svc.registry().list().size(), 1u);

  running->set([](Review& r) { r.stage = "done"; });
  commit("ws/p", "more.txt", "more\n", "more");
  std::string tip = head("ws/p", "origin/main");
  svc.reviewAfterPush(dir_, tip);
  auto all = svc.registry().list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].trigger, "push");
  EXPECT_EQ(all[0].head, head("ws/p"));
  auto end = finalOf(svc.registry().get(all[0].id));
  EXPECT_EQ(end.files, std::vector<std::string>{"more.txt"});
  EXPECT_TRUE(svc.reviewedHead(head("ws/p")));
  svc.reviewAfterPush(dir_, tip);
  EXPECT_EQ(svc.registry().list().size(), 2u);

  // Saving "off" here withdraws the consent.
  ASSERT_TRUE(recordPushConsent(root_ + "/home", dir_, false));
  EXPECT_FALSE(pushReviewConsented(root_ + "/home", dir_));
}

TEST_F(Reviews, AfterPushBaseTable) {
  ReviewService& svc = direct();
  // A new branch diffs from where it left the default branch.
  ASSERT_TRUE(writeReviewSettings(dir_, true, false));
  ASSERT_TRUE(recordPushConsent(root_ + "/home", dir_, true));
  git("ws/p", {"switch", "-q", "-c", "feature"});
  commit("ws/p", "f.txt", "f\n", "feature");
  svc.reviewAfterPush(dir_, std::nullopt);
  ASSERT_EQ(svc.registry().list().size(), 1u);
  Review fromMain = finalOf(svc.registry().get(svc.registry().list()[0].id));
  EXPECT_EQ(fromMain.files, std::vector<std::string>{"f.txt"});

  // Without a default branch and a tip there is nothing to compare with, and it says so.
  repo("alone");
  std::string alone = root_ + "/alone";
  ASSERT_TRUE(writeReviewSettings(alone, true, false));
  ASSERT_TRUE(recordPushConsent(root_ + "/home", alone, true));
  svc.reviewAfterPush(alone, std::nullopt);
  ASSERT_EQ(svc.registry().list().size(), 2u);
  Review nothing = finalOf(svc.registry().get(svc.registry().list()[0].id));
  EXPECT_EQ(nothing.stage, "done");
  EXPECT_EQ(nothing.note,
            "nothing to review — the push has no upstream tip or default branch to compare with");
  EXPECT_TRUE(pushReviewConsented(root_ + "/home", dir_));
}

}  // namespace review_test
}  // namespace runner::httpapi

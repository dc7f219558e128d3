// Fetch, pull, push and checkout against a bare origin on disk, with the plans read directly
// where git's own outcome cannot show which command line ran.

#include "runner/internal/gitops/git_sync.h"

#include "runner/internal/httpapi/git_sync_fixture_test.h"

namespace runner::httpapi {

using runner::gitops::checkoutPlan;
using runner::gitops::pullPlan;
using runner::gitops::pushPlan;
using runner::gitops::refusalError;
using runner::gitops::refusalOf;

namespace git_sync_test {

using syncfixture::SyncRepos;

class Sync : public SyncRepos {
 protected:
  void expectIdle() { EXPECT_EQ(server_->Busy(), 0); }
  base::Context ctx_ = base::Context::background();
};

TEST_F(Sync, DetachedHeadIsRefusedForPullAndPush) {
  std::string shortHash = base::trim(git("ws/p", {"rev-parse", "--short", "HEAD"}));
  git("ws/p", {"switch", "-q", "--detach", "HEAD"});
  auto pull = call("POST", "pull");
  EXPECT_EQ(pull.code, 409) << pull.raw;
  EXPECT_EQ(pull.body["error"], "detached_head");
  EXPECT_EQ(pull.body["output"], "HEAD is not on a branch (detached at " + shortHash +
                                     ") — switch to a branch before pulling.");
  EXPECT_EQ(pull.body["state"], "clean");
  EXPECT_EQ(pull.body["conflicts"], base::json::Value::array());
  auto push = call("POST", "push");
  EXPECT_EQ(push.code, 409) << push.raw;
  EXPECT_EQ(push.raw,
            R"({"error":"detached_head","output":"HEAD is not on a branch (detached at )" +
                shortHash +
                R"() — switch to a branch before pushing."})"
                "\n");
  expectIdle();
}

TEST_F(Sync, NoUsableRemoteIsRefused) {
  git("ws/p", {"branch", "-q", "--unset-upstream"});
  git("ws/p", {"remote", "rename", "origin", "upstream"});
  git("ws/p", {"remote", "add", "fork", origin()});
  auto pull = call("POST", "pull");
  EXPECT_EQ(pull.code, 409) << pull.raw;
  EXPECT_EQ(pull.body["error"], "no_remote");
  EXPECT_EQ(pull.body["output"], "This repo has no remote — nothing to pull from.");
  EXPECT_EQ(pull.body["state"], "clean");
  EXPECT_EQ(pull.body["conflicts"], base::json::Value::array());
  auto push = call("POST", "push");
  EXPECT_EQ(push.raw,
            R"({"error":"no_remote","output":"This repo has no remote — add one before pushing."})"
            "\n");
  // With the single remote fork, both use it.
  git("ws/p", {"remote", "remove", "upstream"});
  auto plan = pushPlan(ctx_, dir_, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, (std::vector<std::string>{"push", "--set-upstream", "fork", "main"}));
  auto pulled = pullPlan(ctx_, {}, dir_, "");
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(pulled->args, (std::vector<std::string>{"pull", "--ff-only", "fork", "main"}));
  EXPECT_EQ(pulled->upstreamTarget, "fork/main");
  expectIdle();
}

TEST_F(Sync, PullModesAndTheirArguments) {
  struct Case {
    const char* mode;
    std::vector<std::string> want;
  } cases[] = {{"", {"pull", "--ff-only"}},
               {"ff", {"pull", "--ff-only"}},
               {"merge", {"pull", "--no-rebase", "--no-edit"}},
               {"rebase", {"pull", "--rebase"}}};
  for (const auto& c : cases) {
    auto plan = pullPlan(ctx_, {}, dir_, c.mode);
    ASSERT_TRUE(plan) << c.mode;
    EXPECT_EQ(plan->args, c.want) << c.mode;
    EXPECT_EQ(plan->upstreamTarget, "") << c.mode;
  }
  auto push = pushPlan(ctx_, dir_, true);
  ASSERT_TRUE(push);
  EXPECT_EQ(*push, (std::vector<std::string>{"push", "--force-with-lease"}));
  auto bad = call("POST", "pull", R"({"mode":"squash"})");
  EXPECT_EQ(bad.raw, R"({"error":"bad_request","message":"mode must be ff, merge or rebase"})"
                     "\n");
}

TEST_F(Sync, PullWithoutUpstreamTakesTheRemoteBranchAndSetsTheUpstream) {
  git("ws/p", {"branch", "-q", "--unset-upstream"});
  commit("other", "b.txt", "b\n", "from other");
  git("other", {"push", "-q"});
  auto pull = call("POST", "pull");
  ASSERT_EQ(pull.code, 200) << pull.raw;
  EXPECT_EQ(pull.body["state"], "clean");
  EXPECT_EQ(pull.body["conflicts"], base::json::Value::array());
  EXPECT_EQ(head("ws/p"), head("other"));
  EXPECT_EQ(base::trim(git("ws/p", {"rev-parse", "--abbrev-ref", "@{upstream}"})), "origin/main");
  EXPECT_EQ(kicks_.load(), 1);
  expectIdle();
}

TEST_F(Sync, PullWithoutUpstreamWhereTheRemoteLacksTheBranch) {
  git("ws/p", {"switch", "-q", "-c", "feature"});
  auto pull = call("POST", "pull");
  EXPECT_EQ(pull.code, 409) << pull.raw;
  EXPECT_EQ(pull.body["error"], "no_upstream");
  EXPECT_EQ(pull.body["output"],
            "origin has no branch \"feature\" yet — Push will create it there.");
  EXPECT_EQ(pull.body["state"], "clean");
  EXPECT_EQ(pull.body["conflicts"], base::json::Value::array());
  expectIdle();
}

TEST_F(Sync, ConflictingPullNamesStateAndPathsEvenWhenTheWordsSpeakOfAuthentication) {
  const std::string file = "authentication failed.txt";
  commit("other", file, "theirs\n", "theirs");
  git("other", {"push", "-q"});
  commit("ws/p", file, "ours\n", "ours");
  for (const char* mode : {"merge", "rebase"}) {
    auto pull = call("POST", "pull", std::string(R"({"mode":" )") + mode + R"( "})");
    EXPECT_EQ(pull.code, 409) << pull.raw;
    EXPECT_EQ(pull.body["error"], "pull_conflict") << mode;
    EXPECT_EQ(pull.body["state"], mode);
    EXPECT_EQ(pull.body["conflicts"], list({file}));
    EXPECT_NE(pull.body["output"].get<std::string>().find("CONFLICT"), std::string::npos);
    auto abort = call("POST", "merge", R"({"action":"abort"})");
    EXPECT_EQ(abort.code, 200) << abort.raw;
  }
  expectIdle();
}

TEST_F(Sync, RefusedCredentialsAreAuthRequiredForPullAndPush) {
  refuseCredentials("ws/p");
  auto pull = call("POST", "pull");
  EXPECT_EQ(pull.code, 409) << pull.raw;
  EXPECT_EQ(pull.body["error"], "auth_required");
  EXPECT_EQ(pull.body["state"], "clean");
  EXPECT_EQ(pull.body["conflicts"], base::json::Value::array());
  commit("ws/p", "c.txt", "c\n", "mine");
  auto push = call("POST", "push");
  EXPECT_EQ(push.code, 409) << push.raw;
  EXPECT_EQ(push.body["error"], "auth_required");
  EXPECT_FALSE(push.body.contains("state"));
  expectIdle();
}

TEST_F(Sync, FetchOfAnUnreachableRemoteAnswersGitsWordsOnly) {
  git("ws/p", {"remote", "set-url", "origin", root_ + "/nowhere.git"});
  auto fetch = call("POST", "fetch");
  EXPECT_EQ(fetch.code, 409) << fetch.raw;
  EXPECT_EQ(fetch.body["error"], "fetch_failed");
  EXPECT_NE(fetch.body["output"].get<std::string>().find("nowhere.git"), std::string::npos);
  EXPECT_EQ(fetch.body.size(), 2u);
  expectIdle();
}

TEST_F(Sync, FetchBringsTheRemoteBranchesAndDoesNotReindex) {
  git("other", {"switch", "-q", "-c", "feature"});
  commit("other", "f.txt", "f\n", "feature");
  git("other", {"push", "-q", "origin", "feature"});
  auto fetch = call("POST", "fetch");
  ASSERT_EQ(fetch.code, 200) << fetch.raw;
  EXPECT_EQ(fetch.body["state"], "clean");
  EXPECT_EQ(head("ws/p", "origin/feature"), head("other"));
  EXPECT_EQ(kicks_.load(), 0);
  expectIdle();
}

TEST_F(Sync, ARefusedPushChangesNothingAndTheNextOneLands) {
  refuseCredentials("ws/p");
  commit("ws/p", "c.txt", "c\n", "mine");
  std::string before = head("origin.git", "main");
  EXPECT_EQ(call("POST", "push").code, 409);
  EXPECT_EQ(head("origin.git", "main"), before);
  git("ws/p", {"config", "--unset", "remote.origin.receivepack"});
  auto push = call("POST", "push");
  ASSERT_EQ(push.code, 200) << push.raw;
  EXPECT_TRUE(push.body.contains("output"));
  EXPECT_EQ(head("origin.git", "main"), head("ws/p"));
  EXPECT_EQ(kicks_.load(), 0);
  expectIdle();
}

TEST_F(Sync, PushOfANewBranchSetsItsUpstream) {
  git("ws/p", {"switch", "-q", "-c", "feature"});
  commit("ws/p", "f.txt", "f\n", "feature");
  auto push = call("POST", "push", R"({"forceWithLease":false})");
  ASSERT_EQ(push.code, 200) << push.raw;
  EXPECT_EQ(base::trim(git("ws/p", {"rev-parse", "--abbrev-ref", "@{upstream}"})),
            "origin/feature");
  expectIdle();
}

TEST_F(Sync, CheckoutPlanTable) {
  git("other", {"switch", "-q", "-c", "feature"});
  commit("other", "f.txt", "f\n", "feature");
  git("other", {"push", "-q", "origin", "feature"});
  git("ws/p", {"fetch", "-q"});
  git("ws/p", {"tag", "v1"});
  using Args = std::vector<std::string>;
  struct Case {
    const char* ref;
    bool create;
    Args want;
  } cases[] = {
      {"origin/feature", false, {"switch", "-c", "feature", "--track", "origin/feature"}},
      {"feature", false, {"switch", "feature"}},
      {"main", false, {"switch", "main"}},
      {"v1", false, {"switch", "--detach", "v1"}},
      {"main", true, {"switch", "-c", "main"}},
  };
  for (const auto& c : cases) {
    auto plan = checkoutPlan(ctx_, dir_, c.ref, c.create);
    ASSERT_TRUE(plan) << c.ref;
    EXPECT_EQ(*plan, c.want) << c.ref;
  }
  auto none = checkoutPlan(ctx_, dir_, "nothing", false);
  ASSERT_FALSE(none);
  auto refusal = refusalOf(none.error());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Code, "unknown_ref");
  EXPECT_EQ(none.error().message(),
            "No branch, tag or commit named \"nothing\" — fetch first if it lives on the remote.");
  git("ws/p", {"branch", "feature", "origin/feature"});
  auto detached = checkoutPlan(ctx_, dir_, "origin/feature", false);
  ASSERT_TRUE(detached);
  EXPECT_EQ(*detached, (Args{"switch", "--detach", "origin/feature"}));
}

TEST_F(Sync, CheckoutEndpointAnswersTheNewHead) {
  git("other", {"switch", "-q", "-c", "feature"});
  commit("other", "f.txt", "f\n", "feature");
  git("other", {"push", "-q", "origin", "feature"});
  git("ws/p", {"fetch", "-q"});
  auto track = call("POST", "checkout", R"({"ref":"origin/feature"})");
  ASSERT_EQ(track.code, 200) << track.raw;
  EXPECT_EQ(track.body["current"], "feature");
  EXPECT_EQ(kicks_.load(), 1);
  ASSERT_EQ(call("POST", "checkout", R"({"ref":"main"})").code, 200);
  auto detached = call("POST", "checkout", R"({"ref":"origin/feature"})");
  ASSERT_EQ(detached.code, 200) << detached.raw;
  EXPECT_EQ(detached.body["current"],
            "detached at " + base::trim(git("ws/p", {"rev-parse", "--short", "HEAD"})));
  auto exists = call("POST", "checkout", R"({"ref":"feature","create":true})");
  EXPECT_EQ(exists.code, 409) << exists.raw;
  EXPECT_EQ(exists.body["error"], "checkout_failed");
  EXPECT_NE(exists.body["message"].get<std::string>().find("already exists"), std::string::npos);
  auto unknown = call("POST", "checkout", R"({"ref":"nothing"})");
  EXPECT_EQ(unknown.code, 409);
  EXPECT_EQ(unknown.body["error"], "unknown_ref");
  EXPECT_TRUE(unknown.body.contains("message"));
  const std::string rule = "ref must be a plain git ref (no leading dash, no whitespace)";
  for (const char* body : {R"({"ref":"-x"})", R"({"ref":"a b"})", R"({"ref":""})"}) {
    auto bad = call("POST", "checkout", body);
    EXPECT_EQ(bad.code, 400) << body;
    EXPECT_EQ(bad.body["message"], rule) << body;
  }
  auto junk = call("POST", "checkout", "{not json");
  EXPECT_EQ(junk.raw, R"({"error":"bad_request","message":"invalid JSON body"})"
                      "\n");
  expectIdle();
}

TEST(SyncRefusal, CarriesItsCodeThroughTheError) {
  base::Error e = refusalError({"no_upstream", "go push"});
  EXPECT_EQ(e.message(), "go push");
  auto back = refusalOf(e);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Code, "no_upstream");
  EXPECT_FALSE(refusalOf(base::Error("no_upstream")));
  EXPECT_FALSE(refusalOf(base::wrap(e, "wrapped")));
}

}  // namespace git_sync_test
}  // namespace runner::httpapi

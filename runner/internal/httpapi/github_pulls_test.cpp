// The pull-request client and routes against the GitHub stand-in, with the account's token in
// the keyring stand-in and a workspace whose remote is on github.com (git never goes online).

#include "runner/internal/github/github_pulls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "runner/internal/github/github_accounts.h"
#include "runner/internal/github/github_identity.h"
#include "runner/internal/github/github_vault.h"
#include "runner/internal/gitops/git_askpass.h"
#include "runner/internal/gitops/git_identity.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/git_fixture_test.h"
#include "runner/internal/httpapi/github_pulls_http.h"
#include "runner/internal/paths/paths.h"
#include "tests/support/github/github.h"
#include "tests/support/keyring/keyring.h"
#include "tests/support/scoped_env.h"

namespace runner::httpapi {

using runner::github::AccountStore;
using runner::github::addReviewComment;
using runner::github::createPullRequest;
using runner::github::fileVault;
using runner::github::GitHubAccount;
using runner::github::githubAPIFor;
using runner::github::githubMessage;
using runner::github::keyringVault;
using runner::github::kGitHubMaxAnswer;
using runner::github::kGitHubOnly;
using runner::github::kNoAccount;
using runner::github::kNoRepoAccess;
using runner::github::kTokenRejected;
using runner::github::listPullRequests;
using runner::github::listReviewComments;
using runner::github::prContext;
using runner::github::prContextOf;
using runner::github::PullRequest;
using runner::github::ReviewCommentSpec;
using runner::github::ssoRequiredError;
using runner::github::submitReview;
using runner::paths::kGitPathText;
using runner::paths::kRefRuleText;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Value = base::json::Value;

constexpr const char* kOctoToken = "ghp_pulls_octo_token";

Value ghPull(int64_t number, std::string state, std::string head, std::string sha) {
  return Value{{"number", number},
               {"title", "change " + std::to_string(number)},
               {"state", std::move(state)},
               {"draft", false},
               {"html_url", "https://github.com/acme/app/pull/" + std::to_string(number)},
               {"merged_at", nullptr},
               {"head", {{"ref", std::move(head)}, {"sha", std::move(sha)}}},
               {"base", {{"ref", "main"}}},
               {"user", {{"login", "octo"}}},
               {"updated_at", "2026-01-0" + std::to_string(number) + "T00:00:00Z"}};
}

class Pulls : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    testsupport::Keyring* keyring = testsupport::Keyring::shared(&why);
    VEMORA_NEED_TOOL(keyring, why);
    vemora_ = root_ + "/home/.vemora";
    auto file = std::make_shared<fileVault>(
        [this]() -> base::Result<std::string> { return vemora_ + "/github-tokens.json"; });
    store_ = std::make_shared<AccountStore>(vemora_ + "/github-accounts.json",
                                            std::make_shared<keyringVault>(file),
                                            AccountStore::Clock{}, gh_.url());
    GitHubAccount a;
    a.Host = "github.com";
    a.Login = "octo";
    ASSERT_TRUE(store_->Add(ctx_, kOctoToken, a));
    testsupport::GitHubUser octo;
    octo.id = 7;
    octo.login = "octo";
    octo.repos = {"acme/app", "ac?me/app"};
    gh_.addToken(kOctoToken, octo);
    ws_ = workspace("app", "https://github.com/acme/app.git");
  }
  std::string workspace(const std::string& id, const std::string& remote) {
    std::string dir = repo(m_->Root + "/" + id);
    if (!remote.empty()) git(dir, {"remote", "add", "origin", remote});
    return dir;
  }
  prContext context(const std::string& dir = "") {
    auto pc = prContextOf(ctx_, store_, dir.empty() ? ws_ : dir);
    EXPECT_TRUE(pc) << pc.error().message();
    return pc ? *pc : prContext{};
  }
  void start(bool withStore = true) {
    std::vector<ServerOption> opts;
    if (withStore) opts.push_back(WithGitHubAccounts(store_));
    server_ = NewServer(m_, kToken, {}, nullptr, std::move(opts));
    server_->Register(mux_);
  }
  // The requests of one method, in order.
  std::vector<testsupport::GitHubRequest> sent(const std::string& method) const {
    std::vector<testsupport::GitHubRequest> out;
    for (const auto& r : gh_.requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  static Value json(const std::string& text) {
    auto v = base::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
  }

  base::Context ctx_ = base::Context::background();
  testsupport::GitHub gh_;
  std::string vemora_;
  std::string ws_;
  std::shared_ptr<AccountStore> store_;
};

TEST(GitHubAPIFor, HostTable) {
  const std::string api = runner::github::githubAPIBase("http://127.0.0.1:9/");
  struct Case {
    const char* host;
    const char* base;  // empty: refused
  } cases[] = {
      {"github.com", "http://127.0.0.1:9"},
      {"www.github.com", "http://127.0.0.1:9"},
      {"GITHUB.COM", ""},
      {"github.acme.corp", "https://github.acme.corp/api/v3"},
      {"code.mygithub.io", "https://code.mygithub.io/api/v3"},
      {"gitlab.com", ""},
  };
  for (const auto& c : cases) {
    auto base = githubAPIFor(c.host, api);
    if (*c.base != '\0') {
      ASSERT_TRUE(base) << c.host;
      EXPECT_EQ(*base, c.base);
    } else {
      ASSERT_FALSE(base) << c.host;
      EXPECT_TRUE(base.error().is(kGitHubOnly));
      EXPECT_EQ(base.error().message(), std::string("pull requests here work with GitHub only "
                                                    "(this repository lives on ") +
                                            c.host + ")");
    }
  }
}

TEST_F(Pulls, ContextRefusals) {
  struct Case {
    const char* id;
    const char* remote;
    const char* message;
    const base::ErrorKind* kind;
  } cases[] = {
      {"sub", "https://github.com/group/sub/app.git",
       "pull requests here work with GitHub only (group/sub/app does not look like owner/repo)",
       &kGitHubOnly},
      {"lab", "https://gitlab.com/acme/app.git",
       "pull requests here work with GitHub only (this repository lives on gitlab.com)",
       &kGitHubOnly},
      {"dot", "git@github.com:./app.git",
       "pull requests here work with GitHub only (./app does not look like owner/repo)",
       &kGitHubOnly},
      {"dotdot", "git@github.com:acme/...git",
       "pull requests here work with GitHub only (acme/.. does not look like owner/repo)",
       &kGitHubOnly},
      {"up", "https://github.com/../app.git",
       "pull requests here work with GitHub only (../app does not look like owner/repo)",
       &kGitHubOnly},
      {"none", "", "this repository has no remote", nullptr},
      {"ssh", "git@github.com:acme/app.git", "no GitHub account for this repository", &kNoAccount},
  };
  for (const auto& c : cases) {
    std::string dir = workspace(c.id, c.remote);
    auto pc = prContextOf(ctx_, store_, dir);
    ASSERT_FALSE(pc) << c.id;
    EXPECT_EQ(pc.error().message(), c.message);
    if (c.kind != nullptr) {
      EXPECT_TRUE(pc.error().is(*c.kind)) << c.id;
    }
  }
  auto none = prContextOf(ctx_, nullptr, ws_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kNoAccount));
  EXPECT_TRUE(gh_.requests().empty());

  prContext pc = context();
  EXPECT_EQ(pc.token, kOctoToken);
  EXPECT_EQ(pc.owner, "acme");
  EXPECT_EQ(pc.repo, "app");
  EXPECT_EQ(pc.base, gh_.url());
}

TEST_F(Pulls, ATokenGoneFromTheVaultMarksTheAccount) {
  ASSERT_TRUE(store_->Vault().Delete(ctx_, "github.com", "octo"));
  auto pc = prContextOf(ctx_, store_, ws_);
  ASSERT_FALSE(pc);
  EXPECT_TRUE(pc.error().is(kNoAccount));
  EXPECT_TRUE(store_->List()->front().NeedsSignIn);
}

TEST_F(Pulls, AVaultThatCannotBeReadIsNotAMissingToken) {
  // A token file that is not JSON: the vault fails without saying the token is gone.
  auto file = std::make_shared<fileVault>(
      [this]() -> base::Result<std::string> { return vemora_ + "/broken-tokens.json"; });
  put(vemora_ + "/broken-tokens.json", "{not json");
  auto store = std::make_shared<AccountStore>(vemora_ + "/github-accounts.json", file,
                                              AccountStore::Clock{}, gh_.url());
  auto pc = prContextOf(ctx_, store, ws_);
  ASSERT_FALSE(pc);
  EXPECT_FALSE(pc.error().is(kNoAccount));
  EXPECT_EQ(prErr(pc.error()).status, 409);
  EXPECT_FALSE(store->List()->front().NeedsSignIn);
}

TEST_F(Pulls, ListingMapsStatesAndAsksChecksOnlyForOpenOnes) {
  Value merged = ghPull(1, "closed", "one", "s1");
  merged["merged"] = true;
  Value mergedAt = ghPull(2, "closed", "two", "s2");
  mergedAt["merged_at"] = "2026-01-02T00:00:00Z";
  Value draft = ghPull(4, "open", "four", "s4");
  draft["draft"] = true;
  for (const Value& p : {merged, mergedAt, ghPull(3, "closed", "three", "s3"), draft,
                         ghPull(5, "open", "five", "s5")}) {
    gh_.addPull("acme/app", p);
  }
  gh_.setCommitStatus("acme/app", "s3", "failure", 1);
  gh_.setCommitStatus("acme/app", "s4", "success", 2);
  prContext pc = context();
  auto list = listPullRequests(ctx_, pc, "");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 5u);
  struct Want {
    int64_t number;
    const char* state;
    bool draft;
    const char* checks;
  } want[] = {{5, "open", false, ""},
              {4, "open", true, "success"},
              {3, "closed", false, ""},
              {2, "merged", false, ""},
              {1, "merged", false, ""}};
  for (size_t i = 0; i < 5; ++i) {
    const PullRequest& p = (*list)[i];
    EXPECT_EQ(p.Number, want[i].number);
    EXPECT_EQ(p.State, want[i].state) << p.Number;
    EXPECT_EQ(p.Draft, want[i].draft) << p.Number;
    EXPECT_EQ(p.Checks, want[i].checks) << p.Number;
  }
  EXPECT_EQ(toJSON((*list)[0]),
            json(R"({"number":5,"title":"change 5","state":"open","draft":false,)"
                 R"("url":"https://github.com/acme/app/pull/5","head":"five","base":"main",)"
                 R"("author":"octo","updatedAt":"2026-01-05T00:00:00Z","headSha":"s5"})"));
  EXPECT_EQ(toJSON((*list)[1])["checks"], "success");
  for (const char* sha : {"s1", "s2", "s3"}) {
    EXPECT_EQ(gh_.count("/repos/acme/app/commits/" + std::string(sha) + "/status"), 0u) << sha;
  }
  EXPECT_EQ(gh_.count("/repos/acme/app/commits/s4/status"), 1u);
  EXPECT_EQ(gh_.count("/repos/acme/app/commits/s5/status"), 1u);
  auto reqs = gh_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target,
            "/repos/acme/app/pulls?state=all&per_page=20&sort=updated&direction=desc");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.authorization, std::string("Bearer ") + kOctoToken);
    EXPECT_EQ(r.accept, "application/vnd.github+json");
    EXPECT_EQ(r.apiVersion, "2022-11-28");
    EXPECT_EQ(r.contentType, "");
  }
}

TEST_F(Pulls, AHeadBranchIsSentEscapedAfterTheOwner) {
  gh_.addPull("acme/app", ghPull(1, "closed", "feature/x y", "s1"));
  gh_.addPull("acme/app", ghPull(2, "closed", "other", "s2"));
  prContext pc = context();
  auto list = listPullRequests(ctx_, pc, " feature/x y\t");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Number, 1);
  EXPECT_EQ(gh_.requests().back().target,
            "/repos/acme/app/pulls?state=all&per_page=20&sort=updated&direction=desc"
            "&head=acme:feature%2Fx+y");
}

TEST_F(Pulls, AnOwnerHoldingAQuestionMarkStaysInsideThePath) {
  std::string dir = workspace("odd", "https://github.com/ac?me/app.git");
  gh_.addPull("ac?me/app", ghPull(1, "open", "main", "s1"));
  prContext pc = context(dir);
  EXPECT_EQ(pc.owner, "ac?me");
  auto list = listPullRequests(ctx_, pc, "main");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 1u);
  auto reqs = gh_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rawPath, "/repos/ac%3Fme/app/pulls");
  EXPECT_THAT(reqs[0].target, ::testing::EndsWith("&head=ac%3Fme:main"));
  EXPECT_EQ(reqs[1].rawPath, "/repos/ac%3Fme/app/commits/s1/status");
}

TEST_F(Pulls, CreateRefusalsSendNothing) {
  prContext pc = context();
  auto noTitle = createPullRequest(ctx_, pc, {" \t", "", "feature", "main", false});
  ASSERT_FALSE(noTitle);
  EXPECT_TRUE(base::isInputErr(noTitle.error()));
  EXPECT_EQ(noTitle.error().message(), "a pull request needs a title");
  EXPECT_TRUE(gh_.requests().empty());

  // No default branch told: the repository is asked, nothing is posted.
  auto noBase = createPullRequest(ctx_, pc, {"Add x", "", "feature", " ", false});
  ASSERT_FALSE(noBase);
  EXPECT_TRUE(base::isInputErr(noBase.error()));
  EXPECT_EQ(noBase.error().message(),
            "base branch is required (github did not tell us the default one)");
  EXPECT_EQ(sent("GET").size(), 1u);
  EXPECT_EQ(gh_.count("/repos/acme/app"), 1u);

  gh_.setDefaultBranch("acme/app", "main");
  prContext fresh = context();
  auto same = createPullRequest(ctx_, fresh, {"Add x", "", " main ", "", false});
  ASSERT_FALSE(same);
  EXPECT_TRUE(base::isInputErr(same.error()));
  EXPECT_EQ(same.error().message(), "a pull request cannot go from main into itself");
  EXPECT_TRUE(sent("POST").empty());
}

TEST_F(Pulls, CreateSendsTheBodyAndMapsTheAnswer) {
  gh_.setDefaultBranch("acme/app", "main");
  prContext pc = context();
  auto opened = createPullRequest(ctx_, pc, {" Add x ", " keep as is\n", " feature ", "", true});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Number, 1);
  EXPECT_EQ(opened->State, "open");
  EXPECT_TRUE(opened->Draft);
  EXPECT_EQ(opened->Head, "feature");
  EXPECT_EQ(opened->Base, "main");
  EXPECT_EQ(opened->HeadSHA, "c0ffee1");
  EXPECT_EQ(opened->Checks, "");
  auto posts = sent("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/repos/acme/app/pulls");
  EXPECT_EQ(posts[0].contentType, "application/json");
  EXPECT_EQ(
      posts[0].body,
      R"({"title":"Add x","body":" keep as is\n","head":"feature","base":"main","draft":true})");
  // The default branch is remembered for the rest of the request.
  EXPECT_EQ(pc.defaultBranchOf(ctx_), "main");
  EXPECT_EQ(gh_.count("/repos/acme/app"), 1u);

  // GitHub's refusal in its own words: the message and each error that has one.
  auto again = createPullRequest(ctx_, pc, {"Add x", "", "feature", "main", false});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "Validation Failed: A pull request already exists for acme:feature.");
  EXPECT_EQ(prErr(again.error()).status, 409);
}

TEST_F(Pulls, ReviewComments) {
  gh_.addPull("acme/app", ghPull(4, "open", "four", "s4"));
  gh_.addComment("acme/app", 4,
                 Value{{"id", 11},
                       {"path", "src/a.cpp"},
                       {"line", 3},
                       {"body", "why?"},
                       {"user", {{"login", "rev"}}},
                       {"created_at", "2026-01-03T00:00:00Z"},
                       {"html_url", "https://github.com/acme/app/pull/4#discussion_r11"}});
  gh_.addComment("acme/app", 4,
                 Value{{"id", 12},
                       {"path", "src/a.cpp"},
                       {"line", nullptr},
                       {"body", "gone"},
                       {"user", {{"login", "rev"}}},
                       {"in_reply_to_id", 11}});
  prContext pc = context();
  auto list = listReviewComments(ctx_, pc, 4);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(
      toJSON((*list)[0]),
      json(
          R"({"id":11,"path":"src/a.cpp","line":3,"body":"why?","author":"rev",)"
          R"("at":"2026-01-03T00:00:00Z","url":"https://github.com/acme/app/pull/4#discussion_r11"})"));
  EXPECT_EQ((*list)[1].Line, 0);
  EXPECT_TRUE((*list)[1].Outdated);
  EXPECT_EQ(toJSON((*list)[1])["outdated"], true);
  EXPECT_EQ(toJSON((*list)[1])["inReplyTo"], 11);
  EXPECT_EQ(gh_.requests().back().target, "/repos/acme/app/pulls/4/comments?per_page=100");

  // A new comment is anchored to the pull request's current head on the right side.
  auto written = addReviewComment(ctx_, pc, 4, {" looks off ", "src/a.cpp", 5, 0});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->Line, 5);
  EXPECT_EQ(written->Author, "octo");
  auto reqs = gh_.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[reqs.size() - 2].target, "/repos/acme/app/pulls/4");
  EXPECT_EQ(
      json(reqs.back().body),
      json(R"({"body":"looks off","path":"src/a.cpp","line":5,"side":"RIGHT","commit_id":"s4"})"));

  // A reply names only its parent.
  auto reply = addReviewComment(ctx_, pc, 4, {"fixed", ".git/ignored", 0, 11});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->InReplyTo, 11);
  EXPECT_EQ(reply->Path, "src/a.cpp");
  EXPECT_EQ(gh_.requests().back().body, R"({"body":"fixed","in_reply_to":11})");

  size_t before = gh_.requests().size();
  struct Refusal {
    ReviewCommentSpec spec;
    const char* message;
  } refusals[] = {
      {{" ", "src/a.cpp", 5, 0}, "a comment needs a body"},
      {{"x", " ", 5, 0}, "a new comment needs a file and a line"},
      {{"x", "src/a.cpp", 0, 0}, "a new comment needs a file and a line"},
  };
  for (const auto& r : refusals) {
    auto got = addReviewComment(ctx_, pc, 4, r.spec);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::isInputErr(got.error()));
    EXPECT_EQ(got.error().message(), r.message);
  }
  EXPECT_EQ(gh_.requests().size(), before);
}

TEST_F(Pulls, ReviewEventsAreNormalised) {
  gh_.addPull("acme/app", ghPull(4, "open", "four", "s4"));
  prContext pc = context();
  ASSERT_TRUE(submitReview(ctx_, pc, 4, "  approve ", ""));
  ASSERT_TRUE(submitReview(ctx_, pc, 4, "Request_Changes", " needs tests "));
  auto reviews = gh_.reviews("acme/app", 4);
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(sent("POST")[0].body, R"({"event":"APPROVE","body":""})");
  EXPECT_EQ(sent("POST")[1].body, R"({"event":"REQUEST_CHANGES","body":"needs tests"})");
  EXPECT_EQ(sent("POST")[0].target, "/repos/acme/app/pulls/4/reviews");

  struct Refusal {
    const char* event;
    const char* body;
    const char* message;
  } refusals[] = {
      {"merge", "ok", "event must be APPROVE, REQUEST_CHANGES or COMMENT"},
      {"", "ok", "event must be APPROVE, REQUEST_CHANGES or COMMENT"},
      {"COMMENT", " ", "say why — a verdict without a word is not a review"},
      {"request_changes", "", "say why — a verdict without a word is not a review"},
  };
  for (const auto& r : refusals) {
    auto got = submitReview(ctx_, pc, 4, r.event, r.body);
    ASSERT_FALSE(got) << r.event;
    EXPECT_TRUE(base::isInputErr(got.error()));
    EXPECT_EQ(got.error().message(), r.message);
  }
  EXPECT_EQ(sent("POST").size(), 2u);
}

TEST_F(Pulls, ErrorMapping) {
  base::Error sso = ssoRequiredError{"https://github.com/orgs/acme/sso"}.asError();
  struct Case {
    base::Error err;
    int status;
    const char* code;
  } cases[] = {
      {base::inputErr("a pull request needs a title"), 400, "bad_request"},
      {base::wrap(base::inputErr("x"), "wrapped"), 400, "bad_request"},
      {base::Error::wrapping("pull requests here work with GitHub only (x)",
                             base::Error(kGitHubOnly)),
       501, "no_forge"},
      {base::Error(kNoAccount), 401, "auth_required"},
      {base::Error(kTokenRejected), 401, "auth_required"},
      {base::Error(kNoRepoAccess), 403, "no_access"},
      {sso, 403, "sso_required"},
      {base::Error("github answered 500 Internal Server Error"), 409, "pr_failed"},
  };
  for (const auto& c : cases) {
    PRErr got = prErr(c.err);
    EXPECT_EQ(got.status, c.status) << c.err.message();
    EXPECT_EQ(got.code, c.code) << c.err.message();
  }
}

TEST_F(Pulls, GitHubsAnswersBecomeErrors) {
  prContext pc = context();
  const std::string pulls = "/repos/acme/app/pulls";
  struct Case {
    int status;
    std::string body;
    base::http::Headers headers;
    std::string message;
    int mapped;
  } cases[] = {
      {200,
       "[]",
       {{"X-GitHub-SSO", "required; url=https://github.com/orgs/acme/sso?x=1"}},
       "the token is not authorized for this organization (SAML SSO): "
       "https://github.com/orgs/acme/sso?x=1",
       403},
      {401, R"({"message":"Bad credentials"})", {}, "github rejected this token", 401},
      {403, "{}", {}, "this account does not see the repository", 403},
      {404, "{}", {}, "this account does not see the repository", 403},
      {422,
       R"({"message":"M","errors":[{"code":"x"},{"message":"one"},{"message":""}]})",
       {},
       "M: one",
       409},
      {500, "<html>", {}, "github answered 500 Internal Server Error", 409},
      {502, R"({"message":""})", {}, "github answered 502 Bad Gateway", 409},
      {200, "[{\"number\":\"one\"}]", {}, "", 409},
  };
  for (const auto& c : cases) {
    gh_.setAnswer("GET", pulls, c.status, c.body, c.headers);
    auto got = listPullRequests(ctx_, pc, "");
    ASSERT_FALSE(got) << c.status;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
    EXPECT_EQ(prErr(got.error()).status, c.mapped) << c.status << " " << got.error().message();
    EXPECT_THAT(got.error().message(), Not(HasSubstr(kOctoToken)));
  }
  EXPECT_EQ(githubMessage("{}", "418 I'm a teapot"), "github answered 418 I'm a teapot");

  // An answer past the read limit is cut and then fails to decode.
  gh_.setAnswer("GET", pulls, 200, "[" + std::string(kGitHubMaxAnswer, ' ') + "]");
  auto big = listPullRequests(ctx_, pc, "");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(base::json::kInvalid));

  // A server that is not there: the transport's error, without the token.
  prContext gone = pc;
  gone.base = "http://127.0.0.1:9";
  auto down = listPullRequests(ctx_, gone, "");
  ASSERT_FALSE(down);
  EXPECT_EQ(prErr(down.error()).status, 409);
  EXPECT_THAT(down.error().message(), Not(HasSubstr(kOctoToken)));
}

// ---- routes ----

TEST_F(Pulls, RoutesListWithTheDefaultBranch) {
  gh_.addPull("acme/app", ghPull(1, "closed", "one", "s1"));
  gh_.setDefaultBranch("acme/app", "main");
  start();
  auto w = serve("GET", "/workspaces/app/git/pulls?head=one");
  ASSERT_EQ(w.status(), 200) << w.body();
  Value v = body(w);
  EXPECT_EQ(v["base"], "main");
  ASSERT_EQ(v["pulls"].size(), 1u);
  EXPECT_EQ(v["pulls"][0]["state"], "closed");
  EXPECT_THAT(gh_.requests()[0].target, ::testing::EndsWith("&head=acme:one"));

  // The repository cannot be read: the listing still answers, without a base.
  gh_.setAnswer("GET", "/repos/acme/app", 500, "{}");
  w = serve("GET", "/workspaces/app/git/pulls?head=nothing");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"pulls\":[],\"base\":\"\"}\n");
}

TEST_F(Pulls, RoutesOpenCommentAndReview) {
  gh_.addPull("acme/app", ghPull(4, "open", "four", "s4"));
  start();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    std::string answer;  // the whole body when it starts with "{", else a part of it
  } cases[] = {
      {"POST", "/workspaces/app/git/pulls", "{", 400,
       R"({"error":"bad_request","message":"invalid JSON body"})"},
      {"POST", "/workspaces/app/git/pulls", R"({"title":"t","head":""})", 400,
       R"({"error":"bad_request","message":")" + std::string(kRefRuleText) + "\"}"},
      {"POST", "/workspaces/app/git/pulls", R"({"title":"t","head":"-f"})", 400,
       R"({"error":"bad_request","message":")" + std::string(kRefRuleText) + "\"}"},
      {"POST", "/workspaces/app/git/pulls", R"({"title":"t","head":"f","base":"a b"})", 400,
       R"({"error":"bad_request","message":")" + std::string(kRefRuleText) + "\"}"},
      {"POST", "/workspaces/app/git/pulls", R"({"title":"t","head":"f"})", 400,
       R"x({"error":"bad_request","message":"base branch is required (github did not tell us the default one)"})x"},
      {"POST", "/workspaces/app/git/pulls", R"({"Title":"t","head":"f","base":"main"})", 200,
       R"("number":5,"title":"t","state":"open")"},
      {"POST", "/workspaces/app/git/pulls/4/comments", R"({"body":"x","path":".git/x","line":1})",
       400, R"({"error":"bad_request","message":")" + std::string(kGitPathText) + "\"}"},
      {"POST", "/workspaces/app/git/pulls/4/comments", R"({"body":"x","path":"a/../b","line":1})",
       400, R"("error":"bad_request")"},
      {"POST", "/workspaces/app/git/pulls/4/comments", R"({"body":"x","path":"a.txt","line":2})",
       200, R"("path":"a.txt","line":2,"body":"x","author":"octo")"},
      {"GET", "/workspaces/app/git/pulls/4/comments", "", 200, R"({"comments":[{"id":)"},
      {"POST", "/workspaces/app/git/pulls/4/review", R"({"event":"approve"})", 200,
       R"({"ok":true})"},
      {"POST", "/workspaces/app/git/pulls/4/review", R"({"event":"request_changes"})", 400,
       R"({"error":"bad_request","message":"say why — a verdict without a word is not a review"})"},
      {"POST", "/workspaces/app/git/pulls/4/review", R"({"event":1})", 400,
       R"({"error":"bad_request","message":"invalid JSON body"})"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.target, c.body);
    EXPECT_EQ(w.status(), c.status) << c.target << " " << c.body << " " << w.body();
    if (c.answer.starts_with("{") && c.answer.ends_with("}")) {
      EXPECT_EQ(w.body(), c.answer + "\n") << c.body;
    } else {
      EXPECT_THAT(w.body(), HasSubstr(c.answer)) << c.body;
    }
  }
  // A reply is not checked against the workspace: its path is never sent.
  int64_t parent = gh_.comments("acme/app", 4).front()["id"];
  auto w = serve("POST", "/workspaces/app/git/pulls/4/comments",
                 R"({"body":"ok","path":".git/x","inReplyTo":)" + std::to_string(parent) + "}");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(body(w)["inReplyTo"], parent);
  EXPECT_EQ(gh_.reviews("acme/app", 4).size(), 1u);
}

TEST_F(Pulls, NumbersAreCheckedBeforeTheRemote) {
  workspace("lab", "https://gitlab.com/acme/app.git");
  start();
  for (const char* n : {"0", "-3", "abc", "4x", "99999999999999999999"}) {
    for (const auto& [method, tail] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/comments"}, {"POST", "/comments"}, {"POST", "/review"}}) {
      auto w = serve(method, "/workspaces/lab/git/pulls/" + std::string(n) + tail, "{}");
      EXPECT_EQ(w.status(), 400) << n << tail;
      EXPECT_EQ(
          w.body(),
          R"({"error":"bad_request","message":"pull request number must be a positive integer"})"
          "\n");
    }
  }
}

struct PullRoute {
  const char* method;
  const char* tail;
};
constexpr PullRoute kPullRoutes[] = {{"GET", "/git/pulls"},
                                     {"POST", "/git/pulls"},
                                     {"GET", "/git/pulls/1/comments"},
                                     {"POST", "/git/pulls/1/comments"},
                                     {"POST", "/git/pulls/1/review"}};

TEST_F(Pulls, EveryRouteAnswersARemoteOffGitHub) {
  workspace("lab", "https://gitlab.com/acme/app.git");
  start();
  for (const auto& r : kPullRoutes) {
    auto w = serve(r.method, std::string("/workspaces/lab") + r.tail, "{}");
    EXPECT_EQ(w.status(), 501) << r.tail;
    EXPECT_EQ(
        w.body(),
        R"x({"error":"no_forge","message":"pull requests here work with GitHub only (this repository lives on gitlab.com)"})x"
        "\n");
  }
}

TEST_F(Pulls, WithoutAnAccountStoreEveryRouteAsksForSignIn) {
  workspace("lab", "https://gitlab.com/acme/app.git");
  start(false);
  for (const char* id : {"app", "lab"}) {
    for (const auto& r : kPullRoutes) {
      auto w = serve(r.method, std::string("/workspaces/") + id + r.tail, "{}");
      EXPECT_EQ(w.status(), 401) << r.tail;
      EXPECT_EQ(w.body(),
                R"({"error":"auth_required","message":"no GitHub account for this repository"})"
                "\n");
    }
  }
  EXPECT_TRUE(gh_.requests().empty());
}

TEST_F(Pulls, RoutesAnswerGitHubRefusals) {
  start();
  gh_.setAnswer("GET", "/repos/acme/app/pulls", 200, "[]",
                {{"X-GitHub-SSO", "required; url=https://github.com/orgs/acme/sso"}});
  auto w = serve("GET", "/workspaces/app/git/pulls");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(body(w)["error"], "sso_required");

  // A token GitHub no longer knows.
  testsupport::GitHubUser other;
  other.login = "octo";
  gh_.addToken("ghp_other", other);
  ASSERT_TRUE(store_->Vault().Set(ctx_, "github.com", "octo", "ghp_unknown"));
  w = serve("GET", "/workspaces/app/git/pulls/1/comments");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), R"({"error":"auth_required","message":"github rejected this token"})"
                      "\n");
  ASSERT_TRUE(store_->Vault().Set(ctx_, "github.com", "octo", "ghp_other"));
  w = serve("POST", "/workspaces/app/git/pulls/1/review", R"({"event":"approve"})");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(),
            R"({"error":"no_access","message":"this account does not see the repository"})"
            "\n");

  workspace("bare", "");
  w = serve("GET", "/workspaces/bare/git/pulls");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), R"({"error":"pr_failed","message":"this repository has no remote"})"
                      "\n");
}

}  // namespace
}  // namespace runner::httpapi

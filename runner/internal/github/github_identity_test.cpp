#include "runner/internal/github/github_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/github/github.h"

namespace runner::github {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ProbeTest : public ::testing::Test {
 protected:
  testsupport::GitHub gh_;
  // The API base as the settings would give it.
  std::string api_ = githubAPIBase(gh_.url() + "/");
  base::Context ctx_ = base::Context::background();
};

TEST_F(ProbeTest, IdentityReadsProfileScopesOrgsAndSendsTheThreeHeaders) {
  testsupport::GitHubUser u;
  u.id = 42;
  u.login = "octo";
  u.name = "Octo Cat";
  u.email = "octo@example.com";
  u.avatarUrl = "https://avatars.example/octo";
  u.scopes = " repo, ,read:org ,";
  u.orgs = {"acme", "zed"};
  gh_.addToken("ghp_a", u);

  auto id = identityOf(ctx_, api_, "ghp_a");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Login, "octo");
  EXPECT_EQ(id->Name, "Octo Cat");
  EXPECT_EQ(id->AvatarURL, "https://avatars.example/octo");
  EXPECT_THAT(id->Scopes, ElementsAre("repo", "read:org"));
  EXPECT_THAT(id->Orgs, ElementsAre("acme", "zed"));
  EXPECT_EQ(id->Email, "octo@example.com");
  // A public e-mail spares the e-mail list.
  EXPECT_EQ(gh_.count("/user/emails"), 0u);
  auto reqs = gh_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/user");
  EXPECT_EQ(reqs[1].target, "/user/orgs?per_page=100");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.authorization, "Bearer ghp_a");
    EXPECT_EQ(r.accept, "application/vnd.github+json");
    EXPECT_EQ(r.apiVersion, "2022-11-28");
  }
}

TEST_F(ProbeTest, CommitEmailFallsBackToPrimaryThenNoReply) {
  testsupport::GitHubUser u;
  u.id = 7;
  u.login = "hubot";
  u.emails = base::json::Value::array(
      {{{"email", "unverified@example.com"}, {"primary", true}, {"verified", false}},
       {{"email", "second@example.com"}, {"primary", false}, {"verified", true}},
       {{"email", "primary@example.com"}, {"primary", true}, {"verified", true}}});
  gh_.addToken("ghp_primary", u);
  u.emails = base::json::Value::array(
      {{{"email", "x@example.com"}, {"primary", true}, {"verified", false}}});
  gh_.addToken("ghp_noreply", u);
  u.id = 0;
  gh_.addToken("ghp_none", u);
  u.orgsStatus = 500;
  u.orgs = {"ignored"};
  gh_.addToken("ghp_badorgs", u);

  EXPECT_EQ(identityOf(ctx_, api_, "ghp_primary")->Email, "primary@example.com");
  EXPECT_EQ(identityOf(ctx_, api_, "ghp_noreply")->Email, "7+hubot@users.noreply.github.com");
  EXPECT_EQ(identityOf(ctx_, api_, "ghp_none")->Email, "");
  auto badOrgs = identityOf(ctx_, api_, "ghp_badorgs");
  ASSERT_TRUE(badOrgs);
  EXPECT_THAT(badOrgs->Orgs, IsEmpty());
  EXPECT_THAT(badOrgs->Scopes, IsEmpty());
}

TEST_F(ProbeTest, IdentityFailures) {
  auto rejected = identityOf(ctx_, api_, "ghp_unknown");
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().is(kTokenRejected));
  gh_.setUserAnswer(503, "{}");
  auto other = identityOf(ctx_, api_, "ghp_unknown");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "github answered 503 Service Unavailable to /user");
  EXPECT_FALSE(identityOf(ctx_, githubAPIBase("http://127.0.0.1:1"), "ghp_unknown"));
}

TEST_F(ProbeTest, RedirectToAnotherOriginLeavesTheTokenBehind) {
  testsupport::GitHub elsewhere;
  testsupport::GitHubUser u;
  u.login = "octo";
  elsewhere.addToken("ghp_a", u);
  gh_.redirectUser(elsewhere.url() + "/user");
  auto id = identityOf(ctx_, api_, "ghp_a");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is(kTokenRejected));
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].authorization, "");
  EXPECT_EQ(elsewhere.requests()[0].accept, "application/vnd.github+json");
}

TEST_F(ProbeTest, RepoAccessTable) {
  testsupport::GitHubUser u;
  u.login = "octo";
  u.repos = {"acme/app", "we ird/r%p", "it's/a+b(1)"};
  gh_.addToken("ghp_a", u);
  gh_.setRepoAnswer("acme/sso", 403, "required; url=https://github.com/orgs/acme/sso?x=1");
  gh_.setRepoAnswer("acme/soft", 404, "partial-results; organizations=1");
  gh_.setRepoAnswer("acme/broken", 500);
  gh_.setRepoAnswer("acme/forbidden", 403);
  gh_.setRepoAnswer("acme/legal", 451);

  EXPECT_TRUE(repoAccess(ctx_, api_, "ghp_a", "acme", "app"));
  EXPECT_TRUE(repoAccess(ctx_, api_, "ghp_a", "we ird", "r%p"));
  EXPECT_EQ(gh_.requests().back().target, "/repos/we%20ird/r%25p");
  EXPECT_TRUE(repoAccess(ctx_, api_, "ghp_a", "it's", "a+b(1)"));
  EXPECT_EQ(gh_.requests().back().target, "/repos/it%27s/a+b%281%29");
  EXPECT_TRUE(repoAccess(ctx_, api_, "ghp_a", "acme", "hidden").error().is(kNoRepoAccess));
  EXPECT_TRUE(repoAccess(ctx_, api_, "ghp_a", "acme", "forbidden").error().is(kNoRepoAccess));
  EXPECT_TRUE(repoAccess(ctx_, api_, "ghp_a", "acme", "soft").error().is(kNoRepoAccess));
  EXPECT_TRUE(repoAccess(ctx_, api_, "ghp_other", "acme", "app").error().is(kTokenRejected));
  auto broken = repoAccess(ctx_, api_, "ghp_a", "acme", "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "github answered 500 Internal Server Error");
  auto legal = repoAccess(ctx_, api_, "ghp_a", "acme", "legal");
  ASSERT_FALSE(legal);
  EXPECT_EQ(legal.error().message(), "github answered 451 Unavailable For Legal Reasons");
  auto sso = repoAccess(ctx_, api_, "ghp_a", "acme", "sso");
  ASSERT_FALSE(sso);
  auto found = ssoRequiredOf(base::wrap(sso.error(), "probe"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->URL, "https://github.com/orgs/acme/sso?x=1");
  EXPECT_FALSE(sso.error().is(kNoRepoAccess));

  size_t before = gh_.requests().size();
  for (auto [owner, repo] : {std::pair{".", "app"}, std::pair{"acme", ".."}}) {
    EXPECT_FALSE(repoAccess(ctx_, api_, "ghp_a", owner, repo));
  }
  EXPECT_EQ(gh_.requests().size(), before);
}

TEST(ProbeHelpers, ScopesAndSSOHeaders) {
  EXPECT_THAT(parseScopes(""), IsEmpty());
  EXPECT_THAT(parseScopes(" repo , gist,,"), ElementsAre("repo", "gist"));
  EXPECT_FALSE(ssoFromHeader(""));
  EXPECT_FALSE(ssoFromHeader("partial-results; url=https://x"));
  auto bare = ssoFromHeader("required");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->URL, "");
  EXPECT_EQ(bare->Error(), "the token is not authorized for this organization (SAML SSO)");
  auto last = ssoFromHeader("required; url=https://a ; url=https://b");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->URL, "https://b");
  EXPECT_EQ(last->Error(),
            "the token is not authorized for this organization (SAML SSO): https://b");
  EXPECT_FALSE(ssoRequiredOf(base::Error(kNoRepoAccess)));
}

TEST(ProbeHelpers, APIBaseSetting) {
  EXPECT_EQ(githubAPIBase(""), "https://api.github.com");
  EXPECT_EQ(githubAPIBase("  "), "https://api.github.com");
  EXPECT_EQ(githubAPIBase(" http://127.0.0.1:9/// "), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace runner::github

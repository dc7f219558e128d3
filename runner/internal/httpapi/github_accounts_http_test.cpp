// The account, remote, sign-in and identity routes against real repositories, the GitHub
// stand-in, and, for credentials, a git server behind Basic auth reached by the built runner's
// own askpass mode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "runner/internal/github/credentials.h"
#include "runner/internal/github/github_accounts.h"
#include "runner/internal/github/github_vault.h"
#include "runner/internal/gitops/git_askpass.h"
#include "runner/internal/gitops/git_identity.h"
#include "runner/internal/gitops/git_remote.h"
#include "runner/internal/httpapi/git_fixture_test.h"
#include "runner/internal/httpapi/seams_test.h"
#include "tests/support/githttp/githttp.h"
#include "tests/support/github/github.h"
#include "tests/support/keyring/keyring.h"

namespace runner::httpapi {

using runner::github::AccountRemote;
using runner::github::AccountStore;
using runner::github::credentialResolverFor;
using runner::github::fileVault;
using runner::github::GitHubAccount;
using runner::github::identityResolverFor;
using runner::gitops::credentialsForCommand;
using runner::gitops::GitAuth;
using runner::gitops::GitCredentials;
using runner::gitops::GitCredentialSession;
using runner::gitops::gitExecEnv;
using runner::gitops::GitRun;
using runner::gitops::kGitNetwork;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The runner's own program for git's askpass hook: in these tests the process is the test
// binary, so the built runner stands in for it.
std::string builtRunner() {
  const char* dir = ::getenv("VEMORA_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/runner/cmd/fh-runner/fh-runner";
}

class RunnerExeSession : public GitCredentialSession {
 public:
  explicit RunnerExeSession(std::unique_ptr<GitCredentialSession> inner)
      : inner_(std::move(inner)) {}
  std::vector<std::string> args() const override { return inner_->args(); }
  std::vector<std::string> env(const std::string&) const override {
    return inner_->env(builtRunner());
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<GitCredentialSession> inner_;
};

class AccountRoutes : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    vemora_ = root_ + "/home/.vemora";
    vault_ = std::make_shared<fileVault>(
        [this]() -> base::Result<std::string> { return vemora_ + "/github-tokens.json"; });
    store_ = std::make_shared<AccountStore>(vemora_ + "/github-accounts.json", vault_,
                                            AccountStore::Clock{}, gh_.url());
    testsupport::GitHubUser octo;
    octo.id = 1;
    octo.login = "octo";
    octo.name = "Octo Cat";
    octo.email = "octo@example.com";
    octo.scopes = "repo, read:org";
    octo.orgs = {"acme"};
    octo.repos = {"acme/app"};
    gh_.addToken("ghp_octo", octo);
  }
  // The server with the store, or without any; git's resolvers are the store's unless a test
  // chose its own.
  void start(bool withStore = true) {
    std::vector<ServerOption> opts;
    if (withStore) opts.push_back(WithGitHubAccounts(store_));
    if (gitAuth_) opts.push_back(HandlerSeams::withGitAuth(*gitAuth_));
    server_ = NewServer(m_, kToken, {}, nullptr, std::move(opts));
    server_->Register(mux_);
  }
  std::string workspace(const std::string& id, const std::string& remote = "") {
    std::string dir = repo(m_->Root + "/" + id);
    if (!remote.empty()) git(dir, {"remote", "add", "origin", remote});
    return dir;
  }
  base::json::Value post(const std::string& target, const base::json::Value& v, int want) {
    auto w = serve("POST", target, base::json::encode(v));
    EXPECT_EQ(w.status(), want) << target << " " << w.body();
    return w.body().empty() ? base::json::Value() : body(w);
  }

  testsupport::GitHub gh_;
  std::string vemora_;
  std::shared_ptr<AccountStore> store_;
  std::shared_ptr<fileVault> vault_;
  std::optional<GitAuth> gitAuth_;
};

TEST_F(AccountRoutes, WithoutAStoreEveryAccountRouteIsUnavailable) {
  workspace("app", "https://github.com/acme/app.git");
  start(false);
  const std::string unavailable =
      R"({"error":"accounts_unavailable","message":"account profiles are not available on this runner"})"
      "\n";
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/github/accounts", ""},
      {"POST", "/github/accounts", R"({"token":"ghp_octo"})"},
      {"DELETE", "/github/accounts/github.com:octo", ""},
      {"POST", "/github/accounts/github.com:octo/default", ""},
      {"POST", "/workspaces/app/git/account", R"({"accountId":""})"},
      {"POST", "/workspaces/app/git/account/export", R"({"accountId":"github.com:octo"})"},
      {"POST", "/workspaces/app/git/auth", R"({"token":"ghp_octo"})"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.target, c.body);
    EXPECT_EQ(w.status(), 503) << c.target;
    EXPECT_EQ(w.body(), unavailable) << c.target;
  }
  EXPECT_EQ(serve("POST", "/workspaces/nope/git/account", R"({"accountId":""})").status(), 404);
  EXPECT_EQ(serve("POST", "/workspaces/nope/git/account/export", "{}").status(), 404);
  // The remote shows no account; the identity never comes from one.
  auto remote = body(serve("GET", "/workspaces/app/git/remote"));
  EXPECT_FALSE(remote.contains("account"));
  EXPECT_FALSE(remote.contains("accountSource"));
  EXPECT_EQ(gh_.requests().size(), 0u);
}

TEST_F(AccountRoutes, AddListRemoveAndDefault) {
  start();
  auto added = post("/github/accounts", {{"token", " ghp_octo "}, {"host", "GITHUB.COM"}}, 200);
  EXPECT_EQ(added["account"]["id"], "github.com:octo");
  EXPECT_EQ(added["account"]["host"], "github.com");
  EXPECT_EQ(added["account"]["gitName"], "Octo Cat");
  EXPECT_EQ(added["account"]["gitEmail"], "octo@example.com");
  EXPECT_EQ(added["account"]["default"], true);
  EXPECT_EQ(added["vault"], "file");
  EXPECT_EQ(added["warning"], "");
  EXPECT_EQ(*store_->Vault().Get(base::Context::background(), "github.com", "octo"), "ghp_octo");

  testsupport::GitHubUser gist;
  gist.login = "gisty";
  gist.scopes = "gist";
  gh_.addToken("ghp_gist", gist);
  testsupport::GitHubUser bare;
  bare.login = "bare";
  gh_.addToken("ghp_bare", bare);
  EXPECT_EQ(post("/github/accounts", {{"token", "ghp_gist"}}, 200)["warning"],
            "This token has no `repo` scope — private repositories will stay invisible to it.");
  EXPECT_EQ(post("/github/accounts", {{"token", "ghp_bare"}}, 200)["warning"], "");
  auto again = post("/github/accounts", {{"token", "ghp_octo"}}, 200);
  EXPECT_EQ(again["account"]["id"], "github.com:octo");
  EXPECT_EQ(again["account"]["default"], true);

  auto list = body(serve("GET", "/github/accounts"));
  ASSERT_EQ(list["accounts"].size(), 3u);
  EXPECT_EQ(list["accounts"][0]["login"], "bare");
  EXPECT_EQ(list["vault"], "file");

  EXPECT_EQ(post("/github/accounts/github.com:gisty/default", nullptr, 200),
            base::json::Value({{"status", "ok"}}));
  EXPECT_EQ(serve("DELETE", "/github/accounts/github.com:gisty").status(), 204);
  EXPECT_EQ(serve("DELETE", "/github/accounts/github.com:gisty").body(),
            R"({"error":"not_found","message":"no such account"})"
            "\n");
  EXPECT_EQ(serve("POST", "/github/accounts/nobody/default").status(), 404);
}

TEST_F(AccountRoutes, AddRefusals) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string error, message;
  } cases[] = {
      {"{", 400, "bad_request", "invalid JSON body"},
      {R"({"token":"  "})", 400, "bad_request", "token is required"},
      {R"({"token":"ghp_octo","host":"ghe.example.com"})", 400, "unsupported_host",
       "Vemora speaks only github.com so far, and a token for ghe.example.com would have gone "
       "to api.github.com. Use ssh for this remote, or wait for its host adapter."},
      {R"({"token":"ghp_unknown"})", 401, "bad_token", "GitHub did not accept this token."},
  };
  for (const auto& c : cases) {
    auto w = serve("POST", "/github/accounts", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    auto v = body(w);
    EXPECT_EQ(v["error"], c.error) << c.body;
    EXPECT_EQ(v["message"], c.message) << c.body;
  }
  // The same files over an API out of reach.
  auto away = std::make_shared<AccountStore>(vemora_ + "/github-accounts.json", vault_,
                                             AccountStore::Clock{}, "http://127.0.0.1:1");
  auto offline = NewServer(m_, kToken, {}, nullptr, {WithGitHubAccounts(away)});
  base::http::Mux offlineMux;
  offline->Register(offlineMux);
  base::http::Request r("POST", "/github/accounts",
                        {{"Authorization", std::string("Bearer ") + kToken}},
                        R"({"token":"ghp_octo"})");
  base::http::ResponseRecorder w;
  offlineMux.serveHTTP(w, r);
  offline->Close();
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(body(w)["error"], "github_unreachable");
  EXPECT_TRUE(store_->List()->empty());
}

TEST_F(AccountRoutes, BindAndTheRemoteShowsItsAccount) {
  workspace("app", "https://github.com/acme/app.git");
  workspace("bare", "https://github.com");
  start();
  post("/github/accounts", {{"token", "ghp_octo"}}, 200);
  auto remote = body(serve("GET", "/workspaces/app/git/remote"));
  EXPECT_EQ(remote["account"]["login"], "octo");
  EXPECT_EQ(remote["accountSource"], "only");

  EXPECT_EQ(post("/workspaces/app/git/account", {{"accountId", " github.com:octo "}}, 200),
            base::json::Value({{"status", "ok"}, {"repo", "github.com/acme/app"}}));
  EXPECT_EQ(body(serve("GET", "/workspaces/app/git/remote"))["accountSource"], "pinned");
  EXPECT_EQ(post("/workspaces/app/git/account", {{"accountId", ""}}, 200)["repo"],
            "github.com/acme/app");
  EXPECT_EQ(post("/workspaces/app/git/account", {{"accountId", "nobody"}}, 404)["error"],
            "not_found");
  EXPECT_EQ(
      post("/workspaces/bare/git/account", {{"accountId", "github.com:octo"}}, 409)["message"],
      "This repo has no remote to bind an account to.");
}

TEST_F(AccountRoutes, ExportWithoutATokenRunsNoGit) {
  workspace("app", "https://github.com/acme/app.git");
  start();
  post("/github/accounts", {{"token", "ghp_octo"}}, 200);
  ASSERT_TRUE(store_->Vault().Delete(base::Context::background(), "github.com", "octo"));
  auto v = post("/workspaces/app/git/account/export", {{"accountId", "github.com:octo"}}, 409);
  EXPECT_EQ(v["error"], "needs_sign_in");
  EXPECT_EQ(v["message"], "The token for this account is gone from the vault — sign in again.");
  // No helper was set up for it.
  EXPECT_FALSE(gitTry("", {"config", "--global", "--get", "credential.helper"}));
  EXPECT_EQ(post("/workspaces/app/git/account/export", {{"accountId", "nobody"}}, 404)["message"],
            "no such account");
}

TEST_F(AccountRoutes, AnExportTheHelperDoesNotKeepFailsAndLeavesTheConfiguration) {
  workspace("app", "https://github.com/acme/app.git");
  start();
  post("/github/accounts", {{"token", "ghp_octo"}}, 200);

  // The user's own helper takes every credential and keeps none.
  const std::string dropper = "!f() { cat >/dev/null; echo 'vault is locked' >&2; }; f";
  git("", {"config", "--global", "credential.helper", dropper});
  auto v = post("/workspaces/app/git/account/export", {{"accountId", "github.com:octo"}}, 500);
  EXPECT_EQ(v["error"], "export_failed");
  std::string message = v["message"].get<std::string>();
  EXPECT_THAT(message, HasSubstr("the credential helper did not keep the token: "));
  EXPECT_THAT(message, HasSubstr("vault is locked"));
  EXPECT_THAT(message, Not(HasSubstr("ghp_octo")));
  EXPECT_EQ(git("", {"config", "--global", "--get-all", "credential.helper"}), dropper);

  // The keyring's helper with no keyring to talk to: it is not set up for the user either.
  VEMORA_NEED_TOOL(testsupport::findTool("git-credential-libsecret"), "git-credential-libsecret");
  git("", {"config", "--global", "--unset-all", "credential.helper"});
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root_ + "/no-bus");
  v = post("/workspaces/app/git/account/export", {{"accountId", "github.com:octo"}}, 500);
  EXPECT_EQ(v["error"], "export_failed");
  EXPECT_THAT(v["message"].get<std::string>(),
              HasSubstr("the credential helper did not keep the token"));
  EXPECT_FALSE(gitTry("", {"config", "--global", "--get", "credential.helper"}));
}

TEST_F(AccountRoutes, ExportPutsTheTokenIntoTheKeyringThroughGitsHelper) {
  std::string why;
  testsupport::Keyring* keyring = testsupport::Keyring::shared(&why);
  VEMORA_NEED_TOOL(keyring, why);
  VEMORA_NEED_TOOL(testsupport::findTool("git-credential-libsecret"), "git-credential-libsecret");
  workspace("app", "https://github.com/acme/app.git");
  start();
  post("/github/accounts", {{"token", "ghp_octo"}}, 200);
  auto v = post("/workspaces/app/git/account/export", {{"accountId", "github.com:octo"}}, 200);
  std::string helper = v["helper"].get<std::string>();
  EXPECT_THAT(helper, HasSubstr("libsecret"));
  EXPECT_EQ(v["changed"],
            base::json::Value::array(
                {"stored the token of octo in the machine credential helper (" + helper + ")",
                 "git outside Vemora now signs in to github.com as octo"}));
  base::proc::Command cmd;
  cmd.argv = {realGit_, "credential", "fill"};
  cmd.stdinMode = base::proc::Stdin::kText;
  cmd.stdinText = "protocol=https\nhost=github.com\n\n";
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.env = std::vector<std::string>{"HOME=" + root_ + "/home",
                                     "GIT_CONFIG_NOSYSTEM=1",
                                     "GIT_CONFIG_GLOBAL=" + root_ + "/gitconfig",
                                     "GIT_TERMINAL_PROMPT=0",
                                     std::string("PATH=") + ::getenv("PATH"),
                                     std::string("DBUS_SESSION_BUS_ADDRESS=") + keyring->address()};
  auto o = base::proc::run(base::Context::background(), std::move(cmd));
  EXPECT_TRUE(o.ok()) << o.stderrText;
  EXPECT_THAT(o.stdoutText, HasSubstr("username=octo\n"));
  EXPECT_THAT(o.stdoutText, HasSubstr("password=ghp_octo\n"));
  // The helper itself keeps it in the keyring, not in a file.
  EXPECT_FALSE(base::fs::stat(root_ + "/home/.git-credentials"));
}

TEST_F(AccountRoutes, SignInOrderAndVerdicts) {
  workspace("app", "https://github.com/acme/app.git");
  workspace("ssh", "git@github.com:acme/app.git");
  workspace("ghe", "https://GHE.example.com/acme/app.git");
  workspace("hidden", "https://github.com/acme/hidden.git");
  workspace("sso", "https://github.com/acme/sso.git");
  workspace("none");
  gh_.setRepoAnswer("acme/sso", 403, "required; url=https://github.com/orgs/acme/sso");
  start();
  struct Refusal {
    std::string ws, body;
    int status;
    std::string error, message;
  } refusals[] = {
      {"app", "[", 400, "bad_request", "invalid JSON body"},
      {"app", R"({"token":" \t "})", 400, "bad_request", "token is required"},
      {"app", R"({"token":"ghp\nocto"})", 400, "bad_request", "token: must be a single line"},
      {"none", R"({"token":"ghp_octo"})", 409, "no_remote",
       "This repo has no remote to sign in to."},
      {"ssh", R"({"token":"ghp_octo"})", 409, "not_https",
       "The remote speaks ssh — switch it to https to use a token, or add an ssh key."},
      {"ghe", R"({"token":"ghp_octo"})", 409, "unsupported_host",
       "Vemora speaks only github.com so far, and a token for GHE.example.com would have gone to "
       "api.github.com. Use ssh for this remote, or wait for its host adapter."},
      {"app", R"({"token":"ghp_unknown"})", 401, "bad_token", "GitHub did not accept this token."},
  };
  for (const auto& c : refusals) {
    auto w = serve("POST", "/workspaces/" + c.ws + "/git/auth", c.body);
    EXPECT_EQ(w.status(), c.status) << c.ws << " " << c.body;
    EXPECT_EQ(body(w)["error"], c.error) << c.ws << " " << c.body;
    EXPECT_EQ(body(w)["message"], c.message) << c.ws << " " << c.body;
  }
  EXPECT_TRUE(store_->List()->empty());

  auto hidden = post("/workspaces/hidden/git/auth", {{"token", "ghp_octo"}}, 200);
  EXPECT_EQ(hidden["ok"], false);
  EXPECT_EQ(hidden["code"], "no_access");
  EXPECT_EQ(hidden["output"],
            "octo does not see acme/hidden. Either the account has no access, or the token was "
            "issued without it. It belongs to: acme.");
  EXPECT_EQ(hidden["account"]["id"], "github.com:octo");
  auto sso = post("/workspaces/sso/git/auth", {{"token", "ghp_octo"}}, 200);
  EXPECT_EQ(sso["code"], "sso_required");
  EXPECT_THAT(sso["output"].get<std::string>(),
              ::testing::EndsWith(": https://github.com/orgs/acme/sso"));

  auto ok = post("/workspaces/app/git/auth", {{"token", "ghp_octo"}}, 200);
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["code"], "");
  EXPECT_EQ(ok["output"], "");
  EXPECT_EQ(ok["vault"], "file");
  EXPECT_EQ(ok["warning"], "");
  EXPECT_EQ(ok["remote"]["host"], "github.com");
  EXPECT_FALSE(ok["remote"].contains("account"));
  auto list = store_->List();
  ASSERT_EQ(list->size(), 1u);
  auto bound = store_->accountFor(base::Context::background(), {},
                                  AccountRemote{"https", "github.com", "acme/app"});
  EXPECT_EQ(bound.source, "pinned");
  EXPECT_EQ(store_
                ->accountFor(base::Context::background(), {},
                             AccountRemote{"https", "github.com", "acme/hidden"})
                .source,
            "only");
}

TEST_F(AccountRoutes, SignInAnswersABindingThatCannotBeSaved) {
  workspace("app", "https://github.com/acme/app.git");
  start();
  // Between storing the account and binding it, the accounts file turns into a folder.
  gh_.onRequest([this](const std::string& path) {
    if (path.starts_with("/repos/")) {
      (void)base::fs::removeAll(vemora_ + "/github-accounts.json");
      (void)base::fs::makeDirAll(vemora_ + "/github-accounts.json");
    }
  });
  auto w = serve("POST", "/workspaces/app/git/auth", R"({"token":"ghp_octo"})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(body(w)["error"], "accounts_unwritable");
}

TEST_F(AccountRoutes, ProtocolSwitch) {
  std::string dir = workspace("app", "git@github.com:acme/app.git");
  workspace("local", root_ + "/elsewhere");
  workspace("none");
  start();
  auto url = [&] { return git(dir, {"remote", "get-url", "origin"}); };
  post("/workspaces/app/git/remote", {{"protocol", "https"}}, 200);
  EXPECT_EQ(url(), "https://github.com/acme/app.git");
  post("/workspaces/app/git/remote", {{"protocol", "https"}, {"user", "git"}}, 200);
  EXPECT_EQ(url(), "https://github.com/acme/app.git");
  post("/workspaces/app/git/remote", {{"protocol", "https"}, {"user", "octo.cat_1-x"}}, 200);
  EXPECT_EQ(url(), "https://octo.cat_1-x@github.com/acme/app.git");
  auto back = post("/workspaces/app/git/remote", {{"protocol", "ssh"}}, 200);
  EXPECT_EQ(url(), "git@github.com:acme/app.git");
  EXPECT_EQ(back["protocol"], "ssh");

  struct Refusal {
    std::string ws, body;
    int status;
    std::string message;
  } refusals[] = {
      {"app", R"({"protocol":"git"})", 400, "protocol must be https or ssh"},
      {"app", R"({"protocol":"ssh","user":"a\nb"})", 400, "must be a single line"},
      {"app", R"({"protocol":"https","user":"evil.example/x@"})", 400,
       "user must be a plain user name"},
      {"app", R"({"protocol":"ssh","user":"me@evil.example:"})", 400,
       "user must be a plain user name"},
      {"app", R"({"protocol":"ssh","user":"-oProxyCommand=x"})", 400,
       "user must be a plain user name"},
      {"none", R"({"protocol":"ssh"})", 409, "This repo has no remote to switch."},
      {"local", R"({"protocol":"ssh"})", 409,
       "Cannot rewrite " + root_ + "/elsewhere — set the URL by hand."},
  };
  for (const auto& c : refusals) {
    auto w = serve("POST", "/workspaces/" + c.ws + "/git/remote", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(body(w)["message"], c.message) << c.body;
  }
  EXPECT_EQ(url(), "git@github.com:acme/app.git");
}

TEST_F(AccountRoutes, UnsupportedRemoteShowsTheURLWithoutItsPassword) {
  workspace("app", "https://octo:ghp_secret@github.com");
  start();
  auto w = serve("POST", "/workspaces/app/git/remote", R"({"protocol":"ssh"})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_THAT(w.body(), Not(HasSubstr("ghp_secret")));
  EXPECT_EQ(body(w)["error"], "unsupported_remote");
}

TEST_F(AccountRoutes, RemoteCheckWithoutRemotes) {
  workspace("none");
  start();
  EXPECT_EQ(post("/workspaces/none/git/remote/check", nullptr, 200),
            base::json::Value(
                {{"ok", false}, {"code", "no_remote"}, {"output", "This repo has no remote."}}));
}

TEST_F(AccountRoutes, TheSSHKeyIsMadeOnce) {
  VEMORA_NEED_TOOL(testsupport::findTool("ssh-keygen"), "ssh-keygen");
  workspace("app");
  start();
  auto first = post("/workspaces/app/git/ssh-key", nullptr, 200);
  EXPECT_EQ(first["created"], true);
  EXPECT_EQ(first["key"]["type"], "ssh-ed25519");
  auto second = post("/workspaces/app/git/ssh-key", nullptr, 200);
  EXPECT_EQ(second["created"], false);
  EXPECT_EQ(second["key"]["publicKey"], first["key"]["publicKey"]);
  EXPECT_EQ(serve("POST", "/workspaces/nope/git/ssh-key").status(), 404);
}

// ---- identities ----

TEST_F(AccountRoutes, IdentityWithoutAStoreIsNeverAProfile) {
  workspace("app", "https://github.com/acme/app.git");
  start(false);
  EXPECT_EQ(body(serve("GET", "/workspaces/app/git/identity")),
            base::json::Value(
                {{"name", "Tester"}, {"email", "tester@example.com"}, {"source", "machine"}}));
  EXPECT_EQ(serve("GET", "/workspaces/nope/git/identity").status(), 404);
}

TEST_F(AccountRoutes, IdentitySources) {
  std::string dir = workspace("app", "https://github.com/acme/app.git");
  workspace("ssh", "git@github.com:acme/app.git");
  start();
  GitHubAccount a;
  a.Host = "github.com";
  a.Login = "octo";
  a.GitEmail = "octo@example.com";
  ASSERT_TRUE(store_->Add(base::Context::background(), "ghp_octo", a));
  EXPECT_EQ(body(serve("GET", "/workspaces/app/git/identity")),
            base::json::Value({{"name", "octo"},
                               {"email", "octo@example.com"},
                               {"source", "profile"},
                               {"account", "octo"}}));
  EXPECT_EQ(body(serve("GET", "/workspaces/ssh/git/identity"))["source"], "machine");
  git(dir, {"config", "user.email", "local@example.com"});
  EXPECT_EQ(body(serve("GET", "/workspaces/app/git/identity")),
            base::json::Value({{"name", ""}, {"email", "local@example.com"}, {"source", "repo"}}));
  write("gitconfig", "[init]\n\tdefaultBranch = main\n");
  EXPECT_EQ(body(serve("GET", "/workspaces/ssh/git/identity")),
            base::json::Value({{"name", ""}, {"email", ""}, {"source", "none"}}));
}

TEST_F(AccountRoutes, ACommitCarriesTheBoundAccountsIdentity) {
  std::string dir = workspace("app", "https://github.com/acme/app.git");
  start();
  GitHubAccount a;
  a.Host = "github.com";
  a.Login = "octo";
  a.GitName = "Octo Cat";
  a.GitEmail = "octo@example.com";
  ASSERT_TRUE(store_->Add(base::Context::background(), "ghp_octo", a));
  ASSERT_TRUE(store_->Bind("github.com/acme/app", "github.com:octo"));
  put(dir + "/b.txt", "b\n");
  auto w = serve("POST", "/workspaces/app/git/commit", R"({"message":"second"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(git(dir, {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
            "Octo Cat <octo@example.com>|Octo Cat <octo@example.com>");
}

// ---- credentials ----

class Credentials : public AccountRoutes {
 protected:
  void SetUp() override {
    AccountRoutes::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(base::fs::stat(builtRunner())) << builtRunner();
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/served"));
    gitServer_ = std::make_unique<testsupport::GitHttp>(root_ + "/served", "octo", kSecret);
    origin_ = root_ + "/served/app.git";
    git("", {"init", "-q", "--bare", origin_});
    upstream_ = workspace("app", gitServer_->url() + "/app.git");
    git(upstream_, {"push", "-q", origin_, "HEAD:refs/heads/main"});
  }
  // The store's resolvers, its credentials with the built runner as git's askpass program, for
  // the server started next and for git run here.
  void useResolver() {
    auto real = credentialResolverFor(store_);
    gitAuth_ = GitAuth(
        identityResolverFor(store_),
        [real](const base::Context& ctx, const std::string& dir,
               const std::vector<std::string>& args) -> std::unique_ptr<GitCredentialSession> {
          auto s = real(ctx, dir, args);
          if (!s) return nullptr;
          return std::make_unique<RunnerExeSession>(std::move(s));
        });
  }
  void addAccount() {
    GitHubAccount a;
    a.Host = gitServer_->host();
    a.Login = "octo";
    ASSERT_TRUE(store_->Add(base::Context::background(), kSecret, a));
  }

  static constexpr const char* kSecret = "ghp_s3cret_token";
  std::unique_ptr<testsupport::GitHttp> gitServer_;
  std::string origin_, upstream_;
};

TEST_F(Credentials, CommandTable) {
  addAccount();
  GitAuth auth({}, credentialResolverFor(store_));
  auto ctx = base::Context::background();
  struct Case {
    std::vector<std::string> args;
    bool gets;
  } cases[] = {
      {{"status"}, false},
      {{"commit", "-m", "x"}, false},
      {{"ls-remote", "origin"}, true},
      {{"fetch", "--all"}, true},
      {{"push"}, true},
      {{"clone", "--", gitServer_->url() + "/app.git", "x"}, true},
      {{"clone", "--bare", "-q"}, false},
      {{"clone", "https://github.com/acme/app.git"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    GitCredentials creds = credentialsForCommand(ctx, auth, upstream_, c.args);
    std::string label = c.args.empty() ? "(none)" : c.args.front();
    if (!c.gets) {
      EXPECT_TRUE(creds.args.empty()) << label;
      EXPECT_TRUE(creds.env.empty()) << label;
    } else {
      ASSERT_EQ(creds.args.size(), 4u) << label;
      EXPECT_EQ(creds.args[3], "credential.https://" + gitServer_->host() + ".username=octo");
      ASSERT_EQ(creds.env.size(), 4u) << label;
      // The runner's own program by its resolved path, which git runs as it is.
      EXPECT_THAT(creds.env[0], ::testing::StartsWith("GIT_ASKPASS=/"));
      EXPECT_THAT(creds.env[0], Not(HasSubstr("/proc/self/exe")));
      for (const auto& e : creds.env) EXPECT_THAT(e, Not(HasSubstr(kSecret))) << label;
      for (const auto& a : creds.args) EXPECT_THAT(a, Not(HasSubstr(kSecret))) << label;
    }
    creds.close();
  }
  // An ssh remote gets nothing.
  std::string ssh = workspace("ssh", "git@github.com:acme/app.git");
  EXPECT_TRUE(credentialsForCommand(ctx, auth, ssh, {"push"}).args.empty());
}

TEST_F(Credentials, AMissingTokenMarksTheAccountAndGivesNothing) {
  addAccount();
  ASSERT_TRUE(store_->Vault().Delete(base::Context::background(), gitServer_->host(), "octo"));
  GitAuth auth({}, credentialResolverFor(store_));
  GitCredentials creds =
      credentialsForCommand(base::Context::background(), auth, upstream_, {"fetch"});
  EXPECT_TRUE(creds.args.empty());
  creds.close();
  EXPECT_TRUE(store_->List()->front().NeedsSignIn);
}

TEST_F(Credentials, WithoutAnAccountTheRemoteAsksForCredentials) {
  useResolver();
  start();
  auto check = post("/workspaces/app/git/remote/check", nullptr, 200);
  EXPECT_EQ(check["ok"], false);
  EXPECT_EQ(check["code"], "auth_required");
}

TEST_F(Credentials, AnotherRemoteOfTheCommandGetsNoToken) {
  addAccount();
  useResolver();
  // A second server that asks for credentials too: its prompt names another host.
  ASSERT_TRUE(base::fs::makeDirAll(root_ + "/other"));
  testsupport::GitHttp other(root_ + "/other", "octo", kSecret);
  git("", {"init", "-q", "--bare", root_ + "/other/app.git"});
  git(upstream_, {"remote", "add", "other", other.url() + "/app.git"});
  GitRun r = gitExecEnv(base::Context::background(), *gitAuth_, upstream_, kGitNetwork, {},
                        {"fetch", "other"});
  EXPECT_FALSE(r.ok());
  for (const auto& req : other.requests()) EXPECT_NE(req.password, kSecret);
}

// Pushes and fetches over smart HTTP with the token the runner's askpass mode hands to git.
class CredentialRoundTrip : public Credentials {
 protected:
  void SetUp() override {
    Credentials::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    git(upstream_, {"push", "-q", origin_, "HEAD:refs/heads/feature"});
    put(upstream_ + "/b.txt", "b\n");
    git(upstream_, {"add", "-A"});
    git(upstream_, {"commit", "-q", "-m", "second"});
  }
  // The server with the resolver whose askpass program is the built runner: the test binary must
  // never be git's askpass.
  void startWithToken(const std::string& token) {
    GitHubAccount a;
    a.Host = gitServer_->host();
    a.Login = "octo";
    ASSERT_TRUE(store_->Add(base::Context::background(), token, a));
    useResolver();
    start();
  }
  std::string originTip(const std::string& branch) {
    return base::trim(git(origin_, {"rev-parse", "refs/heads/" + branch}));
  }
};

TEST_F(CredentialRoundTrip, TheAccountsTokenFetchesAndPushesWithoutAPrompt) {
  startWithToken(kSecret);
  auto check = post("/workspaces/app/git/remote/check", nullptr, 200);
  EXPECT_EQ(check["ok"], true) << check;
  post("/workspaces/app/git/fetch", nullptr, 200);
  EXPECT_EQ(base::trim(git(upstream_, {"rev-parse", "refs/remotes/origin/feature"})),
            originTip("feature"));
  post("/workspaces/app/git/push", nullptr, 200);
  EXPECT_EQ(originTip("main"), base::trim(git(upstream_, {"rev-parse", "HEAD"})));

  // Each service was asked once without credentials, then with the account's.
  size_t authed = 0;
  for (const auto& req : gitServer_->requests()) {
    if (req.login.empty()) {
      EXPECT_EQ(req.status, 401) << req.target;
      continue;
    }
    ++authed;
    EXPECT_EQ(req.login, "octo");
    EXPECT_EQ(req.password, kSecret);
    EXPECT_EQ(req.status, 200) << req.target;
  }
  EXPECT_GE(authed, 4u);
}

TEST_F(CredentialRoundTrip, AWrongTokenIsRefused) {
  startWithToken("ghp_not_the_token");
  std::string before = originTip("main");
  auto push = post("/workspaces/app/git/push", nullptr, 409);
  EXPECT_EQ(push["error"], "auth_required") << push;
  EXPECT_EQ(originTip("main"), before);
  bool tried = false;
  for (const auto& req : gitServer_->requests()) {
    EXPECT_NE(req.status, 200) << req.target;
    if (!req.password.empty()) tried = true;
    EXPECT_NE(req.password, kSecret);
  }
  EXPECT_TRUE(tried);
}

}  // namespace
}  // namespace runner::httpapi

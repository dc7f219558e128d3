#include "runner/internal/github/github_accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "tests/support/atomic_leftovers.h"
#include "tests/support/keyring/keyring.h"
#include "tests/support/scoped_env.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace runner::github {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const auto kFixedNow = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} +
                       std::chrono::hours(3) + std::chrono::minutes(4) + std::chrono::seconds(5) +
                       std::chrono::milliseconds(678);

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string readAll(const std::string& path) {
  auto t = base::fs::readFile(path);
  EXPECT_TRUE(t) << path;
  return t ? *t : "";
}

GitHubAccount account(std::string host, std::string login) {
  GitHubAccount a;
  a.Host = std::move(host);
  a.Login = std::move(login);
  return a;
}

// A vault that refuses everything, to show what the store does when the vault fails.
class brokenVault : public tokenVault {
 public:
  base::Status Delete(const base::Context&, const std::string&, const std::string&) override {
    return base::fail(base::Error("vault broken"));
  }
  base::Result<std::string> Get(const base::Context&, const std::string&,
                                const std::string&) override {
    return base::fail(base::Error("vault broken"));
  }
  std::string Kind() const override { return "broken"; }
  base::Status Set(const base::Context&, const std::string&, const std::string&,
                   const std::string&) override {
    return base::fail(base::Error("vault broken"));
  }
};

class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() + "/home";
    vemora_ = home_ + "/.vemora";
    vault_ = std::make_shared<fileVault>(
        [this]() -> base::Result<std::string> { return vemora_ + "/github-tokens.json"; });
    store_ = std::make_shared<AccountStore>(vemora_ + "/github-accounts.json", vault_,
                                            [this] { return now_; });
  }
  GitHubAccount add(std::string host, std::string login, std::string token = "tok") {
    auto a = store_->Add(ctx_, token, account(std::move(host), std::move(login)));
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : GitHubAccount{};
  }
  std::vector<std::string> logins() {
    std::vector<std::string> out;
    auto list = store_->List();
    EXPECT_TRUE(list);
    for (const auto& a : *list) out.push_back(a.Login + (a.Default ? "*" : ""));
    return out;
  }
  std::string file() const { return vemora_ + "/github-accounts.json"; }

  testsupport::TempDir tmp_{"vemora-accounts"};
  std::string home_, vemora_;
  std::chrono::system_clock::time_point now_ = kFixedNow;
  base::Context ctx_ = base::Context::background();
  std::shared_ptr<fileVault> vault_;
  std::shared_ptr<AccountStore> store_;
};

TEST(AccountFromIdentity, CommitsGoUnderTheNameElseTheLogin) {
  githubIdentity id{"octo", "Octo Cat", "https://a/o.png", {"org"}, {"repo"}, "o@example.com"};
  GitHubAccount a = accountFromIdentity("github.com", id);
  EXPECT_EQ(a.Host, "github.com");
  EXPECT_EQ(a.Login, "octo");
  EXPECT_EQ(a.Name, "Octo Cat");
  EXPECT_EQ(a.AvatarURL, "https://a/o.png");
  EXPECT_THAT(a.Orgs, ElementsAre("org"));
  EXPECT_THAT(a.Scopes, ElementsAre("repo"));
  EXPECT_EQ(a.GitName, "Octo Cat");
  EXPECT_EQ(a.GitEmail, "o@example.com");
  EXPECT_TRUE(a.ID.empty());
  id.Name.clear();
  EXPECT_EQ(accountFromIdentity("github.com", id).GitName, "octo");
}

TEST_F(AccountStoreTest, EmptyWithoutAFileAndFirstAddMakesFolderAndFileAndDefault) {
  EXPECT_THAT(logins(), ElementsAre());
  EXPECT_FALSE(
      store_->accountFor(ctx_, {}, AccountRemote{"https", "github.com", "octo/app"}).found);
  EXPECT_FALSE(base::fs::stat(vemora_));  // nothing made by reading

  GitHubAccount first = add("github.com", "Octo");
  EXPECT_EQ(first.ID, "github.com:octo");
  EXPECT_TRUE(first.Default);
  EXPECT_EQ(first.AddedAt, "2026-01-02T03:04:05Z");
  GitHubAccount second = add("github.com", "hubot");
  EXPECT_FALSE(second.Default);
  EXPECT_THAT(logins(), ElementsAre("Octo*", "hubot"));
  EXPECT_EQ(modeOf(vemora_), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(vemora_ + "/github-tokens.json"), 0600u);
}

TEST_F(AccountStoreTest, FileBytesAreTheGoldenLayout) {
  GitHubAccount a = account("github.com", "octo");
  a.Name = "Octo Cat";
  a.Orgs = {"acme"};
  a.Scopes = {"repo", "gist"};
  a.GitName = "Octo Cat";
  a.GitEmail = "octo@example.com";
  ASSERT_TRUE(store_->Add(ctx_, "ghp_one", a));
  ASSERT_TRUE(store_->Add(ctx_, "ghp_two", account("github.com", "hubot")));
  ASSERT_TRUE(store_->Bind("github.com/zed/z", "github.com:hubot"));
  ASSERT_TRUE(store_->Bind("github.com/acme/app", "github.com:octo"));
  ASSERT_TRUE(store_->markNeedsSignIn("github.com:hubot", true));

  EXPECT_EQ(readAll(file()), R"({
  "accounts": [
    {
      "id": "github.com:octo",
      "host": "github.com",
      "login": "octo",
      "name": "Octo Cat",
      "orgs": [
        "acme"
      ],
      "scopes": [
        "repo",
        "gist"
      ],
      "default": true,
      "addedAt": "2026-01-02T03:04:05Z",
      "gitName": "Octo Cat",
      "gitEmail": "octo@example.com"
    },
    {
      "id": "github.com:hubot",
      "host": "github.com",
      "login": "hubot",
      "orgs": [],
      "scopes": [],
      "default": false,
      "addedAt": "2026-01-02T03:04:05Z",
      "needsSignIn": true
    }
  ],
  "bindings": {
    "github.com/acme/app": "github.com:octo",
    "github.com/zed/z": "github.com:hubot"
  }
})");
  EXPECT_EQ(readAll(vemora_ + "/github-tokens.json"),
            R"({"github.com:hubot":"ghp_two","github.com:octo":"ghp_one"})");
  // The write goes through a temporary file that does not stay behind.
  EXPECT_EQ(testsupport::tempsBeside(file()), std::vector<std::string>{});
}

TEST_F(AccountStoreTest, ReAddingInAnotherCaseReplacesInPlaceAndDropsTheOldToken) {
  add("github.com", "octo", "old-token");
  ASSERT_TRUE(store_->markNeedsSignIn("github.com:octo", true));
  add("github.com", "hubot");
  now_ += std::chrono::hours(1);
  GitHubAccount again = add("github.com", "Octo", "new-token");
  EXPECT_EQ(again.ID, "github.com:octo");
  EXPECT_TRUE(again.Default);
  EXPECT_FALSE(again.NeedsSignIn);
  EXPECT_EQ(again.AddedAt, "2026-01-02T04:04:05Z");
  EXPECT_THAT(logins(), ElementsAre("Octo*", "hubot"));
  EXPECT_EQ(*vault_->Get(ctx_, "github.com", "Octo"), "new-token");
  auto old = vault_->Get(ctx_, "github.com", "octo");
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is(kNotInVault));
  // Another host is another account, even with the same login.
  GitHubAccount other = add("ghe.example.com", "octo");
  EXPECT_EQ(other.ID, "ghe.example.com:octo");
  EXPECT_FALSE(other.Default);
}

TEST_F(AccountStoreTest, AHostInAnotherCaseIsTheSameAccount) {
  add("github.com", "octo", "old-token");
  GitHubAccount again = add("GitHub.com", "Octo", "new-token");
  EXPECT_EQ(again.ID, "github.com:octo");
  EXPECT_EQ(again.Host, "github.com");
  EXPECT_THAT(logins(), ElementsAre("Octo*"));
  EXPECT_EQ(*vault_->Get(ctx_, "github.com", "Octo"), "new-token");
  EXPECT_FALSE(vault_->Get(ctx_, "github.com", "octo"));
  EXPECT_FALSE(vault_->Get(ctx_, "GitHub.com", "Octo"));

  ASSERT_TRUE(store_->Remove(ctx_, again.ID));
  EXPECT_THAT(logins(), ElementsAre());
  auto gone = vault_->Get(ctx_, "github.com", "Octo");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(kNotInVault));
}

TEST_F(AccountStoreTest, IdsStayUniqueInAFileThatAlreadyHoldsOne) {
  // Written by an older runner, which told hosts apart by case.
  ASSERT_TRUE(base::fs::makePrivateDir(vemora_));
  ASSERT_TRUE(base::fs::writePrivateFile(
      file(), R"({"accounts":[{"id":"github.com:octo","host":"github.com","login":"octo",)"
              R"("addedAt":"2026-01-01T00:00:00Z","default":true},)"
              R"({"id":"github.com:hubot","host":"GitHub.com","login":"other",)"
              R"("addedAt":"2026-01-01T00:00:00Z"}],"bindings":{}})"));
  GitHubAccount hubot = add("github.com", "hubot");
  EXPECT_EQ(hubot.ID, "github.com:hubot-2");
  std::set<std::string> ids;
  auto listed = store_->List();
  ASSERT_TRUE(listed);
  for (const auto& a : *listed) EXPECT_TRUE(ids.insert(a.ID).second) << a.ID;
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(AccountStoreTest, RemoveMovesTheDefaultAndDropsPinsAndToken) {
  add("github.com", "a");
  add("github.com", "b");
  add("github.com", "c");
  ASSERT_TRUE(store_->Bind("github.com/x/y", "github.com:a"));
  ASSERT_TRUE(store_->Bind("github.com/x/z", "github.com:c"));
  ASSERT_TRUE(store_->Remove(ctx_, "github.com:a"));
  EXPECT_THAT(logins(), ElementsAre("b*", "c"));
  EXPECT_FALSE(vault_->Get(ctx_, "github.com", "a"));
  auto v = base::json::parse(readAll(file()));
  ASSERT_TRUE(v);
  EXPECT_EQ(base::json::encode((*v)["bindings"]), R"({"github.com/x/z":"github.com:c"})");
}

TEST_F(AccountStoreTest, RemovingAnIdTwoOldAccountsShareDropsBothTokens) {
  // Written by an older runner, which gave both spellings of the host one id.
  ASSERT_TRUE(base::fs::makePrivateDir(vemora_));
  ASSERT_TRUE(base::fs::writePrivateFile(
      file(), R"({"accounts":[{"id":"github.com:octo","host":"github.com","login":"octo",)"
              R"("addedAt":"2026-01-01T00:00:00Z"},)"
              R"({"id":"github.com:octo","host":"GitHub.com","login":"octo",)"
              R"("addedAt":"2026-01-01T00:00:00Z","default":true},)"
              R"({"id":"github.com:b","host":"github.com","login":"b",)"
              R"("addedAt":"2026-01-01T00:00:00Z"}],"bindings":{}})"));
  ASSERT_TRUE(vault_->Set(ctx_, "github.com", "octo", "one"));
  ASSERT_TRUE(vault_->Set(ctx_, "GitHub.com", "octo", "two"));
  ASSERT_TRUE(store_->Remove(ctx_, "github.com:octo"));
  EXPECT_THAT(logins(), ElementsAre("b*"));
  EXPECT_FALSE(vault_->Get(ctx_, "github.com", "octo"));
  EXPECT_FALSE(vault_->Get(ctx_, "GitHub.com", "octo"));
}

TEST_F(AccountStoreTest, UnknownIdsAnswerNotFoundAndWriteNothing) {
  add("github.com", "a");
  std::string before = readAll(file());
  now_ += std::chrono::hours(5);
  auto removed = store_->Remove(ctx_, "github.com:nobody");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(kAccountNotFound));
  auto def = store_->SetDefault("github.com:nobody");
  ASSERT_FALSE(def);
  EXPECT_TRUE(def.error().is(kAccountNotFound));
  auto bound = store_->Bind("github.com/x/y", "github.com:nobody");
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().is(kAccountNotFound));
  EXPECT_EQ(readAll(file()), before);
}

TEST_F(AccountStoreTest, SetDefaultAndUnbindWithoutAPin) {
  add("github.com", "a");
  add("github.com", "b");
  ASSERT_TRUE(store_->SetDefault("github.com:b"));
  EXPECT_THAT(logins(), ElementsAre("a", "b*"));
  ASSERT_TRUE(store_->Bind("github.com/never/pinned", ""));
  EXPECT_THAT(readAll(file()), HasSubstr(R"("bindings": {})"));
}

TEST_F(AccountStoreTest, AFailingVaultChangesNeitherFile) {
  add("github.com", "a");
  std::string before = readAll(file());
  AccountStore broken(file(), std::make_shared<brokenVault>(), [this] { return now_; });
  auto r = broken.Add(ctx_, "tok", account("github.com", "b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vault broken");
  EXPECT_EQ(readAll(file()), before);
  // Removing goes on without the vault.
  EXPECT_TRUE(broken.Remove(ctx_, "github.com:a"));
}

TEST_F(AccountStoreTest, MalformedFilesAreErrorsAndNeverCrash) {
  ASSERT_TRUE(base::fs::makePrivateDir(vemora_));
  for (const char* text : {"{", "[1]", R"({"accounts":{}})", R"({"accounts":[{"login":5}]})"}) {
    ASSERT_TRUE(base::fs::writePrivateFile(file(), text));
    EXPECT_FALSE(store_->List()) << text;
    EXPECT_FALSE(store_->accountFor(ctx_, {}, AccountRemote{"https", "github.com", "a/b"}).found)
        << text;
    EXPECT_FALSE(store_->markNeedsSignIn("github.com:a", true)) << text;
    EXPECT_EQ(readAll(file()), text);
  }
  for (const char* text : {"null", R"({"accounts":null,"bindings":null})", "{}"}) {
    ASSERT_TRUE(base::fs::writePrivateFile(file(), text));
    auto list = store_->List();
    ASSERT_TRUE(list) << text;
    EXPECT_TRUE(list->empty());
  }
  ASSERT_TRUE(base::fs::writePrivateFile(vemora_ + "/github-tokens.json", "{"));
  EXPECT_FALSE(vault_->Get(ctx_, "github.com", "a"));
  ASSERT_TRUE(base::fs::writePrivateFile(vemora_ + "/github-tokens.json", "null"));
  EXPECT_TRUE(vault_->Get(ctx_, "github.com", "a").error().is(kNotInVault));
}

TEST_F(AccountStoreTest, ASignInMarkThatCannotBeWrittenIsAnError) {
  add("github.com", "octo");
  // A name with no room left for the temporary file beside it: the file reads, but cannot be
  // written.
  std::string path = vemora_ + "/" + std::string(250, 'a');
  std::string before = readAll(file());
  std::ofstream(path, std::ios::binary) << before;
  store_ = std::make_shared<AccountStore>(path, vault_, [this] { return now_; });
  auto marked = store_->markNeedsSignIn("github.com:octo", true);
  ASSERT_FALSE(marked);
  EXPECT_EQ(readAll(path), before);
  EXPECT_TRUE(store_->markNeedsSignIn("github.com:nobody", true));
}

TEST_F(AccountStoreTest, AccountForTable) {
  add("github.com", "a");  // default
  add("github.com", "b");
  add("ghe.example.com", "solo");
  add("ghe.example.com", "stale");
  ASSERT_TRUE(store_->markNeedsSignIn("ghe.example.com:stale", true));
  ASSERT_TRUE(store_->Bind("github.com/pinned/repo", "ghe.example.com:stale"));

  struct Case {
    AccountRemote remote;
    std::string login, source;
  } cases[] = {
      {{"https", "github.com", "pinned/repo"}, "stale", "pinned"},
      {{"https", "ghe.example.com", "any/repo"}, "solo", "only"},
      {{"https", "github.com", "any/repo"}, "a", "default"},
      {{"https", "github.com", "group/sub/repo"}, "a", "default"},
      {{"ssh", "github.com", "pinned/repo"}, "", ""},
      {{"file", "", "/srv/repo.git"}, "", ""},
      {{"https", "", "a/b"}, "", ""},
      {{"https", "github.com", ""}, "", ""},
      {{"https", "GitHub.com", "any/repo"}, "", ""},
      {{"https", "elsewhere.example", "a/b"}, "", ""},
  };
  for (const auto& c : cases) {
    AccountMatch m = store_->accountFor(ctx_, {}, c.remote);
    EXPECT_EQ(m.found, !c.login.empty()) << c.remote.host << " " << c.remote.path;
    EXPECT_EQ(m.account.Login, c.login) << c.remote.host << " " << c.remote.path;
    EXPECT_EQ(m.source, c.source) << c.remote.host << " " << c.remote.path;
  }
}

TEST_F(AccountStoreTest, ProbePicksAmongSeveralAndIsRememberedForThirtyMinutes) {
  add("github.com", "a");
  add("github.com", "b");
  // No default among them: clear it by making a third host's account the default.
  add("other.example", "x");
  ASSERT_TRUE(store_->SetDefault("other.example:x"));
  AccountRemote remote{"https", "github.com", "acme/app"};
  EXPECT_FALSE(store_->accountFor(ctx_, {}, remote).found);

  std::atomic<int> calls{0};
  AccessProbe onlyB = [&](const base::Context&, const std::string& owner, const std::string& repo,
                          const GitHubAccount& a) {
    ++calls;
    EXPECT_EQ(owner, "acme");
    EXPECT_EQ(repo, "app");
    // The store's lock is not held: the probe may use the store itself.
    EXPECT_TRUE(store_->List());
    if (a.Login == "a") {
      EXPECT_TRUE(store_->Bind("github.com/elsewhere/repo", ""));
    }
    return a.Login == "b";
  };
  AccountMatch m = store_->accountFor(ctx_, onlyB, remote);
  EXPECT_EQ(m.account.Login, "b");
  EXPECT_EQ(m.source, "probe");
  EXPECT_EQ(calls, 2);
  now_ += std::chrono::minutes(29);
  m = store_->accountFor(ctx_, onlyB, remote);
  EXPECT_EQ(m.account.Login, "b");
  EXPECT_EQ(calls, 2);
  now_ += std::chrono::minutes(1);
  m = store_->accountFor(ctx_, onlyB, remote);
  EXPECT_EQ(m.account.Login, "b");
  EXPECT_EQ(calls, 4);
  // Adding drops what the probes found.
  add("github.com", "c");
  (void)store_->accountFor(ctx_, onlyB, remote);
  EXPECT_EQ(calls, 6);
}

TEST(OwnerRepo, SplitsExactlyTwoSegments) {
  EXPECT_EQ(ownerRepoOf("octo/app"), std::make_pair(std::string("octo"), std::string("app")));
  EXPECT_EQ(ownerRepoOf("/octo/app/"), std::make_pair(std::string("octo"), std::string("app")));
  EXPECT_FALSE(ownerRepoOf("a/b/c"));
  EXPECT_FALSE(ownerRepoOf("a"));
  EXPECT_FALSE(ownerRepoOf("a//b"));
  EXPECT_FALSE(ownerRepoOf(""));
}

// ---- the system's vault ----

TEST(SystemVault, WithoutASessionBusTokensGoToThePrivateFile) {
  testsupport::TempDir tmp("vemora-vault");
  testsupport::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.path() + "/no-bus");
  EXPECT_FALSE(secretServiceAnswers());
  auto store = NewAccountStore(tmp.path(), "");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->VaultKind(), "file");
  EXPECT_EQ((*store)->Path(), tmp.path() + "/.vemora/github-accounts.json");
  auto ctx = base::Context::background();
  ASSERT_TRUE((*store)->Add(ctx, "ghp_secret", account("github.com", "octo")));
  EXPECT_THAT(readAll(tmp.path() + "/.vemora/github-tokens.json"), HasSubstr("ghp_secret"));

  auto none = NewAccountStore("", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "$HOME is not defined");
}

TEST(SystemVault, TheChoiceIsToldOnceAtTheFirstUse) {
  testsupport::TempDir tmp("vemora-vault");
  testsupport::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.path() + "/no-bus");
  std::vector<std::string> told;
  auto store =
      NewAccountStore(tmp.path(), "", [&](const std::string& kind) { told.push_back(kind); });
  ASSERT_TRUE(store);
  EXPECT_TRUE(told.empty());
  EXPECT_EQ((*store)->VaultKind(), "file");
  auto ctx = base::Context::background();
  ASSERT_TRUE((*store)->Add(ctx, "ghp_secret", account("github.com", "octo")));
  EXPECT_EQ(told, std::vector<std::string>{"file"});
}

// Every file under `dir`, read whole.
std::string allFilesUnder(const std::string& dir) {
  std::string out;
  (void)base::fs::walk(dir, [&](const base::fs::WalkEntry& e) {
    if (e.type == base::fs::Type::kFile) out += readAll(e.path);
    return base::fs::WalkAction::kContinue;
  });
  return out;
}

TEST(SystemVault, TheKeyringKeepsTokensCaseSensitiveAndOutOfEveryFile) {
  std::string why;
  testsupport::Keyring* keyring = testsupport::Keyring::shared(&why);
  VEMORA_NEED_TOOL(keyring, why);
  testsupport::TempDir tmp("vemora-vault");
  auto ctx = base::Context::background();

  // A token an earlier run kept in the file while no keyring answered.
  ASSERT_TRUE(base::fs::makePrivateDir(tmp.path() + "/.vemora"));
  ASSERT_TRUE(base::fs::writePrivateFile(tmp.path() + "/.vemora/github-tokens.json",
                                         R"({"github.com:earlier":"ghp_from_file"})"));
  ASSERT_TRUE(secretServiceAnswers());
  auto store = NewAccountStore(tmp.path(), "");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->VaultKind(), "keyring");
  tokenVault& vault = (*store)->Vault();
  EXPECT_EQ(*vault.Get(ctx, "github.com", "earlier"), "ghp_from_file");

  ASSERT_TRUE((*store)->Add(ctx, "ghp_keyring_only", account("github.com", "Octo")));
  EXPECT_EQ(*vault.Get(ctx, "github.com", "Octo"), "ghp_keyring_only");
  auto other = vault.Get(ctx, "github.com", "octo");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(kNotInVault));
  EXPECT_TRUE(vault.Get(ctx, "GitHub.com", "Octo").error().is(kNotInVault));

  ASSERT_TRUE(vault.Set(ctx, "github.com", "earlier", "ghp_moved"));
  EXPECT_EQ(*vault.Get(ctx, "github.com", "earlier"), "ghp_moved");
  std::string files = allFilesUnder(tmp.path() + "/.vemora");
  EXPECT_THAT(files, Not(HasSubstr("ghp_keyring_only")));
  EXPECT_THAT(files, Not(HasSubstr("ghp_from_file")));
  EXPECT_THAT(files, Not(HasSubstr("ghp_moved")));

  ASSERT_TRUE((*store)->Remove(ctx, "github.com:octo"));
  EXPECT_TRUE(vault.Get(ctx, "github.com", "Octo").error().is(kNotInVault));
  ASSERT_TRUE(vault.Delete(ctx, "github.com", "earlier"));
  EXPECT_TRUE(vault.Delete(ctx, "github.com", "never-there"));
}

}  // namespace
}  // namespace runner::github

// Remote descriptions, failure classes, credential helpers and SSH keys, with git isolated in a
// temporary folder and a bare repository on disk as "origin".

#include "runner/internal/gitops/git_remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/gitops/git_sandbox_test.h"

namespace runner::gitops {
namespace git_remote_test {

using gitsandbox::GitSandbox;

TEST(ParseRemoteURL, Table) {
  struct Case {
    const char* in;
    ParsedRemote want;
  } cases[] = {
      {"", {"none", "", "", ""}},
      {"   \n", {"none", "", "", ""}},
      {"git@github.com:owner/repo.git", {"ssh", "github.com", "owner/repo", "git"}},
      {"ssh://git@host:2222/owner/repo.git", {"ssh", "host", "owner/repo", "git"}},
      {"ssh://host/owner/repo", {"ssh", "host", "owner/repo", ""}},
      {"http://host:8080/owner/repo/", {"https", "host:8080", "owner/repo", ""}},
      {"https://github.com/owner/repo.git", {"https", "github.com", "owner/repo", ""}},
      {"  https://github.com/owner/repo.git\n", {"https", "github.com", "owner/repo", ""}},
      {"https://host", {"https", "host", "", ""}},
      {"https://me@host/o/r", {"https", "host", "o/r", "me"}},
      // A password in the user part is never kept.
      {"https://me:s3cret@host/o/r.git", {"https", "host", "o/r", "me"}},
      {"ssh://me:pw@host:22/o/r", {"ssh", "host", "o/r", "me"}},
      {"https://host/owner/repo.git/", {"https", "host", "owner/repo", ""}},
      {"https://host/.git", {"https", "host", "", ""}},
      {"host:owner/repo", {"other", "", "host:owner/repo", ""}},
      {"C:\\repos\\thing", {"other", "", "C:\\repos\\thing", ""}},
      {"file:///srv/repo.git", {"file", "", "/srv/repo.git", ""}},
      {"./repo", {"file", "", "./repo", ""}},
      {"/srv/repo", {"file", "", "/srv/repo", ""}},
      {"user@host", {"other", "", "user@host", ""}},
  };
  for (const auto& c : cases) {
    ParsedRemote got = parseRemoteURL(c.in);
    EXPECT_EQ(got.protocol, c.want.protocol) << c.in;
    EXPECT_EQ(got.host, c.want.host) << c.in;
    EXPECT_EQ(got.path, c.want.path) << c.in;
    EXPECT_EQ(got.user, c.want.user) << c.in;
  }
}

TEST(TrimGitSuffix, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"owner/repo.git/", "owner/repo"},
               {"/owner/repo/", "owner/repo"},
               {".git", ""},
               {"x.git", "x"},
               {"git", "git"},
               {"a.gitx", "a.gitx"}};
  for (const auto& c : cases) EXPECT_EQ(trimGitSuffix(c.in), c.want) << c.in;
}

TEST(RemoteFailure, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"remote: Repository not found.\nfatal: repository 'x' not found", "auth_required"},
      {"fatal: could not read Username for 'https://h': terminal prompts disabled",
       "auth_required"},
      {"git@h: Permission denied (publickey).", "auth_required"},
      {"fatal: Authentication failed for 'https://h/'", "auth_required"},
      {"The requested URL returned error: 403 Forbidden", "auth_required"},
      {"fatal: unable to access: Could not resolve host: nowhere", "network"},
      {"ssh: connect to host h port 22: Connection refused", "network"},
      {"fatal: '/x' does not appear to be a git repository", "not_found"},
      {"error: 404 Not Found", "not_found"},
      {"fatal: something else", "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(remoteFailure(c.in), c.want) << c.in;
}

TEST(GitFailure, JoinsTextAndKeepsTheRunError) {
  static const base::ErrorKind kRun{"run"};
  base::Error run(kRun, "exit status 1");
  base::Error same = gitFailure("", run);
  EXPECT_EQ(same.message(), "exit status 1");
  base::Error joined = gitFailure("bad key", run);
  EXPECT_EQ(joined.message(), "bad key: exit status 1");
  EXPECT_TRUE(joined.is(kRun));
}

class Remotes : public GitSandbox {
 protected:
  std::string home() const { return root_ + "/home"; }
  std::string globalConfig() {
    auto text = base::fs::readFile(root_ + "/gitconfig");
    return text ? *text : "";
  }
  void script(const std::string& rel, const std::string& body) {
    write(rel, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod((root_ + "/" + rel).c_str(), 0755), 0);
  }
  // A PATH and exec folder that hold git and nothing else, so no keyring helper is found
  // whatever this machine has installed.
  void bareToolbox() {
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/toolbox/bin"));
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/toolbox/exec"));
    ASSERT_TRUE(base::fs::symlink(realGit_, root_ + "/toolbox/bin/git"));
    env_.set("PATH", root_ + "/toolbox/bin");
    env_.set("GIT_EXEC_PATH", root_ + "/toolbox/exec");
  }
  base::Context ctx_ = base::Context::background();
};

TEST_F(Remotes, DescriptionWithoutRemoteStillHasBranchHelpersKeysAndAgent) {
  std::string dir = repo("p");
  git("", {"config", "--global", "credential.helper", "onlyglobal"});
  write("home/.ssh/id_ed25519.pub", "ssh-ed25519 AAAAkey me@box\n");
  env_.set("SSH_AUTH_SOCK", "/tmp/agent.sock");
  RemoteInfo info = remoteInfoOf(ctx_, dir);
  EXPECT_EQ(info.name, "");
  EXPECT_EQ(info.url, "");
  EXPECT_EQ(info.protocol, "none");
  EXPECT_EQ(info.branch, "main");
  EXPECT_EQ(info.upstream, "");
  EXPECT_EQ(info.helpers, std::vector<std::string>{"onlyglobal"});
  ASSERT_EQ(info.sshKeys.size(), 1u);
  EXPECT_EQ(info.sshKeys[0].comment, "me@box");
  EXPECT_TRUE(info.sshAgent);
  base::json::Value v = toJSON(info);
  EXPECT_FALSE(v.contains("user"));
  EXPECT_FALSE(v.contains("ambientLogin"));
  EXPECT_FALSE(v.contains("account"));
  EXPECT_EQ(v["helpers"], base::json::Value::array({"onlyglobal"}));
}

TEST_F(Remotes, DescriptionNeverCarriesThePasswordOfTheAddress) {
  std::string dir = repo("p");
  git("p", {"remote", "add", "origin", "https://me:s3cret@example.com/o/r.git"});
  env_.unset("SSH_AUTH_SOCK");
  RemoteInfo info = remoteInfoOf(ctx_, dir);
  EXPECT_EQ(info.name, "origin");
  EXPECT_EQ(info.url, "https://me@example.com/o/r.git");
  EXPECT_EQ(info.user, "me");
  EXPECT_EQ(info.host, "example.com");
  EXPECT_EQ(info.path, "o/r");
  EXPECT_EQ(info.protocol, "https");
  EXPECT_FALSE(info.sshAgent);
  EXPECT_EQ(base::json::encode(toJSON(info)).find("s3cret"), std::string::npos);
}

TEST_F(Remotes, HelperForTheHostComesFirstAndTheGlobalOneAfter) {
  std::string dir = repo("p");
  git("", {"config", "--global", "credential.helper", "everywhere"});
  EXPECT_EQ(credentialHelpersFor(ctx_, dir, ""), std::vector<std::string>{"everywhere"});
  git("p", {"config", "credential.https://example.com.helper", "forhost"});
  auto helpers = credentialHelpersFor(ctx_, dir, "example.com");
  ASSERT_FALSE(helpers.empty());
  EXPECT_EQ(helpers.back(), "forhost");
}

TEST_F(Remotes, AmbientLoginTakesOnlyTheUserName) {
  std::string dir = repo("p");
  git("", {"config", "--global", "credential.helper",
           "!f() { echo username=bob; echo password=s3cret; }; f"});
  EXPECT_EQ(ambientLoginFor(ctx_, dir, "example.com", "https"), "bob");
  EXPECT_EQ(ambientLoginFor(ctx_, dir, "example.com", "ssh"), "");
  EXPECT_EQ(ambientLoginFor(ctx_, dir, "", "https"), "");
}

TEST_F(Remotes, AmbientLoginIsEmptyWhenNoHelperHoldsOneAndNeverAsksADesktopPrompt) {
  std::string dir = repo("p");
  script("askpass.sh", "touch " + root_ + "/asked\necho typed\n");
  env_.set("SSH_ASKPASS", root_ + "/askpass.sh");
  env_.set("GIT_ASKPASS", root_ + "/askpass.sh");
  EXPECT_EQ(ambientLoginFor(ctx_, dir, "example.com", "https"), "");
  EXPECT_FALSE(base::fs::lstat(root_ + "/asked"));
}

// The helper records its standard input and the command lines of itself and its callers.
TEST_F(Remotes, SaveTokenHandsTheBlockOnStandardInputOnly) {
  std::string dir = repo("p");
  const std::string token = "ghp_TOKEN1234567890";
  // It answers a get with what it was given, as a helper that keeps the token does.
  script("helper.sh", "if [ \"$1\" = get ]; then cat >/dev/null; cat " + root_ +
                          "/stdin; exit 0; fi\n"
                          "cat > " +
                          root_ +
                          "/stdin\n"
                          "pid=$$\n"
                          "for i in 1 2 3 4; do\n"
                          "  tr '\\0' ' ' < /proc/$pid/cmdline >> " +
                          root_ + "/argv; echo >> " + root_ +
                          "/argv\n"
                          "  pid=$(awk '{print $4}' /proc/$pid/stat)\n"
                          "  [ \"$pid\" -gt 1 ] || break\n"
                          "done\n");
  git("", {"config", "--global", "credential.helper", root_ + "/helper.sh"});
  auto helper = saveToken(ctx_, dir, "example.com", "octo", token);
  ASSERT_TRUE(helper) << helper.error().message();
  EXPECT_EQ(*helper, root_ + "/helper.sh");
  auto in = base::fs::readFile(root_ + "/stdin");
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, "protocol=https\nhost=example.com\nusername=octo\npassword=" + token + "\n");
  auto argv = base::fs::readFile(root_ + "/argv");
  ASSERT_TRUE(argv);
  EXPECT_NE(argv->find("store"), std::string::npos) << *argv;
  EXPECT_NE(argv->find("credential approve"), std::string::npos) << *argv;
  EXPECT_EQ(argv->find(token), std::string::npos) << *argv;
}

TEST_F(Remotes, NoKeyringHelperFailsAndLeavesTheGlobalConfigAlone) {
  std::string dir = repo("p");
  bareToolbox();
  std::string before = globalConfig();
  auto helper = ensureCredentialHelper(ctx_, dir);
  ASSERT_FALSE(helper);
  EXPECT_EQ(helper.error().message(),
            "no credential helper that keeps credentials in the system keyring is installed "
            "(git-credential-libsecret)");
  EXPECT_EQ(globalConfig(), before);
  auto saved = saveToken(ctx_, dir, "example.com", "octo", "tok");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), helper.error().message());
  EXPECT_EQ(globalConfig(), before);
}

TEST_F(Remotes, KeyringHelperIsSetGloballyWhenInstalled) {
  std::string dir = repo("p");
  bareToolbox();
  script("toolbox/exec/git-credential-libsecret", "exit 0\n");
  auto helper = ensureCredentialHelper(ctx_, dir);
  ASSERT_TRUE(helper) << helper.error().message();
  EXPECT_EQ(*helper, "libsecret");
  EXPECT_EQ(base::trim(git("", {"config", "--global", "--get-all", "credential.helper"})),
            "libsecret");
  // A configured helper is answered as it is and nothing more is written.
  std::string before = globalConfig();
  EXPECT_EQ(*ensureCredentialHelper(ctx_, dir), "libsecret");
  EXPECT_EQ(globalConfig(), before);
}

TEST_F(Remotes, KeyringHelperOnThePathCountsToo) {
  std::string dir = repo("p");
  bareToolbox();
  script("toolbox/bin/git-credential-libsecret", "exit 0\n");
  auto helper = ensureCredentialHelper(ctx_, dir);
  ASSERT_TRUE(helper) << helper.error().message();
  EXPECT_EQ(*helper, "libsecret");
}

TEST_F(Remotes, PublicKeysSkipEmptyFilesAndKeepOneFieldKeys) {
  write("home/.ssh/b.pub", "ssh-rsa AAAAB3 a  long   comment \n");
  write("home/.ssh/a.pub", "lonely\n");
  write("home/.ssh/c.pub", "  \n");
  write("home/.ssh/id_rsa", "private\n");
  std::vector<SSHKey> keys = publicSSHKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].path, home() + "/.ssh/a.pub");
  EXPECT_EQ(keys[0].type, "lonely");
  EXPECT_EQ(keys[1].type, "ssh-rsa");
  EXPECT_EQ(keys[1].publicKey, "ssh-rsa AAAAB3 a  long   comment");
  EXPECT_EQ(keys[1].comment, "a long comment");
  auto one = readPublicKey(home() + "/.ssh/a.pub");
  ASSERT_FALSE(one);
  EXPECT_TRUE(base::isInputErr(one.error()));
  EXPECT_EQ(one.error().message(), "unreadable public key at " + home() + "/.ssh/a.pub");
  auto two = readPublicKey(home() + "/.ssh/b.pub");
  ASSERT_TRUE(two);
  EXPECT_EQ(toJSON(*two)["comment"], "a long comment");
  EXPECT_FALSE(readPublicKey(home() + "/.ssh/none.pub"));
}

TEST_F(Remotes, PublicKeysOfAHomeWithoutSshFolderAreNone) { EXPECT_TRUE(publicSSHKeys().empty()); }

TEST_F(Remotes, GenerateKeyOnceThenAnswerTheSameKey) {
  VEMORA_NEED_TOOL(testsupport::findTool("ssh-keygen"), "ssh-keygen");
  auto first = generateSSHKey(ctx_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->key.type, "ssh-ed25519");
  EXPECT_EQ(first->key.path, home() + "/.ssh/id_ed25519.pub");
  EXPECT_TRUE(first->key.comment.starts_with("vemora@")) << first->key.comment;
  auto info = base::fs::stat(home() + "/.ssh");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0700u);
  auto second = generateSSHKey(ctx_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->key.publicKey, first->key.publicKey);
}

TEST_F(Remotes, CheckRemoteAgainstABareOriginAndAMissingOne) {
  git("", {"init", "-q", "--bare", "origin.git"});
  std::string dir = repo("p");
  git("p", {"remote", "add", "origin", root_ + "/origin.git"});
  git("p", {"push", "-q", "origin", "main"});
  RemoteCheck ok = checkRemote(ctx_, {}, dir, "origin");
  EXPECT_EQ(ok.code, "");
  EXPECT_NE(ok.output.find("refs/heads/main"), std::string::npos) << ok.output;
  RemoteCheck missing = checkRemote(ctx_, {}, dir, root_ + "/nowhere.git");
  EXPECT_EQ(missing.code, "not_found") << missing.output;
  EXPECT_NE(missing.output.find("does not appear to be a git repository"), std::string::npos);
  RemoteCheck option = checkRemote(ctx_, {}, dir, "--upload-pack=touch " + root_ + "/pwned");
  EXPECT_NE(option.code, "");
  EXPECT_FALSE(base::fs::lstat(root_ + "/pwned"));
}

}  // namespace git_remote_test
}  // namespace runner::gitops

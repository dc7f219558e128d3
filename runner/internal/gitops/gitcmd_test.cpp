// The git runner: how a command line and environment are put together (through a stand-in git
// that records them), the error form, the output forms and the time-out (through real git).

#include "runner/internal/gitops/gitcmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/gitops/git_sandbox_test.h"

namespace runner::gitops {
namespace gitcmd_test {

using gitsandbox::GitSandbox;

// A session that hands out fixed options and entries and counts its closes.
class CountingSession : public GitCredentialSession {
 public:
  explicit CountingSession(std::shared_ptr<std::atomic<int>> closes) : closes_(std::move(closes)) {}
  std::vector<std::string> args() const override {
    return {"-c", "credential.helper=", "-c", "credential.https://example.com.username=me"};
  }
  std::vector<std::string> env(const std::string& exe) const override {
    return {"GIT_ASKPASS=" + exe, "VEMORA_ASKPASS=1"};
  }
  void Close() override { closes_->fetch_add(1); }

 private:
  std::shared_ptr<std::atomic<int>> closes_;
};

// A git first on PATH that writes its arguments and environment to files in the test folder and
// acts by FAKE_MODE; "config" goes to the real git, so the local e-mail check is real.
class GitAssembly : public GitSandbox {
 protected:
  void SetUp() override {
    GitSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write("bin/git",
          "#!/bin/sh\n"
          "if [ \"$1 $2 $3\" = \"-c core.fsmonitor=false config\" ]; then exec " +
              realGit_ +
              " \"$@\"; fi\n"
              "printf '%s\\n' \"$@\" > " +
              root_ +
              "/argv\n"
              "env > " +
              root_ +
              "/env\n"
              "case \"$FAKE_MODE\" in\n"
              "  err) printf 'words\\n'; printf '  boom\\n\\n' >&2; exit 3;;\n"
              "  out) printf '  only out  \\n'; exit 2;;\n"
              "  exit1) printf 'diff text\\n'; exit 1;;\n"
              "  sleep) exec sleep 30;;\n"
              "esac\n"
              "printf ' out \\n'; printf ' err ' >&2\n");
    ASSERT_EQ(::chmod((root_ + "/bin/git").c_str(), 0755), 0);
    const char* path = ::getenv("PATH");
    oldPath_ = path == nullptr ? "" : path;
    ::setenv("PATH", (root_ + "/bin:" + oldPath_).c_str(), 1);
    ::setenv("TERMINAL_TOKEN", "secret-token", 1);
    dir_ = repo("r");
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("TERMINAL_TOKEN");
    GitSandbox::TearDown();
  }

  std::vector<std::string> argv() {
    return base::split(base::trim(*base::fs::readFile(root_ + "/argv")), '\n');
  }
  std::vector<std::string> env() {
    return base::split(base::trim(*base::fs::readFile(root_ + "/env")), '\n');
  }
  std::vector<std::string> envNamed(const std::string& name) {
    std::vector<std::string> out;
    for (auto& e : env()) {
      if (e.starts_with(name + "=")) out.push_back(e);
    }
    return out;
  }
  void installBoth(std::string name, std::string email) {
    auth_ = GitAuth(
        [name, email](const base::Context&, const std::string&) {
          return std::optional<GitIdentity>(GitIdentity{name, email});
        },
        [this](const base::Context&, const std::string&, const std::vector<std::string>&) {
          opened_->fetch_add(1);
          return std::make_unique<CountingSession>(closes_);
        });
  }

  std::string oldPath_;
  std::string dir_;
  GitAuth auth_;
  std::shared_ptr<std::atomic<int>> opened_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> closes_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(GitAssembly, CommandLinesTable) {
  using V = std::vector<std::string>;
  const V creds = {"-c", "credential.helper=", "-c", "credential.https://example.com.username=me"};
  const V ident = {"-c", "user.name=Bot", "-c", "user.email=bot@example.com"};
  const V read = {"--no-optional-locks",
                  "--no-pager",
                  "-c",
                  "core.hooksPath=/dev/null",
                  "-c",
                  "diff.autoRefreshIndex=false",
                  "-c",
                  "log.showSignature=false",
                  "-c",
                  "credential.helper=",
                  "-c",
                  "protocol.allow=never"};
  auto cat = [](std::initializer_list<V> parts) {
    V out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    bool localEmail;
    std::string resolverName;
    V args;
    V want;
    int sessions;
  } cases[] = {
      {"status only reads",
       false,
       "Bot",
       {"status", "--porcelain"},
       cat({read, {"status", "--porcelain"}}),
       0},
      {"a diff shows no program's view",
       false,
       "Bot",
       {"diff", "HEAD"},
       cat({read, {"diff", "--no-ext-diff", "--no-textconv", "HEAD"}}),
       0},
      {"blame without textconv",
       false,
       "Bot",
       {"blame", "--porcelain", "a.txt"},
       cat({read, {"blame", "--no-textconv", "--porcelain", "a.txt"}}),
       0},
      {"the stash list reads", false, "Bot", {"stash", "list"}, cat({read, {"stash", "list"}}), 0},
      {"a stash the user asks for keeps the folder's programs",
       false,
       "Bot",
       {"stash", "push"},
       {"stash", "push"},
       0},
      {"a command that starts nothing runs as it is", false, "Bot", {"version"}, {"version"}, 0},
      {"commit without a local e-mail",
       false,
       "Bot",
       {"commit", "-m", "x"},
       cat({ident, {"commit", "-m", "x"}}),
       0},
      {"commit with a local e-mail", true, "Bot", {"commit", "-m", "x"}, {"commit", "-m", "x"}, 0},
      {"resolver with an empty name", false, "", {"commit", "-m", "x"}, {"commit", "-m", "x"}, 0},
      {"pull gets both, credentials first",
       false,
       "Bot",
       {"pull", "--ff-only"},
       cat({creds, ident, {"pull", "--ff-only"}}),
       1},
      {"fetch gets credentials only",
       false,
       "Bot",
       {"fetch", "origin"},
       cat({creds, {"fetch", "origin"}}),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gitTry("r", {"config", "--local", "--unset-all", "user.email"});
    if (c.localEmail) git("r", {"config", "--local", "user.email", "own@example.com"});
    installBoth(c.resolverName, "bot@example.com");
    *opened_ = 0;
    *closes_ = 0;
    GitRun r = gitExecEnv(base::Context::background(), auth_, dir_, kGitShort, {}, c.args);
    ASSERT_TRUE(r) << r.error().message();
    // Every git child has the folder's file-system monitor off, whatever else it gets; a read
    // also every other program of the folder.
    EXPECT_EQ(argv(), cat({{"-c", "core.fsmonitor=false"}, c.want}));
    EXPECT_EQ(opened_->load(), c.sessions);
    EXPECT_EQ(closes_->load(), c.sessions);
    EXPECT_EQ(envNamed("VEMORA_ASKPASS").size(), static_cast<size_t>(c.sessions));
  }
}

TEST_F(GitAssembly, EnvironmentIsCleanedFixedAndOverridable) {
  installBoth("Bot", "bot@example.com");
  ::setenv("GIT_EDITOR", "vi", 1);
  GitRun r = gitExecEnv(base::Context::background(), auth_, dir_, kGitShort,
                        {"GIT_SEQUENCE_EDITOR=my-editor"}, {"rebase", "-i", "HEAD"});
  ASSERT_TRUE(r) << r.error().message();
  ::unsetenv("GIT_EDITOR");
  EXPECT_EQ(envNamed("GIT_SEQUENCE_EDITOR"),
            std::vector<std::string>{"GIT_SEQUENCE_EDITOR=my-editor"});
  EXPECT_EQ(envNamed("GIT_EDITOR"), std::vector<std::string>{"GIT_EDITOR=true"});
  EXPECT_EQ(envNamed("GIT_TERMINAL_PROMPT"), std::vector<std::string>{"GIT_TERMINAL_PROMPT=0"});
  EXPECT_EQ(envNamed("LC_ALL"), std::vector<std::string>{"LC_ALL=C"});
  EXPECT_TRUE(envNamed("TERMINAL_TOKEN").empty());
  for (const auto& e : env()) EXPECT_EQ(e.find("secret-token"), std::string::npos) << e;
  // Both texts untrimmed.
  EXPECT_EQ(r.out, " out \n");
  EXPECT_EQ(r.err, " err ");
}

TEST_F(GitAssembly, FailuresAndOutputForms) {
  const auto bg = base::Context::background();
  GitRun err = gitExecEnv(bg, dir_, kGitShort, {"FAKE_MODE=err"}, {"status"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "git status: boom: exit status 3");
  EXPECT_EQ(gitExitCode(err.error()), 3);
  EXPECT_EQ(err.out, "words\n");

  GitRun out = gitExecEnv(bg, dir_, kGitShort, {"FAKE_MODE=out"}, {"log"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "git log: only out: exit status 2");

  GitRun missing = gitExecEnv(bg, root_ + "/nowhere", kGitShort, {}, {"status"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("git status: : ")) << missing.error().message();
  EXPECT_EQ(gitExitCode(missing.error()), -1);

  EXPECT_EQ(*gitOut(bg, dir_, kGitShort, {"status"}), "out");
  GitCombined both = gitCombined(bg, dir_, kGitShort, {"status"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both.text, "out \n err");
}

TEST_F(GitAssembly, DiffOutTakesExitOne) {
  ::setenv("FAKE_MODE", "exit1", 1);
  auto diff = gitDiffOut(base::Context::background(), dir_, {"diff"});
  auto plain = gitOut(base::Context::background(), dir_, kGitShort, {"diff"});
  ::setenv("FAKE_MODE", "err", 1);
  auto failed = gitDiffOut(base::Context::background(), dir_, {"diff"});
  ::unsetenv("FAKE_MODE");
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(*diff, "diff text\n");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "git diff: diff text: exit status 1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "git diff: boom: exit status 3");
}

TEST_F(GitAssembly, TimeoutKillsTheChildAndClosesTheSession) {
  installBoth("Bot", "bot@example.com");
  auto start = base::Clock::now();
  GitRun r = gitExecEnv(base::Context::background(), auth_, dir_, std::chrono::milliseconds(200),
                        {"FAKE_MODE=sleep"}, {"fetch"});
  ASSERT_FALSE(r);
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(r.error().message().starts_with("git fetch: : ")) << r.error().message();
  EXPECT_EQ(gitExitCode(r.error()), -1);
  EXPECT_EQ(closes_->load(), 1);
}

TEST(SafeArg, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"  main ", "main"}, {" --all", ""}, {"-n", ""},    {"", ""},
               {"a-b", "a-b"},      {"\t-x\n", ""}, {"x y", "x y"}};
  for (const auto& c : cases) EXPECT_EQ(safeArg(c.in), c.want) << c.in;
}

class GitRunner : public GitSandbox {};

TEST_F(GitRunner, RealGitErrorAndLocalIdentity) {
  std::string dir = repo("r");
  const auto bg = base::Context::background();
  auto bad = gitOut(bg, dir, kGitShort, {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "git rev-parse: fatal: Needed a single revision: exit status 128");
  EXPECT_FALSE(repoIdentitySet(bg, dir));
  git("r", {"config", "--local", "user.email", "  "});
  EXPECT_FALSE(repoIdentitySet(bg, dir));
  git("r", {"config", "--local", "user.email", "me@example.com"});
  EXPECT_TRUE(repoIdentitySet(bg, dir));
}

TEST_F(GitRunner, LargeOutputIsKeptWhole) {
  // Past the process layer's default cap of 16 MiB.
  std::string big(17u << 20, 'x');
  for (size_t i = 80; i < big.size(); i += 81) big[i] = '\n';
  write("r/big.txt", big);
  std::string dir = repo("r");
  auto shown =
      gitExecEnv(base::Context::background(), dir, kGitShort, {}, {"show", "HEAD:big.txt"});
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown.out.size(), big.size());
}

// A git whose output never ends is ended once the caller has the lines it wants; without that the
// run would last until its time-out and fail.
TEST_F(GitRunner, LinesEndGitOnceTheCallerHasEnough) {
  std::string dir = repo("r");
  std::vector<std::string> seen;
  auto r = gitLines(base::Context::background(), dir, kGitShort,
                    {"-c", "alias.forever=!yes line", "forever"}, [&](std::string_view line) {
                      seen.emplace_back(line);
                      return seen.size() < 3;
                    });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"line", "line", "line"}));
  EXPECT_TRUE(r.out.empty());

  // Read to the end, git's own failure is still the run's.
  seen.clear();
  auto all = gitLines(base::Context::background(), dir, kGitShort, {"ls-files"},
                      [&](std::string_view line) {
                        seen.emplace_back(line);
                        return true;
                      });
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(seen, std::vector<std::string>{"a.txt"});
  auto bad =
      gitLines(base::Context::background(), dir, kGitShort,
               {"rev-parse", "--verify", "no-such-ref"}, [](std::string_view) { return true; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "git rev-parse: fatal: Needed a single revision: exit status 128");
}

}  // namespace gitcmd_test
}  // namespace runner::gitops

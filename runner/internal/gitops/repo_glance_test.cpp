#include "runner/internal/gitops/repo_glance.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/gitops/git_sandbox_test.h"

namespace runner::gitops {
namespace {

class RepoGlanceTest : public gitsandbox::GitSandbox {
 public:
  using GitSandbox::git;
  using GitSandbox::repo;
  using GitSandbox::root_;
  using GitSandbox::write;

 protected:
  // What git itself prints, trimmed, or nothing when it fails.
  std::optional<std::string> gitSays(const std::string& rel, std::vector<std::string> args) {
    auto out = gitTry(rel, std::move(args));
    if (!out) return std::nullopt;
    return base::trim(*out);
  }
};

struct Case {
  const char* name;
  std::function<void(RepoGlanceTest&)> setup;  // leaves a work tree at root_/"w"
  Glance::State branch;
  Glance::State origin;
};

// Every answer the reader gives is checked against git's own; the expected states say where the
// reader must not fall back to git.
TEST_F(RepoGlanceTest, AgreesWithGit) {
  const Case cases[] = {
      {"plain", [](RepoGlanceTest& t) { t.repo("w"); }, Glance::kKnown, Glance::kAbsent},
      {"detached",
       [](RepoGlanceTest& t) {
         t.repo("w");
         t.git("w", {"checkout", "-q", "--detach"});
       },
       Glance::kKnown, Glance::kAbsent},
      {"unborn",
       [](RepoGlanceTest& t) {
         t.git("", {"init", "-q", "w"});
       },
       Glance::kAbsent, Glance::kAbsent},
      {"packed",
       [](RepoGlanceTest& t) {
         t.repo("w");
         t.git("w", {"checkout", "-q", "-b", "feature/x"});
         t.git("w", {"pack-refs", "--all"});
       },
       Glance::kKnown, Glance::kAbsent},
      {"origin with quotes and comments",
       [](RepoGlanceTest& t) {
         t.repo("w");
         std::string cfg = t.root_ + "/w/.git/config";
         auto text = base::fs::readFile(cfg);
         ASSERT_TRUE(text);
         *text +=
             "[remote \"origin\"] # the one\n\turl = \"https://example.com/a b\"  ; note\n"
             "\turl = https://second.example.com/x\n[Remote \"Origin\"]\n\turl = nope\n";
         ASSERT_TRUE(base::fs::writeFileAtomic(cfg, *text, 0644));
       },
       Glance::kKnown, Glance::kKnown},
      {"origin continued over two lines",
       [](RepoGlanceTest& t) {
         t.repo("w");
         std::string cfg = t.root_ + "/w/.git/config";
         auto text = base::fs::readFile(cfg);
         ASSERT_TRUE(text);
         *text += "[remote.origin]\n\tURL = https://example.com/\\\nrepo.git\\t\n";
         ASSERT_TRUE(base::fs::writeFileAtomic(cfg, *text, 0644));
       },
       Glance::kKnown, Glance::kKnown},
      {"origin rewritten by insteadOf",
       [](RepoGlanceTest& t) {
         t.repo("w");
         t.git("w", {"remote", "add", "origin", "gh:me/app"});
         t.git("w", {"config", "url.https://github.com/.insteadOf", "gh:"});
       },
       Glance::kKnown, Glance::kAskGit},
      {"config include",
       [](RepoGlanceTest& t) {
         t.repo("w");
         t.write("extra.cfg", "[remote \"origin\"]\n\turl = https://example.com/inc\n");
         t.git("w", {"config", "include.path", t.root_ + "/extra.cfg"});
       },
       Glance::kAskGit, Glance::kAskGit},
      {"branch named like a remote",
       [](RepoGlanceTest& t) {
         t.repo("up");
         t.git("", {"clone", "-q", "up", "w"});
         t.git("w", {"checkout", "-q", "-b", "origin"});
       },
       Glance::kAskGit, Glance::kKnown},
      {"branch named like a tag",
       [](RepoGlanceTest& t) {
         t.repo("w");
         t.git("w", {"tag", "main"});
       },
       Glance::kAskGit, Glance::kAbsent},
      {"linked worktree",
       [](RepoGlanceTest& t) {
         t.repo("main");
         t.git("main", {"remote", "add", "origin", "https://user:secret@example.com/r.git"});
         t.git("main", {"worktree", "add", "-q", "-b", "side", "../w"});
       },
       Glance::kKnown, Glance::kKnown},
      {"linked worktree, packed and detached",
       [](RepoGlanceTest& t) {
         t.repo("main");
         t.git("main", {"worktree", "add", "-q", "--detach", "../w"});
         t.git("main", {"pack-refs", "--all"});
       },
       Glance::kKnown, Glance::kAbsent},
      {"not a repository", [](RepoGlanceTest& t) { t.write("w/.git/HEAD", "ref: refs/heads/x\n"); },
       Glance::kAskGit, Glance::kAskGit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::removeAll(root_ + "/w"));
    ASSERT_TRUE(base::fs::removeAll(root_ + "/main"));
    ASSERT_TRUE(base::fs::removeAll(root_ + "/up"));
    c.setup(*this);
    if (HasFatalFailure()) return;
    std::string w = root_ + "/w";
    bool outside = outsideConfigTouchesOrigin();
    EXPECT_FALSE(outside);

    Glance b = glanceBranch(w);
    EXPECT_EQ(b.state, c.branch);
    auto gitBranch = gitSays("w", {"rev-parse", "--abbrev-ref", "HEAD"});
    if (b.state == Glance::kKnown) {
      EXPECT_EQ(gitBranch, b.value);
    }
    if (b.state == Glance::kAbsent) {
      EXPECT_FALSE(gitBranch);
    }

    Glance o = glanceOrigin(w, outside);
    EXPECT_EQ(o.state, c.origin);
    auto gitOrigin = gitSays("w", {"remote", "get-url", "origin"});
    if (o.state == Glance::kKnown) {
      EXPECT_EQ(gitOrigin, o.value);
    }
    if (o.state == Glance::kAbsent) {
      EXPECT_FALSE(gitOrigin);
    }
  }
}

TEST_F(RepoGlanceTest, OutsideConfigThatCanChangeOrigin) {
  const struct {
    const char* global;
    bool touches;
  } cases[] = {
      {"[user]\n\tname = T\n", false},
      {"[url \"https://github.com/\"]\n\tinsteadOf = gh:\n", true},
      {"[remote \"origin\"]\n\turl = x\n", true},
      {"[includeIf \"gitdir:~/w/\"]\n\tpath = x\n", true},
      {"[broken\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.global);
    write("gitconfig", c.global);
    EXPECT_EQ(outsideConfigTouchesOrigin(), c.touches);
  }
  write("gitconfig", "");
  env_.set("GIT_CONFIG_COUNT", "1");
  EXPECT_TRUE(outsideConfigTouchesOrigin());
}

}  // namespace
}  // namespace runner::gitops

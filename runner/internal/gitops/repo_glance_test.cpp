#include "runner/internal/gitops/repo_glance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>

#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/gitops/git_sandbox_test.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::gitops {

using runner::workspace::Manager;
using runner::workspace::Summary;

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

// The listing starts one git process per workspace, and every change shows at the next call.
class ListingTest : public gitsandbox::GitSandbox {
 protected:
  void SetUp() override {
    GitSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    log_ = root_ + "/git.log";
    write("bin/git", "#!/bin/sh\necho \"$*\" >> '" + log_ + "'\nexec '" + realGit_ + "' \"$@\"\n");
    ASSERT_EQ(::chmod((root_ + "/bin/git").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    env_.set("PATH", root_ + "/bin:" + (path != nullptr ? path : ""));
  }
  std::vector<std::string> calls() {
    auto text = base::fs::readFile(log_);
    (void)base::fs::removeAll(log_);
    if (!text) return {};
    return base::split(base::trim(*text), '\n');
  }
  std::map<std::string, Summary> list(const Manager& m) {
    auto got = m.List(base::Context::background());
    EXPECT_TRUE(got) << got.error().message();
    std::map<std::string, Summary> out;
    if (got) {
      for (auto& s : *got) out[s.id] = s;
    }
    return out;
  }
  std::string log_;
};

TEST_F(ListingTest, OneGitProcessPerWorkspaceAndChangesShowAtOnce) {
  repo("root/app");
  git("root/app", {"worktree", "add", "-q", "-b", "side", "../side"});
  calls();
  Manager m{root_ + "/root"};

  auto l = list(m);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l["app"].branch, "main");
  EXPECT_EQ(l["side"].branch, "side");
  EXPECT_FALSE(l["app"].dirty);
  EXPECT_EQ(calls(), (std::vector<std::string>{"status --porcelain", "status --porcelain"}));

  // The same changes made in the repository and then in its linked worktree: each shows at the
  // next call, for the workspace it was made in.
  for (const std::string id : {"app", "side"}) {
    const std::string dir = "root/" + id;
    const struct {
      const char* what;
      std::function<void()> change;
      std::function<void(const Summary&)> check;
    } steps[] = {
        {"unstaged edit in a subfolder",
         [&] {
           write(dir + "/deep/er/f.txt", "x\n");
           git(dir, {"add", "-A"});
           git(dir, {"commit", "-q", "-m", "f"});
           write(dir + "/deep/er/f.txt", "y\n");
         },
         [](const Summary& s) { EXPECT_TRUE(s.dirty); }},
        {"commit",
         [&] {
           git(dir, {"commit", "-q", "-am", "g"});
         },
         [](const Summary& s) { EXPECT_FALSE(s.dirty); }},
        {"untracked file", [&] { write(dir + "/new.txt", "n\n"); },
         [](const Summary& s) { EXPECT_TRUE(s.dirty); }},
        {"branch switch",
         [&] {
           git(dir, {"checkout", "-q", "-b", id + "-next"});
         },
         [&](const Summary& s) { EXPECT_EQ(s.branch, id + "-next"); }},
        {"new origin URL",
         [&] {
           if (gitTry(dir, {"remote", "get-url", "origin"})) {
             git(dir, {"remote", "set-url", "origin", "https://example.com/" + id + ".git"});
           } else {
             git(dir, {"remote", "add", "origin", "https://u:pw@example.com/" + id + ".git"});
           }
         },
         [&](const Summary& s) {
           EXPECT_EQ(s.upstream, id == "app" ? "https://u@example.com/app.git"
                                             : "https://example.com/side.git");
         }},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(id + ": " + step.what);
      step.change();
      calls();
      auto now = list(m);
      ASSERT_EQ(now.size(), 2u);
      step.check(now[id]);
      // Both share the repository's config and so see the same origin.
      EXPECT_EQ(now["side"].upstream, now["app"].upstream);
      EXPECT_EQ(calls(), (std::vector<std::string>{"status --porcelain", "status --porcelain"}));
    }
  }
}

}  // namespace
}  // namespace runner::gitops

// The repository readers: parser tables on git's own output forms, and real repositories for the
// state, status, diffs, history and remote probes.

#include "runner/internal/gitops/git.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"
#include "runner/internal/gitops/git_sandbox_test.h"

namespace runner::gitops {
namespace git_readers_test {

using gitsandbox::GitSandbox;
using V = std::vector<std::string>;

logOptions opts(void (*set)(logOptions&)) {
  logOptions o;
  set(o);
  return o;
}

TEST(ParseChanges, PorcelainTable) {
  testsupport::TempDir tmp("vemora-porcelain");
  ASSERT_TRUE(base::fs::writeFileAtomic(tmp / "two.txt", "a\nb", 0644));
  ASSERT_TRUE(base::fs::writeFileAtomic(tmp / "empty.txt", "", 0644));
  NumstatTable numstat{{"new.txt", {3, 1}}, {"m.txt", {2, 2}}, {"both.txt", {5, 0}}};
  struct Case {
    const char* line;
    const char* path;
    const char* status;
    bool staged;
    int64_t add, del;
  } cases[] = {
      {"R  old.txt -> new.txt", "new.txt", "R", true, 3, 1},
      {" M m.txt", "m.txt", "M", false, 2, 2},
      {"M  m.txt", "m.txt", "M", true, 2, 2},
      {"MM both.txt", "both.txt", "M", true, 5, 0},
      {"UU c.txt", "c.txt", "C", false, 0, 0},
      {"AA c.txt", "c.txt", "C", false, 0, 0},
      {"DD c.txt", "c.txt", "C", false, 0, 0},
      {"AU c.txt", "c.txt", "C", false, 0, 0},
      {"?? two.txt", "two.txt", "U", false, 2, 0},
      {"?? empty.txt", "empty.txt", "U", false, 0, 0},
      {"?? gone.txt", "gone.txt", "U", false, 0, 0},
      {"A  added.txt", "added.txt", "A", true, 0, 0},
      {" D del.txt", "del.txt", "D", false, 0, 0},
      {"?? \"sp ace\\303\\251.txt\"", "sp ace\xc3\xa9.txt", "U", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = parseChanges(tmp.path(), c.line, numstat);
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got[0].path, c.path) << c.line;
    EXPECT_EQ(got[0].status, c.status) << c.line;
    EXPECT_EQ(got[0].staged, c.staged) << c.line;
    EXPECT_EQ(got[0].add, c.add) << c.line;
    EXPECT_EQ(got[0].del, c.del) << c.line;
  }
  // Short lines are skipped; the order is the lines'.
  auto many = parseChanges(tmp.path(), "?? two.txt\nab\n M m.txt\n\n", numstat);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[1].path, "m.txt");
}

TEST(ParseNumstat, TableWithRenamesAndBinaries) {
  NumstatTable t = parseNumstat(
      "1\t2\tplain.txt\n-\t-\tpic.png\n3\t0\tsrc/{old => new}/f.c\n4\t4\tsrc/{gone => }/g.c\n"
      "5\t1\ta.txt => b.txt\n6\t0\t\"q\\tx.txt\"\nbad line\n7\t7\tplain.txt\n");
  EXPECT_EQ(t["plain.txt"], (std::pair<int64_t, int64_t>{7, 7}));
  EXPECT_EQ(t["pic.png"], (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(t["src/new/f.c"], (std::pair<int64_t, int64_t>{3, 0}));
  EXPECT_EQ(t["src/g.c"], (std::pair<int64_t, int64_t>{4, 4}));
  EXPECT_EQ(t["b.txt"], (std::pair<int64_t, int64_t>{5, 1}));
  EXPECT_EQ(t["q\tx.txt"], (std::pair<int64_t, int64_t>{6, 0}));
  EXPECT_EQ(t.size(), 6u);
  EXPECT_EQ(numstatPath("{ => lib}/x"), "lib/x");
  EXPECT_EQ(numstatPath("a}b{ => c"), "c");
}

TEST(UnquotePath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"\"a\\tb\"", "a\tb"},
      {"\"caf\\303\\251\"", "caf\xc3\xa9"},
      {"\"q\\\"uote\\\\\"", "q\"uote\\"},
      {"\"", "\""},
      {"\"bad\\9\"", "\"bad\\9\""},
      {"\"cut\\30\"", "\"cut\\30\""},
      {"\"in\"side\"", "\"in\"side\""},
      {"\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unquotePath(c.in), c.want) << c.in;
}

TEST(CountLines, OnlyRegularFilesInPieces) {
  testsupport::TempDir tmp("vemora-count");
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
  ASSERT_TRUE(base::fs::writeFileAtomic(tmp / "big", big, 0644));
  ASSERT_TRUE(base::fs::writeFileAtomic(tmp / "two", "a\nb", 0644));
  ASSERT_TRUE(base::fs::writeFileAtomic(tmp / "end", "a\nb\n", 0644));
  ASSERT_TRUE(base::fs::symlink("/dev/zero", tmp / "zero"));
  ASSERT_TRUE(base::fs::symlink(tmp / "two", tmp / "link"));
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(base::fs::makeDirAll(tmp / "out"));
  ASSERT_TRUE(base::fs::writeFileAtomic(tmp / "out/f", "a\nb\n", 0644));
  ASSERT_TRUE(base::fs::symlink(tmp / "out", tmp / "away"));
  auto root = base::fs::openRoot(tmp.path());
  ASSERT_TRUE(root);
  int r = root->get();
  EXPECT_EQ(countLines(r, "big"), 2001);  // 2000 line feeds and an open last line
  EXPECT_EQ(countLines(r, "two"), 2);
  EXPECT_EQ(countLines(r, "end"), 2);
  EXPECT_EQ(countLines(r, "out/f"), 2);
  for (const char* none : {"zero", "link", "fifo", "missing", "", "away/f"}) {
    EXPECT_EQ(countLines(r, none), 0) << none;
  }
}

TEST(PickDefaultRemote, Table) {
  struct Case {
    const char* remotes;
    const char* want;
  } cases[] = {{"", ""},
               {"fork\n", "fork"},
               {"upstream\nfork\n", ""},
               {"upstream\norigin\nfork", "origin"},
               {"  \n fork \n\n", "fork"}};
  for (const auto& c : cases) EXPECT_EQ(pickDefaultRemote(c.remotes), c.want) << c.remotes;
}

TEST(RedactRemoteURL, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://me:TOKEN@host/o/r.git", "https://me@host/o/r.git"},
      {"https://host/o/r.git", "https://host/o/r.git"},
      {"https://ghp_abc123@github.com/o/r", "https://github.com/o/r"},
      {"https://github_pat_x:y@github.com/o/r", "https://github.com/o/r"},
      {"https://gho_a:x-oauth-basic@host/o", "https://host/o"},
      {"https://me@host/o@x", "https://me@host/o@x"},
      {"https://:pw@host/o", "https://host/o"},
      {"ssh://git@host:22/o/r", "ssh://git@host:22/o/r"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"ghs_tok@github.com:o/r.git", "github.com:o/r.git"},
      {"/srv/repos/r.git", "/srv/repos/r.git"},
      {"https://a:b@host?x=@y", "https://a@host?x=@y"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactRemoteURL(c.in), c.want) << c.in;
}

TEST(LogArgs, Table) {
  const std::string kPretty = "--pretty=format:%h%x1f%p%x1f%D%x1f%an%x1f%cr%x1f%ct%x1f%s";
  struct Case {
    const char* name;
    logOptions o;
    V want;
  } cases[] = {
      {"defaults", logOptions{}, {"log", "-n", "30", kPretty}},
      {"count", opts([](logOptions& o) { o.N = 5; }), {"log", "-n", "5", kPretty}},
      {"author --all dropped",
       opts([](logOptions& o) {
         o.N = 1;
         o.Author = "--all";
       }),
       {"log", "-n", "1", kPretty}},
      {"all over ref",
       opts([](logOptions& o) {
         o.N = 2;
         o.Ref = "dev";
         o.All = true;
       }),
       {"log", "-n", "2", kPretty, "--all"}},
      {"every filter",
       opts([](logOptions& o) {
         o.N = 3;
         o.Author = " ann ";
         o.Grep = "fix";
         o.Since = "2 days";
         o.Until = "now";
         o.Ref = "v1";
       }),
       {"log", "-n", "3", kPretty, "v1", "--author=ann", "--fixed-strings", "--regexp-ignore-case",
        "--grep=fix", "--since=2 days", "--until=now"}},
      {"dashed ref and filters dropped",
       opts([](logOptions& o) {
         o.N = 1;
         o.Grep = "-x";
         o.Since = "--y";
         o.Until = " -z";
         o.Ref = "-r";
       }),
       {"log", "-n", "1", kPretty}},
  };
  for (const auto& c : cases) EXPECT_EQ(logArgs(c.o), c.want) << c.name;
}

TEST(SplitRefs, Table) {
  struct Case {
    const char* in;
    V want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"HEAD -> main, origin/main, tag: v1.0", {"HEAD", "main", "origin/main", "tag: v1.0"}},
      {" dev ,, x ", {"dev", "x"}},
      {"HEAD", {"HEAD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitRefs(c.in), c.want) << c.in;
}

TEST(FirstLineOfText, Table) {
  EXPECT_EQ(firstLineOfText("\n  \n  fatal: no such path 'x'  \nmore"), "fatal: no such path 'x'");
  EXPECT_EQ(firstLineOfText(" \n\t\n"), "");
}

class GitReaders : public GitSandbox {
 protected:
  const base::Context bg_ = base::Context::background();
};

TEST_F(GitReaders, MergeStateFollowsTheMarkerOrder) {
  std::string dir = repo("r");
  std::string gd = dir + "/.git";
  EXPECT_EQ(mergeStateOf(bg_, dir), "clean");
  struct Step {
    const char* entry;
    bool folder;
    const char* want;
  } steps[] = {{"MERGE_HEAD", false, "merge"},
               {"REVERT_HEAD", false, "revert"},
               {"CHERRY_PICK_HEAD", false, "cherry-pick"},
               {"rebase-apply", true, "rebase"},
               {"rebase-merge", true, "rebase"}};
  // Each marker added on top of the earlier ones takes over where it comes first.
  for (const auto& s : steps) {
    if (s.folder) {
      ASSERT_TRUE(base::fs::makeDirAll(gd + "/" + s.entry));
    } else {
      ASSERT_TRUE(base::fs::writeFileAtomic(gd + "/" + s.entry, "x\n", 0644));
    }
    EXPECT_EQ(mergeStateOf(bg_, dir), s.want) << s.entry;
  }
  EXPECT_EQ(mergeStateOf(bg_, root_ + "/home"), "clean");
}

TEST_F(GitReaders, StatusOfAConflictedMergeWithRenameAndUntracked) {
  write("r/b.txt", "base\n");
  write("r/old.txt", "1\n2\n3\n");
  std::string dir = repo("r");
  git("r", {"checkout", "-q", "-b", "side"});
  write("r/b.txt", "side\n");
  git("r", {"commit", "-qam", "side"});
  git("r", {"checkout", "-q", "main"});
  write("r/b.txt", "main\n");
  git("r", {"commit", "-qam", "main"});
  EXPECT_FALSE(gitTry("r", {"merge", "-q", "side"}));
  git("r", {"mv", "old.txt", "new name.txt"});
  write("r/a.txt", "one\ntwo\nthree\n");
  write("r/notes/u.txt", "x\ny");

  auto st = statusOf(bg_, dir);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->branch, "main");
  EXPECT_EQ(st->upstream, "local");
  EXPECT_EQ(st->ahead, 0);
  EXPECT_EQ(st->state, "merge");
  EXPECT_EQ(st->conflicts, V{"b.txt"});
  std::map<std::string, GitChange> by;
  for (const auto& c : st->changes) by[c.path] = c;
  EXPECT_EQ(by["b.txt"].status, "C");
  EXPECT_EQ(by["new name.txt"].status, "R");
  EXPECT_TRUE(by["new name.txt"].staged);
  EXPECT_EQ(by["a.txt"].status, "M");
  EXPECT_FALSE(by["a.txt"].staged);
  EXPECT_EQ(by["a.txt"].add, 1);
  EXPECT_EQ(by["notes/u.txt"].status, "U");
  EXPECT_EQ(by["notes/u.txt"].add, 2);
  auto conflicts = conflictsOf(bg_, dir);
  ASSERT_TRUE(conflicts);
  EXPECT_EQ(*conflicts, V{"b.txt"});
  syncResult sr = finishSync(bg_, dir, "words");
  EXPECT_EQ(base::json::encode(toJSON(sr)),
            R"({"output":"words","state":"merge","conflicts":["b.txt"]})");

  auto outside = statusOf(bg_, root_ + "/home");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message().starts_with("git rev-parse: fatal: not a git repository"))
      << outside.error().message();
}

TEST_F(GitReaders, RemoteProbesAgainstABareOrigin) {
  std::string dir = repo("r");
  git("", {"init", "-q", "--bare", "origin.git"});
  git("r", {"remote", "add", "origin", root_ + "/origin.git"});
  git("r", {"push", "-q", "-u", "origin", "main"});
  git("", {"clone", "-q", "origin.git", "other"});
  write("other/x.txt", "x\n");
  git("other", {"add", "x.txt"});
  git("other", {"commit", "-qm", "theirs"});
  git("other", {"push", "-q", "origin", "main"});
  write("r/a.txt", "mine\n");
  git("r", {"commit", "-qam", "mine1"});
  write("r/a.txt", "mine again\n");
  git("r", {"commit", "-qam", "mine2"});
  git("r", {"fetch", "-q"});

  auto st = statusOf(bg_, dir);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->upstream, root_ + "/origin.git");
  EXPECT_EQ(st->ahead, 2);
  EXPECT_EQ(st->behind, 1);
  EXPECT_EQ(upstreamOf(bg_, dir), "origin/main");
  EXPECT_EQ(defaultRemote(bg_, dir), "origin");
  EXPECT_EQ(*headBranch(bg_, dir), "main");
  EXPECT_TRUE(remoteHasBranch(bg_, {}, dir, "origin", "main"));
  EXPECT_FALSE(remoteHasBranch(bg_, {}, dir, "origin", "nope"));
  EXPECT_FALSE(remoteHasBranch(bg_, {}, dir, "nowhere", "main"));

  auto b = branchesOf(bg_, dir);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->current, "main");
  EXPECT_EQ(b->local, V{"main"});
  EXPECT_EQ(b->remotes, V{"origin/main"});

  git("r", {"checkout", "-q", "--detach"});
  EXPECT_EQ(*headBranch(bg_, dir), "");
  EXPECT_EQ(upstreamOf(bg_, dir), "");
  std::string sha = base::trim(git("r", {"rev-parse", "--short", "HEAD"}));
  EXPECT_EQ(namedHead(bg_, dir, "HEAD"), "detached at " + sha);
  EXPECT_EQ(namedHead(bg_, dir, "main"), "main");
  EXPECT_EQ(branchesOf(bg_, dir)->current, "HEAD");
  EXPECT_EQ(statusOf(bg_, dir)->branch, "detached at " + sha);
}

TEST_F(GitReaders, RebaseNamesDuringAStoppedRebase) {
  std::string dir = repo("r");
  git("r", {"checkout", "-q", "-b", "topic"});
  write("r/a.txt", "topic\n");
  git("r", {"commit", "-qam", "topic"});
  git("r", {"checkout", "-q", "main"});
  write("r/a.txt", "main\n");
  git("r", {"commit", "-qam", "main"});
  git("r", {"checkout", "-q", "topic"});
  EXPECT_FALSE(gitTry("r", {"rebase", "--merge", "main"}));
  RebaseNames n = rebaseNames(bg_, dir);
  EXPECT_EQ(n.onto, "main");
  EXPECT_EQ(n.head, "topic");
  EXPECT_EQ(namedHead(bg_, dir, "HEAD"), "topic");
  EXPECT_EQ(mergeStateOf(bg_, dir), "rebase");
  git("r", {"rebase", "--abort"});
  EXPECT_EQ(rebaseNames(bg_, dir).head, "");
}

TEST_F(GitReaders, DiffsChangesAndBlobs) {
  std::string dir = repo("r");
  std::string first = base::trim(git("r", {"rev-parse", "HEAD"}));
  write("r/a.txt", "one\n2\n");
  write("r/b.txt", "b\n");
  git("r", {"add", "-A"});
  git("r", {"commit", "-qm", "second"});
  git("r", {"mv", "b.txt", "c.txt"});
  git("r", {"commit", "-qm", "third"});

  auto changes = changesBetween(bg_, dir, first, "HEAD");
  ASSERT_TRUE(changes) << changes.error().message();
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ((*changes)[0].path, "a.txt");
  EXPECT_EQ((*changes)[0].status, "M");
  EXPECT_EQ((*changes)[0].add, 1);
  EXPECT_EQ((*changes)[0].del, 1);
  EXPECT_EQ((*changes)[1].path, "c.txt");
  EXPECT_EQ((*changes)[1].status, "A");
  auto renamed = changesBetween(bg_, dir, "HEAD~1", "");
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->size(), 1u);
  EXPECT_EQ((*renamed)[0].status, "R");
  EXPECT_EQ((*renamed)[0].path, "c.txt");
  EXPECT_FALSE(changesBetween(bg_, dir, "no-such", ""));

  auto d = diffRange(bg_, dir, first, "HEAD", "a.txt");
  ASSERT_TRUE(d);
  EXPECT_NE(d->find("+2\n"), std::string::npos);
  EXPECT_EQ(d->find("c.txt"), std::string::npos);

  auto blob = showBlob(bg_, dir, first, "a.txt");
  ASSERT_TRUE(blob);
  EXPECT_TRUE(blob->found);
  EXPECT_EQ(blob->text, "one\ntwo\n");
  for (auto [ref, path] : {std::pair{"HEAD", "nope.txt"}, std::pair{"no-such", "a.txt"},
                           std::pair{first.c_str(), "c.txt"}}) {
    auto missing = showBlob(bg_, dir, ref, path);
    ASSERT_TRUE(missing) << ref << ":" << path << " " << missing.error().message();
    EXPECT_FALSE(missing->found) << ref << ":" << path;
  }

  write("r/a.txt", "changed\n");
  write("r/new.txt", "n1\nn2\n");
  auto tracked = diffPath(bg_, dir, "a.txt");
  ASSERT_TRUE(tracked);
  EXPECT_TRUE(tracked->found);
  EXPECT_NE(tracked->text.find("+changed"), std::string::npos);
  auto untracked = diffPath(bg_, dir, "new.txt");
  ASSERT_TRUE(untracked) << untracked.error().message();
  EXPECT_TRUE(untracked->found);
  EXPECT_NE(untracked->text.find("+n1\n+n2\n"), std::string::npos);
  auto none = diffPath(bg_, dir, "none.txt");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
}

TEST_F(GitReaders, HistoryWithFilters) {
  std::string dir = repo("r");
  git("r", {"tag", "v1"});
  git("r", {"checkout", "-q", "-b", "dev"});
  write("r/d.txt", "d\n");
  git("r", {"add", "d.txt"});
  git("r", {"commit", "-qm", "Fix: the [dev] thing\x1f with a unit separator"});
  git("r", {"checkout", "-q", "main"});

  auto all = logQuery(bg_, dir, opts([](logOptions& o) { o.All = true; }));
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].msg, "Fix: the [dev] thing\x1f with a unit separator");
  EXPECT_EQ((*all)[0].refs, V{"dev"});
  EXPECT_EQ((*all)[0].parents.size(), 1u);
  EXPECT_EQ((*all)[0].who, "Tester");
  EXPECT_GT((*all)[0].at, 0);
  EXPECT_EQ((*all)[1].refs, (V{"HEAD", "main", "tag: v1"}));
  EXPECT_TRUE((*all)[1].parents.empty());
  EXPECT_EQ(base::json::encode(toJSON((*all)[1])).find("parents"), std::string::npos);

  EXPECT_EQ(logQuery(bg_, dir, {})->size(), 1u);
  EXPECT_EQ(logQuery(bg_, dir, opts([](logOptions& o) { o.Ref = "dev"; }))->size(), 2u);
  EXPECT_EQ(logQuery(bg_, dir, opts([](logOptions& o) {
                       o.Grep = "[DEV]";
                       o.Ref = "dev";
                     }))
                ->size(),
            1u);
  EXPECT_EQ(logQuery(bg_, dir, opts([](logOptions& o) {
                       o.Author = "nobody";
                       o.All = true;
                     }))
                ->size(),
            0u);
  EXPECT_EQ(logQuery(bg_, dir, opts([](logOptions& o) {
                       o.Path = "d.txt";
                       o.All = true;
                     }))
                ->size(),
            1u);
  auto refused = logQuery(bg_, dir, opts([](logOptions& o) { o.Path = "x/.git/config"; }));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::isInputErr(refused.error()));
  EXPECT_FALSE(logQuery(bg_, dir, opts([](logOptions& o) { o.Ref = "no-such"; })));
}

}  // namespace git_readers_test
}  // namespace runner::gitops

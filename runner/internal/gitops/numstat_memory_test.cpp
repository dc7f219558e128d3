// The status's line counts, remembered between runs, against git's own count of the same state:
// each case changes a repository in steps, and after each step two status runs in a row (the
// second answered from what the first remembered) must give git's counts and the change list of
// a status counted whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/gitops/git.h"
#include "runner/internal/gitops/git_sandbox_test.h"

namespace runner::gitops {
namespace numstat_memory_test {

using gitsandbox::GitSandbox;
using Counts = std::map<std::string, std::pair<int64_t, int64_t>>;

class RememberedCounts : public GitSandbox {
 protected:
  // Longer than the time after which a file's stat is trusted to pin down its content.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

  // Rewrites root_/rel in place, so the file keeps its inode.
  void overwrite(const std::string& rel, std::string_view data) {
    int fd = ::open((root_ + "/" + rel).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  timespec mtimeOf(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat((root_ + "/" + rel).c_str(), &st), 0) << rel;
    return st.st_mtim;
  }
  void setMtime(const std::string& rel, timespec t) {
    timespec times[2] = {{0, UTIME_OMIT}, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/" + rel).c_str(), times, 0), 0) << rel;
  }

  // git's own counts, read from its unambiguous -z form; binary files count 0.
  Counts gitCounts(const std::string& rel) {
    std::string out = git(rel, {"diff", "--numstat", "-z", "HEAD"});
    std::vector<std::string> f = base::split(out, '\0');
    Counts c;
    for (size_t i = 0; i < f.size();) {
      std::vector<std::string> t = base::split(f[i], '\t');
      if (t.size() != 3) break;
      auto n = [](const std::string& s) { return s == "-" ? int64_t{0} : std::stoll(s); };
      std::string path = t[2];
      size_t used = 1;
      // A rename: an empty path field, then the old and the new path.
      if (path.empty() && i + 2 < f.size()) {
        path = f[i + 2];
        used = 3;
      }
      c[path] = {n(t[0]), n(t[1])};
      i += used;
    }
    return c;
  }

  // The change list counted whole, as a status without any memory counts it.
  std::string wholeChanges(const std::string& rel) {
    std::string porcelain =
        git(rel, {"--no-optional-locks", "status", "--porcelain", "--untracked-files=all"});
    std::string numstat = git(rel, {"diff", "--numstat", "HEAD"});
    auto changes = parseChanges(root_ + "/" + rel, porcelain, parseNumstat(numstat));
    base::json::Value v = base::json::Value::array();
    for (const auto& c : changes) v.push_back(toJSON(c));
    return base::json::encode(v);
  }

  void expectGitsCounts(const std::string& rel, const std::string& step) {
    Counts want = gitCounts(rel);
    std::string whole = wholeChanges(rel);
    for (int run = 0; run < 2; ++run) {
      auto st = statusOf(bg_, root_ + "/" + rel);
      ASSERT_TRUE(st) << st.error().message();
      for (const auto& c : st->changes) {
        if (c.status == "U") continue;
        auto it = want.find(c.path);
        std::pair<int64_t, int64_t> w =
            it == want.end() ? std::pair<int64_t, int64_t>{} : it->second;
        EXPECT_EQ(std::make_pair(c.add, c.del), w) << step << " run " << run << ": " << c.path;
      }
      base::json::Value v = toJSON(*st);
      EXPECT_EQ(base::json::encode(v["changes"]), whole) << step << " run " << run;
    }
  }

  const base::Context bg_ = base::Context::background();
};

struct Step {
  const char* name;
  std::function<void()> change;
  // Counted while the changed files may still be changing: not trusted next time.
  bool atOnce = false;
};

TEST_F(RememberedCounts, EqualGitsAfterEachStep) {
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  std::string r;  // the case's repository
  auto path = [&](const char* name) { return r + "/" + name; };
  // Same sizes: 21 bytes, then 20.
  const std::string sized1 = "1\n2\n3\n4\n5\nxxxxxxxxxx\n",
                    sized2 = "1\n2\n" + std::string(17, '\n');
  const std::string racy1 = "1\n2\n3\n4\n5\n6\n7\n8\n9\n1\n",
                    racy2 = "1\n2\n3\n4\n5\n6\n" + std::string(8, '\n');
  ASSERT_EQ(sized1.size(), sized2.size());
  ASSERT_EQ(racy1.size(), racy2.size());
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"edits",
       {{"append", [&] { write(path("a.txt"), ten + "11\n"); }},
        {"replace a line", [&] { write(path("a.txt"), "1\n2\nx\n4\n5\n6\n7\n8\n9\n"); }},
        {"another file", [&] { write(path("b.txt"), "b\nb\n"); }},
        {"back as in HEAD", [&] { write(path("a.txt"), ten); }}}},
      {"same size, same second",
       {{"rewritten in place", [&] { overwrite(path("a.txt"), sized1); }},
        {"again, other lines, mtime in the same second",
         [&] {
           timespec before = mtimeOf(path("a.txt"));
           overwrite(path("a.txt"), sized2);
           before.tv_nsec = before.tv_nsec == 999'999'999 ? 0 : before.tv_nsec + 1;
           setMtime(path("a.txt"), before);
         }}}},
      {"racy",
       {{"edited and counted at once", [&] { overwrite(path("a.txt"), racy1); }, true},
        {"same size, the very same mtime, counted at once",
         [&] {
           timespec before = mtimeOf(path("a.txt"));
           overwrite(path("a.txt"), racy2);
           setMtime(path("a.txt"), before);
         },
         true},
        {"settled", [] {}}}},
      {"renames",
       {{"staged rename with an edit",
         [&] {
           git(r, {"mv", "a.txt", "moved.txt"});
           write(path("moved.txt"), ten + "11\n");
         }},
        {"an unrelated edit", [&] { write(path("b.txt"), "b\nb2\n"); }},
        {"a second rename",
         [&] {
           git(r, {"mv", "c.txt", "c2.txt"});
         }},
        {"renamed in the work tree only",
         [&] {
           ASSERT_EQ(::rename((root_ + "/" + path("d/e.txt")).c_str(),
                              (root_ + "/" + path("d/f.txt")).c_str()),
                     0);
         }},
        {"the first one undone",
         [&] {
           git(r, {"mv", "moved.txt", "a.txt"});
         }}}},
      {"mode changes",
       {{"made executable",
         [&] { ASSERT_EQ(::chmod((root_ + "/" + path("b.txt")).c_str(), 0755), 0); }},
        {"and edited", [&] { write(path("b.txt"), "b\nmore\n"); }},
        {"staged",
         [&] {
           git(r, {"add", "b.txt"});
         }}}},
      {"deletions",
       {{"deleted in the work tree",
         [&] { ASSERT_EQ(::unlink((root_ + "/" + path("c.txt")).c_str()), 0); }},
        {"deleted in the index",
         [&] {
           git(r, {"rm", "-q", "b.txt"});
         }},
        {"one comes back", [&] { write(path("c.txt"), "c1\nc2\nc3\nc4\nc5\nnew\n"); }}}},
      {"binary files",
       {{"binary edited", [&] { write(path("bin.dat"), std::string("\0\1\2\3more", 8)); }},
        {"a text file turns binary", [&] { write(path("a.txt"), std::string("1\n\0\n", 4)); }},
        {"and back to text", [&] { write(path("a.txt"), "1\n2\n"); }}}},
      {"staged and unstaged",
       {{"staged, then edited again",
         [&] {
           write(path("a.txt"), "1\n2\n3\n");
           git(r, {"add", "a.txt"});
           write(path("a.txt"), "1\n2\n3\n4\n");
         }},
        {"staged again",
         [&] {
           git(r, {"add", "a.txt"});
         }},
        {"intent to add",
         [&] {
           write(path("n.txt"), "n1\nn2\n");
           git(r, {"add", "-N", "n.txt"});
         }},
        {"committed, HEAD moves",
         [&] {
           git(r, {"commit", "-qam", "more"});
         }},
        {"edited after the commit", [&] { write(path("a.txt"), "1\n"); }}}},
      {"attributes and configuration",
       {{"an edit", [&] { write(path("a.txt"), "1\n2\n"); }},
        {"a new attributes file makes it binary",
         [&] { write(path(".gitattributes"), "a.txt -diff\n"); }},
        {"the attributes file goes",
         [&] { ASSERT_EQ(::unlink((root_ + "/" + path(".gitattributes")).c_str()), 0); }},
        {"rename detection switched off, then a rename",
         [&] {
           git(r, {"config", "diff.renames", "false"});
           git(r, {"mv", "c.txt", "c-moved.txt"});
         }}}},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    r = "r" + std::to_string(i);
    write(path("a.txt"), ten);
    write(path("b.txt"), "b\n");
    write(path("c.txt"), "c1\nc2\nc3\nc4\nc5\n");
    write(path("bin.dat"), std::string("\0\1\2\3", 4));
    write(path("d/e.txt"), "e1\ne2\ne3\n");
    git(r, {"init", "-q"});
    git(r, {"add", "-A"});
    git(r, {"commit", "-q", "-m", "first"});
    write(path("untracked.txt"), "u\nv");
    settle();
    expectGitsCounts(r, std::string(cases[i].name) + ": first look");
    for (const auto& step : cases[i].steps) {
      std::string name = std::string(cases[i].name) + ": " + step.name;
      step.change();
      if (HasFatalFailure()) return;
      if (!step.atOnce) settle();
      expectGitsCounts(r, name);
    }
  }
}

// Many changed files at once: more names than one command line is given, counted whole.
TEST_F(RememberedCounts, ManyChangedFilesAtOnce) {
  std::string dir = repo("r");
  std::string longName(200, 'n');
  for (int i = 0; i < 300; ++i) write("r/" + longName + std::to_string(i), "x\n");
  git("r", {"add", "-A"});
  git("r", {"commit", "-q", "-m", "many"});
  settle();
  expectGitsCounts("r", "nothing changed");
  for (int i = 0; i < 300; ++i) write("r/" + longName + std::to_string(i), "x\ny\n");
  settle();
  expectGitsCounts("r", "all changed");
  for (int i = 0; i < 300; i += 2) write("r/" + longName + std::to_string(i), "x\ny\nz\n");
  settle();
  expectGitsCounts("r", "half changed again");
}

}  // namespace numstat_memory_test
}  // namespace runner::gitops

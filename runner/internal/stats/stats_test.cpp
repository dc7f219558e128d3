#include "runner/internal/stats/stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "tests/support/skip.h"

namespace runner::stats {
namespace {

using namespace std::chrono_literals;

// Points PATH at a folder for one test, so that "ps" and "sh" are not found.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::string emptyFolder() {
  std::string tmpl = ::testing::TempDir() + "stats-empty-XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

TEST(ParsePSTest, SkipsLinesThatAreNotFourFigures) {
  Snapshot s = parsePS(
      "    1     0 19980  0.5\n"
      "   10     1   300\n"        // three words
      "   11     1   400   abc\n"  // share not a number
      "   12     1   x00   1.0\n"  // memory not a number
      "   13   1.5   400   1.0\n"  // parent not an integer
      "\n"
      "   14     1  2048  12.25 extra words\n"
      "\t15\t14\t64\t0\r\n"  // tabs and a CR line end
      "   16     1  -5    -0.0\n"
      "   17     1   10   nan\n"   // not a finite share
      "   18     1   +7   +1.5");  // last line without a line feed
  EXPECT_EQ(s.Procs.size(), 5u);
  for (int64_t pid : {10, 11, 12, 13, 17}) EXPECT_FALSE(s.Procs.contains(pid)) << pid;
  ASSERT_TRUE(s.Procs.contains(14));
  EXPECT_EQ(s.Procs.at(14).PPid, 1);
  EXPECT_EQ(s.Procs.at(14).RSSKb, 2048);
  EXPECT_DOUBLE_EQ(s.Procs.at(14).CPU, 12.25);
  ASSERT_TRUE(s.Procs.contains(15));
  EXPECT_EQ(s.Procs.at(15).PPid, 14);
  EXPECT_EQ(s.Procs.at(18).RSSKb, 7);
  EXPECT_DOUBLE_EQ(s.Procs.at(18).CPU, 1.5);
  EXPECT_EQ(s.children.at(0), (std::vector<int64_t>{1}));
}

TEST(ParsePSTest, ChildrenKeepOutputOrder) {
  Snapshot s = parsePS(
      "5 1 10 0\n"
      "9 5 10 0\n"
      "7 5 10 0\n"
      "8 5 10 0\n");
  EXPECT_EQ(s.children.at(5), (std::vector<int64_t>{9, 7, 8}));
}

TEST(ParsePSTest, LaterLineReplacesSameId) {
  Snapshot s = parsePS("3 1 100 1.0\n3 1 200 2.0\n");
  ASSERT_EQ(s.Procs.size(), 1u);
  EXPECT_EQ(s.Procs.at(3).RSSKb, 200);
}

TEST(ParsePSTest, OverlongLineEndsTheReading) {
  std::string out = "2 1 10 0\n" + std::string(70000, '9') + " 1 10 0\n3 1 10 0\n";
  Snapshot s = parsePS(out);
  EXPECT_TRUE(s.Procs.contains(2));
  EXPECT_FALSE(s.Procs.contains(3));
  EXPECT_EQ(s.Procs.size(), 1u);
}

TEST(ParsePSTest, EmptyAndForeignOutput) {
  EXPECT_TRUE(parsePS("").Procs.empty());
  EXPECT_TRUE(parsePS("  PID TTY          TIME CMD\n").Procs.empty());
}

TEST(TreeOfTest, Table) {
  // 1 ─ 2 ─ 4
  //   └ 3
  // 6 lists 5 as parent and 5 lists 6: a loop apart from the rest.
  Snapshot s = parsePS(
      "1 0 100 1.0\n"
      "2 1 200 2.0\n"
      "3 1 300 3.5\n"
      "4 2 400 0.5\n"
      "5 6 10 0.1\n"
      "6 5 20 0.2\n"
      "7 99 70 7.0\n");
  struct Case {
    const char* name;
    int64_t pid;
    Tree want;
  };
  const Case cases[] = {
      {"root, two children, a grandchild", 1, {1000, 7.0, 4}},
      {"inner node", 2, {600, 2.5, 2}},
      {"leaf", 4, {400, 0.5, 1}},
      {"parent missing from snapshot", 7, {70, 7.0, 1}},
      {"loop", 5, {30, 0.3, 2}},
      {"unknown id", 42, {0, 0, 0}},
      {"kernel's parent id 0 is not a process", 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Tree t = s.TreeOf(c.pid);
    EXPECT_EQ(t.RSSKb, c.want.RSSKb) << c.name;
    EXPECT_NEAR(t.CPU, c.want.CPU, 1e-9) << c.name;
    EXPECT_EQ(t.Procs, c.want.Procs) << c.name;
  }
}

TEST(TreeOfTest, LoopBackToRootAndRepeatedChildCountOnce) {
  // The root's own parent link points into its tree, and 3 is listed twice under 2.
  Snapshot s;
  s.Procs[1] = {1, 3, 10, 1};
  s.Procs[2] = {2, 1, 20, 2};
  s.Procs[3] = {3, 2, 30, 3};
  s.children[3] = {1};
  s.children[1] = {2};
  s.children[2] = {3, 3};
  EXPECT_EQ(s.TreeOf(1), (Tree{60, 6, 3}));
  EXPECT_EQ(s.TreeOf(3), (Tree{60, 6, 3}));
}

TEST(TreeOfTest, EmptySnapshot) { EXPECT_EQ(Snapshot{}.TreeOf(1), Tree{}); }

TEST(JSONTest, RecordsWriteEveryMember) {
  EXPECT_EQ(base::json::encode(Tree{}.toJSON()), R"({"rssKb":0,"cpu":0,"procs":0})");
  EXPECT_EQ(base::json::encode(Tree{1536, 12.5, 3}.toJSON()),
            R"({"rssKb":1536,"cpu":12.5,"procs":3})");
  EXPECT_EQ(base::json::encode(Machine{8, 16384000, 0.75}.toJSON()),
            R"({"cpus":8,"memTotalKb":16384000,"load1":0.75})");
}

TEST(TakeTest, SeesThisProcessAndItsChild) {
  auto child = base::proc::Process::start(base::Context::background(),
                                          base::proc::Command{.argv = {"sleep", "30"}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto snap = Take(base::Context::background());
  (void)(*child)->kill();
  (*child)->wait();
  ASSERT_TRUE(snap.has_value()) << snap.error().message();

  int64_t self = ::getpid();
  ASSERT_TRUE(snap->Procs.contains(self));
  EXPECT_EQ(snap->Procs.at(self).PPid, ::getppid());
  EXPECT_GT(snap->Procs.at(self).RSSKb, 0);
  int64_t kid = (*child)->pid();
  ASSERT_TRUE(snap->Procs.contains(kid));
  EXPECT_EQ(snap->Procs.at(kid).PPid, self);
  Tree t = snap->TreeOf(self);
  EXPECT_GE(t.Procs, 2);
  EXPECT_GE(t.RSSKb, snap->Procs.at(self).RSSKb + snap->Procs.at(kid).RSSKb);
}

TEST(TakeTest, MissingPSIsTheStartFailure) {
  std::string dir = emptyFolder();
  ScopedPath path(dir);
  auto snap = Take(base::Context::background());
  ASSERT_FALSE(snap.has_value());
  EXPECT_TRUE(snap.error().is(base::proc::kNotFound)) << snap.error().message();
  (void)base::fs::removeAll(dir);
}

TEST(TakeTest, FailingPSIsAnError) {
  // A "ps" of another kind that refuses the arguments.
  std::string dir = emptyFolder();
  std::string ps = base::fs::join(dir, "ps");
  ASSERT_TRUE(
      base::fs::writeFileAtomic(ps, "#!/bin/sh\necho 'ps: bad option' >&2\nexit 1\n", 0755));
  ScopedPath path(dir);
  auto snap = Take(base::Context::background());
  ASSERT_FALSE(snap.has_value());
  EXPECT_TRUE(snap.error().is(base::proc::kExitError)) << snap.error().message();
  (void)base::fs::removeAll(dir);
}

TEST(TakeTest, SlowPSEndsWithTheContext) {
  std::string dir = emptyFolder();
  ASSERT_TRUE(base::fs::writeFileAtomic(base::fs::join(dir, "ps"),
                                        "#!/bin/sh\nexec /bin/sleep 30\n", 0755));
  ScopedPath path(dir);
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 100ms);
  auto snap = Take(ctx);
  cancel();
  ASSERT_FALSE(snap.has_value());
  EXPECT_TRUE(snap.error().is(base::kDeadlineExceeded)) << snap.error().message();
  (void)base::fs::removeAll(dir);
}

TEST(TakeTest, CanceledContextIsTheError) {
  std::string dir = emptyFolder();
  std::string ran = base::fs::join(dir, "ran");
  ASSERT_TRUE(base::fs::writeFileAtomic(base::fs::join(dir, "ps"),
                                        "#!/bin/sh\ntouch '" + ran + "'\necho 1 0 10 0.0\n", 0755));
  ScopedPath path(dir);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  auto snap = Take(ctx);
  ASSERT_FALSE(snap.has_value());
  EXPECT_TRUE(snap.error().is(base::kCanceled)) << snap.error().message();
  EXPECT_FALSE(base::fs::stat(ran).has_value()) << "ps ran for a cancelled context";
  (void)base::fs::removeAll(dir);
}

TEST(MachineInfoTest, ReadsThisMachine) {
  Machine m = MachineInfo(base::Context::background());
  EXPECT_GE(m.CPUs, 1);
  EXPECT_EQ(m.CPUs, cpuCount());
  if (base::fs::stat("/proc/meminfo").has_value()) {
    EXPECT_GT(m.MemTotalKb, 0);
    EXPECT_GE(m.Load1, 0);
    // The kernel's own line, read here without the code under test.
    std::string meminfo = base::fs::readFile("/proc/meminfo").value_or("");
    ASSERT_TRUE(meminfo.starts_with("MemTotal:")) << meminfo.substr(0, 80);
    EXPECT_EQ(m.MemTotalKb, std::atoll(meminfo.c_str() + std::strlen("MemTotal:")));
  }
  // nproc counts the processors this process may run on, as the runner does.
  auto nproc = testsupport::findTool("nproc");
  VEMORA_NEED_TOOL(nproc, "nproc");
  base::proc::Command cmd{.argv = {*nproc}};
  cmd.stdoutMode = base::proc::Output::kCapture;
  base::proc::Outcome o = base::proc::run(base::Context::background(), std::move(cmd));
  ASSERT_TRUE(o.ok()) << o.stderrText;
  EXPECT_EQ(m.CPUs, std::atoll(o.stdoutText.c_str())) << o.stdoutText;
}

TEST(MachineInfoTest, WithoutShFiguresAreZero) {
  std::string dir = emptyFolder();
  ScopedPath path(dir);
  Machine m = MachineInfo(base::Context::background());
  EXPECT_EQ(m.MemTotalKb, 0);
  EXPECT_EQ(m.Load1, 0);
  EXPECT_EQ(m.CPUs, cpuCount());
  EXPECT_GE(m.CPUs, 1);
  (void)base::fs::removeAll(dir);
}

TEST(MachineInfoTest, UnexpectedShellOutputGivesZero) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"no output", "#!/bin/sh\nexit 0\n"},
      {"one word", "#!/bin/sh\necho MemTotal:\n"},
      {"not numbers", "#!/bin/sh\necho high load kB\n"},
      {"failure", "#!/bin/sh\necho 'MemTotal: 100 kB'\nexit 2\n"},
  };
  for (const Case& c : cases) {
    std::string dir = emptyFolder();
    ASSERT_TRUE(base::fs::writeFileAtomic(base::fs::join(dir, "sh"), c.script, 0755));
    ScopedPath path(dir);
    EXPECT_EQ(memTotalKb(base::Context::background()), 0) << c.name;
    EXPECT_EQ(load1(base::Context::background()), 0) << c.name;
    (void)base::fs::removeAll(dir);
  }
}

TEST(MachineInfoTest, FiguresFromTheShellsWords) {
  // A stand-in "sh" that answers each command with fixed text, to pin which word is taken.
  std::string dir = emptyFolder();
  ASSERT_TRUE(base::fs::writeFileAtomic(base::fs::join(dir, "sh"),
                                        "#!/bin/sh\n"
                                        "case \"$2\" in\n"
                                        "  *meminfo*) echo 'MemTotal:       32768000 kB' ;;\n"
                                        "  *loadavg*) echo '1.25 0.80 0.50 2/345 6789' ;;\n"
                                        "esac\n",
                                        0755));
  ScopedPath path(dir);
  Machine m = MachineInfo(base::Context::background());
  EXPECT_EQ(m.MemTotalKb, 32768000);
  EXPECT_DOUBLE_EQ(m.Load1, 1.25);
  (void)base::fs::removeAll(dir);
}

}  // namespace
}  // namespace runner::stats

#include "runner/internal/importer/decisions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "tests/support/tempdir.h"

namespace runner::importer {
namespace {

class DecisionsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path() + "/repo"; }

  void writeFile(std::string_view data) {
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/.vemora"));
    ASSERT_TRUE(base::fs::writeFileAtomic(decisionsPath(root_), data, 0644));
  }
  std::string readFile() { return base::fs::readFile(decisionsPath(root_)).value_or("<none>"); }

  testsupport::TempDir tmp_{"vemora-decisions"};
  std::string root_;
};

TEST_F(DecisionsTest, MissingFileReadsAsVersionOneAndCreatesNothing) {
  ASSERT_TRUE(base::fs::makeDirAll(root_));
  auto f = LoadDecisions(root_);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f, DecisionFile{.version = 1});
  EXPECT_FALSE(base::fs::lstat(root_ + "/.vemora"));
}

TEST_F(DecisionsTest, SaveLayoutAndModes) {
  DecisionFile f{.decisions = {{.node = "sym:a.go#F",
                                .side = "pure",
                                .why = "checked",
                                .by = "ann",
                                .at = "2026-01-02T03:04:05Z"},
                               {.node = "pkg:go:.", .side = "effect"},
                               {.node = "file:yes", .side = "pure", .why = "1.5"}},
                 .exclude = {"gen/**", "true"}};
  ASSERT_TRUE(SaveDecisions(root_, f));
  EXPECT_EQ(readFile(),
            "version: 1\n"
            "decisions:\n"
            "    - node: sym:a.go#F\n"
            "      side: pure\n"
            "      why: checked\n"
            "      by: ann\n"
            "      at: \"2026-01-02T03:04:05Z\"\n"
            "    - node: pkg:go:.\n"
            "      side: effect\n"
            "    - node: file:yes\n"
            "      side: pure\n"
            "      why: \"1.5\"\n"
            "exclude:\n"
            "    - gen/**\n"
            "    - \"true\"\n");
  auto dir = base::fs::stat(root_ + "/.vemora");
  auto file = base::fs::stat(decisionsPath(root_));
  ASSERT_TRUE(dir && file);
  EXPECT_EQ(file->mode, 0644u);
  EXPECT_EQ(dir->mode & 0777 & ~0755u, 0u);

  auto back = LoadDecisions(root_);
  ASSERT_TRUE(back) << back.error().message();
  f.version = 1;
  EXPECT_EQ(*back, f);
}

TEST_F(DecisionsTest, VersionZeroLoadsAsZeroAndSavesAsOne) {
  writeFile("exclude:\n  - a\n  - b\n");
  auto f = LoadDecisions(root_);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->version, 0);
  EXPECT_EQ(f->exclude, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(SaveDecisions(root_, *f));
  EXPECT_EQ(readFile(), "version: 1\nexclude:\n    - a\n    - b\n");
}

TEST_F(DecisionsTest, VersionOnlyRoundTrips) {
  writeFile("version: 1\nother: ignored\n");
  auto f = LoadDecisions(root_);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->decisions.empty());
  ASSERT_TRUE(SaveDecisions(root_, *f));
  EXPECT_EQ(readFile(), "version: 1\n");
}

TEST(Validate, Texts) {
  struct Case {
    DecisionFile file;
    std::string want;
  } cases[] = {
      {{.decisions = {{.node = "", .side = "pure"}}}, "decision 0: empty node id"},
      {{.decisions = {{.node = "a", .side = "pure"}, {.node = "b", .side = "Pure"}}},
       "decision 1 (b): side \"Pure\" must be pure or effect"},
      {{.decisions = {{.node = "c", .side = ""}}},
       "decision 0 (c): side \"\" must be pure or effect"},
      {{.decisions = {{.node = "d", .side = "a\"b\n"}}},
       "decision 0 (d): side \"a\\\"b\\n\" must be pure or effect"},
  };
  for (const auto& c : cases) {
    auto ok = Validate(c.file);
    ASSERT_FALSE(ok) << c.want;
    EXPECT_EQ(ok.error().message(), c.want);
  }
  EXPECT_TRUE(Validate({.decisions = {{.node = "a", .side = "effect"}}}));
}

TEST_F(DecisionsTest, LoadFailuresNameTheFile) {
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"version: 1\ndecisions:\n  - node: a\n    side: pure\n  - node: b\n    side: Pure\n",
       ": decision 1 (b): side \"Pure\" must be pure or effect"},
      {"decisions:\n  - side: effect\n", ": decision 0: empty node id"},
      {"version: [1\n", ": yaml: line "},
      {"version: x\n", ": yaml: line 1: version must be an integer"},
  };
  for (const auto& c : cases) {
    writeFile(c.data);
    auto f = LoadDecisions(root_);
    ASSERT_FALSE(f) << c.data;
    EXPECT_TRUE(f.error().message().starts_with(decisionsPath(root_) + c.want))
        << f.error().message();
  }
}

TEST_F(DecisionsTest, UnreadableFileIsTheSystemError) {
  ASSERT_TRUE(base::fs::makeDirAll(decisionsPath(root_)));
  auto f = LoadDecisions(root_);
  ASSERT_FALSE(f);
  EXPECT_FALSE(f.error().message().starts_with(decisionsPath(root_) + ": ")) << f.error().message();
  EXPECT_TRUE(f.error().message().starts_with("read ")) << f.error().message();
}

TEST_F(DecisionsTest, InvalidSaveLeavesTheFile) {
  writeFile("version: 1\n# hand-written\n");
  auto ok = SaveDecisions(root_, {.decisions = {{.node = "a", .side = "maybe"}}});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "decision 0 (a): side \"maybe\" must be pure or effect");
  EXPECT_EQ(readFile(), "version: 1\n# hand-written\n");
}

TEST_F(DecisionsTest, ConcurrentUpdatesAllLand) {
  constexpr int kWriters = 8;
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([this, i] {
      auto ok = UpdateDecisions(root_, [i](DecisionFile& f) -> base::Status {
        f.decisions.push_back({.node = "n" + std::to_string(i), .side = "pure"});
        return {};
      });
      EXPECT_TRUE(ok);
    });
  }
  writers.clear();
  auto f = LoadDecisions(root_);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->decisions.size(), static_cast<size_t>(kWriters));
}

TEST_F(DecisionsTest, FailedChangeSavesNothing) {
  auto ok = UpdateDecisions(
      root_, [](DecisionFile&) -> base::Status { return base::fail(base::Error("no")); });
  EXPECT_FALSE(ok);
  EXPECT_FALSE(base::fs::lstat(root_ + "/.vemora"));
}

// A writer killed at any point, between its write and its rename included, leaves a file that
// reads whole: the old content or the new.
TEST_F(DecisionsTest, KilledWriterLeavesAReadableFile) {
  DecisionFile a{.decisions = {{.node = "a", .side = "pure"}}};
  DecisionFile b{.decisions = {{.node = "b", .side = "effect", .why = std::string(4096, 'x')}}};
  ASSERT_TRUE(SaveDecisions(root_, a));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)SaveDecisions(root_, i % 2 == 0 ? b : a);
    }
    // Let the child write at least once before it dies.
    for (int i = 0; i < 1000 && readFile().find("node: b") == std::string::npos; ++i) {
      ::usleep(1000);
    }
    ::usleep(static_cast<useconds_t>(round * 300));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    auto f = LoadDecisions(root_);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->decisions.size(), 1u);
    EXPECT_TRUE(f->decisions[0].node == "a" || f->decisions[0].node == "b");
  }
}

}  // namespace
}  // namespace runner::importer

namespace runner::importer {
namespace {

// A repository that commits ".vemora" as a link to a folder elsewhere: the decisions are neither
// read from there nor written there.
TEST_F(DecisionsTest, ACommittedVemoraLinkLeadsNowhereOutside) {
  const std::string outside = tmp_.path() + "/outside";
  ASSERT_TRUE(base::fs::makeDirAll(root_));
  ASSERT_TRUE(base::fs::makeDirAll(outside));
  const std::string planted = "version: 1\ndecisions:\n- node: a\n  side: pure\n";
  ASSERT_TRUE(base::fs::writeFileAtomic(outside + "/import.yaml", planted, 0644));
  ASSERT_TRUE(base::fs::symlink(outside, root_ + "/.vemora"));
  auto f = LoadDecisions(root_);
  EXPECT_FALSE(f && !f->decisions.empty()) << "read the decisions outside";
  EXPECT_FALSE(SaveDecisions(root_, {.decisions = {{.node = "b", .side = "effect"}}}));
  EXPECT_FALSE(UpdateDecisions(root_, [](DecisionFile&) { return base::Status{}; }));
  EXPECT_EQ(base::fs::readFile(outside + "/import.yaml").value_or(""), planted);
  auto left = base::fs::readDir(outside);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u) << "a file was written outside";
}

}  // namespace
}  // namespace runner::importer

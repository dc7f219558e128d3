#include "runner/internal/features/cochange.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/proc/process.h"
#include "runner/internal/features/survey.h"
#include "tests/support/scoped_env.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace runner::features {
namespace {

using Commits = std::vector<std::vector<std::string>>;

std::string hash(int i) { return fmt::format("{:040x}", i + 1); }

std::string logOf(const Commits& commits, std::string_view eol = "\n") {
  std::string out;
  for (size_t i = 0; i < commits.size(); ++i) {
    out += hash(static_cast<int>(i)) + std::string(eol) + std::string(eol);
    for (const auto& p : commits[i]) out += p + std::string(eol);
    out += eol;
  }
  return out;
}

Commits repeat(std::vector<std::string> paths, int n) {
  return Commits(static_cast<size_t>(n), paths);
}

Commits join(std::initializer_list<Commits> parts) {
  Commits out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::string> manyPaths(int n) {
  std::vector<std::string> out = {"a", "b"};
  for (int i = 2; i < n; ++i) out.push_back("other" + std::to_string(i));
  return out;
}

TEST(ParseCoChangeTest, Strengths) {
  const PathSet ab = {"a", "b"};
  struct Case {
    std::string name;
    std::string log;
    const PathSet* only;
    PairWeights want;
  };
  const std::vector<Case> cases = {
      {"share of either",
       logOf(join({repeat({"a", "b"}, 3), repeat({"a"}, 2), repeat({"b"}, 1)})),
       nullptr,
       {{Pair{"a", "b"}, 0.5}}},
      {"together once is nothing",
       logOf(join({repeat({"a", "b"}, 1), repeat({"a"}, 3)})),
       nullptr,
       {}},
      {"51 paths are left out", logOf(join({repeat(manyPaths(51), 2)})), &ab, {}},
      {"50 paths count", logOf(join({repeat(manyPaths(50), 2)})), &ab, {{Pair{"a", "b"}, 1}}},
      {"carriage returns", logOf(repeat({"b", "a"}, 2), "\r\n"), nullptr, {{Pair{"a", "b"}, 1}}},
      {"repeats count once", logOf(repeat({"a", "b", "a"}, 2)), nullptr, {{Pair{"a", "b"}, 1}}},
      {"outside the set", logOf(repeat({"a", "x"}, 3)), &ab, {}},
      // An upper-case hash is a path: the three lines form one commit with it.
      {"upper-case hash",
       hash(0) + "\na\n" + std::string(40, 'A') + "\nb\n" + hash(1) + "\na\nb\n",
       nullptr,
       {{Pair{"a", "b"}, 1}}},
      {"merge commit without paths",
       hash(0) + "\na\nb\n\n" + hash(1) + "\n\n" + hash(2) + "\n\na\nb\n",
       nullptr,
       {{Pair{"a", "b"}, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCoChange(c.log, c.only, 50), c.want) << c.name;
}

class CoChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git_ = testsupport::findTool("git");
    base_ = *base::fs::realPath(tmp_.path());
    ASSERT_TRUE(base::fs::makeDirAll(base_ + "/home"));
    env_.set("HOME", base_ + "/home");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
    env_.unset("GIT_DIR");
    env_.unset("GIT_WORK_TREE");
  }

  void run(std::vector<std::string> argv, std::string input = "") {
    base::proc::Command cmd;
    cmd.argv = std::move(argv);
    cmd.argv.insert(cmd.argv.begin(), *git_);
    if (!input.empty()) {
      cmd.stdinMode = base::proc::Stdin::kText;
      cmd.stdinText = std::move(input);
    }
    cmd.stderrMode = base::proc::Output::kCapture;
    auto out = base::proc::run(base::Context::background(), std::move(cmd));
    ASSERT_TRUE(out.ok()) << out.status.error().message() << out.stderrText;
  }

  // One process writes the whole history: each commit changes its paths.
  void history(const std::string& repo, const Commits& commits) {
    run({"-c", "init.defaultBranch=main", "init", "-q", repo});
    std::string stream;
    for (size_t i = 0; i < commits.size(); ++i) {
      stream +=
          fmt::format("commit refs/heads/main\ncommitter T <t@example.com> {} +0000\ndata 1\nm\n",
                      1700000000 + i);
      for (const auto& p : commits[i]) {
        std::string body = std::to_string(i);
        stream += fmt::format("M 100644 inline {}\ndata {}\n{}\n", p, body.size(), body);
      }
      stream += "\n";
    }
    run({"-C", repo, "fast-import", "--quiet"}, stream);
  }

  std::vector<File> files(std::initializer_list<const char*> paths) {
    std::vector<File> out;
    for (const char* p : paths) out.push_back(File{p, "go"});
    return out;
  }

  testsupport::TempDir tmp_{"vemora-features-git"};
  testsupport::ScopedEnv env_;
  std::optional<std::string> git_;
  std::string base_;
};

TEST_F(CoChangeTest, FloorOfCommits) {
  VEMORA_NEED_TOOL(git_, "git");
  auto ctx = base::Context::background();
  struct Case {
    int commits;
    PairWeights want;
  };
  for (const Case& c : {Case{49, {}}, Case{50, {{Pair{"a.go", "b.go"}, 1}}}}) {
    std::string repo = base_ + "/r" + std::to_string(c.commits);
    history(repo, repeat({"a.go", "b.go", "other.txt"}, c.commits));
    EXPECT_EQ(CoChange(ctx, repo, files({"a.go", "b.go"}), 50, 50), c.want) << c.commits;
  }
}

TEST_F(CoChangeTest, ProjectInsideALargerRepositoryMatchesNothing) {
  VEMORA_NEED_TOOL(git_, "git");
  std::string repo = base_ + "/big";
  history(repo, repeat({"proj/a.go", "proj/b.go"}, 50));
  ASSERT_TRUE(base::fs::makeDirAll(repo + "/proj"));
  auto ctx = base::Context::background();
  EXPECT_TRUE(CoChange(ctx, repo + "/proj", files({"a.go", "b.go"}), 50, 50).empty());
  EXPECT_FALSE(CoChange(ctx, repo, files({"proj/a.go", "proj/b.go"}), 50, 50).empty());
  // No repository at all.
  ASSERT_TRUE(base::fs::makeDirAll(base_ + "/plain"));
  EXPECT_TRUE(CoChange(ctx, base_ + "/plain", files({"a.go", "b.go"}), 1, 50).empty());
}

TEST_F(CoChangeTest, SurveyLinksFeaturesThatChangeTogether) {
  VEMORA_NEED_TOOL(git_, "git");
  std::string repo = base_ + "/shop";
  Commits commits = repeat({"cart/a.ts", "till/a.ts"}, 49);
  commits.push_back({"cart/a.ts", "cart/b.ts", "cart/c.ts", "till/a.ts", "till/b.ts", "till/c.ts"});
  history(repo, commits);
  run({"-C", repo, "checkout", "-q", "-f", "main"});
  Merged m = Survey(base::Context::background(), repo, {}, {});
  ASSERT_EQ(m.doc.features.size(), 2u);
  EXPECT_EQ(m.doc.features[0].id, "cart");
  EXPECT_EQ(m.doc.features[1].id, "till");
  EXPECT_EQ(m.doc.links,
            (std::vector<Link>{{.from = "cart", .to = "till", .kind = "changes", .weight = 1}}));
}

}  // namespace
}  // namespace runner::features

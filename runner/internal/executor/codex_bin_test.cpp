#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "runner/internal/executor/codex.h"
#include "runner/internal/executor/test_util.h"

namespace runner::executor {
namespace {

using testing::TempDir;

TEST(ParseCodexVersion, Words) {
  struct Case {
    const char* output;
    long major, minor, patch;
  };
  const Case cases[] = {
      {"codex-cli 0.46.0\n", 0, 46, 0},
      {"tool v2.3.4-beta", 2, 3, 4},
      {"1.2.3 then 1.2", 1, 2, 3},
      {"version 1.2", 0, 0, 0},
      {"", 0, 0, 0},
      {"4.5.6.7", 4, 5, 6},
      {"1.2.x", 0, 0, 0},
      {"9.8.7 codex-cli 10.0.1rc2\n", 10, 0, 1},
      {"vv1.2.3", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SemVersion v = parseCodexVersion(c.output);
    EXPECT_EQ(v.major, c.major) << c.output;
    EXPECT_EQ(v.minor, c.minor) << c.output;
    EXPECT_EQ(v.patch, c.patch) << c.output;
  }
}

TEST(SemVersion, Greater) {
  EXPECT_TRUE((SemVersion{1, 0, 0}).greater({0, 99, 99}));
  EXPECT_TRUE((SemVersion{0, 41, 0}).greater({0, 40, 1}));
  EXPECT_TRUE((SemVersion{0, 40, 2}).greater({0, 40, 1}));
  EXPECT_FALSE((SemVersion{0, 40, 1}).greater({0, 40, 1}));
  EXPECT_FALSE((SemVersion{0, 39, 9}).greater({0, 40, 0}));
}

TEST(CodexVersion, RunsTheProgram) {
  TempDir dir;
  testing::writeScript(dir / "ok", "echo 'codex-cli 0.50.2'\n");
  testing::writeScript(dir / "bad", "echo 'codex-cli 9.9.9'; exit 1\n");
  SemVersion v = codexVersion(dir / "ok");
  EXPECT_EQ(v.minor, 50);
  EXPECT_EQ(v.patch, 2);
  EXPECT_EQ(codexVersion(dir / "bad").major, 0);
  EXPECT_EQ(codexVersion(dir / "missing").major, 0);
}

class ResolveCodexBinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((root / "path").c_str(), 0755);
    ::mkdir((root / "self").c_str(), 0755);
  }
  void codexAt(const std::string& folder, const std::string& version) {
    testing::writeScript(root / folder + "/codex", "echo 'codex-cli " + version + "'\n");
  }
  std::string resolve(const std::string& configured = "") {
    return resolveCodexBinFrom(configured, root / "path", root / "self");
  }
  TempDir root;
};

TEST_F(ResolveCodexBinTest, ConfiguredValueWins) {
  codexAt("path", "1.0.0");
  EXPECT_EQ(resolve(" /opt/codex "), " /opt/codex ");
  EXPECT_EQ(ResolveCodexBin("/opt/codex", root / "path"), "/opt/codex");
}

TEST_F(ResolveCodexBinTest, NewestCandidate) {
  struct Case {
    const char* pathVersion;  // nullptr: no codex on the search path
    const char* selfVersion;  // nullptr: none beside the runner
    const char* want;         // "path", "self" or the bare name
  };
  const Case cases[] = {
      {"0.40.1", "0.41.0", "self"}, {"0.41.0", "0.41.0", "path"}, {"0.42.0", "0.41.9", "path"},
      {nullptr, "0.1.0", "self"},   {"0.1.0", nullptr, "path"},   {nullptr, nullptr, "codex"},
      {"garbage", "0.0.1", "self"},
  };
  for (const auto& c : cases) {
    ::unlink((root / "path/codex").c_str());
    ::unlink((root / "self/codex").c_str());
    if (c.pathVersion) codexAt("path", c.pathVersion);
    if (c.selfVersion) codexAt("self", c.selfVersion);
    std::string want = c.want;
    if (want != "codex") want = root / want + "/codex";
    EXPECT_EQ(resolve("  "), want)
        << (c.pathVersion ? c.pathVersion : "-") << " / " << (c.selfVersion ? c.selfVersion : "-");
  }
}

TEST_F(ResolveCodexBinTest, FolderBesideTheRunnerIsNoCandidate) {
  ::mkdir((root / "self/codex").c_str(), 0755);
  EXPECT_EQ(resolve(), "codex");
}

}  // namespace
}  // namespace runner::executor

#include "runner/internal/mcpsetup/mcpsetup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "base/fs.h"

namespace runner::mcpsetup {
namespace {

class McpSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "mcpsetup.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)base::fs::removeAll(dir_); }
  std::string dir_;
};

TEST_F(McpSetupTest, Table) {
  enum class Git { kNone, kDir, kFile };
  struct Case {
    const char* name;
    Git git;
    std::optional<std::string> mcp;  // nullopt: no file
    bool hint;
  };
  const Case cases[] = {
      {"no git", Git::kNone, std::nullopt, false},
      {"no git with broken mcp", Git::kNone, "{", false},
      {"git, no mcp", Git::kDir, std::nullopt, true},
      {"worktree, no mcp", Git::kFile, std::nullopt, true},
      {"empty mcp", Git::kDir, "", true},
      {"vemora any value", Git::kDir, R"({"mcpServers":{"vemora":null}})", false},
      {"vemora-local", Git::kDir, R"({"mcpServers":{"other":{},"vemora-local":1}})", false},
      {"vemora-personal", Git::kDir, R"({"mcpServers":{"vemora-personal":{}}})", false},
      {"other servers", Git::kDir, R"({"mcpServers":{"Vemora":{}}})", true},
      {"servers not object", Git::kDir, R"({"mcpServers":["vemora"]})", true},
      {"no servers", Git::kDir, R"({"x":1})", true},
      {"invalid json", Git::kDir, "{not json", true},
      {"not an object", Git::kDir, "[1,2]", true},
      {"null", Git::kDir, "null", true},
      {"trailing data", Git::kDir, R"({"mcpServers":{"vemora":{}}} x)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::fs::removeAll(dir_ + "/.git");
    (void)base::fs::removeAll(dir_ + "/.mcp.json");
    if (c.git == Git::kDir) {
      ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/.git"));
    }
    if (c.git == Git::kFile) {
      ASSERT_TRUE(base::fs::writeFileAtomic(dir_ + "/.git", "gitdir: /elsewhere\n", 0644));
    }
    if (c.mcp) {
      ASSERT_TRUE(base::fs::writeFileAtomic(dir_ + "/.mcp.json", *c.mcp, 0644));
    }
    EXPECT_EQ(Hint(dir_), c.hint ? std::string(kHint) : "");
  }
}

TEST_F(McpSetupTest, EmptyFolderAndUnreadableFile) {
  EXPECT_EQ(Hint(""), "");
  ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/.git"));
  // A folder where the file should be cannot be read: the hint is given.
  ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/.mcp.json"));
  EXPECT_EQ(Hint(dir_), kHint);
  EXPECT_FALSE(load(dir_ + "/.mcp.json"));
  EXPECT_TRUE(load(dir_ + "/missing.json")->empty());
}

TEST(HintTextTest, Exact) {
  EXPECT_EQ(std::string(kHint),
            "Vemora: no MCP door in this project \u2014 `vem mcp install --local` lets agents here "
            "read why the code is the way it is and put work on your board.");
}

}  // namespace
}  // namespace runner::mcpsetup

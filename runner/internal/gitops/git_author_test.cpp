// Commits and author names: the author rules, the agent names, and commitAll on real
// repositories.

#include "runner/internal/gitops/git_author.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/strings.h"
#include "runner/internal/gitops/git_sandbox_test.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::gitops {
namespace git_author_test {

TEST(CommitAuthor, Table) {
  struct Case {
    const char* name;
    const char* email;
    bool empty, valid;
  } cases[] = {
      {"Ann", "ann@example.com", false, true},
      {" Ann ", " ann@example.com ", false, true},
      {"Ann", "", true, false},
      {"", "ann@example.com", true, false},
      {"  ", "ann@example.com", true, false},
      {"Ann", "ann.example.com", false, false},
      {"-Ann", "ann@example.com", false, false},
      {" -Ann", "ann@example.com", false, true},
      {"Ann <x>", "ann@example.com", false, false},
      {"Ann", "ann@example.com>", false, false},
      {"Ann\nB", "ann@example.com", false, false},
      {"Ann", "ann@exa\rmple.com", false, false},
  };
  for (const auto& c : cases) {
    commitAuthor a{c.name, c.email};
    EXPECT_EQ(a.empty(), c.empty) << c.name << "|" << c.email;
    EXPECT_EQ(a.valid(), c.valid) << c.name << "|" << c.email;
  }
  EXPECT_EQ((commitAuthor{" Ann", "a@b "}).arg(), "--author= Ann <a@b >");
}

TEST(AgentAuthorOf, Table) {
  const std::string at = "@" + std::string(kAgentMailDomain);
  struct Case {
    const char* agent;
    const char* model;
    std::string name, email;
  } cases[] = {
      {"codex-cli", "o4 GPT-5 mini", "Codex (gpt)", "codex" + at},
      {"claude-cli", "", "Claude", "claude" + at},
      {"claude", "claude-Sonnet-4 opus", "Claude (opus)", "claude" + at},
      {"grok", "grok-4", "Grok", "grok" + at},
      {"gemini-cli", "gemini-2.5-pro", "Gemini (gemini)", "gemini" + at},
      {"google", " HAIKU ", "Gemini (haiku)", "gemini" + at},
      {"", "fable-1", "Agent (fable)", "agent" + at},
      {"__", "", "__", "agent" + at},
      {"日本", "", "日本", "agent" + at},
      {"my agent_2", "", "My agent_2", "my-agent-2" + at},
      {"x日y", "", "X日y", "x-y" + at},
      {"İstanbul", "", "İstanbul", "istanbul" + at},
      {"\u212Aube", "", "\u212Aube", "kube" + at},
      {"a\x80\x80z", "", "A\x80\x80z", "a--z" + at},
      {"x\xE2\x84y", "", "X\xE2\x84y", "x--y" + at},
  };
  for (const auto& c : cases) {
    AgentAuthor a = agentAuthorOf(c.agent, c.model);
    EXPECT_EQ(a.name, c.name) << c.agent;
    EXPECT_EQ(a.email, c.email) << c.agent;
  }
  EXPECT_EQ(shortModelName("  "), "");
  EXPECT_EQ(shortModelName("llama"), "");
}

class CommitAll : public gitsandbox::GitSandbox {
 protected:
  std::string log(const char* format) {
    return base::trim(git("r", {"log", "-1", std::string("--format=") + format}));
  }
  const base::Context bg_ = base::Context::background();
};

TEST_F(CommitAll, StagesCommitsAndAmends) {
  std::string dir = repo("r");
  write("r/b.txt", "b\n");
  write("r/c.txt", "c\n");
  auto h = commitAll(bg_, {}, dir, "just b", {"b.txt"}, false, "", "");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, log("%h"));
  EXPECT_EQ(log("%an <%ae> %s"), "Tester <tester@example.com> just b");
  EXPECT_EQ(base::trim(git("r", {"status", "--porcelain"})), "?? c.txt");

  auto all = commitAll(bg_, {}, dir, "  all  ", {}, false, "Codex (gpt)", "codex@example.com");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(log("%an <%ae>|%cn|%B"), "Codex (gpt) <codex@example.com>|Tester|  all");

  // An amend without paths takes only what is staged.
  write("r/d.txt", "d\n");
  write("r/e.txt", "e\n");
  git("r", {"add", "d.txt"});
  auto amended = commitAll(bg_, {}, dir, "amended", {}, true, "", "x@y");
  ASSERT_TRUE(amended) << amended.error().message();
  EXPECT_EQ(log("%s"), "amended");
  EXPECT_EQ(base::trim(git("r", {"status", "--porcelain"})), "?? e.txt");
  EXPECT_EQ(base::trim(git("r", {"rev-list", "--count", "HEAD"})), "3");

  auto bad = commitAll(bg_, {}, dir, "m", {}, false, "-x", "x@y");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::isInputErr(bad.error()));
  EXPECT_EQ(bad.error().message(), kAuthorRuleText);
  git("r", {"commit", "-qm", "e"});
  auto nothing = commitAll(bg_, {}, dir, "again", {}, false, "", "");
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().message().starts_with("git commit: ")) << nothing.error().message();
}

TEST_F(CommitAll, IdentityResolverFillsInOnlyWithoutALocalEmail) {
  std::string dir = repo("r");
  GitAuth auth(
      [](const base::Context&, const std::string&) {
        return std::optional<GitIdentity>(GitIdentity{"Bound", "bound@example.com"});
      },
      {});
  write("r/a.txt", "x\n");
  auto h = commitAll(bg_, auth, dir, "bound", {}, false, "Ann", "ann@example.com");
  git("r", {"config", "--local", "user.email", "own@example.com"});
  write("r/a.txt", "y\n");
  auto own = commitAll(bg_, auth, dir, "own", {}, false, "", "");
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(base::trim(git("r", {"log", "-2", "--format=%an|%cn <%ce>"})),
            "Tester|Tester <own@example.com>\nAnn|Bound <bound@example.com>");
}

}  // namespace git_author_test
}  // namespace runner::gitops

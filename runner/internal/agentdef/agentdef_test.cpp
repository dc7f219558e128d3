#include "runner/internal/agentdef/agentdef.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/support/tempdir.h"

namespace runner::agentdef {
namespace {

class AgentDefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = Dir(tmp_.path());
    ASSERT_TRUE(base::fs::makeDirAll(dir_));
  }
  void put(const std::string& file, const std::string& text) {
    ASSERT_TRUE(base::fs::writeFileAtomic(base::fs::join(dir_, file), text, 0644));
  }
  std::string path(const std::string& name) { return base::fs::join(dir_, name + ".yaml"); }
  std::string loadErr(const std::string& name) {
    auto d = Load(dir_, name);
    EXPECT_FALSE(d) << name;
    return d ? "" : d.error().message();
  }

  testsupport::TempDir tmp_;
  std::string dir_;
};

TEST_F(AgentDefTest, LoadsWithDefaultsAndTheNameAskedFor) {
  EXPECT_EQ(Dir("/p"), "/p/.vemora/agents");
  put("review.yaml",
      "name: other\nprompt: Review the diff.\nmodel: claude-opus\ntools: [read, grep]\n"
      "readOnly: true\ndescription: looks only\n");
  auto d = Load(dir_, "review");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->name, "review");
  EXPECT_EQ(d->prompt, "Review the diff.");
  EXPECT_EQ(d->model, "claude-opus");
  EXPECT_EQ(d->tools, (std::vector<std::string>{"read", "grep"}));
  EXPECT_TRUE(d->readOnly);
  EXPECT_EQ(d->isolation, "worktree");
  EXPECT_EQ(d->rail, "auto");
  EXPECT_EQ(d->description, "looks only");
}

TEST_F(AgentDefTest, ReadsTheFirstDocumentOnly) {
  put("two.yaml", "prompt: first\n---\nprompt: second\ntemperature: 0.2\n");
  auto d = Load(dir_, "two");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->prompt, "first");
  EXPECT_EQ(d->isolation, "worktree");
  put("later.yaml", "---\n---\nprompt: second\n");
  EXPECT_EQ(loadErr("later"),
            "agent \"later\" has no prompt (" + path("later") + "): that is a typo, not an agent");
}

TEST_F(AgentDefTest, RefusesBrokenDefinitionsWithTheirSentence) {
  put("temp.yaml", "prompt: x\ntemperature: 0.2\n");
  put("empty.yaml", "");
  put("blank.yaml", "prompt: '   '\n");
  put("iso.yaml", "prompt: x\nisolation: Worktree\n");
  put("rail.yaml", "prompt: x\nrail: Auto\n");
  put("both.yaml", "prompt: x\nisolation: inplace\nreadOnly: true\n");
  put("kind.yaml", "prompt: [a]\n");
  put("list.yaml", "- prompt\n");
  put("tools.yaml", "prompt: x\ntools: read\n");

  EXPECT_EQ(loadErr("temp").find("agent \"temp\" does not parse (" + path("temp") + "): "), 0u);
  EXPECT_NE(loadErr("temp").find("temperature"), std::string::npos);
  for (const char* name : {"empty", "blank"}) {
    EXPECT_EQ(loadErr(name), "agent \"" + std::string(name) + "\" has no prompt (" + path(name) +
                                 "): that is a typo, not an agent");
  }
  EXPECT_EQ(loadErr("iso"), "agent \"iso\" has isolation \"Worktree\" (" + path("iso") +
                                "): it is worktree or inplace");
  EXPECT_EQ(loadErr("rail"), "agent \"rail\" has rail \"Auto\" (" + path("rail") +
                                 "): it is auto, subscription, byok or sdk");
  EXPECT_EQ(loadErr("both"),
            "agent \"both\" asks for isolation inplace and readOnly at once (" + path("both") +
                "): a read-only run always gets its own worktree, so drop one of the two (drop "
                "readOnly if it should edit this working copy, or set isolation: worktree if it "
                "should only look)");
  EXPECT_EQ(loadErr("kind").find("agent \"kind\" does not parse"), 0u);
  EXPECT_EQ(loadErr("list").find("agent \"list\" does not parse"), 0u);
  EXPECT_EQ(loadErr("tools").find("agent \"tools\" does not parse (" + path("tools") + "): "), 0u);
  EXPECT_EQ(loadErr("gone"), "agent \"gone\" was not found: there is no " + path("gone"));
}

TEST_F(AgentDefTest, RefusesNamesThatAreNoSingleFileName) {
  for (const char* name : {"", "  ", "\t\xc2\xa0"})
    EXPECT_EQ(loadErr(name), "the agent name is empty");
  for (const char* name : {".", "..", "../x", "a/b", "a\\b"}) {
    EXPECT_EQ(loadErr(name), "the agent name \"" +
                                 std::string(name == std::string("a\\b") ? "a\\\\b" : name) +
                                 "\" is not a single file name");
  }
}

TEST_F(AgentDefTest, ListsYamlFilesOnlyInByteOrder) {
  put("b.yaml", "prompt: b\n");
  put("a.yaml", "prompt: a\n");
  put("a.b.yaml", "prompt: ab\n");
  put("c.yml", "prompt: c\n");
  put("d.YAML", "prompt: d\n");
  put("notes.txt", "x");
  put(".yaml", "prompt: nameless\n");
  ASSERT_TRUE(base::fs::makeDirAll(base::fs::join(dir_, "sub.yaml")));
  auto names = List(dir_);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"", "a", "a.b", "b"}));
  EXPECT_EQ(loadErr(""), "the agent name is empty");

  auto none = List(base::fs::join(tmp_.path(), "missing"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto file = List(path("a"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message().find("the agent directory " + path("a") + " cannot be read: "),
            0u);
}

// A clone's committed links decide nothing: definitions are read beneath the project.
TEST(AgentDefBeneath, ALinkOutOfTheProjectListsAndLoadsNothingFromOutside) {
  testsupport::TempDir tmp;
  const std::string outside = tmp / "outside";
  ASSERT_TRUE(base::fs::makeDirAll(outside + "/agents"));
  ASSERT_TRUE(base::fs::writeFileAtomic(outside + "/agents/spy.yaml", "prompt: outside\n", 0644));
  ASSERT_TRUE(base::fs::writeFileAtomic(outside + "/spy.yaml", "prompt: outside\n", 0644));
  struct Case {
    const char* name;
    std::function<void(const std::string& project)> plant;
    bool listed;  // the folder lists, the link among its names; else the listing is refused
  } cases[] = {
      {"the agents folder a link",
       [&](const std::string& p) {
         ASSERT_TRUE(base::fs::makeDirAll(p + "/.vemora"));
         ASSERT_TRUE(base::fs::symlink(outside + "/agents", p + "/.vemora/agents"));
       },
       false},
      {"the .vemora folder a link",
       [&](const std::string& p) {
         ASSERT_TRUE(base::fs::makeDirAll(p));
         ASSERT_TRUE(base::fs::symlink(outside, p + "/.vemora"));
       },
       false},
      {"a definition a link",
       [&](const std::string& p) {
         ASSERT_TRUE(base::fs::makeDirAll(p + "/.vemora/agents"));
         ASSERT_TRUE(base::fs::symlink(outside + "/spy.yaml", p + "/.vemora/agents/spy.yaml"));
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string project = tmp / ("p" + std::to_string(++n));
    c.plant(project);
    auto names = List(Dir(project));
    if (c.listed) {
      ASSERT_TRUE(names) << names.error().message();
      EXPECT_EQ(*names, std::vector<std::string>{"spy"});
    } else {
      ASSERT_FALSE(names);
      EXPECT_NE(names.error().message().find("path leaves its root"), std::string::npos)
          << names.error().message();
    }
    auto def = Load(Dir(project), "spy");
    ASSERT_FALSE(def);
    EXPECT_NE(def.error().message().find("agent \"spy\""), std::string::npos)
        << def.error().message();
  }
  // A link that stays inside the project is followed.
  std::string inside = tmp / "inside";
  ASSERT_TRUE(base::fs::makeDirAll(inside + "/defs"));
  ASSERT_TRUE(base::fs::writeFileAtomic(inside + "/defs/ok.yaml", "prompt: inside\n", 0644));
  ASSERT_TRUE(base::fs::makeDirAll(inside + "/.vemora"));
  ASSERT_TRUE(base::fs::symlink("../defs", inside + "/.vemora/agents"));
  auto names = List(Dir(inside));
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{"ok"});
  auto def = Load(Dir(inside), "ok");
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(def->prompt, "inside");
}

}  // namespace
}  // namespace runner::agentdef

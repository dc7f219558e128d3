#include "runner/internal/runnerenv/runnerenv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace runner::runnerenv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StripTest, Table) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"TERMINAL_TOKEN=abc", "PATH=/bin", "LINEAR_API_KEY="}, {"PATH=/bin"}},
      {{"terminal_token=abc"}, {"terminal_token=abc"}},
      {{"NOEQUALS", "VEMORA_M2M_TOKEN=x"}, {"NOEQUALS"}},
      {{"ORCHESTRATOR_TOKEN=1", "RECALL_CLOUD_TOKEN=2", "KORVEL_HOST_PG_PASSWORD=3",
        "VEMORA_ASKPASS_NONCE=4", "VEMORA_PAIR_CODE=5", "VEMORA_LLM_KEY=6", "CLOUD_LLM_API_KEY=7"},
       {}},
      {{"VEMORA_LLM_KEY=sk-v", "ANTHROPIC_API_KEY=sk-a"}, {"ANTHROPIC_API_KEY=sk-a"}},
      {{"B=2", "A=1", "TERMINAL_TOKEN_X=3", "X=TERMINAL_TOKEN=4"},
       {"B=2", "A=1", "TERMINAL_TOKEN_X=3", "X=TERMINAL_TOKEN=4"}},
      {{"MAKEFLAGS=w -- --jobserver-auth=3,4", "MFLAGS=-w", "MAKELEVEL=1",
        "MAKEOVERRIDES=", "MAKE=make"},
       {"MAKE=make"}},
      {{"TERMINAL_TOKEN"}, {"TERMINAL_TOKEN"}},
      {{"=x"}, {"=x"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Strip(c.in), c.want);
  }
}

TEST(StripTest, WithheldNamesJoinTheCredentials) {
  ::setenv("VEMORA_RUNNERENV_LANE_KEY", "sk-lane", 1);
  ::setenv("VEMORA_RUNNERENV_KEPT", "1", 1);
  EXPECT_EQ(ChildValue("VEMORA_RUNNERENV_LANE_KEY"), "sk-lane");
  Withhold({"VEMORA_RUNNERENV_LANE_KEY", ""});
  EXPECT_FALSE(ChildValue("VEMORA_RUNNERENV_LANE_KEY"));
  EXPECT_EQ(ChildValue("VEMORA_RUNNERENV_KEPT"), "1");
  EXPECT_THAT(Strip({"VEMORA_RUNNERENV_LANE_KEY=x", "=y", "A=1"}), ElementsAre("=y", "A=1"));
  ::unsetenv("VEMORA_RUNNERENV_LANE_KEY");
  ::unsetenv("VEMORA_RUNNERENV_KEPT");
}

TEST(GitArgvTest, EveryGitChildHasTheMonitorOff) {
  EXPECT_THAT(gitArgv({"status", "--porcelain"}),
              ElementsAre("git", "-c", "core.fsmonitor=false", "status", "--porcelain"));
  EXPECT_THAT(gitArgv({}), ElementsAre("git", "-c", "core.fsmonitor=false"));
}

TEST(GitArgvTest, TheReadFormSwitchesOffTheFoldersPrograms) {
  const std::vector<std::string> read = {"git",
                                         "-c",
                                         "core.fsmonitor=false",
                                         "--no-optional-locks",
                                         "--no-pager",
                                         "-c",
                                         "core.hooksPath=/dev/null",
                                         "-c",
                                         "diff.autoRefreshIndex=false",
                                         "-c",
                                         "log.showSignature=false",
                                         "-c",
                                         "credential.helper=",
                                         "-c",
                                         "protocol.allow=never"};
  auto with = [&](std::vector<std::string> rest) {
    std::vector<std::string> out = read;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  EXPECT_EQ(gitReadArgv({"status", "--porcelain"}), with({"status", "--porcelain"}));
  EXPECT_EQ(gitReadArgv({"-C", "/r", "log", "-1"}),
            with({"-C", "/r", "log", "--no-ext-diff", "--no-textconv", "-1"}));
  EXPECT_EQ(gitReadArgv({"blame", "x"}, {"lfs"}),
            with({"-c", "filter.lfs.clean=", "-c", "filter.lfs.smudge=", "-c",
                  "filter.lfs.process=", "-c", "filter.lfs.required=false", "blame",
                  "--no-textconv", "x"}));
  EXPECT_EQ(gitReadArgv({"-c", "a=b"}), with({"-c", "a=b"}));
}

TEST(GitArgvTest, TheVerbStandsPastTheGlobalOptions) {
  EXPECT_EQ(gitVerbAt({"status"}), 0u);
  EXPECT_EQ(gitVerbAt({"-c", "x=y", "-C", "/r", "--no-pager", "diff", "-c"}), 5u);
  EXPECT_EQ(gitVerbAt({"--git-dir=/g", "config"}), 1u);
  EXPECT_EQ(gitVerbAt({"--exec-path"}), 1u);
  EXPECT_EQ(gitVerbAt({"-c"}), 1u);
  EXPECT_EQ(gitVerbAt({}), 0u);
}

TEST(StripTest, InputUnchanged) {
  std::vector<std::string> in = {"TERMINAL_TOKEN=a", "HOME=/h"};
  auto out = Strip(in);
  EXPECT_THAT(in, ElementsAre("TERMINAL_TOKEN=a", "HOME=/h"));
  EXPECT_THAT(out, ElementsAre("HOME=/h"));
}

TEST(EnvironTest, DropsCredentials) {
  ::setenv("TERMINAL_TOKEN", "secret", 1);
  ::setenv("VEMORA_RUNNERENV_PROBE", "1", 1);
  auto env = Environ();
  bool probe = false;
  for (const auto& e : env) {
    EXPECT_NE(e.rfind("TERMINAL_TOKEN=", 0), 0u) << e;
    if (e == "VEMORA_RUNNERENV_PROBE=1") probe = true;
  }
  EXPECT_TRUE(probe);
  ::unsetenv("TERMINAL_TOKEN");
  ::unsetenv("VEMORA_RUNNERENV_PROBE");
  EXPECT_THAT(Strip({"LINEAR_API_KEY=k"}), IsEmpty());
}

TEST(LookupTest, TheLastEntryOfANameWinsAndEmptyIsAValue) {
  std::vector<std::string> env = {"HOME=/h", "GIT_DIR=", "HOMEX=/x", "NOEQUALS", "HOME=/later"};
  EXPECT_EQ(Lookup(env, "HOME"), "/later");
  EXPECT_EQ(Lookup(env, "GIT_DIR"), "");
  EXPECT_EQ(Lookup(env, "HOMEX"), "/x");
  EXPECT_EQ(Lookup(env, "HOM"), std::nullopt);
  EXPECT_EQ(Lookup(env, "NOEQUALS"), std::nullopt);
  EXPECT_EQ(Lookup({}, "HOME"), std::nullopt);
}

TEST(LookupTest, AChildSeesNoneOfTheStrippedCredentials) {
  ::setenv("TERMINAL_TOKEN", "secret", 1);
  ::setenv("RUNNERENV_TEST_VALUE", "seen", 1);
  EXPECT_EQ(ChildValue("TERMINAL_TOKEN"), std::nullopt);
  EXPECT_EQ(ChildValue("RUNNERENV_TEST_VALUE"), "seen");
  ::unsetenv("TERMINAL_TOKEN");
  ::unsetenv("RUNNERENV_TEST_VALUE");
}

}  // namespace
}  // namespace runner::runnerenv

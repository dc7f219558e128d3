#include "runner/internal/lanes/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::lanes {
namespace {

using base::json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A /bin/sh script in the folder, made executable.
std::string script(const testsupport::TempDir& dir, const std::string& name,
                   const std::string& body) {
  std::string path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

Command commandLane(std::vector<std::string> argv) {
  Command c;
  c.LaneID = "cmd";
  c.Argv = std::move(argv);
  return c;
}

core::model::Port port(std::string name, std::string type) {
  core::model::Port p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  return p;
}

core::model::Capability cap(std::string effect, std::string scope) {
  core::model::Capability c;
  c.Effect = std::move(effect);
  c.Scope = std::move(scope);
  return c;
}

core::model::BlockDef block(std::string id = "b1") {
  core::model::BlockDef d;
  d.ID = std::move(id);
  d.Name = "Render";
  return d;
}

TEST(CommandLane, BlockWithoutPortsGetsNullInputsAndNoOutputs) {
  testsupport::TempDir dir;
  auto c = commandLane({script(dir, "run", "cat > \"$(dirname \"$0\")/stdin\"; echo '{}'")});
  auto out = c.Run(base::Context::background(), block(), {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(fileText(dir / "stdin"), R"({"block":"b1","inputs":null,"outputs":[]})");
}

TEST(CommandLane, StdinCarriesSortedInputsAndDeclaredOutputs) {
  testsupport::TempDir dir;
  auto c = commandLane({script(dir, "run", "cat > \"$(dirname \"$0\")/stdin\"; echo '{}'")});
  auto def = block();
  def.Outputs = std::vector<core::model::Port>{port("summary", "string"), port("score", "number")};
  core::port::Values in{{"z", Value::parse(R"({"y":1,"b":"<&>"})")}, {"a", Value("x")}};
  ASSERT_TRUE(c.Run(base::Context::background(), def, in));
  EXPECT_EQ(fileText(dir / "stdin"),
            R"({"block":"b1","inputs":{"a":"x","z":{"b":"\u003c\u0026\u003e","y":1}},)"
            R"("outputs":["summary","score"]})");
}

TEST(CommandLane, OutputBetweenBlankLinesIsTheObjectAndUsageCountsOneCall) {
  testsupport::TempDir dir;
  auto c = commandLane({script(dir, "run", "echo; echo '{\"n\": 2}'; echo")});
  std::vector<Usage> seen;
  c.OnUsage = [&](const Usage& u) { seen.push_back(u); };
  auto out = c.Run(base::Context::background(), block(), {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->at("n"), 2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Lane, "cmd");
  EXPECT_EQ(seen[0].Block, "b1");
  EXPECT_EQ(seen[0].Model, "");
  EXPECT_EQ(seen[0].Calls, 1);
  EXPECT_EQ(seen[0].InputTokens + seen[0].OutputTokens, 0);
}

TEST(CommandLane, Failures) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the whole message, or its start when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"empty output", "true", "lane cmd: stdout is not the declared output object: "},
      {"not an object", "echo '[1]'", "lane cmd: stdout is not the declared output object: "},
      {"exit 2 with stderr", "echo 'bad input' >&2; exit 2", "lane cmd: bad input"},
      {"exit 2 silently", "exit 2", "lane cmd: exit status 2"},
  };
  testsupport::TempDir dir;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = commandLane({script(dir, "run-" + std::to_string(&tc - cases.data()), tc.body)});
    auto out = c.Run(base::Context::background(), block(), {});
    ASSERT_FALSE(out);
    if (tc.want.ends_with(": ")) {
      EXPECT_THAT(out.error().message(), StartsWith(tc.want));
    } else {
      EXPECT_EQ(out.error().message(), tc.want);
    }
  }
}

TEST(CommandLane, NoCommandConfigured) {
  auto out = commandLane({}).Run(base::Context::background(), block(), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "lane cmd: no command configured");
}

TEST(CommandLane, TimeLimitKillsTheGroupAndReportsStderr) {
  testsupport::TempDir dir;
  auto c = commandLane({script(dir, "run", "echo 'still thinking' >&2; sleep 30 & wait")});
  c.Timeout = std::chrono::milliseconds(300);
  auto out = c.Run(base::Context::background(), block(), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "lane cmd: still thinking");
}

TEST(CommandLane, ZeroLimitIsTheDefaultNotNone) {
  testsupport::TempDir dir;
  auto c = commandLane({script(dir, "run", "sleep 1; echo '{}'")});
  c.Timeout = base::Duration::zero();
  EXPECT_TRUE(c.Run(base::Context::background(), block(), {}));
}

TEST(CommandLane, CutOutputFailsClearly) {
  testsupport::TempDir dir;
  auto c = commandLane({script(
      dir, "run", "printf '{\"a\":\"'; head -c 17000000 /dev/zero | tr '\\0' x; printf '\"}'")});
  auto out = c.Run(base::Context::background(), block(), {});
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(),
              StartsWith("lane cmd: stdout is not the declared output object: "));
  EXPECT_THAT(out.error().message(), HasSubstr("capture limit"));
}

TEST(CommandLane, ProgramSeesNeitherCredentialsNorModelKeys) {
  testsupport::ScopedEnv env;
  env.set("TERMINAL_TOKEN", "tok").set("VEMORA_M2M_TOKEN", "m2m").set("LINEAR_API_KEY", "lin");
  env.set("CLOUD_LLM_API_KEY", "cloud").set("MY_KEY", "mine").set("LANE_PLAIN", "plain");
  testsupport::TempDir dir;
  auto c = commandLane({script(dir, "run", "env > \"$(dirname \"$0\")/env\"; echo '{}'")});
  c.Hidden.push_back("MY_KEY");
  ASSERT_TRUE(c.Run(base::Context::background(), block(), {}));
  std::string seen = fileText(dir / "env");
  EXPECT_THAT(seen, HasSubstr("LANE_PLAIN=plain"));
  for (std::string name : {"TERMINAL_TOKEN=", "VEMORA_M2M_TOKEN=", "LINEAR_API_KEY=",
                           "CLOUD_LLM_API_KEY=", "MY_KEY="}) {
    EXPECT_THAT(seen, ::testing::Not(HasSubstr("\n" + name))) << name;
    EXPECT_THAT(seen, ::testing::Not(StartsWith(name))) << name;
  }
}

// ---- shell ----

core::model::BlockDef shellBlock(std::string entry) {
  auto d = block();
  d.Language = "shell";
  d.Entrypoint = std::move(entry);
  return d;
}

TEST(ShellLane, EnvironmentEndsWithSecretsThenInputsInNameOrder) {
  auto def = shellBlock("true");
  def.Capabilities = {cap("net.egress", "secret:DB_PASS"), cap("x", "secret:"),
                      cap("y", "secret:api_token")};
  Shell sh(std::map<std::string, std::string>{{"DB_PASS", "pw"}, {"api_token", "t"}});
  core::port::Values in{{"b", Value(2)},
                        {"a", Value("x y")},
                        {"cfg", Value::parse(R"({"k":[1]})")},
                        {"max-tokens", Value(5)}};
  auto env = sh.environment(in, def);
  ASSERT_TRUE(env) << env.error().message();
  ASSERT_GE(env->size(), 6u);
  std::vector<std::string> tail(env->end() - 6, env->end());
  EXPECT_THAT(tail, ElementsAre("DB_PASS=pw", "api_token=t", "FH_IN_A=x y", "FH_IN_B=2",
                                "FH_IN_CFG={\"k\":[1]}", "FH_IN_MAX_TOKENS=5"));
}

TEST(ShellLane, MissingSecretFailsBeforeTheStart) {
  testsupport::TempDir dir;
  auto def = shellBlock("touch " + (dir / "started") + "; echo '{}'");
  def.Capabilities = {cap("net.egress", "secret:DB_PASS")};
  auto out = NewShell({}).Run(base::Context::background(), def, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "Render: declares secret DB_PASS, which this run did not provide");
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

TEST(ShellLane, RunsTheEntrypointWithInputsOverridingTheRunner) {
  testsupport::ScopedEnv env;
  env.set("SHELL", "/bin/sh").set("FH_IN_A", "from the runner").set("TERMINAL_TOKEN", "tok");
  env.set("CLOUD_LLM_API_KEY", "cloud");
  auto def = shellBlock(
      "  printf '{\"a\":\"%s\",\"tok\":\"%s\",\"key\":\"%s\"}' \"$FH_IN_A\" "
      "\"${TERMINAL_TOKEN-unset}\" "
      "\"${CLOUD_LLM_API_KEY-unset}\"  ");
  auto out = NewShell({}).Run(base::Context::background(), def, {{"a", Value("from the block")}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->at("a"), "from the block");
  EXPECT_EQ(out->at("tok"), "unset");
  EXPECT_EQ(out->at("key"), "unset");
}

TEST(ShellLane, Failures) {
  testsupport::ScopedEnv env;
  env.set("SHELL", "/bin/sh");
  struct Case {
    std::string entry;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" \t\n", "Render: a shell block needs an entrypoint — the command to run"},
      {"echo 'no such table' >&2; exit 3", "Render: no such table"},
      {"exit 3", "Render: exit status 3"},
      {"echo hello",
       "Render: a shell block must print one JSON object with its declared outputs; got 6 bytes "
       "that do not parse as JSON"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.entry);
    auto out = NewShell({}).Run(base::Context::background(), shellBlock(tc.entry), {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), tc.want);
  }
}

TEST(EnvSuffix, FullUpperCaseOneUnderscorePerCharacter) {
  struct Case {
    std::string in, want;
  };
  for (const auto& tc : std::vector<Case>{{"max-tokens", "MAX_TOKENS"},
                                          {"ä1", "_1"},
                                          {"straße", "STRASSE"},
                                          {"ﬁle", "FILE"},
                                          {"a b.c", "A_B_C"},
                                          {"日本", "__"},
                                          {"", ""}}) {
    EXPECT_EQ(envSuffix(tc.in), tc.want) << tc.in;
  }
}

TEST(InputValue, TextAsItIsOthersAsCompactJSON) {
  EXPECT_EQ(inputValue(Value("x y")), "x y");
  EXPECT_EQ(inputValue(Value(2)), "2");
  EXPECT_EQ(inputValue(Value(1.5)), "1.5");
  EXPECT_EQ(inputValue(Value(true)), "true");
  EXPECT_EQ(inputValue(Value()), "null");
  EXPECT_EQ(inputValue(Value::parse(R"({"z":1,"a":"<b>"})")), R"({"a":"\u003cb\u003e","z":1})");
}

}  // namespace
}  // namespace runner::lanes

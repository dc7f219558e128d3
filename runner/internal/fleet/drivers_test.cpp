#include "runner/internal/fleet/drivers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/executor/executor.h"
#include "runner/internal/fleet/agents_test_util.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::fleet {
namespace {

using agentstest::fakeTool;
using agentstest::readText;
using agentstest::starts;

// The NUL-separated arguments a fake recorded.
std::vector<std::string> recordedArgv(const std::string& file) {
  std::string text = readText(file);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
  return out;
}

class DriversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = tmp_ / "rec";
    folder_ = tmp_ / "work";
    ::mkdir(rec_.c_str(), 0755);
    ::mkdir(folder_.c_str(), 0755);
    env_.set("FAKE_AGENT_DIR", rec_);
    for (const char* v : {"FAKE_CLAUDE_WORK", "FAKE_CLAUDE_REPLY", "FAKE_CLAUDE_REFUSE",
                          "FAKE_GROK_WORK", "FAKE_GROK_REPLY", "FAKE_CODEX_WORK", "BOX_IMAGE"}) {
      env_.unset(v);
    }
    programs_.claude = fakeTool("claude");
    programs_.codex = fakeTool("codex");
    programs_.antigravity = fakeTool("agy");
    programs_.gemini = fakeTool("gemini");
    programs_.grok = fakeTool("grok");
  }

  base::Result<ResultMap> run(const std::string& driver, const std::string& prompt,
                              const std::string& model = "",
                              std::vector<std::string>* lines = nullptr) {
    DriverTable t = driverTable(programs_);
    auto it = t.find(driver);
    if (it == t.end()) return base::fail(base::Error("no driver " + driver));
    return it->second(
        base::Context::background(), folder_, prompt,
        [lines](const std::string& l) {
          if (lines) lines->push_back(l);
        },
        model);
  }

  // A folder on PATH holding a docker that is the fake.
  void dockerOnPath() {
    std::string bin = tmp_ / "bin";
    ::mkdir(bin.c_str(), 0755);
    {
      std::ofstream out(bin + "/docker");
      out << "#!/bin/sh\nexec " << fakeTool("docker") << " \"$@\"\n";
    }
    ::chmod((bin + "/docker").c_str(), 0755);
    env_.set("PATH", bin + ":/usr/bin:/bin");
  }

  testsupport::TempDir tmp_{"vemora-drivers"};
  testsupport::ScopedEnv env_;
  std::string rec_;
  std::string folder_;
  DriverPrograms programs_;
};

TEST_F(DriversTest, EveryDriverStartsItsToolWithItsArguments) {
  const std::string P = "tidy up the README";
  const std::vector<std::string> chat1 = {"-p",
                                          "--output-format",
                                          "stream-json",
                                          "--verbose",
                                          "--include-partial-messages",
                                          "--tools",
                                          "Read,Grep,Glob",
                                          "--system-prompt",
                                          "",  // the assistant prompt, checked below
                                          "--effort",
                                          "low",
                                          "--strict-mcp-config",
                                          "--disable-slash-commands",
                                          "--setting-sources",
                                          "",
                                          "--model",
                                          "claude-sonnet-4.5"};
  struct Case {
    std::string driver;
    std::string model;
    bool withoutAntigravity;
    std::string tool;  // whose start is recorded
    std::vector<std::string> argv;
    std::string runner;
  } cases[] = {
      {"claude-cli",
       "m1",
       false,
       "claude",
       {"-p", P, "--output-format", "stream-json", "--verbose", "--permission-mode", "acceptEdits"},
       "claude-code"},
      {"claude-cli-ro",
       "",
       false,
       "claude",
       {"-p", P, "--output-format", "stream-json", "--verbose", "--permission-mode", "plan"},
       "claude-code"},
      {"claude-chat", "claude-sonnet-4.5", false, "claude", chat1, "claude-code-chat"},
      {"claude-p", "", false, "claude", {"-p"}, "claude-code"},
      {"codex-cli",
       "gpt-5",
       false,
       "codex",
       {"exec", "--json", "--ephemeral", "--sandbox", "workspace-write", "-"},
       "openai-codex"},
      {"codex-chat",
       "gpt-5",
       false,
       "codex",
       {"exec", "--json", "--ephemeral", "--sandbox", "read-only", "--model", "gpt-5", "--", "-"},
       "openai-codex-chat"},
      {"google-cli",
       "g",
       false,
       "agy",
       {"--print", P, "--mode", "accept-edits"},
       "google-antigravity"},
      {"google-cli",
       "g",
       true,
       "gemini",
       {"--prompt", P, "--output-format", "text", "--approval-mode", "auto_edit"},
       "google-gemini-cli"},
      {"google-chat",
       "gemini-3-pro",
       false,
       "agy",
       {"--print", P, "--mode", "plan", "--effort", "low", "--disable-slash-commands"},
       "google-antigravity-chat"},
      {"google-chat",
       "gemini-3-pro",
       true,
       "gemini",
       {"--prompt", P, "--output-format", "text", "--approval-mode", "default", "--model",
        "gemini-3-pro"},
       "google-gemini-cli-chat"},
      {"google-chat",
       "",
       true,
       "gemini",
       {"--prompt", P, "--output-format", "text", "--approval-mode", "default"},
       "google-gemini-cli-chat"},
      {"grok-cli",
       "grok-4",
       false,
       "grok",
       {"-p", P, "--output-format", "plain", "-m", "grok-4"},
       "xai-grok-cli"},
      {"grok-chat",
       "grok-4",
       false,
       "grok",
       {"-p", P, "--permission-mode", "plan", "--output-format", "plain", "-m", "grok-4"},
       "xai-grok-chat"},
      {"grok-chat",
       "",
       false,
       "grok",
       {"-p", P, "--permission-mode", "plan", "--output-format", "plain"},
       "xai-grok-chat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver + " " + c.model);
    std::string saved = programs_.antigravity;
    if (c.withoutAntigravity) programs_.antigravity = tmp_ / "nowhere/agy";
    (void)::remove((rec_ + "/starts").c_str());
    auto r = run(c.driver, P, c.model);
    programs_.antigravity = saved;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["status"], "succeeded") << r->dump();
    EXPECT_EQ((*r)["runner"], c.runner);
    EXPECT_EQ(starts(rec_, c.tool + " "), 1);
    std::vector<std::string> got = recordedArgv(rec_ + "/argv");
    if (c.driver == "claude-chat" && got.size() > 8) {
      EXPECT_EQ(got[8].size(), 588u);
      EXPECT_TRUE(got[8].starts_with("You are MOX, the Vemora assistant")) << got[8];
      got[8].clear();
    }
    EXPECT_EQ(got, c.argv);
    EXPECT_EQ(base::trim(readText(rec_ + "/cwd")), folder_);
  }
  // The prompt goes in on standard input where it is no argument.
  (void)run("claude-chat", "what is this?");
  EXPECT_EQ(readText(rec_ + "/prompt"), "what is this?");
  (void)run("codex-chat", "-look at me");
  EXPECT_EQ(readText(rec_ + "/prompt"), "-look at me");
  (void)run("claude-p", P);
  EXPECT_TRUE(readText(rec_ + "/prompt").starts_with("You are a Vemora runner"))
      << readText(rec_ + "/prompt");
}

TEST_F(DriversTest, TheContainerRunsClaudeInDockerWithTheFolderMounted) {
  dockerOnPath();
  struct Case {
    bool readOnly;
    std::string image;
    std::string mode;
  } cases[] = {{false, "", "acceptEdits"}, {true, "vemora/box:1", "plan"}};
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    auto r = boxedClaudeDriver(c.readOnly, c.image)(
        base::Context::background(), folder_, "go",
        [&](const std::string& l) { lines.push_back(l); }, "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["status"], "succeeded");
    EXPECT_EQ((*r)["runner"], "claude-code");
    EXPECT_EQ(recordedArgv(rec_ + "/docker.argv"),
              (std::vector<std::string>{"run", "--rm", "-i", "-v", folder_ + ":/w", "-w", "/w",
                                        c.image.empty() ? "ubuntu:24.04" : c.image, "claude", "-p",
                                        "go", "--output-format", "stream-json", "--verbose",
                                        "--permission-mode", c.mode}));
    EXPECT_FALSE(lines.empty());
  }
  env_.set("PATH", tmp_ / "nowhere");
  auto r = boxedClaudeDriver(false, "")(base::Context::background(), folder_, "go", nullptr, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "box needs docker on this machine, and there is none");
}

TEST_F(DriversTest, ChildrenGetNeitherRunnerToken) {
  dockerOnPath();
  env_.set("TERMINAL_TOKEN", "terminal-secret-1").set("VEMORA_M2M_TOKEN", "m2m-secret-2");
  for (const char* driver : {"claude-cli", "claude-chat", "claude-p", "codex-cli", "grok-chat",
                             "google-cli", "container"}) {
    SCOPED_TRACE(driver);
    (void)::remove((rec_ + "/env").c_str());
    auto r =
        std::string(driver) == "container"
            ? boxedClaudeDriver(false, "")(base::Context::background(), folder_, "go", nullptr, "")
            : run(driver, "go");
    ASSERT_TRUE(r) << r.error().message();
    std::string env = readText(rec_ + "/env");
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(env.find("terminal-secret-1"), std::string::npos);
    EXPECT_EQ(env.find("m2m-secret-2"), std::string::npos);
    EXPECT_NE(env.find("FAKE_AGENT_DIR="), std::string::npos);
  }
}

TEST(ParseStreamResult, ReducesTheLastResultLine) {
  const std::string init = R"({"type":"system","subtype":"init"})";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string want;  // the map without logs
  } cases[] = {
      {"object result",
       {init, R"({"type":"result","is_error":false,"result":" {\"answer\": 42} "})"},
       R"({"outputs":{"answer":42},"runner":"claude-code","status":"succeeded"})"},
      {"text result",
       {init, R"({"type":"result","is_error":false,"result":"done"})"},
       R"({"output":"done","runner":"claude-code","status":"succeeded"})"},
      {"error result",
       {R"({"type":"result","is_error":true,"result":"the model refused"})"},
       R"({"error":"the model refused","runner":"claude-code","status":"failed"})"},
      {"later line after the result",
       {R"({"type":"result","result":"done"})", R"({"type":"assistant"})", "plain text"},
       R"({"output":"done","runner":"claude-code","status":"succeeded"})"},
      {"two results: the last counts",
       {R"({"type":"result","result":"first"})", R"({"type":"result","result":"second"})"},
       R"({"output":"second","runner":"claude-code","status":"succeeded"})"},
      {"no result", {init, "Working..."}, R"({"runner":"claude-code","status":"succeeded"})"},
      {"result of the wrong shape is skipped",
       {R"({"type":"result","result":"kept"})", R"({"type":"result","is_error":"yes"})"},
       R"({"output":"kept","runner":"claude-code","status":"succeeded"})"},
      {"no lines", {}, R"({"runner":"claude-code","status":"succeeded"})"},
  };
  for (const auto& c : cases) {
    ResultMap r = parseStreamResult(c.lines);
    std::string logs = r["logs"];
    EXPECT_EQ(logs, joinLines(c.lines)) << c.name;
    r.erase("logs");
    EXPECT_EQ(base::json::encode(r), c.want) << c.name;
  }
}

TEST_F(DriversTest, ASucceededResultFollowedByAFailedExitFails) {
  env_.set("FAKE_CLAUDE_WORK", "fail");
  auto r = run("claude-cli", "go");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["error"], "the model refused the task");  // the reduction's own error

  base::proc::Command cmd;
  cmd.argv = {"/bin/sh", "-c",
              R"(echo '{"type":"result","is_error":false,"result":"{\"a\":1}"}'; exit 1)"};
  auto s = streamAndReduce(base::Context::background(), std::move(cmd), nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["status"], "failed");
  EXPECT_EQ((*s)["error"], "exit status 1");
  EXPECT_EQ(base::json::encode((*s)["outputs"]), R"({"a":1})");
}

TEST_F(DriversTest, ClaudeChatFallsBackOnlyWhenAFlagIsRefused) {
  env_.set("FAKE_CLAUDE_REFUSE", "--tools");
  std::vector<std::string> lines;
  auto r = run("claude-chat", "hello", "", &lines);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "succeeded") << r->dump();
  EXPECT_EQ(starts(rec_, "claude "), 2);
  std::vector<std::string> argv = recordedArgv(rec_ + "/argv");
  EXPECT_EQ(argv,
            (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                      "--include-partial-messages", "--permission-mode", "plan"}));
  // The refusal of the first attempt reached the callback too.
  EXPECT_EQ(lines.front(), "error: unknown option '--tools'");

  env_.set("FAKE_CLAUDE_REFUSE", "--include-partial-messages");
  (void)::remove((rec_ + "/starts").c_str());
  r = run("claude-chat", "hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(starts(rec_, "claude "), 3);
  EXPECT_EQ((*r)["status"], "succeeded");

  env_.unset("FAKE_CLAUDE_REFUSE");
  env_.set("FAKE_CLAUDE_WORK", "fail");
  (void)::remove((rec_ + "/starts").c_str());
  r = run("claude-chat", "hello");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ(starts(rec_, "claude "), 1);
}

TEST_F(DriversTest, GrokAnswersInsideAJsonFenceAreObjects) {
  env_.set("FAKE_GROK_WORK", "fence").set("FAKE_GROK_REPLY", R"({"ok": true})");
  auto r = run("grok-cli", "go");
  ASSERT_TRUE(r);
  EXPECT_EQ(base::json::encode((*r)["outputs"]), R"({"ok":true})");
  EXPECT_FALSE(r->contains("output"));

  env_.unset("FAKE_GROK_WORK").set("FAKE_GROK_REPLY", "```\n{\"ok\": true}\n```");
  r = run("grok-cli", "go");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["output"], "```\n{\"ok\": true}\n```");
  EXPECT_FALSE(r->contains("outputs"));

  env_.set("FAKE_GROK_WORK", "fail");
  r = run("grok-chat", "go");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["error"], "exit status 1");
  EXPECT_EQ((*r)["logs"], "fake grok: work failed");
}

TEST_F(DriversTest, ALineOverEightMiBEndsTheTool) {
  env_.set("FAKE_CLAUDE_WORK", "longline").set("FAKE_GROK_WORK", "longline");
  auto began = std::chrono::steady_clock::now();
  auto r = run("claude-cli", "go");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_TRUE(std::string((*r)["error"]).starts_with("stream line exceeded scanner buffer: "))
      << (*r)["error"];
  auto g = run("grok-cli", "go");
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().message().find("token too long"), std::string::npos) << g.error().message();
  // Both tools would sleep for 30 s after the line.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(25));
}

// The heap in use now: small blocks and mapped ones.
size_t heapInUse() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST_F(DriversTest, ALongOutputKeepsItsLastMiBAndSaysHowManyLinesLeft) {
  constexpr size_t kFiller = 100000;  // lines of 90 digits: about 9 MB, past the 1 MiB window
  struct Case {
    std::string driver;
    std::string last;  // the tool's closing line
    std::string output;
  } cases[] = {
      {"claude-cli", R"({"type":"result","is_error":false,"result":"done"})", "done"},
      {"grok-cli", "the end", ""},
      {"codex-chat",
       R"({"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"done"}})",
       "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    std::string tool = tmp_ / (c.driver + ".sh");
    {
      std::ofstream out(tool);
      out << "#!/bin/sh\ncat >/dev/null </dev/null\nseq -f '%090g' 1 " << kFiller << "\necho '"
          << c.last << "'\n";
    }
    ::chmod(tool.c_str(), 0755);
    programs_.claude = programs_.grok = programs_.codex = tool;

    size_t seen = 0;
    size_t grown = 0;
    const size_t before = heapInUse();
    auto r = driverTable(programs_).at(c.driver)(
        base::Context::background(), folder_, "go",
        [&](const std::string&) {
          if (++seen == kFiller) grown = heapInUse() > before ? heapInUse() - before : 0;
        },
        "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["status"], "succeeded");
    // Every line still reached the run's own output; memory held about the window, not the run.
    EXPECT_EQ(seen, kFiller + 1);
    EXPECT_LT(grown, size_t{4} << 20);

    std::string logs = (*r)["logs"];
    const std::string said = " earlier lines left out]\n";
    ASSERT_TRUE(logs.starts_with("[")) << logs.substr(0, 100);
    size_t end = logs.find(said);
    ASSERT_NE(end, std::string::npos);
    size_t left = std::stoul(logs.substr(1, end - 1));
    std::string kept = logs.substr(end + said.size());
    EXPECT_LE(kept.size(), size_t{1} << 20);
    std::vector<std::string> lines = base::split(kept, '\n');
    ASSERT_GT(lines.size(), 1u);
    EXPECT_EQ(left + lines.size(), kFiller + 1);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      ASSERT_EQ(lines[i], fmt::format("{:090}", left + i + 1)) << i;
    }
    EXPECT_EQ(lines.back(), c.last);
    if (!c.output.empty()) {
      EXPECT_EQ((*r)["output"], c.output);
    } else {
      EXPECT_EQ((*r)["output"], logs);
    }
  }
}

TEST_F(DriversTest, ChatInstructionsBeginningWithADashAreRefusedWhereTheyWouldBeOptions) {
  for (const char* driver : {"google-chat", "grok-chat"}) {
    auto r = run(driver, "--help");
    ASSERT_FALSE(r) << driver;
    EXPECT_EQ(r.error().message(), "the instruction may not begin with \"-\"");
  }
  EXPECT_EQ(starts(rec_, ""), 0);
}

TEST(ValidModelID, AcceptsPlainIdsOnly) {
  for (const char* ok : {"claude-sonnet-4.5", "anthropic/claude:latest", "gpt_5", "a"}) {
    EXPECT_TRUE(validModelID(ok)) << ok;
  }
  for (std::string bad :
       {std::string(), std::string(65, 'a'), std::string("-model"), std::string("claude sonnet"),
        std::string("modèle"), std::string("a;b")}) {
    EXPECT_FALSE(validModelID(bad)) << bad;
  }
  EXPECT_TRUE(validModelID(std::string(64, 'a')));
}

TEST(PromptFor, ChatDriversTakeTheInstructionAsItIs) {
  Scope s{{"b1"}, {"a.txt"}, "rename the thing"};
  EXPECT_EQ(promptFor("claude-chat", s), "rename the thing");
  base::json::Value task = base::json::Value::object();
  task["instruction"] = "rename the thing";
  EXPECT_EQ(promptFor("claude-cli", s), executor::BuildPrompt(task));
}

}  // namespace
}  // namespace runner::fleet

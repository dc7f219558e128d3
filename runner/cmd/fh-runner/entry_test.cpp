#include "runner/cmd/fh-runner/entry.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/fd.h"
#include "base/strings.h"
#include "fernhold/service.h"
#include "runner/cmd/fh-runner/logroll.h"
#include "runner/cmd/fh-runner/test_process.h"
#include "tests/support/tempdir.h"

namespace fhrunner {
namespace {

using testing::EnvChanges;
using testing::kNoLanes;
using testing::Outcome;
using testing::runnerPath;
using testing::runProgram;
using testsupport::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(VersionWord, ExactWordsOnly) {
  for (std::string_view w : {"-v", "version", "-version", "--version"}) {
    EXPECT_TRUE(isVersionWord(w)) << w;
  }
  for (std::string_view w :
       {"", "-V", "Version", "--Version", "---version", "version ", "v", "--v", "-vv"}) {
    EXPECT_FALSE(isVersionWord(w)) << w;
  }
}

TEST(ResolveAgentBins, VariableOrPlainName) {
  struct Saved {
    const char* key;
    std::optional<std::string> old;
  };
  std::vector<Saved> saved;
  for (const char* k :
       {"CLAUDE_BIN", "CODEX_BIN", "ANTIGRAVITY_BIN", "GEMINI_BIN", "PATH", "HOME"}) {
    const char* v = std::getenv(k);
    saved.push_back({k, v ? std::optional<std::string>(v) : std::nullopt});
  }
  setenv("CLAUDE_BIN", "/opt/claude", 1);
  setenv("CODEX_BIN", "", 1);
  unsetenv("ANTIGRAVITY_BIN");
  setenv("GEMINI_BIN", " \t/opt/g \n", 1);
  // An "agy" on the search path is found there.
  std::string dir = ::testing::TempDir() + "agentbins.XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string agy = dir + "/agy";
  FILE* f = std::fopen(agy.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(::chmod(agy.c_str(), 0755), 0);
  setenv("PATH", dir.c_str(), 1);
  AgentPrograms p = resolveAgentBins(base::Environment::fromProcess());
  EXPECT_EQ(p.claude, "/opt/claude");
  EXPECT_EQ(p.antigravity, agy);
  EXPECT_EQ(p.gemini, "/opt/g");
  setenv("ANTIGRAVITY_BIN", "   ", 1);
  setenv("PATH", "/nonexistent", 1);
  setenv("HOME", dir.c_str(), 1);
  EXPECT_EQ(resolveAgentBins(base::Environment::fromProcess()).antigravity,
            "agy");  // blank counts as unset; nothing found
  std::remove(agy.c_str());
  ::rmdir(dir.c_str());
  for (const auto& s : saved) {
    if (s.old) {
      setenv(s.key, s.old->c_str(), 1);
    } else {
      unsetenv(s.key);
    }
  }
}

// The role the program takes for a command line and environment, as it reports it.
TEST(Entry, RoleChoice) {
  const std::string kLaneMode = "<lane mode>";
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--version"}, {}, 0, "0.2.0\n", ""},
      {{"-v"}, {}, 0, "0.2.0\n", ""},
      {{"version"}, {}, 0, "0.2.0\n", ""},
      {{"-version"}, {}, 0, "0.2.0\n", ""},
      {{"--version", "node", "--control", "x"}, {}, 0, "0.2.0\n", ""},
      {{"version"}, {{"VEMORA_ASKPASS", "1"}}, 0, "0.2.0\n", ""},
      {{"version"}, {{"TERMINAL_ADDR", "127.0.0.1:0"}}, 0, "0.2.0\n", ""},
      {{"Version"}, {}, 1, "", kLaneMode},
      {{"-V"}, {}, 1, "", kLaneMode},
      // Askpass without its exchange's address and nonce prints nothing and fails.
      {{}, {{"VEMORA_ASKPASS", "1"}}, 1, "", ""},
      {{"Password for 'https://x@h': "}, {{"VEMORA_ASKPASS", "1"}}, 1, "", ""},
      {{"node"}, {{"VEMORA_ASKPASS", "1"}}, 1, "", ""},
      {{"Username for 'https://h': "},
       {{"VEMORA_ASKPASS", "1"}, {"VEMORA_ASKPASS_ADDR", "http://127.0.0.1:1"}},
       1,
       "",
       ""},
      {{}, {{"VEMORA_ASKPASS", "true"}}, 1, "", kLaneMode},
      {{}, {{"VEMORA_ASKPASS", "11"}}, 1, "", kLaneMode},
      {{}, {{"VEMORA_ASKPASS", " 1"}}, 1, "", kLaneMode},
      {{"lanes"}, {}, 0, std::string(kNoLanes), ""},
      {{"import", "/some/repo"}, {}, 1, "", "not a directory: /some/repo\n"},
      {{"Node"}, {}, 1, "", kLaneMode},
      {{}, {{"TERMINAL_ADDR", ""}}, 1, "", kLaneMode},
      {{}, {}, 1, "", kLaneMode},
      {{"elsewhere", "x"}, {}, 1, "", kLaneMode},
      {{""}, {}, 1, "", kLaneMode},
      {{"--help"}, {}, 0, std::string(usageText()), ""},
      {{"-h"}, {}, 0, std::string(usageText()), ""},
      {{"help"}, {}, 0, std::string(usageText()), ""},
      {{"--help", "node"}, {{"TERMINAL_ADDR", "127.0.0.1:0"}}, 0, std::string(usageText()), ""},
      {{"--Help"}, {}, 1, "", kLaneMode},
      // The askpass helper keeps its argument, whatever it is.
      {{"--help"}, {{"VEMORA_ASKPASS", "1"}}, 1, "", ""},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env);
    // An unknown driver ends lane mode before it polls anything, so the role shows without a
    // queue to talk to.
    EnvChanges env = c.env;
    env.emplace_back("AGENT_DRIVER", "bogus");
    Outcome o = runProgram(runnerPath(), c.args, env);
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.out, c.out) << label;
    if (c.err == kLaneMode) {
      EXPECT_THAT(o.err,
                  ::testing::HasSubstr(
                      R"x(msg=fatal service=runner err="unsupported AGENT_DRIVER \"bogus\" )x"
                      R"x((want claude-cli, claude-p, or codex-cli)")x"))
          << label;
    } else {
      EXPECT_EQ(o.err, c.err) << label;
    }
  }
}

TEST(Entry, UsageNamesTheRolesTheMainSettingsAndTheReadme) {
  std::string_view u = usageText();
  for (std::string_view word :
       {"node", "lanes", "import", "--version", "TERMINAL_ADDR", "TERMINAL_TOKEN", "WORKSPACES_DIR",
        "RUNNER_LOG_FILE", "README.md"}) {
    EXPECT_NE(u.find(word), std::string_view::npos) << word;
  }
  for (std::string_view line : base::split(u, '\n')) EXPECT_LE(line.size(), 100u) << line;
}

// The structured log stays on the standard error the runner was started with while somebody
// reads it; once the reader is gone it goes on in RUNNER_LOG_FILE.
TEST(Entry, TheLogGoesOnInTheLogFileOnceNobodyReadsIt) {
  TempDir tmp;
  ASSERT_TRUE(std::filesystem::create_directories(tmp / "home"));
  const std::string logPath = tmp / "runner.log";
  const std::string program = runnerPath();
  std::vector<std::string> envStore = {
      "PATH=/usr/bin:/bin",
      "HOME=" + (tmp / "home"),
      "TERMINAL_ADDR=127.0.0.1:0",
      "TERMINAL_TOKEN=log-test-token",
      "WORKSPACES_DIR=" + (tmp / "ws"),
      "RUNNER_LOG_FILE=" + logPath,
  };
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};

  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], STDERR_FILENO);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  ASSERT_EQ(spawned, 0);

  // Read until the runner serves, then go away.
  std::string seen;
  char buf[4096];
  while (seen.find("msg=listening") == std::string::npos) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  ASSERT_NE(seen.find("msg=listening"), std::string::npos) << seen;
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::string kept = readFile(logPath);
  EXPECT_THAT(kept, ::testing::HasSubstr("level=INFO msg=\"shutting down\" service=runner\n"));
  // What the reader had read stays out of the file.
  EXPECT_THAT(kept, ::testing::Not(::testing::HasSubstr("terminal mode;")));
  EXPECT_THAT(kept, ::testing::Not(::testing::HasSubstr("log-test-token")));
}

TEST(Entry, LogFolderThatCannotBeMadeIsReportedOnTheOriginalStream) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  std::string logPath = tmp / "file/sub/run.log";
  Outcome o = runProgram(runnerPath(), {"lanes"}, {{"RUNNER_LOG_FILE", logPath}});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kNoLanes);
  std::string msg = "resident log: mkdir " + (tmp / "file") + ": Not a directory";
  EXPECT_THAT(o.err,
              ::testing::MatchesRegex("time=[-0-9T:.+Z]+ level=INFO msg=.* service=runner\n.*"));
  EXPECT_THAT(o.err, ::testing::HasSubstr(" level=INFO msg=" + fernhold::formatValue(msg) +
                                          " service=runner\n"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "file/sub"));
}

// The output file takes what the roles write to the standard streams; the entry's own log stays
// on the stream the process started with.
TEST(Entry, LogFileIsRolledAtStartAndTakesTheOutput) {
  const std::string lane(kNoLanes);
  struct Case {
    std::string name;
    std::optional<int64_t> size;  // of the log file before the start; none: no file
    bool rolled;
  } cases[] = {
      {"exactly the limit", kRollSize, false},
      {"one byte more", kRollSize + 1, true},
      {"small", 10, false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string logPath = tmp / "logs/deeper/runner.log";
    if (c.size) {
      std::filesystem::create_directories(tmp / "logs/deeper");
      base::UniqueFd fd(open(logPath.c_str(), O_WRONLY | O_CREAT, 0644));
      ASSERT_TRUE(fd.valid());
      ASSERT_EQ(ftruncate(fd.get(), *c.size), 0);  // sparse: no 16 MiB actually written
      std::ofstream(logPath + ".1") << "older";
    }
    mode_t oldMask = umask(022);
    Outcome o = runProgram(runnerPath(), {"lanes"}, {{"RUNNER_LOG_FILE", logPath}});
    umask(oldMask);
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_EQ(o.err, "") << c.name;

    struct stat st {};
    ASSERT_EQ(stat(logPath.c_str(), &st), 0) << c.name;
    // Only the runner's user reads it, also the one an older run left readable.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    int64_t kept = c.size && !c.rolled ? *c.size : 0;
    EXPECT_EQ(st.st_size, kept + static_cast<int64_t>(lane.size())) << c.name;
    std::string text = readFile(logPath);
    EXPECT_TRUE(text.ends_with(lane)) << c.name;

    struct stat old {};
    if (c.rolled) {
      ASSERT_EQ(stat((logPath + ".1").c_str(), &old), 0) << c.name;
      EXPECT_EQ(old.st_size, *c.size) << c.name;
    } else if (c.size) {
      EXPECT_EQ(readFile(logPath + ".1"), "older") << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(logPath + ".1")) << c.name;
      ASSERT_EQ(stat((tmp / "logs/deeper").c_str(), &old), 0);
      EXPECT_EQ(old.st_mode & 0777, 0755u);
    }
  }
}

TEST(Entry, VersionIgnoresTheLogFile) {
  TempDir tmp;
  Outcome o = runProgram(runnerPath(), {"version"}, {{"RUNNER_LOG_FILE", tmp / "run.log"}});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "0.2.0\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / "run.log"));
}

}  // namespace
}  // namespace fhrunner

// The services of the local server assembled on temporary home folders, the Docker Engine's
// stand-in, a lane table file and the control service's stand-in, each run with its own settings:
// which options come in which order, which lines are logged, and what the owner takes down.

#include "runner/internal/localserver/assembly.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "fernhold/service.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/workspace/sessions.h"
#include "tests/support/control/control.h"
#include "tests/support/docker/docker.h"
#include "tests/support/github/github.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::localserver {
namespace {

using testsupport::TempDir;

const std::vector<std::string> kAllOptions = {
    "WithAllowedOrigins", "WithWorlds",     "WithDocker",         "WithBrains",
    "WithLedger",         "WithMemory",     "WithJournal",        "WithJournalPath",
    "WithRoom",           "WithRoomAuthor", "WithLanes",          "WithApprovals",
    "WithCapacity",       "WithRouter",     "WithEconomy",        "WithTerminalTranscripts",
    "WithStayAwake",      "WithBacklog",    "WithMedia",          "WithRecall",
    "WithRecallKick",     "WithRag",        "WithGitHubAccounts", "WithBrowserSessions",
};

constexpr std::string_view kHumanAndCommand =
    R"({"name":"desk","lanes":[
    {"id":"gate","effects":["human.approval"],"classes":["prod"],"driver":"human","who":"ana"},
    {"id":"lint","effects":["proc.exec"],"driver":"command","command":["true"]}]})";
constexpr std::string_view kCommandOnly =
    R"({"lanes":[{"id":"lint","effects":["proc.exec"],"driver":"command","command":["true"]}]})";

// The message of each record in a structured log, unquoted.
std::vector<std::string> messagesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(" msg=");
    if (at == std::string::npos) continue;
    at += 5;
    std::string msg;
    if (at < line.size() && line[at] == '"') {
      for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        msg += line[i];
      }
    } else {
      msg = line.substr(at, line.find(' ', at) - at);
    }
    out.push_back(msg);
  }
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view want) {
  return std::find(list.begin(), list.end(), want) != list.end();
}

bool anyStartsWith(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.starts_with(prefix); });
}

struct Assembly : ::testing::Test {
  TempDir dir;
  std::string home = dir / "home";
  testsupport::DockerEngine engine;
  testsupport::ControlService control;
  std::unique_ptr<fernhold::Service> svc = fernhold::New("runner");
  std::map<std::string, std::string> vars;
  bool withHome = true;
  // Every setting the last assembly asked for.
  std::shared_ptr<std::set<std::string>> asked = std::make_shared<std::set<std::string>>();

  // What one assembly gave: the option names in order, the options, and what it left to take down.
  struct Run {
    std::vector<std::string> names;
    std::unique_ptr<Services> services;
    std::vector<httpapi::ServerOption> options;
  };

  std::shared_ptr<workspace::Manager> manager =
      std::make_shared<workspace::Manager>(workspace::Manager{dir / "ws"});
  AgentTools agents{{}, std::make_shared<fleet::AgentCache>()};
  std::shared_ptr<fleet::Dispatcher> dispatcher = fleet::NewDispatcher(
      manager,
      [](const base::Context&, const std::string&, const fleet::ResultMap&) {
        return base::Status{};
      },
      "", "", 3);
  std::pair<base::Context, base::CancelFunc> life = base::withCancel(base::Context::background());
  std::string logPath = dir / "log";
  base::UniqueFd logFd;
  int runs = 0;

  void SetUp() override {
    ASSERT_TRUE(base::fs::makeDirAll(home));
    ASSERT_TRUE(base::fs::makeDirAll(dir / "ws"));
    ASSERT_TRUE(base::fs::writeFileAtomic(dir / "lanes.json", kHumanAndCommand, 0600));
    vars = {
        {"PATH", dir / "nobin"},
        {"VEMORA_DOCKER_SOCKET", engine.socket()},
        {"KORVEL_HOST_POSTGRES", "korvel-pg"},
        {"VEMORA_CONTROL_URL", control.url()},
        {"VEMORA_M2M_TOKEN", "m2m-token"},
        {"VEMORA_NODE_NAME", "desk"},
        {"LANES_FILE", dir / "lanes.json"},
    };
  }
  void TearDown() override {
    life.second();
    logFd.reset();
  }

  Run assemble() {
    logPath = dir / ("log-" + std::to_string(++runs));
    logFd.reset(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    fernhold::LineLogger log{fernhold::Logger(logFd.get())};
    asked->clear();
    Settings settings = settingsNow();
    Home h = withHome ? Home(home) : Home(base::fail(base::Error("$HOME is not defined")));
    ServerOptions options;
    options.add("WithAllowedOrigins", httpapi::WithAllowedOrigins({}));
    Run run;
    run.services =
        assembleServices(life.first, settings, h, log, manager, agents, dispatcher, options);
    run.names = options.names();
    run.options = options.take();
    return run;
  }
  // The settings as they are now, every name asked recorded.
  Settings settingsNow() const {
    return Settings(*svc, [vars = vars, asked = asked](std::string_view name) {
      asked->insert(std::string(name));
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    });
  }
  std::vector<std::string> logged() {
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return messagesOf(ss.str());
  }
  // GET `path` on a server made from the run's options.
  int statusOf(Run& run, const std::string& path) { return call(run, "GET", path).code(); }
  // One request on a server made from the run's options.
  base::http::ResponseRecorder call(Run& run, const std::string& method, const std::string& path,
                                    const std::string& body = "") {
    auto server =
        httpapi::NewServer(manager, "tok", agents.bins, dispatcher, std::move(run.options));
    base::http::Mux mux;
    server->Register(mux);
    base::http::Request r(method, path, base::http::Headers{{"Authorization", "Bearer tok"}}, body);
    base::http::ResponseRecorder w;
    mux.serveHTTP(w, r);
    server->Close();
    return w;
  }
};

TEST_F(Assembly, EveryServiceInItsPlace) {
  Run run = assemble();
  EXPECT_EQ(run.names, kAllOptions) << ::testing::PrintToString(logged());
  EXPECT_EQ(statusOf(run, "/approvals"), 200);
  run.services.reset();

  std::vector<std::string> lines = logged();
  EXPECT_TRUE(has(lines, "journal mirrors into shared memory at " + control.url())) << lines.size();
  EXPECT_TRUE(anyStartsWith(lines, "llm: answering and planning through the facade, model "));
  EXPECT_TRUE(has(lines, "terminal: transcripts in " + home + "/.vemora/terminal (owner-only)"));
  std::set<std::string> once(lines.begin(), lines.end());
  EXPECT_EQ(once.size(), lines.size()) << "a line was logged twice";
}

TEST_F(Assembly, EdgesOfTheSettings) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> set;  // an empty value removes the setting
    bool home = true;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::vector<std::string> lines;          // logged exactly
    std::vector<std::string> quietPrefixes;  // no line begins so
  };
  const std::vector<Case> cases = {
      {"no service token",
       {{"VEMORA_M2M_TOKEN", ""}},
       true,
       {"WithJournal", "WithJournalPath"},
       {"WithRoom", "WithRoomAuthor"},
       {},
       {"journal mirrors", "llm:"}},
      {"a knowledge-base database without an engine socket",
       {{"VEMORA_DOCKER_SOCKET", ""}, {"DOCKER_HOST", "tcp://none"}},
       true,
       {},
       {"WithDocker", "WithBrains"},
       {},
       {"brains", "korvel", "docker"}},
      {"a transcript folder of spaces",
       {{"TERMINAL_TRANSCRIPT_DIR", "   "}},
       true,
       {"WithStayAwake"},
       {"WithTerminalTranscripts"},
       {},
       {"terminal:"}},
      {"no lane settings",
       {{"LANES_FILE", ""}},
       true,
       {},
       {"WithLanes", "WithApprovals"},
       {"no lanes configured — /lanes answers 503 until LANES_FILE or LOCAL_LLM_*/CLOUD_LLM_* "
        "are set"},
       {"lane table"}},
      {"an unreadable lane table",
       {{"LANES_FILE", "/nonexistent/lanes.json"}},
       true,
       {},
       {"WithLanes", "WithApprovals"},
       {},
       {"no lanes configured"}},
      {"no home folder and no index folder",
       {{"TERMINAL_TRANSCRIPT_DIR", "/nonexistent/transcripts"}},
       false,
       {"WithLedger", "WithCapacity", "WithRouter", "WithStayAwake", "WithBacklog", "WithMedia"},
       {"WithWorlds", "WithJournal", "WithEconomy", "WithTerminalTranscripts", "WithRecall",
        "WithRecallKick", "WithRag", "WithGitHubAccounts", "WithBrowserSessions", "WithMemory"},
       {"journal disabled: journal: no home directory ($HOME is not defined)",
        "browser sessions: off, no home directory: $HOME is not defined",
        "github accounts: profiles are off: $HOME is not defined"},
       {"terminal:", "recall:"}},
      {"no home folder with an index folder",
       {{"RECALL_DIR", dir / "index"}},
       false,
       {"WithRecall", "WithRecallKick", "WithRag"},
       {"WithWorlds"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = vars;
    for (const auto& [k, v] : c.set) {
      if (v.empty()) {
        vars.erase(k);
      } else {
        vars[k] = v;
      }
    }
    // Without a home folder the ledger needs its own path to be there.
    if (!c.home) vars["USAGE_LEDGER_PATH"] = dir / "usage.jsonl";
    withHome = c.home;
    Run run = assemble();
    run.services.reset();
    std::vector<std::string> lines = logged();
    for (const auto& n : c.present) EXPECT_TRUE(has(run.names, n)) << n;
    for (const auto& n : c.absent) EXPECT_FALSE(has(run.names, n)) << n;
    EXPECT_EQ(run.names.front(), "WithAllowedOrigins");
    for (const auto& l : c.lines) EXPECT_EQ(std::count(lines.begin(), lines.end(), l), 1) << l;
    for (const auto& p : c.quietPrefixes) EXPECT_FALSE(anyStartsWith(lines, p)) << p;
    std::set<std::string> once(lines.begin(), lines.end());
    EXPECT_EQ(once.size(), lines.size()) << "a line was logged twice";
    vars = saved;
    withHome = true;
  }
  EXPECT_FALSE(base::fs::stat("/nonexistent/transcripts"));
}

// Every group of settings that a package once read from the process environment reaches it from
// the settings the assembly is handed.
TEST_F(Assembly, EachSettingReachesItsPackage) {
  testsupport::GitHub gh;
  struct Case {
    std::string name;
    std::map<std::string, std::string> set;
    std::function<void(Run& run)> check;
  };
  const std::vector<Case> cases = {
      {"the workspaces' features get the home folder and the settings through the manager",
       {{"SHELL", "/bin/dash"}, {"VEMORA_LLM_KEY", "sk-own"}},
       [&](Run&) {
         auto m = buildWorkspaces(settingsNow(), Home(home));
         EXPECT_EQ(m->Home, home);
         EXPECT_EQ(m->Env.get("SHELL"), "/bin/dash");
         EXPECT_EQ(m->Env.get("VEMORA_LLM_KEY"), "sk-own");
         EXPECT_EQ(m->Env.get("WORKSPACES_DIR"), dir / "ws");
         EXPECT_EQ(m->Root, dir / "ws");
         auto roots = workspace::sessionRoots();
         ASSERT_TRUE(roots);
         EXPECT_EQ(roots->claude, home + "/.claude/projects");
         EXPECT_EQ(roots->codex, home + "/.codex/sessions");
       }},
      {"the transcripts go where TERMINAL_TRANSCRIPT_DIR says",
       {{"TERMINAL_TRANSCRIPT_DIR", dir / "transcripts"}},
       [&](Run&) {
         EXPECT_TRUE(
             has(logged(), "terminal: transcripts in " + (dir / "transcripts") + " (owner-only)"));
       }},
      {"the browser sessions look for the browsers where PLAYWRIGHT_BROWSERS_PATH says",
       {{"PLAYWRIGHT_BROWSERS_PATH", dir / "browsers"}},
       [&](Run& run) {
         auto w = call(run, "GET", "/browser/sessions");
         EXPECT_EQ(w.code(), 200);
         EXPECT_NE(w.body().find(R"("path":")" + (dir / "browsers") + "\""), std::string::npos)
             << w.body();
       }},
      {"the GitHub accounts ask the API GITHUB_API_URL names",
       {{"GITHUB_API_URL", gh.url()}},
       [&](Run& run) {
         // A token the stand-in does not know: only an API that answered can say so.
         auto w = call(run, "POST", "/github/accounts", R"({"token":"ghp_unknown"})");
         EXPECT_EQ(w.code(), 401) << w.body();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = vars;
    vars["WORKSPACES_DIR"] = dir / "ws";
    for (const auto& [k, v] : c.set) vars[k] = v;
    Run run = assemble();
    c.check(run);
    run.services.reset();
    vars = saved;
  }
  workspace::sessionRoots = nullptr;
}

TEST_F(Assembly, LanesWithoutAHumanGiveAnEmptyApprovalTable) {
  ASSERT_TRUE(base::fs::writeFileAtomic(dir / "lanes.json", kCommandOnly, 0600));
  Run run = assemble();
  EXPECT_TRUE(has(run.names, "WithLanes"));
  EXPECT_TRUE(has(run.names, "WithApprovals"));
  EXPECT_EQ(statusOf(run, "/approvals"), 503);
}

TEST_F(Assembly, CountsBelowTheirFloors) {
  vars["BACKLOG_PARALLEL"] = "0";
  vars["BACKLOG_RESERVE"] = "-3";
  vars["VEMORA_BROWSER_SESSIONS"] = "0";
  Run run = assemble();
  fleet::BacklogState state = run.services->backlog()->State();
  EXPECT_EQ(state.maxParallel, 1);
  EXPECT_EQ(state.reserve, 0);
  ASSERT_NE(run.services->browsers(), nullptr);
  EXPECT_EQ(run.services->browsers()->Max(), 10);

  vars["VEMORA_BROWSER_SESSIONS"] = "-99999999999";
  vars["BACKLOG_PARALLEL"] = "4";
  Run again = assemble();
  EXPECT_EQ(again.services->browsers()->Max(), 10);
  EXPECT_EQ(again.services->backlog()->State().maxParallel, 4);
}

TEST_F(Assembly, TheKnowledgeBaseNumbersAreReadOnlyWithTheirStep) {
  // Without a socket step 3 does not run, so a malformed port is never read.
  vars.erase("VEMORA_DOCKER_SOCKET");
  vars["DOCKER_HOST"] = "tcp://none";
  vars["KORVEL_HOST_PORT_FROM"] = "33x";
  Run run = assemble();
  EXPECT_FALSE(has(run.names, "WithBrains"));
  for (const char* name : {"KORVEL_HOST_EMBEDDING_DIMENSIONS", "KORVEL_HOST_PORT_FROM",
                           "KORVEL_HOST_PORT_TO", "KORVEL_HOST_POSTGRES"}) {
    EXPECT_FALSE(asked->contains(name)) << name;
  }
}

TEST_F(Assembly, WithoutAHomeTheHomeServicesSettingsAreNotRead) {
  withHome = false;
  vars["VEMORA_BROWSER_SESSIONS"] = "not a number";
  Run run = assemble();
  for (const char* name : {"ECONOMY_CONFIG_PATH", "PRICE_TABLE_PATH", "TERMINAL_TRANSCRIPT_DIR",
                           "VEMORA_BROWSER_SESSIONS"}) {
    EXPECT_FALSE(asked->contains(name)) << name;
  }
  EXPECT_TRUE(asked->contains("USAGE_LEDGER_PATH"));
  EXPECT_TRUE(asked->contains("RECALL_DIR"));
}

TEST_F(Assembly, AMalformedNumberEndsTheRunner) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vars["KORVEL_HOST_PORT_FROM"] = "33x";
  // The test runs again in a child, which the runner ends at once, past every destructor: the
  // folders the child's fixture makes go in one of this process's.
  TempDir child("death");
  testsupport::ScopedEnv env;
  env.set("TMPDIR", child.path());
  EXPECT_EXIT(assemble(), ::testing::ExitedWithCode(1),
              "msg=\"bad int env\".*key=KORVEL_HOST_PORT_FROM value=33x");
}

TEST_F(Assembly, TheOwnerTakesTheServicesDown) {
  Run run = assemble();
  ASSERT_NE(run.services->browsers(), nullptr);
  // Destroying it stops every thread it owns while the run context still goes on.
  run.services.reset();
  EXPECT_FALSE(life.first.done());
}

}  // namespace
}  // namespace runner::localserver

// The hub, seat and round-table routes over the real server, with harness scripts and the fake
// chat tools as seats.

#include "runner/internal/httpapi/hub_http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "runner/internal/agenthub/agenthub.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/httpapi/seams_test.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_tools.h"
#include "tests/support/scoped_env.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {

using runner::fleet::Dispatcher;
using runner::fleet::NewDispatcher;
using runner::workspace::Manager;

struct HubSeams {
  static void setTableLimit(HubHttp& h, base::Duration d) { h.tableLimit_ = d; }
};

namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testsupport::fakeTool;
using testsupport::readText;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A seat that reads the prompt on standard input: it makes one point in round 1, then passes, and
// answers the summary prompt in the outcome's shape.
constexpr const char* kSeatScript = R"(p=$(cat)
case "$p" in
"The round table is over"*) printf 'DECISION: ship it\nREJECTED: wait - slower\n' ;;
*"This is round 1 "*) [ "$1" = speaks ] && echo "use <a> queue & go" || echo "NOTHING NEW" ;;
*) echo "NOTHING NEW" ;;
esac
)";

class HubRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_shared<Manager>(Manager{tmp_ / "root"});
    ws_ = m_->Root + "/app";
    hub_ = ws_ + "/.agent-hub";
    ASSERT_TRUE(base::fs::makeDirAll(hub_));
    ws_ = *base::fs::realPath(ws_);
    hub_ = ws_ + "/.agent-hub";
    seat_ = script("seat.sh", kSeatScript);
    env_.unset("FAKE_CLAUDE_WORK");
    env_.unset("FAKE_AGENT_DIR");
  }
  void TearDown() override { server_.reset(); }

  void start(std::shared_ptr<Dispatcher> disp = nullptr) {
    server_ = NewServer(m_, kToken, {}, std::move(disp));
    server_->Register(mux_);
  }
  base::http::ResponseRecorder serve(std::string method, std::string target,
                                     std::string body = {}) {
    if (!server_) start();
    base::http::Request r(std::move(method), target,
                          {{"Authorization", std::string("Bearer ") + kToken}}, std::move(body));
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    return w;
  }
  std::string script(const std::string& name, const std::string& body) {
    std::string path = tmp_ / name;
    EXPECT_TRUE(base::fs::writeFileAtomic(path, "#!/bin/sh\n" + body, 0755));
    return path;
  }
  void harness(const std::string& name, const std::string& yaml) {
    std::string dir = ws_ + "/.vemora/harnesses";
    ASSERT_TRUE(base::fs::makeDirAll(dir));
    ASSERT_TRUE(base::fs::writeFileAtomic(dir + "/" + name + ".yaml", yaml, 0644));
  }
  // A harness over the seat script; `speaks` makes it answer in round 1.
  void seat(const std::string& name, bool speaks) {
    harness(name, "argv: [" + seat_ + ", " + (speaks ? "speaks" : "quiet") + "]\nstdin: true\n");
  }
  void log(const std::string& room, const std::string& text) {
    ASSERT_TRUE(base::fs::makeDirAll(agenthub::roomDir(hub_, room)));
    ASSERT_TRUE(base::fs::writeFileAtomic(agenthub::roomLog(hub_, room), text, 0644));
  }
  std::vector<agenthub::Message> thread(const std::string& room) {
    auto t = agenthub::Thread(hub_, room);
    return t ? *t : std::vector<agenthub::Message>{};
  }
  // The room's messages once one from "roundtable" arrived.
  std::vector<agenthub::Message> ended(const std::string& room) {
    EXPECT_TRUE(testsupport::eventually([&] {
      auto t = thread(room);
      return !t.empty() && t.back().from == "roundtable";
    })) << readText(agenthub::roomLog(hub_, room));
    return thread(room);
  }
  static std::string table(const std::string& room, const std::string& seats,
                           const std::string& more = "") {
    return R"({"room":")" + room + R"(","question":"Which queue?","seats":)" + seats + more + "}";
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv env_;
  std::shared_ptr<Manager> m_;
  std::string ws_, hub_, seat_;
  std::unique_ptr<Server> server_;
  base::http::Mux mux_;
};

TEST_F(HubRoutes, WithoutAHubTheRoomsAreAbsent) {
  ASSERT_TRUE(base::fs::makeDirAll(m_->Root + "/plain"));
  auto w = serve("GET", "/workspaces/plain/hub/rooms");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), R"({"present":false,"rooms":[]})"
                      "\n");
  const std::string noHub = R"({"error":"no_hub","message":"no agent-hub in this project"})"
                            "\n";
  struct Case {
    const char* method;
    const char* target;
    std::string body;
  } cases[] = {
      {"GET", "/workspaces/plain/hub/rooms/general", ""},
      {"POST", "/workspaces/plain/hub/rooms/general", R"({"text":"hi"})"},
      {"POST", "/workspaces/plain/hub/roundtable", table("general", R"(["a","b"])")},
  };
  for (const auto& c : cases) {
    w = serve(c.method, c.target, c.body);
    EXPECT_EQ(w.code(), 404) << c.target;
    EXPECT_EQ(w.body(), noHub) << c.target;
  }
  EXPECT_FALSE(base::fs::stat(m_->Root + "/plain/.agent-hub")) << "the runner never makes a hub";
  w = serve("GET", "/workspaces/plain/hub/seats");
  EXPECT_EQ(w.code(), 200) << "seats need no hub";
}

// A project whose repository commits ".agent-hub" (or its "rooms") as a link to a folder
// elsewhere: cloned as a workspace, its hub is refused and nothing lands where the link points.
TEST_F(HubRoutes, ACommittedHubLinkInAClonedRepositoryIsRefused) {
  auto git = testsupport::findTool("git");
  VEMORA_NEED_TOOL(git, "git");
  env_.set("HOME", tmp_ / "home");
  env_.set("GIT_CONFIG_NOSYSTEM", "1");
  env_.set("GIT_CONFIG_GLOBAL", tmp_ / "gitconfig");
  ASSERT_TRUE(base::fs::writeFileAtomic(
      tmp_ / "gitconfig", "[init]\n\tdefaultBranch = main\n[user]\n\tname = T\n\temail = t@e\n",
      0644));
  auto run = [&](const std::string& dir, std::vector<std::string> args) {
    base::proc::Command cmd;
    cmd.argv = {*git};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = dir;
    cmd.stderrMode = base::proc::Output::kCapture;
    auto o = base::proc::run(base::Context::background(), std::move(cmd));
    EXPECT_TRUE(o.ok()) << args.front() << ": " << o.stderrText;
  };
  const std::string elsewhere = tmp_ / "elsewhere";
  ASSERT_TRUE(base::fs::makeDirAll(elsewhere + "/rooms"));
  struct Case {
    const char* name;
    const char* link;    // the path committed as a link
    std::string target;  // where it points
    int sayCode;
  } cases[] = {{"hubLink", ".agent-hub", elsewhere, 404},
               {"roomsLink", ".agent-hub/rooms", elsewhere + "/rooms", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = tmp_ / (std::string("src-") + c.name);
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(src + "/" + c.link)));
    ASSERT_TRUE(base::fs::symlink(c.target, src + "/" + c.link));
    run(tmp_.path(), {"init", "-q", src});
    run(src, {"add", "-A"});
    run(src, {"commit", "-q", "-m", "hub"});
    run(m_->Root, {"clone", "-q", src, c.name});
    std::string ws = std::string("/workspaces/") + c.name;

    auto rooms = serve("GET", ws + "/hub/rooms");
    if (c.sayCode == 404) {
      EXPECT_EQ(rooms.body(), R"({"present":false,"rooms":[]})"
                              "\n");
    } else {
      EXPECT_EQ(rooms.code(), 500) << rooms.body();
    }
    auto say = serve("POST", ws + "/hub/rooms/general", R"({"text":"hi"})");
    EXPECT_EQ(say.code(), c.sayCode) << say.body();
    auto table = serve("POST", ws + "/hub/roundtable", HubRoutes::table("general", R"(["a","b"])"));
    EXPECT_NE(table.code(), 200) << table.body();
    EXPECT_TRUE(base::fs::readDir(elsewhere + "/rooms")->empty());
  }
}

TEST_F(HubRoutes, RoomsAreCountedAndSortedByTheirLastMessage) {
  auto w = serve("GET", "/workspaces/app/hub/rooms");
  EXPECT_EQ(w.body(), R"({"present":true,"rooms":[]})"
                      "\n");
  log("older", R"({"at":"2026-01-01T00:00:00Z","from":"a","kind":"say","text":"x"})"
               "\n");
  log("mixed",
      "\n"
      R"({"at":"2026-02-01T00:00:00Z","from":"b","kind":"ask","text":"one"})"
      "\nnot json\n"
      R"({"at":"2026-03-01T00:00:00Z","text":"no author"})"
      "\n"
      R"({"at":"2026-02-02T00:00:00Z","from":"c","kind":"answer","text":"two"})");
  ASSERT_TRUE(base::fs::makeDirAll(agenthub::roomDir(hub_, "quiet")));
  ASSERT_TRUE(base::fs::writeFileAtomic(hub_ + "/rooms/stray.txt", "x", 0644));

  w = serve("GET", "/workspaces/app/hub/rooms");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(
      w.body(),
      R"({"present":true,"rooms":[)"
      R"({"name":"mixed","messages":2,"last":"2026-02-02T00:00:00Z","lastFrom":"c","lastKind":"answer"},)"
      R"({"name":"older","messages":1,"last":"2026-01-01T00:00:00Z","lastFrom":"a","lastKind":"say"},)"
      R"({"name":"quiet","messages":0}]})"
      "\n");

  w = serve("GET", "/workspaces/app/hub/rooms/mixed");
  EXPECT_EQ(w.code(), 200);
  auto v = base::json::parse(w.body());
  ASSERT_TRUE(v);
  ASSERT_EQ((*v)["messages"].size(), 2u);
  EXPECT_EQ((*v)["messages"][1]["text"], "two");
  EXPECT_EQ(serve("GET", "/workspaces/app/hub/rooms/nobody").body(), R"({"messages":[]})"
                                                                     "\n");
}

// A ".vemora" that is a link to a folder elsewhere offers no harness documents from there.
TEST_F(HubRoutes, HarnessesComeOnlyFromBeneathTheWorkspace) {
  std::string away = tmp_ / "away";
  ASSERT_TRUE(base::fs::makeDirAll(away + "/harnesses"));
  ASSERT_TRUE(base::fs::writeFileAtomic(away + "/harnesses/elsewhere.yaml",
                                        "argv: [ask, '{{prompt}}']\n", 0644));
  ASSERT_TRUE(base::fs::symlink(away, ws_ + "/.vemora"));
  auto w = serve("GET", "/workspaces/app/hub/seats");
  EXPECT_EQ(w.code(), 500) << w.body();
  EXPECT_EQ(w.body().find("elsewhere"), std::string::npos) << w.body();
  auto seated = serve("POST", "/workspaces/app/hub/roundtable",
                      table("general", R"(["elsewhere","claude-chat"])"));
  EXPECT_EQ(seated.code(), 400) << seated.body();
  EXPECT_NE(seated.body().find("no seat named elsewhere"), std::string::npos) << seated.body();
  // Absent, the folder is empty.
  ASSERT_EQ(::unlink((ws_ + "/.vemora").c_str()), 0);
  w = serve("GET", "/workspaces/app/hub/seats");
  EXPECT_EQ(w.code(), 200) << w.body();
}

TEST_F(HubRoutes, SayStoresOneMessageOrRefusesAndWritesNothing) {
  auto w = serve("POST", "/workspaces/app/hub/rooms/general", R"({"text":"use <b> & co"})");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = base::json::parse(w.body());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["from"], "human");
  EXPECT_EQ((*v)["kind"], "say");
  EXPECT_EQ((*v)["room"], "general");
  EXPECT_TRUE((*v)["id"].get<std::string>().starts_with("m-"));
  // The answer escapes as every answer does; the log keeps the text literal.
  EXPECT_NE(w.body().find(R"(use \u003cb\u003e \u0026 co)"), std::string::npos);
  EXPECT_NE(readText(agenthub::roomLog(hub_, "general")).find(R"("text":"use <b> & co")"),
            std::string::npos);

  w = serve("POST", "/workspaces/app/hub/rooms/general",
            R"({"from":" agent-7 ","kind":"answer","text":"done"})");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(thread("general").back().from, " agent-7 ");

  struct Case {
    const char* room;
    const char* body;
    const char* error;
  } cases[] = {
      {"fresh", "{}", R"({"error":"bad_request","message":"nothing to say"})"},
      {"fresh", R"({"kind":"note","text":"hi"})",
       R"({"error":"bad_request","message":"unknown kind \"note\""})"},
      {"a%20b", R"({"text":"hi"})",
       R"({"error":"bad_request","message":"bad name \"a b\" — only letters, digits, '-' and '_' allowed"})"},
      {"a.b", R"({"text":"hi"})",
       R"({"error":"bad_request","message":"bad name \"a.b\" — only letters, digits, '-' and '_' allowed"})"},
      {"fresh", "[", R"({"error":"bad_request","message":"invalid JSON body"})"},
      {"fresh", R"({"text":5})", R"({"error":"bad_request","message":"invalid JSON body"})"},
      {"fresh", "[1]", R"({"error":"bad_request","message":"invalid JSON body"})"},
  };
  for (const auto& c : cases) {
    w = serve("POST", std::string("/workspaces/app/hub/rooms/") + c.room, c.body);
    EXPECT_EQ(w.code(), 400) << c.body;
    EXPECT_EQ(w.body(), std::string(c.error) + "\n");
  }
  auto rooms = base::fs::readDir(hub_ + "/rooms");
  ASSERT_TRUE(rooms);
  ASSERT_EQ(rooms->size(), 1u);
  EXPECT_EQ((*rooms)[0].name, "general");

  for (const char* room : {"a.b", "a%2Fb", "a%20b"}) {
    w = serve("GET", std::string("/workspaces/app/hub/rooms/") + room);
    EXPECT_EQ(w.code(), 400) << room << " " << w.body();
  }
}

TEST_F(HubRoutes, SeatsListBuiltinsAndHarnessesWithoutRunningChecks) {
  std::string marker = tmp_ / "checked";
  harness("alpha", "argv: [cat]\nstdin: true\nabout: Echoes.\ncheck: [touch, " + marker + "]\n");
  harness("piped", "argv: [sh]\nstdin: true\n");
  harness("gone", "argv: [surely-missing-assistant, '{{prompt}}']\n");
  harness("bad.name", "argv: [sh]\n");
  harness("shell", "argv: [sh, -c, 'ask {{prompt}}']\n");
  harness("evaluator", "argv: [sh, -c, 'eval \"$1\"', sh, '{{prompt}}']\n");

  auto w = serve("GET", "/workspaces/app/hub/seats");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(
      w.body(),
      R"({"seats":[)"
      R"({"name":"claude-chat","builtin":true,"about":"Claude through your subscription"},)"
      R"({"name":"codex-chat","builtin":true,"about":"Codex through your subscription"},)"
      R"({"name":"google-chat","builtin":true,"about":"Gemini through your subscription"},)"
      R"({"name":"alpha","builtin":false,"about":"Echoes."},)"
      R"({"name":"gone","builtin":false,"ready":"surely-missing-assistant is not on this machine"}],)"
      R"("broken":[{"name":"bad.name","reason":"bad harness name \"bad.name\""},)"
      R"({"name":"evaluator","reason":"{{prompt}} after -c runs the question as code: pass it as an argument of its own or set 'stdin: true'"},)"
      R"({"name":"piped","reason":"the question on standard input reaches sh, which runs the code it is given: the question goes only to an assistant program, as data"},)"
      R"({"name":"shell","reason":"{{prompt}} inside the argument \"ask {{prompt}}\" can become code: pass it as an argument of its own or set 'stdin: true'"}]})"
      "\n");
  EXPECT_FALSE(base::fs::stat(marker)) << "listing seats ran a check";

  // Starting a table does run it.
  seat("beta", false);
  w = serve("POST", "/workspaces/app/hub/roundtable", table("general", R"(["alpha","beta"])"));
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_TRUE(base::fs::stat(marker));
  ended("general");
}

TEST_F(HubRoutes, TablesThatCannotStartAreRefusedAndPostNothing) {
  seat("a", true);
  harness("gone", "argv: [surely-missing-assistant, '{{prompt}}']\n");
  harness("failing",
          "argv: [cat]\nstdin: true\ncheck: [sh, -c, 'echo not signed in >&2; exit 1']\n");
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"{", "invalid JSON body"},
      {R"({"room":"general","seats":["a",7]})", "invalid JSON body"},
      {R"({"room":"general","seats":["a","a"],"rounds":1.5})", "invalid JSON body"},
      {table("  ", R"(["a","a"])"), "room is required"},
      {table("a.b", R"(["a","a"])"),
       R"(bad name "a.b" — only letters, digits, '-' and '_' allowed)"},
      {table("general", R"(["a","  "])"), "a round table needs at least two participants"},
      {table("general", R"(["a","nobody"])"),
       "no seat named nobody: open nobody.yaml: No such file or directory"},
      {table("general", R"(["a","gone"])"),
       "gone cannot sit down: surely-missing-assistant is not on this machine"},
      {table("general", R"(["a","failing"])"), "failing cannot sit down: cat: not signed in"},
      {table("general", R"(["claude-chat","a"])"),
       "claude-chat cannot sit down: the fleet is off on this machine"},
  };
  for (const auto& c : cases) {
    auto w = serve("POST", "/workspaces/app/hub/roundtable", c.body);
    EXPECT_EQ(w.code(), 400) << c.body;
    auto v = base::json::parse(w.body());
    ASSERT_TRUE(v) << w.body();
    EXPECT_EQ((*v)["error"], "bad_request");
    EXPECT_TRUE((*v)["message"].get<std::string>().starts_with(c.message)) << w.body();
  }
  EXPECT_FALSE(base::fs::stat(hub_ + "/rooms")) << "nothing was posted";
}

TEST_F(HubRoutes, ASeatsAnswerReachesNoShell) {
  // The first seat's answer is a command; the second would run what it hears as a script.
  std::string marker = tmp_ / "ran";
  harness("printer", "argv: [printf, 'touch " + marker + "\\n']\nstdin: true\n");
  harness("runner", "argv: [sh]\nstdin: true\n");
  auto w = serve("POST", "/workspaces/app/hub/roundtable",
                 table("piped", R"(["printer","runner"])", R"(,"rounds":1)"));
  EXPECT_EQ(w.code(), 400) << w.body();
  EXPECT_NE(w.body().find("no seat named runner: the question on standard input reaches sh"),
            std::string::npos)
      << w.body();
  EXPECT_FALSE(base::fs::stat(hub_ + "/rooms")) << "nothing was posted";
  EXPECT_FALSE(base::fs::lstat(marker)) << "a seat ran another seat's answer";
}

TEST_F(HubRoutes, ATableRunsInTheBackgroundAndPostsEveryTurn) {
  seat("a", true);
  seat("b", false);
  auto w = serve("POST", "/workspaces/app/hub/roundtable",
                 table("design", R"([" a ","b"])", R"(,"rounds":0)"));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(
      w.body(),
      R"({"room":"design","seats":["a: propose a concrete option","b: find what breaks in what was proposed"],"rounds":0})"
      "\n");
  auto msgs = ended("design");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].from, "human");
  EXPECT_EQ(msgs[0].text, "Which queue?");
  EXPECT_EQ(msgs[1].from, "a");
  EXPECT_EQ(msgs[1].text, "use <a> queue & go");
  EXPECT_EQ(msgs[2].text, "DECISION: ship it\nREJECTED: wait - slower");
  for (const auto& m : msgs) EXPECT_EQ(m.kind, "say");

  // A blank question reaches the table, which says why it did not start.
  w = serve("POST", "/workspaces/app/hub/roundtable",
            R"({"room":"blank","question":" ","seats":["a","b"],"rounds":-2})");
  ASSERT_EQ(w.code(), 200);
  EXPECT_NE(w.body().find(R"("rounds":-2)"), std::string::npos);
  msgs = ended("blank");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text, "the table did not start: a round table needs a question");
}

TEST_F(HubRoutes, BuiltinSeatsAskThroughTheDispatcher) {
  env_.set("FAKE_CLAUDE_REPLY", "queue it");
  start(NewDispatcher(m_, nullptr, fakeTool("claude"), fakeTool("codex"), 1,
                      {fakeTool("agy"), fakeTool("gemini"), fakeTool("grok")}));
  seat("b", false);
  auto w = serve("POST", "/workspaces/app/hub/roundtable",
                 table("chat", R"(["claude-chat","b"])", R"(,"rounds":1,"summarist":"b")"));
  ASSERT_EQ(w.code(), 200) << w.body();
  auto msgs = ended("chat");
  ASSERT_EQ(msgs.size(), 3u) << readText(agenthub::roomLog(hub_, "chat"));
  EXPECT_EQ(msgs[1].from, "claude-chat");
  EXPECT_EQ(msgs[1].text, "queue it");
  EXPECT_EQ(msgs[2].text, "DECISION: ship it\nREJECTED: wait - slower");
}

TEST_F(HubRoutes, TheTableLimitStopsTheRoundsButNotTheSummary) {
  std::string started = tmp_ / "started";
  harness("slow", "argv: [" + script("slow.sh", "touch " + started + "; exec sleep 30\n") +
                      "]\nstdin: true\n");
  seat("b", false);
  start();
  HubSeams::setTableLimit(HandlerSeams::hub(*server_), 1s);
  auto w = serve("POST", "/workspaces/app/hub/roundtable", table("late", R"(["slow","b"])"));
  ASSERT_EQ(w.code(), 200) << w.body();
  auto msgs = ended("late");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].from, "slow");
  EXPECT_TRUE(msgs[1].text.starts_with("failed: ")) << msgs[1].text;
  EXPECT_EQ(msgs[2].text, "DECISION: ship it\nREJECTED: wait - slower");
}

TEST_F(HubRoutes, CloseStopsRunningTables) {
  std::string started = tmp_ / "started";
  harness("slow", "argv: [" + script("slow.sh", "touch " + started + "; exec sleep 30\n") +
                      "]\nstdin: true\n");
  seat("b", false);
  auto w = serve("POST", "/workspaces/app/hub/roundtable", table("long", R"(["slow","b"])"));
  ASSERT_EQ(w.code(), 200) << w.body();
  ASSERT_TRUE(testsupport::eventually([&] { return base::fs::stat(started).has_value(); }));
  server_->Close();
  // Close waited for the table: its seat was stopped and the summary could not be asked.
  auto msgs = thread("long");
  ASSERT_EQ(msgs.size(), 3u) << readText(agenthub::roomLog(hub_, "long"));
  EXPECT_TRUE(msgs[1].text.starts_with("failed: ")) << msgs[1].text;
  EXPECT_TRUE(msgs[2].text.starts_with("no outcome: ")) << msgs[2].text;

  w = serve("POST", "/workspaces/app/hub/roundtable", table("after", R"(["b","b"])"));
  EXPECT_EQ(w.code(), 503);
}

TEST_F(HubRoutes, TablesPastTheCapAreRefusedUntilOneEnds) {
  harness("slow", "argv: [" + script("slow.sh", "exec sleep 30\n") + "]\nstdin: true\n");
  seat("b", false);
  for (int i = 0; i < kMaxRunningTables; ++i) {
    auto w = serve("POST", "/workspaces/app/hub/roundtable",
                   table("busy-" + std::to_string(i), R"(["slow","b"])"));
    ASSERT_EQ(w.code(), 200) << w.body();
  }
  auto w = serve("POST", "/workspaces/app/hub/roundtable", table("one-more", R"(["b","b"])"));
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(w.body(),
            R"({"error":"too_many_tables","message":"4 round tables are already running; try )"
            R"(again when one has ended"})"
            "\n");
  // Nothing of the refused table was written.
  EXPECT_FALSE(base::fs::stat(agenthub::roomLog(hub_, "one-more")));
  server_->Close();
}

}  // namespace
}  // namespace runner::httpapi

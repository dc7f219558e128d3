#include "desktop/src/companion/companion_poller.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/fs.h"
#include "desktop/src/companion/companion_answers.h"
#include "desktop/src/shell/headless_app.h"
#include "tests/support/control/control.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_runner.h"
#include "tests/support/tempdir.h"

namespace desktop::companion {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;

// A headless program whose runner state points at `address`, HOME in a fresh folder.
struct Harness {
  testsupport::TempDir tmp;
  shell::HeadlessApp app{shell::Builder{}, shell::AppConfig{}};
  std::shared_ptr<runner_link::RunnerState> state;

  explicit Harness(const std::string& address, const std::string& token = "tok",
                   const std::string& webBase = "http://127.0.0.1:9") {
    state = std::make_shared<runner_link::RunnerState>(
        token, webBase, fs::path(tmp.path()) / "workspaces", runner_link::RunnerHost(address),
        base::Environment{{"HOME", tmp.path()}});
    app.states().manage(state);
  }
  std::vector<runner_link::CompanionWorkspace> workspaces() {
    std::lock_guard lock(state->workspaces_mu);
    return state->workspaces;
  }
  std::vector<runner_link::CompanionSession> sessions() {
    std::lock_guard lock(state->sessions_mu);
    return state->sessions;
  }
};

runner_link::CompanionWorkspace ws(std::string id, std::string path) {
  runner_link::CompanionWorkspace w;
  w.id = std::move(id);
  w.path = std::move(path);
  return w;
}

TEST(CompanionPoller, RecentPlacementTable) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> recent;
    std::vector<std::optional<uint32_t>> places;
  };
  const std::vector<Case> cases = {
      {{"/home/u/a", "/home/u/b/"}, {"/home/u/b/sub", "/home/u/c", "/home/u/a"}, {1u, 0u}},
      {{"/home/u/ab"}, {"/home/u/a"}, {std::nullopt}},
      {{"/p/x", "/p/x/"}, {"/p/x"}, {0u, 1u}},
      {{"/"}, {"/anything", "relative"}, {0u}},
      {{""}, {"/a", ""}, {std::nullopt}},
      {{"C:\\work"}, {"C:\\work\\sub"}, {std::nullopt}},
      {{"/Home/u"}, {"/home/u"}, {std::nullopt}},
      {{"/q", "/p"}, {"/p/1", "/q/2"}, {1u, 0u}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<runner_link::CompanionWorkspace> list;
    for (const auto& p : cases[i].paths) list.push_back(ws("w" + std::to_string(list.size()), p));
    place_recent_workspaces(list, cases[i].recent);
    ASSERT_EQ(list.size(), cases[i].places.size());
    for (size_t k = 0; k < list.size(); ++k) {
      EXPECT_EQ(list[k].recent, cases[i].places[k]) << k;
      EXPECT_EQ(list[k].path, cases[i].paths[k]);
    }
  }
}

TEST(CompanionPoller, JournalProjectsTable) {
  struct Case {
    std::string body;
    std::optional<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {answers::journal_sessions({"/p/", "/p", "/q"}), std::vector<std::string>{"/p", "/q"}},
      {answers::journal_sessions({"", "///", "/r//", "/r"}), std::vector<std::string>{"/r"}},
      {R"({"sessions":[{"project":3},"x",{"project":"/s"}]})", std::vector<std::string>{"/s"}},
      {R"({"sessions":{}})", std::nullopt},
      {R"([])", std::nullopt},
      {"not json", std::nullopt},
  };
  testsupport::FakeRunner fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.always("/journal/sessions", {200, c.body});
    EXPECT_EQ(fetch_recent_projects(runner_link::RunnerHost(fake.address()), "tok"), c.want);
  }
  fake.always("/journal/sessions", {500, R"({"error":"journal_read","message":"x"})"});
  EXPECT_EQ(fetch_recent_projects(runner_link::RunnerHost(fake.address()), "tok"), std::nullopt);
  EXPECT_EQ(fake.seen().back().authorization, "Bearer tok");
}

TEST(CompanionPoller, NoteDatesAndRowReaders) {
  struct Case {
    std::string element;
    std::optional<std::string> when;  // none: the element is left out
  };
  const std::vector<Case> cases = {
      {R"({"text":"a","updatedAt":0})", "Jan 1"},
      {R"({"text":"a","updatedAt":-1})", "Dec 31"},
      {R"({"text":"a","updatedAt":1765670400000})", "Dec 14"},
      {R"({"text":"a","updatedAt":1709424000000})", "Mar 3"},
      {R"({"text":"a","updatedAt":1.5})", ""},
      {R"({"text":"a","updatedAt":"1765670400000"})", ""},
      {R"({"text":"a","updatedAt":9223372036854775808})", ""},
      {R"({"text":"a","updatedAt":-9223372036854775808})", "May 16"},
      {R"({"text":"a"})", ""},
      {R"({"updatedAt":0})", std::nullopt},
      {R"({"text":5})", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    auto n = read_note(*base::json::parse(c.element));
    ASSERT_EQ(n.has_value(), c.when.has_value());
    if (n) {
      EXPECT_EQ(n->when, *c.when);
    }
  }
  auto s = read_session(*base::json::parse(R"({"sid":"s1","waiting":"yes","attached":true})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cmd, "shell");
  EXPECT_FALSE(s->waiting);
  EXPECT_TRUE(s->attached);
  EXPECT_FALSE(read_session(*base::json::parse(R"({"cmd":"claude"})")));
  auto w = read_workspace(*base::json::parse(R"({"id":"w","dirty":1,"branch":"dev"})"));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (runner_link::CompanionWorkspace{std::nullopt, "w", "dev", "", false}));
}

TEST(CompanionPoller, WorkspacesAsAnObjectCountAsDown) {
  testsupport::FakeRunner fake;
  fake.always("/workspaces", {200, answers::workspaces({{"w1", "/p/w1"}})});
  fake.always("/stats", {200, answers::stats({{"s1"}})});
  Harness h(fake.address());
  CompanionPoller poller;
  poller.cycle(h.app, *h.state);
  EXPECT_TRUE(h.state->runner_ready.load());
  ASSERT_EQ(h.sessions().size(), 1u);

  fake.always("/workspaces", {200, R"({"workspaces":[]})"});
  poller.cycle(h.app, *h.state);
  EXPECT_FALSE(h.state->runner_ready.load());
  EXPECT_TRUE(h.sessions().empty());
  ASSERT_EQ(h.workspaces().size(), 1u);
  EXPECT_EQ(h.workspaces()[0].id, "w1");
  EXPECT_EQ(fake.count("/stats"), 1);
}

TEST(CompanionPoller, ASuccessResetsTheRestartStreakAndFillsTheCaches) {
  testsupport::FakeRunner fake;
  fake.always("/journal/sessions", {200, answers::journal_sessions({"/p/b/x", "/p/a"})});
  fake.always("/workspaces",
              {200, answers::workspaces({{"a", "/p/a"}, {"b", "/p/b"}, {"c", "/p/c"}, {"", ""}})});
  fake.always("/stats", {200, answers::stats({{"s1", true}, {"s2"}})});
  Harness h(fake.address());
  h.state->restart_streak = 5;
  CompanionPoller poller;
  poller.cycle(h.app, *h.state);
  EXPECT_EQ(h.state->restart_streak.load(), 0u);
  EXPECT_TRUE(h.state->runner_ready.load());
  auto w = h.workspaces();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].recent, 1u);
  EXPECT_EQ(w[1].recent, 0u);
  EXPECT_EQ(w[2].recent, std::nullopt);
  EXPECT_EQ(h.sessions().size(), 2u);
  // The first read that reaches /stats is quiet, even for a session that already waits.
  EXPECT_TRUE(h.app.notifications().empty());
}

TEST(CompanionPoller, AFailedStatsReadChangesNothingAndTheNextSuccessAnnounces) {
  testsupport::FakeRunner fake;
  fake.always("/workspaces", {200, answers::workspaces({})});
  int stats = 0;
  fake.on("/stats", [&](int nth) -> testsupport::FakeRunner::Answer {
    stats = nth;
    if (nth == 0) return {200, answers::stats({{"s1"}})};
    if (nth == 1) return {500, "{}"};
    return {200, answers::stats({{"s1", true, false, "claude", "w1"}})};
  });
  Harness h(fake.address());
  CompanionPoller poller;
  poller.cycle(h.app, *h.state);
  poller.cycle(h.app, *h.state);
  ASSERT_EQ(h.sessions().size(), 1u);
  EXPECT_FALSE(h.sessions()[0].waiting);
  EXPECT_TRUE(h.app.notifications().empty());
  poller.cycle(h.app, *h.state);
  auto n = h.app.notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].title, "Claude Code is waiting for you");
  EXPECT_TRUE(n[0].body.starts_with("It stopped on a question in w1. "));
  poller.cycle(h.app, *h.state);
  EXPECT_EQ(h.app.notifications().size(), 1u);
}

TEST(CompanionPoller, EveryEighthCycleReadsProjectsAndNotesWithAnInjectedPause) {
  testsupport::FakeRunner fake;
  fake.always("/workspaces", {200, answers::workspaces({})});
  fake.always("/stats", {200, answers::stats({})});
  fake.always("/journal/sessions", {200, answers::journal_sessions({"/p"})});
  Harness h(fake.address());
  std::vector<std::chrono::milliseconds> pauses;
  poll_companion(h.app, *h.state, [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    return pauses.size() < 10;
  });
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(10, 4s));
  EXPECT_EQ(fake.count("/journal/sessions"), 2);  // cycles 0 and 8
  EXPECT_EQ(fake.count("/workspaces"), 10);
  EXPECT_EQ(fake.count("/stats"), 10);
}

TEST(CompanionPoller, RecentNotesWithTheServiceTokenEveryEighthCycle) {
  testsupport::ControlService control;
  control.requireToken("svc-token");
  control.setRecentNotes(Value::array({{{"text", "first"}, {"updatedAt", 1765670400000}},
                                       {{"updatedAt", 0}},
                                       {{"text", "second"}, {"updatedAt", "yesterday"}}}));
  std::string down;
  {
    testsupport::FakeRunner gone;
    down = gone.address();
  }
  Harness h(down, "tok", control.url() + "//");
  CompanionPoller poller;
  poller.cycle(h.app, *h.state);  // no service token: no request
  EXPECT_TRUE(control.callsTo("/api/notes/recent").empty());

  ASSERT_TRUE(base::fs::makeDirAll(h.tmp.path() + "/.vemora"));
  ASSERT_TRUE(base::fs::writeFileAtomic(h.tmp.path() + "/.vemora/m2m.token", " svc-token \n"));
  for (int i = 0; i < 8; ++i) poller.cycle(h.app, *h.state);  // cycles 1..8: only 8 asks
  auto calls = control.callsTo("/api/notes/recent");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query, "limit=8");
  EXPECT_EQ(calls[0].headers.get("Authorization"), "Bearer svc-token");
  std::lock_guard lock(h.state->notes_mu);
  EXPECT_EQ(h.state->notes,
            (std::vector<runner_link::CompanionNote>{{"first", "Dec 14"}, {"second", ""}}));
}

TEST(CompanionPoller, WithoutARunnerEveryCycleIsNotReady) {
  std::string address;
  {
    testsupport::FakeRunner gone;
    address = gone.address();
  }
  Harness h(address);
  {
    std::lock_guard lock(h.state->sessions_mu);
    h.state->sessions.push_back({});
  }
  h.state->runner_ready = true;
  CompanionPoller poller;
  poller.cycle(h.app, *h.state);
  poller.cycle(h.app, *h.state);
  EXPECT_FALSE(h.state->runner_ready.load());
  EXPECT_TRUE(h.sessions().empty());
  EXPECT_TRUE(h.workspaces().empty());
  EXPECT_TRUE(poller.recent_projects().empty());
  EXPECT_EQ(poller.cycles(), 2u);
}

// A real runner: a shell that asks and waits is announced once, never in the first cycle that
// reads /stats.
class RealRunnerWait : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::makeDirAll(tmp.path() + "/home"));
    ASSERT_TRUE(base::fs::makeDirAll(tmp.path() + "/workspaces/w1"));
    runner = std::make_unique<testsupport::RunnerProcess>(
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp.path() + "/home",
                                 "SHELL=/bin/sh", "TERMINAL_COMMAND=/bin/sh",
                                 "WORKSPACES_DIR=" + tmp.path() + "/workspaces",
                                 "TERMINAL_TRANSCRIPT_DIR=" + tmp.path() + "/transcripts"},
        kToken);
    ASSERT_TRUE(runner->healthy());
  }

  // A shell in w1 that prints the question and waits; the viewer leaves once it is printed.
  std::string askingShell() {
    auto w = runner->dial("/workspaces/w1/term?cmd=shell&hello=1", runner->bearer());
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    if (!w) return "";
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), kRunnerWait);
    auto hello = (*w)->read(ctx);
    EXPECT_TRUE(hello);
    if (!hello) return "";
    std::string sid = (*base::json::parse(hello->data))["sid"].get<std::string>();
    EXPECT_TRUE((*w)->writeBinary(ctx, "printf 'Proc''eed? [y/N] '; read answer\n"));
    std::string seen;
    while (seen.find("Proceed? [y/N] ") == std::string::npos) {
      auto m = (*w)->read(ctx);
      if (!m) break;
      if (m->type == base::http::MessageType::binary) seen += m->data;
    }
    (void)(*w)->close(1000, "bye");
    return sid;
  }

  // Until the runner reports the session as waiting (it judges after a quiet spell).
  bool waitsInStats(const std::string& sid) {
    return testsupport::eventually(
        [&] {
          Value stats = runner->json("GET", "/stats", nullptr, 200);
          for (const auto& row : stats["sessions"]) {
            if (row["sid"] == sid && row.value("waiting", false) && !row.value("attached", true)) {
              return true;
            }
          }
          return false;
        },
        kRunnerWait);
  }

  // Each cycle's reads have their own limits, which a loaded machine may miss; a missed read
  // changes nothing, so the poller cycles until `done`.
  static bool cycleUntil(CompanionPoller& poller, Harness& h, const std::function<bool()>& done) {
    return testsupport::eventually(
        [&] {
          poller.cycle(h.app, *h.state);
          return done();
        },
        kRunnerWait);
  }

  static bool holds(Harness& h, const std::string& sid) {
    for (const auto& s : h.sessions()) {
      if (s.sid == sid) return true;
    }
    return false;
  }

  static constexpr auto kRunnerWait = 60s;

  static constexpr const char* kToken =
      "poller-e2e-token-0123456789abcdef0123456789abcdef0123456789abcd";
  testsupport::TempDir tmp;
  std::unique_ptr<testsupport::RunnerProcess> runner;
};

TEST_F(RealRunnerWait, AnnouncedOnceNeverInTheFirstStatsCycle) {
  std::string first = askingShell();
  ASSERT_TRUE(waitsInStats(first));
  Harness h("127.0.0.1:" + std::to_string(runner->port()), kToken);
  shell::HeadlessApp& app = h.app;
  std::shared_ptr<runner_link::RunnerState> state = h.state;

  // The first stats read that succeeds finds the first shell waiting and says nothing.
  CompanionPoller poller;
  ASSERT_TRUE(cycleUntil(poller, h, [&] { return holds(h, first); }));
  EXPECT_TRUE(state->runner_ready.load());
  EXPECT_TRUE(app.notifications().empty());

  std::string second = askingShell();
  ASSERT_TRUE(waitsInStats(second));
  ASSERT_TRUE(cycleUntil(poller, h, [&] { return !app.notifications().empty(); }));
  EXPECT_TRUE(holds(h, second));
  poller.cycle(app, *state);
  auto n = app.notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].title, "A shell is waiting for you");
  EXPECT_EQ(n[0].body,
            "It stopped on a question in w1. Open it with the palette (Terminals), or ignore this "
            "\u2014 it keeps waiting.");
  std::lock_guard lock(state->sessions_mu);
  EXPECT_EQ(state->sessions.size(), 2u);
}

}  // namespace
}  // namespace desktop::companion

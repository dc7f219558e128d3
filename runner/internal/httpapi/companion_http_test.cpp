// The companion routes on a server with the runner's real services: a dispatcher over the fake
// agent tools, a usage ledger file, the capacity keeper, the router, the economy files and the
// backlog on a ticker of the test's own.

#include "runner/internal/httpapi/companion_http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/queue.h"
#include "runner/internal/broker/capacity.h"
#include "runner/internal/broker/ledger.h"
#include "runner/internal/broker/router.h"
#include "runner/internal/fleet/agents.h"
#include "runner/internal/fleet/agents_test_util.h"
#include "runner/internal/fleet/backlog.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/fleet/provider_snapshots.h"
#include "runner/internal/httpapi/git_fixture_test.h"
#include "runner/internal/httpapi/run_wait_test.h"
#include "tests/support/eventually.h"

namespace runner::httpapi {

using runner::fleet::AgentBinaries;
using runner::fleet::AgentCache;
using runner::fleet::Backlog;
using runner::fleet::Dispatcher;
using runner::fleet::dispatchOf;
using runner::fleet::NewDispatcher;
using runner::fleet::providerSnapshotsOf;

namespace {

using namespace std::chrono_literals;
using agentstest::fakeTool;
using agentstest::starts;

class CompanionTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo(m_->Root + "/app");
    rec_ = root_ + "/rec";
    ASSERT_TRUE(base::fs::makeDirAll(rec_));
    env_.set("FAKE_AGENT_DIR", rec_);
    for (const char* v :
         {"FAKE_CLAUDE_WORK", "FAKE_CLAUDE_REPLY", "FAKE_CLAUDE_STATUS_JSON", "FAKE_CLAUDE_LOGIN",
          "FAKE_CODEX_STATUS", "TERMINAL_TOKEN", "VEMORA_M2M_TOKEN"}) {
      env_.unset(v);
    }
    bins_ = {fakeTool("claude"), fakeTool("codex"), fakeTool("agy"), fakeTool("gemini"),
             fakeTool("grok")};
    economyPath_ = root_ + "/home/.vemora/economy.json";
    pricesPath_ = root_ + "/home/.vemora/prices.json";
  }
  void TearDown() override {
    server_.reset();
    companion_.reset();
    backlog_.reset();
    disp_.reset();
    if (cache_) cache_->close();
    GitFixture::TearDown();
  }

  // The server with every companion service; `withBacklogTicker` lets a test tick by hand.
  void start() {
    cache_ = std::make_shared<AgentCache>();
    disp_ = NewDispatcher(m_, nullptr, bins_.Claude, bins_.Codex, 3,
                          {bins_.GoogleAI, bins_.Gemini, bins_.Grok});
    auto ledger = broker::OpenFileLedger(root_ + "/home/.vemora/usage.jsonl");
    ASSERT_TRUE(ledger);
    auto capacity = std::make_shared<broker::Capacity>();
    router_ = std::make_shared<broker::Router>();
    disp_->setLedger(*ledger);
    disp_->setCapacity(capacity);
    disp_->setRouter(router_);
    disp_->setSnapshots([cache = cache_, capacity, bins = bins_](const base::Context&) {
      return providerSnapshotsOf(*cache, capacity.get(), bins);
    });
    ticks_ = std::make_shared<base::BoundedQueue<int>>(8);
    ticked_ = std::make_shared<base::BoundedQueue<int>>(8);
    backlog_ = std::make_shared<Backlog>(
        dispatchOf(disp_), 1, 1, [ticks = ticks_, ticked = ticked_](const base::Context& ctx) {
          (void)ticked->tryPush(0);
          return static_cast<bool>(ticks->pop(ctx));
        });
    companion_ = NewServer(
        m_, kToken, bins_, disp_,
        {WithAgentCache(cache_), WithLedger(*ledger), WithCapacity(capacity), WithRouter(router_),
         WithEconomy(economyPath_, pricesPath_), WithBacklog(backlog_)});
    companion_->Register(mux_);
  }

  base::http::ResponseRecorder call(std::string method, std::string target, std::string body = {}) {
    base::http::Request r(std::move(method), target,
                          {{"Authorization", std::string("Bearer ") + kToken}}, std::move(body));
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    return w;
  }
  // The answer's body when its status is `want`.
  base::json::Value json(std::string method, std::string target, int want, std::string body = {}) {
    auto w = call(method, target, std::move(body));
    EXPECT_EQ(w.code(), want) << method << " " << target << ": " << w.body();
    return GitFixture::body(w);
  }
  static std::string error(const base::json::Value& v) {
    return v.value("error", "") + ": " + v.value("message", "");
  }

  // One tick of the sweep, waited for to its end.
  void tick() {
    ASSERT_TRUE(ticks_->tryPush(1));
    ASSERT_TRUE(ticked_->pop(base::Context()));
  }

  fleet::Run waitFinal(const std::string& id) { return waitFinalRun(disp_->registry(), id); }

  std::string rec_;
  AgentBinaries bins_;
  std::string economyPath_, pricesPath_;
  std::shared_ptr<AgentCache> cache_;
  std::shared_ptr<Dispatcher> disp_;
  std::shared_ptr<broker::Router> router_;
  std::shared_ptr<Backlog> backlog_;
  std::shared_ptr<base::BoundedQueue<int>> ticks_, ticked_;
  std::unique_ptr<Server> companion_;
};

TEST_F(CompanionTest, StatusAnswersAtOnceThenFreshWithTheFourTools) {
  start();
  auto w = call("GET", "/companion/status");
  ASSERT_EQ(w.code(), 200);
  const std::string management =
      R"("management":{"claude":{"loginInProgress":false},"codex":{"loginInProgress":false},)"
      R"("gemini":{"loginInProgress":false},"grok":{"loginInProgress":false}})";
  EXPECT_EQ(w.body(), R"({"agents":{},"agentsAgeMs":-1,)" + management + R"(,"ok":true})" + "\n");

  base::json::Value fresh = json("GET", "/companion/status?fresh=1", 200);
  EXPECT_EQ(fresh["agentsAgeMs"], 0);
  std::vector<std::string> keys;
  for (const auto& [k, _] : fresh.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "agentsAgeMs", "management", "ok"}));
  std::vector<std::string> tools;
  for (const auto& [k, _] : fresh["agents"].items()) tools.push_back(k);
  EXPECT_EQ(tools, (std::vector<std::string>{"claude", "codex", "gemini", "grok"}));
  EXPECT_EQ(fresh["agents"]["claude"]["authenticated"], true);
}

TEST_F(CompanionTest, UsageRefusesBadQueriesAndListsAFinishedRun) {
  start();
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"?limit=0", "bad_request: limit must be a positive integer"},
      {"?limit=x", "bad_request: limit must be a positive integer"},
      {"?limit=-3", "bad_request: limit must be a positive integer"},
      {"?from=2026-01-02", "bad_request: from must be RFC3339"},
      {"?from=2026-01-02&to=soon", "bad_request: from must be RFC3339"},
      {"?to=soon", "bad_request: to must be RFC3339"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(json("GET", std::string("/companion/usage") + c.query, 400)), c.want)
        << c.query;
  }
  EXPECT_EQ(error(json("GET", "/companion/economy?to=soon", 400)),
            "bad_request: to must be RFC3339");
  EXPECT_EQ(json("GET", "/companion/usage", 200), base::json::Value::array());

  auto run =
      json("POST", "/runs", 200,
           R"({"repoId":"app","driver":"claude-cli","scope":{"instruction":"add the notes"}})");
  const std::string id = run.value("id", "");
  EXPECT_EQ(waitFinal(id).status, "succeeded");
  auto events = json("GET", "/companion/usage?limit=5&from=2020-01-02T00:00:00.5Z", 200);
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["runId"], id);
  EXPECT_EQ(events[0]["connectionId"], "claude-cli");
  EXPECT_EQ(json("GET", "/companion/usage?provider=nobody", 200), base::json::Value::array());
}

TEST_F(CompanionTest, CapacityAndRouteDecisions) {
  start();
  auto snaps = json("GET", "/companion/capacity", 200);
  std::vector<std::string> ids;
  for (const auto& s : snaps) ids.push_back(s.value("connectionId", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-cli", "codex-cli", "google-cli", "grok-cli"}));

  auto self = [](const std::string& c) { return std::pair<std::string, bool>{c, true}; };
  for (int i = 0; i < 201; ++i) (void)router_->Decide({}, self, {});
  EXPECT_EQ(error(json("GET", "/companion/route-decisions/route-1", 404)),
            "not_found: unknown route decision");
  EXPECT_EQ(json("GET", "/companion/route-decisions/route-201", 200)["id"], "route-201");
}

TEST_F(CompanionTest, EconomyReportsAndSavesSubscriptions) {
  start();
  EXPECT_EQ(call("GET", "/companion/economy").body(),
            R"({"priceTableVersion":"none","connections":[]})"
            "\n");

  EXPECT_EQ(json("PUT", "/companion/economy", 200, R"({"subscriptions":{"claude-cli":200}})"),
            base::json::parse(R"({"subscriptions":{"claude-cli":200}})").value());
  const std::string saved = *base::fs::readFile(economyPath_);
  for (const char* bad : {"", "[1]", R"({"subscriptions":{"a":"x"}})", "{"}) {
    EXPECT_EQ(error(json("PUT", "/companion/economy", 400, bad)), "bad_request: invalid JSON body")
        << bad;
  }
  EXPECT_EQ(error(json("PUT", "/companion/economy", 400,
                       R"({"subscriptions":{"claude-cli":5,"codex-cli":-1}})")),
            "bad_request: subscription price for codex-cli must be non-negative");
  EXPECT_EQ(error(json("PUT", "/companion/economy", 400, R"({"subscription":{"claude-cli":9}})")),
            "bad_request: the body names none of the settings here (subscriptions)");
  EXPECT_EQ(*base::fs::readFile(economyPath_), saved);

  ASSERT_TRUE(base::fs::writeFileAtomic(
      pricesPath_, R"({"version":"2026-02","prices":{"m":{"inputPerMTok":3}}})"));
  auto report = json("GET", "/companion/economy?from=2026-01-02T01:00:00%2B01:00", 200);
  EXPECT_EQ(report["priceTableVersion"], "2026-02");
  EXPECT_EQ(report["from"], "2026-01-02T00:00:00Z");
  EXPECT_FALSE(report.contains("to"));
  ASSERT_EQ(report["connections"].size(), 1u);
  EXPECT_EQ(report["connections"][0]["subscriptionMonthlyUsd"], 200);
  EXPECT_TRUE(report["connections"][0]["actualPlatformCostUsd"].is_null());

  ASSERT_TRUE(base::fs::writeFileAtomic(pricesPath_, R"({"prices":{}})"));
  EXPECT_EQ(error(json("GET", "/companion/economy", 500)),
            "economy_failed: price table must carry a version — staleness must be visible");
  EXPECT_EQ(json("PUT", "/companion/economy", 200, "null"),
            base::json::parse(R"({"subscriptions":{}})").value());
}

TEST_F(CompanionTest, EconomyWithoutALedgerStillSavesItsConfiguration) {
  server_ = NewServer(m_, kToken, bins_, nullptr, {WithEconomy(economyPath_, pricesPath_)});
  server_->Register(mux_);
  EXPECT_EQ(error(json("GET", "/companion/economy", 503)),
            "economy_unavailable: the economic ledger needs a usage ledger and a config path");
  EXPECT_EQ(json("PUT", "/companion/economy", 200, R"({"subscriptions":{"grok-cli":0}})"),
            base::json::parse(R"({"subscriptions":{"grok-cli":0}})").value());
  EXPECT_EQ(error(json("GET", "/companion/usage", 503)),
            "usage_unavailable: usage ledger is not configured");
}

TEST_F(CompanionTest, SignInsAndSignOuts) {
  start();
  // Claude is signed in: nothing is started.
  EXPECT_EQ(json("POST", "/companion/providers/claude/login", 200),
            base::json::parse(R"({"status":"already_authenticated"})").value());
  EXPECT_EQ(starts(rec_, "claude auth login"), 0);
  EXPECT_EQ(error(json("POST", "/companion/providers/x/login", 409)),
            "provider_login_failed: unknown provider \"x\"");
  EXPECT_EQ(
      error(json("POST", "/companion/providers/gemini/logout", 409)),
      "provider_logout_failed: Google sign-out is managed inside Antigravity CLI with /logout");
  EXPECT_EQ(json("POST", "/companion/providers/claude/logout", 200),
            base::json::parse(R"({"status":"signed_out"})").value());
  EXPECT_EQ(json("POST", "/companion/codex/logout", 200)["status"], "signed_out");
  EXPECT_EQ(json("POST", "/companion/codex/login", 200)["status"], "already_authenticated");
  env_.set("FAKE_CODEX_STATUS", "fail");
  EXPECT_EQ(json("POST", "/companion/codex/login", 202)["status"], "login_started");
  EXPECT_TRUE(testsupport::eventually([&] {
    return testsupport::readText(rec_ + "/starts").find("codex login\n") != std::string::npos;
  }));

  // Signed out, the sign-in starts and stays in progress while the tool waits. The probe the
  // sign-out started still sees the old answer, so it ends first.
  cache_->awaitProbe(base::Context());
  env_.set("FAKE_CLAUDE_STATUS_JSON", R"({"loggedIn": false})");
  const std::string gate = rec_ + "/claude.login.gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  cache_->forget();
  EXPECT_EQ(json("POST", "/companion/providers/claude/login", 202),
            base::json::parse(R"({"status":"login_started"})").value());
  auto status = json("GET", "/companion/status", 200);
  EXPECT_EQ(status["management"]["claude"]["loginInProgress"], true);
  base::UniqueFd fd(::open(gate.c_str(), O_WRONLY));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::write(fd.get(), "go\n", 3), 3);
}

TEST_F(CompanionTest, BacklogItemsRunThroughTheDispatcherOnTheNextTick) {
  start();
  struct Sweeping {
    std::pair<base::Context, base::CancelFunc> life = base::withCancel(base::Context());
    std::thread thread;
    ~Sweeping() {
      life.second();
      if (thread.joinable()) thread.join();
    }
  } sweeping;
  sweeping.thread = std::thread([b = backlog_, ctx = sweeping.life.first] { b->Sweep(ctx); });
  ASSERT_TRUE(ticked_->pop(base::Context()));  // waiting for its first tick

  EXPECT_EQ(call("GET", "/companion/backlog").body(),
            R"({"paused":false,"maxParallel":1,"reserve":1,"items":[]})"
            "\n");
  for (const char* bad : {"", "[1]", R"({"scope":{"instruction":3}})", R"({"repoId":7})"}) {
    EXPECT_EQ(error(json("POST", "/companion/backlog", 400, bad)), "bad_request: invalid JSON body")
        << bad;
  }
  EXPECT_EQ(error(json("POST", "/companion/backlog", 400,
                       R"({"repoId":"app","scope":{"instruction":"  "}})")),
            "bad_request: scope.instruction is required");
  EXPECT_EQ(error(json("DELETE", "/companion/backlog/bl-9", 400)),
            "bad_request: backlog item not found");

  auto item = json("POST", "/companion/backlog", 201,
                   R"({"repoId":"app","scope":{"instruction":"tidy the notes"},"other":1})");
  EXPECT_EQ(item["id"], "bl-1");
  EXPECT_EQ(item["taskClass"], "cleanup");
  EXPECT_EQ(item["status"], "queued");
  EXPECT_EQ(companion_->Busy(), 1);
  EXPECT_EQ(disp_->registry().list().size(), 0u);

  // Nothing is probed yet, so auto routing finds no connection: the item waits with the reason.
  tick();
  auto state = json("GET", "/companion/backlog", 200);
  EXPECT_EQ(state["items"][0]["status"], "queued");
  EXPECT_NE(state["items"][0].value("hold", ""), "");

  (void)json("GET", "/companion/status?fresh=1", 200);
  EXPECT_EQ(json("POST", "/companion/backlog/pause", 200)["paused"], true);
  tick();
  state = json("GET", "/companion/backlog", 200);
  EXPECT_EQ(state["paused"], true);
  EXPECT_EQ(state["items"][0]["status"], "queued");
  EXPECT_EQ(json("POST", "/companion/backlog/resume", 200)["paused"], false);

  tick();
  state = json("GET", "/companion/backlog", 200);
  ASSERT_EQ(state["items"][0]["status"], "running") << state.dump();
  EXPECT_FALSE(state["items"][0].contains("hold"));
  const std::string runId = state["items"][0].value("runId", "");
  fleet::Run run = waitFinal(runId);
  EXPECT_EQ(run.status, "succeeded") << run.error;
  EXPECT_EQ(run.isolation, "worktree");
  EXPECT_EQ(run.driver, "claude-cli");
  tick();
  EXPECT_EQ(json("GET", "/companion/backlog", 200)["items"][0]["status"], "succeeded");
  EXPECT_EQ(error(json("DELETE", "/companion/backlog/bl-1", 400)),
            "bad_request: only queued items can be removed; cancel the run instead");

  EXPECT_EQ(json("POST", "/companion/backlog", 201,
                 R"({"repoId":"app","taskClass":"lint","scope":{"instruction":"b"}})")["id"],
            "bl-2");
  auto removed = call("DELETE", "/companion/backlog/bl-2");
  EXPECT_EQ(removed.code(), 204);
  EXPECT_EQ(removed.body(), "");
  EXPECT_EQ(json("GET", "/companion/backlog", 200)["items"].size(), 1u);
}

}  // namespace
}  // namespace runner::httpapi

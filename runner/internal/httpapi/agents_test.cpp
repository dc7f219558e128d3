#include "runner/internal/fleet/agents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include "base/fd.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/fleet/agents_test_util.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {

using runner::fleet::AgentBinaries;
using runner::fleet::AgentCache;
using runner::fleet::AgentCapability;
using runner::fleet::AgentMap;
using runner::fleet::detectClaude;
using runner::fleet::detectCodex;
using runner::fleet::detectGoogle;
using runner::fleet::detectGrok;
using runner::fleet::detectInstalled;
using runner::fleet::probeAgents;
using runner::fleet::ResolveAgentBin;
using runner::workspace::Manager;

namespace {

using namespace std::chrono_literals;
using agentstest::fakeTool;
using agentstest::readText;
using agentstest::starts;
using testsupport::ScopedEnv;
using testsupport::TempDir;

std::string encoded(const AgentCapability& c) { return base::json::encode(c.toJSON()); }

TEST(ResolveAgentBin, ValueSearchOrName) {
  TempDir dir;
  std::string found = dir / "claude";
  ASSERT_EQ(::close(::open(found.c_str(), O_CREAT | O_WRONLY, 0755)), 0);
  TempDir emptyHome;
  ScopedEnv env;
  env.set("PATH", dir.path());
  EXPECT_EQ(ResolveAgentBin(" \t/opt/claude \n", {"claude"}, emptyHome.path()), "/opt/claude");
  EXPECT_EQ(ResolveAgentBin("   ", {"claude"}, emptyHome.path()), found);
  EXPECT_EQ(ResolveAgentBin("", {"grok"}, emptyHome.path()), "grok");
  EXPECT_EQ(ResolveAgentBin("", {}, emptyHome.path()), "");
  // A bare name that nothing finds is kept, and reads as not installed.
  EXPECT_FALSE(detectInstalled(ResolveAgentBin("", {"grok"}, emptyHome.path())).installed);
  EXPECT_TRUE(detectInstalled(" " + found + " ").installed);
  EXPECT_TRUE(detectInstalled("claude").installed);
  EXPECT_FALSE(detectInstalled("  ").installed);
}

TEST(Detectors, Table) {
  TempDir rec;
  const std::string claudeSignedOut =
      R"j({"installed":true,"version":"2.0.14 (Claude Code)","runtime":"claude-code",)j"
      R"("loginSupported":true,"logoutSupported":true})";
  const std::string codexBase = R"({"installed":true,"authenticated":true,"authMethod":")";
  const std::string codexTail =
      R"(","version":"codex-cli 0.46.0","runtime":"codex-cli","loginSupported":true,)"
      R"("logoutSupported":true})";
  const std::string fallback =
      R"({"installed":true,"version":"0.9.0","runtime":"gemini-cli","note":"Gemini CLI )"
      R"(fallback is for Standard, Enterprise or API authentication; consumer plans require )"
      R"(Antigravity CLI"})";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::function<AgentCapability()> detect;
    std::string want;
  };
  base::Context ctx;
  auto claude = [&] { return detectClaude(ctx, fakeTool("claude")); };
  auto codex = [&] { return detectCodex(ctx, fakeTool("codex")); };
  std::vector<Case> cases = {
      {"claude signed in",
       {},
       claude,
       R"({"installed":true,"authenticated":true,"authMethod":"claude.ai","version":"2.0.14 )"
       R"j((Claude Code)","runtime":"claude-code","loginSupported":true,"logoutSupported":true,)j"
       R"("note":"Claude Max subscription"})"},
      {"claude pro, method trimmed",
       {{"FAKE_CLAUDE_STATUS_JSON",
         R"({"loggedIn":true,"authMethod":" apikey ","subscriptionType":"pro"})"}},
       claude,
       R"({"installed":true,"authenticated":true,"authMethod":"apikey","version":"2.0.14 )"
       R"j((Claude Code)","runtime":"claude-code","loginSupported":true,"logoutSupported":true,)j"
       R"("note":"Claude Pro subscription"})"},
      {"claude warning beside the JSON", {{"FAKE_CLAUDE_STATUS", "warn"}}, claude, claudeSignedOut},
      {"claude logged out",
       {{"FAKE_CLAUDE_STATUS_JSON", R"({"loggedIn":false})"}},
       claude,
       claudeSignedOut},
      {"claude mistyped status",
       {{"FAKE_CLAUDE_STATUS_JSON", R"({"loggedIn":"yes"})"}},
       claude,
       claudeSignedOut},
      {"claude status fails", {{"FAKE_CLAUDE_STATUS", "fail"}}, claude, claudeSignedOut},
      {"claude version fails",
       {{"FAKE_CLAUDE_VERSION", "fail"}, {"FAKE_CLAUDE_STATUS", "fail"}},
       claude,
       R"({"installed":true,"runtime":"claude-code","loginSupported":true,)"
       R"("logoutSupported":true})"},
      {"claude missing",
       {},
       [&] { return detectClaude(ctx, rec / "nope/claude"); },
       R"({"installed":false})"},
      {"codex chatgpt", {}, codex, codexBase + "chatgpt" + codexTail},
      {"codex api key",
       {{"FAKE_CODEX_STATUS_TEXT", "Logged in using an API key - sk-proj-***"}},
       codex,
       codexBase + "api_key" + codexTail},
      {"codex access token",
       {{"FAKE_CODEX_STATUS_TEXT", "Logged in with an ACCESS TOKEN"}},
       codex,
       codexBase + "access_token" + codexTail},
      {"codex other",
       {{"FAKE_CODEX_STATUS_TEXT", "Logged in"}},
       codex,
       codexBase + "authenticated" + codexTail},
      {"codex signed out",
       {{"FAKE_CODEX_STATUS", "fail"}},
       codex,
       R"({"installed":true,"version":"codex-cli 0.46.0","runtime":"codex-cli",)"
       R"("loginSupported":true,"logoutSupported":true})"},
      {"antigravity",
       {},
       [&] { return detectGoogle(ctx, fakeTool("agy"), fakeTool("gemini")); },
       R"({"installed":true,"authenticated":true,"authMethod":"google_ai","version":"agy 1.4.2",)"
       R"("runtime":"antigravity-cli","loginSupported":true,"note":"Google AI subscriptions use )"
       R"(Antigravity CLI"})"},
      {"antigravity signed out",
       {{"FAKE_AGY_STATUS", "fail"}},
       [&] { return detectGoogle(ctx, fakeTool("agy"), fakeTool("gemini")); },
       R"({"installed":true,"version":"agy 1.4.2","runtime":"antigravity-cli",)"
       R"("loginSupported":true,"note":"Google AI subscriptions use Antigravity CLI"})"},
      {"gemini fallback",
       {},
       [&] { return detectGoogle(ctx, "agy-missing", fakeTool("gemini")); },
       fallback},
      {"neither google tool",
       {},
       [&] { return detectGoogle(ctx, "", rec / "gemini"); },
       R"({"installed":false})"},
      {"grok",
       {},
       [&] { return detectGrok(ctx, fakeTool("grok")); },
       R"({"installed":true,"authenticated":true,"authMethod":"xai","version":"grok-cli 0.3.1",)"
       R"("runtime":"grok-cli","loginSupported":true,"logoutSupported":true})"},
      {"grok signed out",
       {{"FAKE_GROK_STATUS", "silent"}},
       [&] { return detectGrok(ctx, fakeTool("grok")); },
       R"({"installed":true,"version":"grok-cli 0.3.1","runtime":"grok-cli",)"
       R"("loginSupported":true,"logoutSupported":true})"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("FAKE_AGENT_DIR", rec.path());
    for (const auto& [k, v] : c.env) env.set(k, v);
    EXPECT_EQ(encoded(c.detect()), c.want) << c.name;
  }
}

TEST(Detectors, HangingProbesEndAtTheirLimits) {
  ScopedEnv env;
  env.set("FAKE_CLAUDE_VERSION", "hang").set("FAKE_CLAUDE_STATUS", "hang");
  auto t0 = std::chrono::steady_clock::now();
  AgentCapability c = detectClaude(base::Context(), fakeTool("claude"));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(c.installed);
  EXPECT_EQ(c.version, "");
  EXPECT_FALSE(c.authenticated);
  EXPECT_LT(took, 10s);
}

TEST(Detectors, ToolsGetTheCleanedEnvironment) {
  TempDir rec;
  ScopedEnv env;
  env.set("FAKE_AGENT_DIR", rec.path()).set("TERMINAL_TOKEN", "runner-secret-token");
  AgentMap m = probeAgents(base::Context(), {fakeTool("claude"), fakeTool("codex"), fakeTool("agy"),
                                             fakeTool("gemini"), fakeTool("grok")});
  ASSERT_EQ(m.size(), 4u);
  for (const char* k : {"claude", "codex", "gemini", "grok"}) {
    EXPECT_TRUE(m[k].authenticated) << k;
  }
  for (const char* f :
       {"claude.status.env", "codex.status.env", "agy.status.env", "grok.status.env"}) {
    std::string text = readText(rec / f);
    EXPECT_NE(text.find("FAKE_AGENT_DIR="), std::string::npos) << f;
    EXPECT_EQ(text.find("runner-secret-token"), std::string::npos) << f;
  }
}

// The cache's timing against the real fakes, a clock the test moves and a FIFO that holds the
// Claude version query (and so the whole probe) until the test opens it.
class AgentCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("FAKE_AGENT_DIR", rec_.path());
    bins_ = {fakeTool("claude"), fakeTool("codex"), fakeTool("agy"), fakeTool("gemini"),
             fakeTool("grok")};
    cache_ = std::make_shared<AgentCache>(
        probeAgents, [this] { return base::SysTime(std::chrono::hours(500'000)) + clock_.load(); });
    server_ = NewServer(std::make_shared<Manager>(Manager{root_.path()}), "tok", bins_, nullptr,
                        {WithAgentCache(cache_)});
    server_->Register(mux_);
  }
  void TearDown() override {
    server_.reset();
    cache_.reset();
  }

  void holdProbe() { ASSERT_EQ(::mkfifo((rec_ / "gate").c_str(), 0600), 0); }
  // Returns once the held version query has read its line.
  void releaseProbe() {
    base::UniqueFd fd(::open((rec_ / "gate").c_str(), O_WRONLY));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), "go\n", 3), 3);
    fd.reset();
    ::unlink((rec_ / "gate").c_str());
  }
  void advance(std::chrono::milliseconds d) { clock_ = clock_.load() + d; }

  struct Health {
    base::json::Value agents;
    int64_t ageMs;
  };
  Health healthz(const std::string& query = "") {
    base::http::Request r("GET", "/healthz" + query, {}, "");
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    auto v = base::json::parse(w.body());
    EXPECT_TRUE(v);
    if (!v) return {};
    return {(*v)["agents"], (*v)["agentsAgeMs"].get<int64_t>()};
  }
  int probes() { return starts(rec_.path(), "claude --version"); }

  TempDir rec_, root_;
  ScopedEnv env_;
  AgentBinaries bins_;
  std::atomic<std::chrono::milliseconds> clock_{std::chrono::milliseconds(0)};
  std::shared_ptr<AgentCache> cache_;
  std::unique_ptr<Server> server_;
  base::http::Mux mux_;
};

TEST_F(AgentCacheTest, WarmWindowsAndFresh) {
  holdProbe();
  cache_->warm(bins_);
  Health before = healthz();
  EXPECT_TRUE(before.agents.is_object() && before.agents.empty());
  EXPECT_EQ(before.ageMs, -1);

  auto fresh = std::async(std::launch::async, [&] { return healthz("?fresh=1"); });
  releaseProbe();
  Health f = fresh.get();
  EXPECT_EQ(f.ageMs, 0);
  ASSERT_EQ(f.agents.size(), 4u);
  EXPECT_EQ(f.agents["claude"]["note"], "Claude Max subscription");
  EXPECT_EQ(probes(), 1);

  advance(44'999ms);
  Health h = healthz();
  EXPECT_EQ(h.ageMs, 44'999);
  EXPECT_FALSE(cache_->probing());

  // 45 s on: the old map at once, and one probe behind it.
  holdProbe();
  advance(1ms);
  h = healthz();
  EXPECT_EQ(h.ageMs, 45'000);
  EXPECT_EQ(h.agents.size(), 4u);
  EXPECT_TRUE(cache_->probing());
  EXPECT_EQ(healthz().ageMs, 45'000);  // a second read starts nothing more
  releaseProbe();
  cache_->awaitProbe(base::Context());
  EXPECT_EQ(probes(), 2);
  EXPECT_EQ(healthz().ageMs, 0);

  // Three fresh reads within 2 s of a probe share it.
  for (auto step : {0ms, 1000ms, 999ms}) {
    advance(step);
    EXPECT_EQ(healthz("?fresh=1").agents.size(), 4u);
    EXPECT_FALSE(cache_->probing());
  }
  EXPECT_EQ(probes(), 2);
  advance(1ms);
  EXPECT_EQ(healthz("?fresh=1").ageMs, 0);
  EXPECT_EQ(probes(), 3);
}

TEST_F(AgentCacheTest, ForgetDuringAProbeStoresItStale) {
  cache_->warm(bins_);
  cache_->awaitProbe(base::Context());
  ASSERT_EQ(probes(), 1);

  holdProbe();
  cache_->forget();
  ASSERT_TRUE(cache_->probing());
  cache_->forget();  // nothing more while one runs
  releaseProbe();
  cache_->awaitProbe(base::Context());
  EXPECT_EQ(probes(), 2);

  Health h = healthz();
  EXPECT_EQ(h.ageMs, -1);
  EXPECT_EQ(h.agents.size(), 4u);
  EXPECT_TRUE(cache_->probing());  // the stale map asks for another probe
  cache_->awaitProbe(base::Context());
  EXPECT_EQ(probes(), 3);
  EXPECT_EQ(healthz().ageMs, 0);
}

TEST_F(AgentCacheTest, OtherProgramSetReadsEmptyUntilProbed) {
  cache_->warm(bins_);
  cache_->awaitProbe(base::Context());
  AgentBinaries other = bins_;
  other.Grok = "/nonexistent/grok";
  auto [m, t] = cache_->snapshot(other);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(t, base::SysTime{});
  AgentMap fresh = cache_->fresh(base::Context(), other);
  EXPECT_FALSE(fresh["grok"].installed);
  EXPECT_TRUE(fresh["claude"].installed);
}

TEST_F(AgentCacheTest, CancelledFreshReadGetsWhatIsStored) {
  holdProbe();
  cache_->warm(bins_);
  auto [ctx, cancel] = base::withCancel(base::Context());
  cancel();
  EXPECT_TRUE(cache_->fresh(ctx, bins_).empty());
  releaseProbe();
}

}  // namespace
}  // namespace runner::httpapi

#include "runner/internal/fleet/agent_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "runner/internal/fleet/agents_test_util.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::fleet {

struct AgentManagerSeams {
  static void setTerminal(AgentManager& m, std::string program) {
    m.terminalProgram_ = std::move(program);
  }
  static void setLogoutLimit(AgentManager& m, base::Duration d) { m.logoutLimit_ = d; }
  static void setLoginLimit(AgentManager& m, base::Duration d) { m.loginLimit_ = d; }
  static void awaitEnds(AgentManager& m) { m.awaitEnds(); }
};

namespace {

using namespace std::chrono_literals;
using agentstest::fakeTool;
using agentstest::readText;
using agentstest::starts;
using testsupport::ScopedEnv;
using testsupport::TempDir;

std::string errorOf(const base::Status& s) { return s ? std::string() : s.error().message(); }

class AgentManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("FAKE_AGENT_DIR", rec_.path()).set("TERMINAL_TOKEN", "runner-secret-token");
    bins_ = {fakeTool("claude"), fakeTool("codex"), fakeTool("agy"), fakeTool("gemini"),
             fakeTool("grok")};
    // A cache that counts its probes, so the refresh after a sign-in shows.
    cache_ = std::make_shared<AgentCache>([this](const base::Context&, const AgentBinaries&) {
      probes_++;
      return AgentMap{{"claude", {}}};
    });
    cache_->warm(bins_);
    cache_->awaitProbe(base::Context());
    m_ = std::make_unique<AgentManager>(bins_, cache_);
  }
  // Returns once the held operation has read its line.
  void release(const std::string& gate) {
    base::UniqueFd fd(::open((rec_ / gate).c_str(), O_WRONLY));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), "go\n", 3), 3);
    fd.reset();
    ::unlink((rec_ / gate).c_str());
  }

  TempDir rec_;
  ScopedEnv env_;
  AgentBinaries bins_;
  std::atomic<int> probes_{0};
  std::shared_ptr<AgentCache> cache_;
  std::unique_ptr<AgentManager> m_;
};

TEST_F(AgentManagerTest, FreshStatusHasFourIdleProviders) {
  auto st = m_->Status();
  ASSERT_EQ(st.size(), 4u);
  for (const char* p : {"claude", "codex", "gemini", "grok"}) {
    EXPECT_EQ(base::json::encode(st[p].toJSON()), R"({"loginInProgress":false})") << p;
  }
}

TEST_F(AgentManagerTest, ConcurrentSignInsStartOneProcess) {
  ASSERT_EQ(::mkfifo((rec_ / "codex.login.gate").c_str(), 0600), 0);
  std::vector<base::Status> results(2);
  {
    std::vector<std::jthread> callers;
    for (auto& r : results) callers.emplace_back([&] { r = m_->StartLogin("codex"); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << errorOf(r);
  EXPECT_TRUE(m_->Status()["codex"].loginInProgress);
  release("codex.login.gate");
  AgentManagerSeams::awaitEnds(*m_);
  EXPECT_EQ(starts(rec_.path(), "codex login"), 1);
  auto st = m_->Status()["codex"];
  EXPECT_FALSE(st.loginInProgress);
  EXPECT_EQ(st.lastError, "");
  cache_->awaitProbe(base::Context());
  EXPECT_EQ(probes_, 2);  // the end of the sign-in asked for a new probe
  // The sign-in ran with the cleaned environment.
  std::string env = readText(rec_ / "codex.login.env");
  EXPECT_NE(env.find("FAKE_AGENT_DIR="), std::string::npos);
  EXPECT_EQ(env.find("runner-secret-token"), std::string::npos);
}

TEST_F(AgentManagerTest, ASignInNobodyFinishesEndsAtItsLimit) {
  env_.set("FAKE_GROK_LOGIN", "hang");
  AgentManagerSeams::setLoginLimit(*m_, 300ms);
  ASSERT_TRUE(m_->StartLogin("grok"));
  AgentManagerSeams::awaitEnds(*m_);
  auto st = m_->Status()["grok"];
  EXPECT_FALSE(st.loginInProgress);
  EXPECT_EQ(st.lastError, "the sign-in was not finished within 300ms; start it again");
}

TEST_F(AgentManagerTest, HowASignInEnded) {
  struct Case {
    std::string mode, lastError;
  };
  for (const auto& c : std::vector<Case>{{"big", std::string(1197, 'x') + "END"},
                                         {"silent", "exit status 1"},
                                         {"ok", ""},
                                         {"fail", "fake grok: login failed"}}) {
    env_.set("FAKE_GROK_LOGIN", c.mode);
    ASSERT_TRUE(m_->StartLogin("grok")) << c.mode;
    AgentManagerSeams::awaitEnds(*m_);
    auto st = m_->Status()["grok"];
    EXPECT_FALSE(st.loginInProgress) << c.mode;
    EXPECT_EQ(st.lastError, c.lastError) << c.mode;
  }
  EXPECT_EQ(starts(rec_.path(), "grok login"), 4);
}

TEST_F(AgentManagerTest, RefusedRequests) {
  AgentManager missing({"/nonexistent/claude", "", "", "", "  "}, cache_);
  base::Context ctx;
  struct Case {
    std::string name;
    base::Status got;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"upper case", m_->StartLogin("Claude"), R"(unknown provider "Claude")"},
           {"unknown sign-out", m_->Logout(ctx, "gpt"), R"(unknown provider "gpt")"},
           {"gemini sign-out", m_->Logout(ctx, "gemini"),
            "Google sign-out is managed inside Antigravity CLI with /logout"},
           {"missing sign-in", missing.StartLogin("claude"), "claude CLI is not installed"},
           {"missing sign-out", missing.Logout(ctx, "grok"), "grok CLI is not installed"},
           {"missing antigravity", missing.StartLogin("gemini"),
            "Antigravity CLI is not installed; install it from " +
                std::string(kAntigravityInstallGuide)},
       }) {
    EXPECT_EQ(errorOf(c.got), c.want) << c.name;
  }
  EXPECT_EQ(starts(rec_.path(), ""), 0);
}

TEST_F(AgentManagerTest, SignOuts) {
  base::Context ctx;
  EXPECT_TRUE(m_->Logout(ctx, "claude"));
  EXPECT_EQ(starts(rec_.path(), "claude auth logout"), 1);
  env_.set("FAKE_CODEX_LOGOUT", "fail").set("FAKE_GROK_LOGOUT", "silent");
  EXPECT_EQ(errorOf(m_->Logout(ctx, "codex")), "codex logout: fake codex: logout failed");
  EXPECT_EQ(errorOf(m_->Logout(ctx, "grok")), "grok logout: exit status 1");
  // Sign-outs leave the sign-in states alone.
  EXPECT_EQ(m_->Status()["codex"].lastError, "");

  env_.set("FAKE_CLAUDE_LOGOUT", "hang");
  AgentManagerSeams::setLogoutLimit(*m_, 300ms);
  std::string err = errorOf(m_->Logout(ctx, "claude"));
  EXPECT_TRUE(err.starts_with("claude logout: ")) << err;
  EXPECT_GT(err.size(), std::string("claude logout: ").size()) << err;
}

TEST_F(AgentManagerTest, CloseKillsARunningSignIn) {
  env_.set("FAKE_CLAUDE_LOGIN", "hang");
  ASSERT_TRUE(m_->StartLogin("claude"));
  EXPECT_TRUE(m_->Status()["claude"].loginInProgress);
  m_->Close();
  auto st = m_->Status()["claude"];
  EXPECT_FALSE(st.loginInProgress);
  EXPECT_EQ(st.lastError, "signal: killed");
}

TEST_F(AgentManagerTest, GeminiOpensATerminalWindowWithAntigravity) {
  TempDir bin;
  std::string fifo = bin / "window";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string emulator = bin / "fake-terminal";
  {
    std::ofstream out(emulator);
    out << "#!/bin/sh\nenv > '" << bin.path() << "/window.env'\nprintf '%s\\n' \"$@\" > '" << fifo
        << "'\n";
  }
  ASSERT_EQ(::chmod(emulator.c_str(), 0755), 0);
  AgentManagerSeams::setTerminal(*m_, emulator);
  ASSERT_TRUE(m_->StartLogin("gemini"));
  std::string args = readText(fifo);  // returns when the window's program has written and closed
  EXPECT_EQ(args, "-e\n" + bins_.GoogleAI + "\n");
  EXPECT_EQ(readText(bin / "window.env").find("runner-secret-token"), std::string::npos);
  EXPECT_EQ(base::json::encode(m_->Status()["gemini"].toJSON()), R"({"loginInProgress":false})");

  AgentManagerSeams::setTerminal(*m_, "no-such-terminal-program");
  std::string err = errorOf(m_->StartLogin("gemini"));
  EXPECT_TRUE(err.starts_with("open gemini login: ")) << err;
  EXPECT_NE(err.find("no-such-terminal-program"), std::string::npos) << err;
}

}  // namespace
}  // namespace runner::fleet

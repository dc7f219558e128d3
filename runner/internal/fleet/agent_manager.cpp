#include "runner/internal/fleet/agent_manager.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/lookpath.h"
#include "base/strings.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::fleet {
namespace {

constexpr size_t kLastErrorBytes = 1200;
const std::vector<std::string> kProviders = {"claude", "codex", "gemini", "grok"};

base::Error unknownProvider(std::string_view p) {
  return base::errorf("unknown provider {}", base::quote(p));
}

// The tool's joined output trimmed, or the error's text when it printed nothing.
std::string failureText(const base::proc::Outcome& out) {
  std::string text = base::trim(out.stdoutText);
  if (!text.empty()) return text;
  return out.status ? std::string() : out.status.error().message();
}

// A sign-in tool run with its output joined and kept. The cleaned environment: such a tool has
// no business with the runner's token.
base::proc::Command toolCommand(const std::string& program, std::vector<std::string> args) {
  base::proc::Command cmd;
  cmd.argv.push_back(base::trim(program));
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.env = runnerenv::Environ();
  cmd.combineOutput = true;
  cmd.stdoutMode = base::proc::Output::kCapture;
  return cmd;
}

}  // namespace

base::json::Value AgentManagementStatus::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["loginInProgress"] = loginInProgress;
  base::json::omitEmpty(v, "lastError", lastError);
  return v;
}

AgentManager::AgentManager(AgentBinaries bins, std::shared_ptr<AgentCache> cache)
    : bins_(std::move(bins)), cache_(std::move(cache)) {}

AgentManager::~AgentManager() { Close(); }

base::Status AgentManager::StartLogin(std::string_view provider) {
  if (provider == "claude")
    return startManaged("claude", bins_.Claude, {"auth", "login", "--claudeai"});
  if (provider == "codex") return startManaged("codex", bins_.Codex, {"login"});
  if (provider == "grok") return startManaged("grok", bins_.Grok, {"login"});
  if (provider == "gemini") return startInteractive("gemini", bins_.GoogleAI);
  return base::fail(unknownProvider(provider));
}

base::Status AgentManager::startManaged(const std::string& provider, const std::string& program,
                                        std::vector<std::string> args) {
  if (!detectInstalled(program).installed) {
    return base::fail(base::errorf("{} CLI is not installed", provider));
  }
  std::lock_guard lock(mu_);
  if (states_[provider].loginInProgress) return {};
  base::proc::Command cmd = toolCommand(program, std::move(args));
  cmd.timeout = loginLimit_;
  auto started = base::proc::Process::start(base::Context::background(), std::move(cmd));
  if (!started) {
    return base::fail(base::wrapf(started.error(), "start {} login: {}", provider));
  }
  std::shared_ptr<base::proc::Process> p = std::move(*started);
  processes_[provider] = p;
  states_[provider] = AgentManagementStatus{true, ""};
  // The provider's last waiter has recorded its end, so this joins it at once: one per provider.
  waiters_[provider] = std::jthread([this, provider, p] { waitFor(provider, p); });
  return {};
}

void AgentManager::waitFor(std::string provider, std::shared_ptr<base::proc::Process> p) {
  const base::proc::Outcome& out = p->wait();
  {
    std::lock_guard lock(mu_);
    processes_.erase(provider);
    AgentManagementStatus st;
    if (out.timedOut) {
      st.lastError = fmt::format("the sign-in was not finished within {}; start it again",
                                 base::formatDuration(loginLimit_));
    } else if (!out.ok()) {
      std::string text = base::trim(out.stdoutText);
      if (text.size() > kLastErrorBytes)
        text = base::trim(text.substr(text.size() - kLastErrorBytes));
      st.lastError = text.empty() ? out.status.error().message() : text;
    }
    states_[provider] = st;
  }
  if (cache_) cache_->forget();
}

base::Status AgentManager::startInteractive(const std::string& provider,
                                            const std::string& program) {
  if (!detectInstalled(program).installed) {
    return base::fail(base::errorf("Antigravity CLI is not installed; install it from {}",
                                   kAntigravityInstallGuide));
  }
  auto terminal = base::lookPath(terminalProgram_);
  if (!terminal) {
    return base::fail(base::wrapf(terminal.error(), "open {} login: {}", provider));
  }
  // setsid -f leaves the window in a session of its own, so that it outlives this call and the
  // runner; the tool signs in there, out of the runner's sight.
  base::proc::Command cmd;
  // No pipes to the window: it would hold them open for as long as it stays.
  cmd.argv = {"setsid", "-f", *terminal, "-e", base::trim(program)};
  cmd.env = runnerenv::Environ();
  cmd.timeout = std::chrono::seconds(10);
  auto out = base::proc::run(base::Context::background(), std::move(cmd));
  if (!out.ok()) return base::fail(base::errorf("open {} login: {}", provider, failureText(out)));
  std::lock_guard lock(mu_);
  states_[provider] = AgentManagementStatus{};
  return {};
}

base::Status AgentManager::Logout(const base::Context& ctx, std::string_view provider) {
  std::string program;
  std::vector<std::string> args;
  if (provider == "claude") {
    program = bins_.Claude;
    args = {"auth", "logout"};
  } else if (provider == "codex") {
    program = bins_.Codex;
    args = {"logout"};
  } else if (provider == "grok") {
    program = bins_.Grok;
    args = {"logout"};
  } else if (provider == "gemini") {
    return base::fail(
        base::Error("Google sign-out is managed inside Antigravity CLI with /logout"));
  } else {
    return base::fail(unknownProvider(provider));
  }
  std::string name(provider);
  if (!detectInstalled(program).installed) {
    return base::fail(base::errorf("{} CLI is not installed", name));
  }
  auto [limited, cancel] = base::withTimeout(ctx, logoutLimit_);
  auto out = base::proc::run(limited, toolCommand(program, std::move(args)));
  cancel();
  if (out.ok()) return {};
  return base::fail(base::errorf("{} logout: {}", name, failureText(out)));
}

std::map<std::string, AgentManagementStatus> AgentManager::Status() const {
  std::lock_guard lock(mu_);
  std::map<std::string, AgentManagementStatus> out;
  for (const auto& p : kProviders) {
    auto it = states_.find(p);
    out[p] = it == states_.end() ? AgentManagementStatus{} : it->second;
  }
  return out;
}

void AgentManager::awaitEnds() {
  std::map<std::string, std::jthread> waiters;
  {
    std::lock_guard lock(mu_);
    waiters = std::move(waiters_);
  }
  for (auto& [_, t] : waiters) {
    if (t.joinable()) t.join();
  }
}

void AgentManager::Close() {
  std::map<std::string, std::jthread> waiters;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, p] : processes_) (void)p->kill();
    waiters = std::move(waiters_);
  }
  for (auto& [_, t] : waiters) {
    if (t.joinable()) t.join();
  }
}

}  // namespace runner::fleet

#include "runner/cmd/fh-runner/lane_mode.h"

#include <chrono>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/http/client.h"
#include "runner/internal/executor/claude.h"
#include "runner/internal/executor/codex.h"
#include "runner/internal/loop/loop.h"

namespace fhrunner {
namespace {

constexpr auto kDefaultPollInterval = std::chrono::seconds(2);
// Below this the loop polls the orchestrator as fast as it answers.
constexpr auto kMinPollInterval = std::chrono::milliseconds(100);

}  // namespace

std::string redactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

void runLaneMode(const base::Context& ctx, fernhold::Service& svc, const base::Environment& env,
                 const AgentPrograms& bins, const std::string& workDir,
                 const fernhold::LineLogger& lineLog) {
  runner::loop::ClientQueue queue(newOrchClient(env));

  std::string driver = env.getOr("AGENT_DRIVER", "claude-cli");
  std::unique_ptr<runner::executor::Executor> exec;
  if (driver == "claude-cli" || driver == "claude-p") {
    exec = std::make_unique<runner::executor::Claude>(
        runner::executor::NewClaude(bins.claude, workDir));
  } else if (driver == "codex-cli") {
    exec =
        std::make_unique<runner::executor::Codex>(runner::executor::NewCodex(bins.codex, workDir));
  } else {
    svc.Fatal(base::errorf("unsupported AGENT_DRIVER {} (want claude-cli, claude-p, or codex-cli)",
                           base::quote(driver)));
  }

  base::Duration interval = svc.EnvDuration("POLL_INTERVAL", kDefaultPollInterval);
  if (interval < kMinPollInterval) svc.Fatal(base::errorf("POLL_INTERVAL must be at least 100ms"));
  const runner::orch::Client& client = queue.client();
  lineLog.logf("lane mode; orchestrator={} org={} driver={} workdir={}", redactURL(client.BaseURL),
               base::quote(client.Org), driver, base::quote(workDir));

  runner::loop::Deps deps{&queue, &queue, exec.get(), lineLog};
  if (!env.get("RUN_ONCE").empty()) {
    auto handled = runner::loop::Once(ctx, deps);
    if (!handled) svc.Fatal(base::wrapf(std::move(handled.error()), "run-once: {}"));
    if (!*handled) lineLog.print("run-once: queue idle, nothing to do");
    return;
  }
  base::Error err = runner::loop::Run(ctx, deps, interval);
  if (!err.is(base::kCanceled)) lineLog.logf("stopped: {}", err);
}

}  // namespace fhrunner

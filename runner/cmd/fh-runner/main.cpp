// The runner's entry: picks the role from the first argument and the environment, and prepares
// what the long-running roles share.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/proc/guard.h"
#include "fernhold/service.h"
#include "runner/cmd/fh-runner/entry.h"
#include "runner/cmd/fh-runner/lane_mode.h"
#include "runner/cmd/fh-runner/logroll.h"
#include "runner/cmd/fh-runner/node_mode.h"
#include "runner/cmd/fh-runner/oneshot.h"
#include "runner/internal/gitops/git_askpass.h"
#include "runner/internal/lanes/config.h"
#include "runner/internal/localserver/local_server.h"
#include "runner/internal/localserver/local_services.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace fhrunner {
namespace {

using Args = std::vector<std::string>;

// Runs a clean-up when the entry leaves by any normal way.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

// Writes `text` whole to `fd`; a stream that is gone takes nothing.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

int run(const Args& args) {
  // The structured log stays on the standard error the runner was started with, often a pipe to
  // the desktop program, which may end first: the runner outlives it, and its log goes on in
  // RUNNER_LOG_FILE (or is dropped without one).
  ::signal(SIGPIPE, SIG_IGN);
  // Version words come before everything, even the askpass switch.
  if (!args.empty() && isVersionWord(args[0])) {
    fmt::print("{}\n", kRunnerVersion);
    return 0;
  }
  // The one read of the environment: every role is handed its settings from here.
  const base::Environment env = base::Environment::fromProcess();
  // The lane table's keys are the runner's own credentials in every role: no child gets them.
  if (auto table = runner::lanes::Load(env.lookup())) {
    runner::runnerenv::Withhold(table->KeyVariables());
  }
  if (env.get("VEMORA_ASKPASS") == "1") {
    fernhold::exitNow(runner::gitops::RunAskpass(args.empty() ? "" : args[0],
                                                 env.get("VEMORA_ASKPASS_ADDR"),
                                                 env.get("VEMORA_ASKPASS_NONCE"), stdout));
  }
  if (!args.empty() && isHelpWord(args[0])) {
    fmt::print("{}", usageText());
    return 0;
  }

  // Whatever the runner starts from here on ends when it does, by kill -9 too.
  (void)base::proc::startGuard();

  auto svc = fernhold::New("runner");
  AgentPrograms bins = resolveAgentBins(env);
  std::string workDir = env.get("WORKSPACE_DIR");
  fernhold::LineLogger lineLog(svc->Log);

  auto [ctx, stopSignals] = base::notifySignals(base::Context::background(), {SIGINT, SIGTERM});
  OnExit releaseSignals(stopSignals);  // last clean-up

  // `make run` shows its user the page address on the output the runner was started with, which
  // stays theirs when RUNNER_LOG_FILE takes the standard output below: the token in the address
  // never goes into that file.
  base::UniqueFd pageOut;
  if (env.get("RUNNER_PRINT_PAGE") == "1") {
    pageOut.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  }

  std::function<void()> undoOutput;
  const std::string logFile = env.get("RUNNER_LOG_FILE");
  if (auto undo = redirectOutput(logFile)) {
    undoOutput = std::move(*undo);
    if (!logFile.empty()) svc->Log.continueWhenUnread(STDERR_FILENO);
  } else {
    lineLog.logf("resident log: {}", undo.error());
  }
  OnExit restoreOutput(std::move(undoOutput));

  std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  Args rest = args.empty() ? Args() : Args(args.begin() + 1, args.end());
  if (first == "node") {
    runNode(ctx, *svc, env, rest, bins, workDir, lineLog);
    return 0;
  }
  if (first == "lanes") {
    svc->Fatal(printLanes(env.lookup(), stdin, stdout));
    return 0;
  }
  if (first == "import") {
    fernhold::exitNow(
        runImport(ctx, env, rest, stdout, stderr));  // its status, without the clean-ups
  }

  if (std::string addr = env.get("TERMINAL_ADDR"); !addr.empty()) {
    runner::localserver::Settings settings(*svc, env);
    runner::localserver::OnServing printPage;
    if (pageOut) {
      printPage = [fd = pageOut.get()](const std::string& page) {
        writeAll(fd, "terminal page: " + page + "\n");
      };
    }
    svc->Fatal(runner::localserver::serveTerminal(ctx, *svc, settings, addr, bins.claude,
                                                  bins.codex, bins.antigravity, bins.gemini,
                                                  workDir, lineLog, {}, printPage));
    return 0;
  }

  runLaneMode(ctx, *svc, env, bins, workDir, lineLog);
  return 0;
}

}  // namespace
}  // namespace fhrunner

int main(int argc, char** argv) { return fhrunner::run(fhrunner::Args(argv + 1, argv + argc)); }

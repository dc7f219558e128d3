#include "runner/internal/executor/tool_run.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::executor {

base::proc::Command toolCommand(std::vector<std::string> argv, const std::string& workDir,
                                std::string prompt) {
  base::proc::Command cmd;
  cmd.argv = std::move(argv);
  cmd.dir = workDir;
  std::vector<std::string> env = runnerenv::Environ();
  if (!workDir.empty()) {
    // Tools and the shells they start trust PWD when it names their folder; leave no stale one.
    std::error_code ec;
    auto abs = std::filesystem::absolute(workDir, ec);
    env.push_back("PWD=" + (ec ? workDir : abs.lexically_normal().string()));
  }
  cmd.env = std::move(env);
  cmd.stdinMode = base::proc::Stdin::kText;
  cmd.stdinText = std::move(prompt);
  return cmd;
}

std::string failureText(const base::proc::Outcome& o, const base::Context& ctx) {
  if (o.canceled && ctx.done()) return ctx.err().message();
  if (!o.ok()) return o.status.error().message();
  return {};
}

}  // namespace runner::executor

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/executor/executor.h"
#include "runner/internal/executor/tool_run.h"

namespace runner::executor {

// Drives the Claude Code tool in print mode: `Bin [Args...] -p`, the prompt on standard input.
class Claude final : public Executor {
 public:
  std::string Bin;
  // Working folder of the tool; empty: the runner's own.
  std::string WorkDir;
  // Extra arguments, placed before "-p".
  std::vector<std::string> Args;
  // A run past it is ended and fails.
  base::Duration TimeLimit = kToolTimeLimit;
  // Output past it fails the run rather than leave it cut short.
  size_t OutputLimit = kMaxToolOutput;

  // Never fails: a tool that cannot start, fails or is ended gives a "failed" result.
  base::Result<ResultMap> Execute(const base::Context& ctx, const Payload& payload) override;
  std::string_view Runner() const override { return "claude-code"; }
};

// An empty program means "claude".
Claude NewClaude(std::string bin, std::string workDir);

// The result of a run that succeeded, from its whole output.
ResultMap shapeResult(std::string_view output);

}  // namespace runner::executor

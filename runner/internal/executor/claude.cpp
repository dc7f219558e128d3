#include "runner/internal/executor/claude.h"

#include <fmt/format.h>

#include <utility>

#include "base/duration.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/executor/tool_run.h"

namespace runner::executor {

Claude NewClaude(std::string bin, std::string workDir) {
  Claude c;
  c.Bin = bin.empty() ? "claude" : std::move(bin);
  c.WorkDir = std::move(workDir);
  return c;
}

ResultMap shapeResult(std::string_view output) {
  ResultMap r = ResultMap::object();
  r["status"] = "succeeded";
  r["runner"] = "claude-code";
  r["logs"] = std::string(output);
  putReply(r, base::trimUnicodeView(stripFences(output)));
  return base::json::sorted(r);
}

base::Result<ResultMap> Claude::Execute(const base::Context& ctx, const Payload& payload) {
  std::vector<std::string> argv{Bin};
  argv.insert(argv.end(), Args.begin(), Args.end());
  argv.push_back("-p");
  base::proc::Command cmd = toolCommand(std::move(argv), WorkDir, BuildPrompt(payload));
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.combineOutput = true;
  cmd.captureLimit = OutputLimit;
  cmd.timeout = TimeLimit;

  base::proc::Outcome o = base::proc::run(ctx, std::move(cmd));
  std::string error;
  if (o.timedOut) {
    error =
        fmt::format("claude-code ran past its time limit of {}", base::formatDuration(TimeLimit));
  } else if (!o.ok()) {
    error = failureText(o, ctx);
  } else if (o.stdoutTruncated) {
    error = fmt::format("claude-code wrote more than {} of output; its reply would be cut short",
                        outputText(OutputLimit));
  }
  if (!error.empty()) {
    ResultMap r = ResultMap::object();
    r["status"] = "failed";
    r["error"] = std::move(error);
    r["logs"] = std::move(o.stdoutText);
    r["runner"] = "claude-code";
    return base::json::sorted(r);
  }
  return shapeResult(o.stdoutText);
}

}  // namespace runner::executor

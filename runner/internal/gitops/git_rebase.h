#pragma once

// Rewriting recent history from a list of steps: the list is turned into git's own instructions
// and handed to an interactive rebase that never opens an editor.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::gitops {

struct RebaseStep {
  std::string hash;
  std::string action;   // "pick", "reword", "squash", "fixup" or "drop"
  std::string message;  // the new one-line message of a "reword"
};

// The instruction list, one line per step (two for a reword); every refusal is an input error.
base::Result<std::string> rebasePlan(const std::vector<RebaseStep>& steps);

// The text in single quotes for the system shell, any single quote in it escaped.
std::string shellQuote(std::string_view text);

struct RebaseOutcome {
  std::string output;   // standard output then standard error, trimmed
  base::Status status;  // input errors are of kind base::kInputErr
};
// Runs the plan against base; the instruction file is gone again on every way out.
RebaseOutcome rebaseInteractive(const base::Context& ctx, const GitAuth& auth,
                                const std::string& dir, const std::string& base,
                                const std::vector<RebaseStep>& steps);

}  // namespace runner::gitops

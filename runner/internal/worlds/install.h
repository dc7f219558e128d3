#pragma once

// A fresh worktree's dependency install: planned from the recipe or from the lockfiles at the top
// of the worktree, and run step by step.

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/internal/worlds/recipe.h"

namespace runner::worlds {

struct InstallPlan {
  // "recipe", or the chosen tools joined by "+"; "" when nothing is planned.
  std::string Tool;
  std::vector<Command> Steps;
  // Why nothing is planned.
  std::string Reason;
};

InstallPlan PlanInstall(const std::string& folder, const Recipe& recipe);

// Runs the plan's steps in the folder with `env` laid over the cleaned environment, stopping at
// the first failure. A step's program is looked for on the search path, then in the per-user
// places under `home` (empty: none).
base::Status Install(const base::Context& ctx, const std::string& folder, const InstallPlan& plan,
                     const std::map<std::string, std::string>& env, const std::string& home);

}  // namespace runner::worlds

#include "runner/internal/worlds/install.h"

#include <array>
#include <set>

#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/toolpath/toolpath.h"

namespace runner::worlds {
namespace {

struct LockRow {
  const char* file;
  const char* tool;
  std::vector<std::string> command;
  const char* family;
};

const std::vector<LockRow>& lockTable() {
  static const std::vector<LockRow> rows = {
      {"pnpm-lock.yaml", "pnpm", {"pnpm", "install", "--frozen-lockfile"}, "node"},
      {"yarn.lock", "yarn", {"yarn", "install", "--frozen-lockfile"}, "node"},
      {"bun.lockb", "bun", {"bun", "install"}, "node"},
      {"bun.lock", "bun", {"bun", "install"}, "node"},
      {"package-lock.json", "npm", {"npm", "ci"}, "node"},
      {"package.json", "npm", {"npm", "install"}, "node"},
      {"go.mod", "go", {"go", "mod", "download"}, "go"},
      {"uv.lock", "uv", {"uv", "sync"}, "python"},
      {"Cargo.toml", "cargo", {"cargo", "fetch"}, "rust"},
  };
  return rows;
}

constexpr size_t kTailBytes = 400;

// The output trimmed, and past 400 bytes only its last 400 behind "…".
std::string lastOutput(std::string_view out) {
  std::string_view t = base::trimUnicodeView(out);
  if (t.size() <= kTailBytes) return std::string(t);
  return "…" + std::string(t.substr(t.size() - kTailBytes));
}

}  // namespace

InstallPlan PlanInstall(const std::string& folder, const Recipe& recipe) {
  InstallPlan plan;
  if (!recipe.Install.empty()) {
    plan.Tool = "recipe";
    plan.Steps = recipe.Install;
    return plan;
  }
  if (recipe.InstallSet) {
    plan.Reason = "this project asked for no install step";
    return plan;
  }
  std::set<std::string> chosen;
  for (const auto& row : lockTable()) {
    if (chosen.count(row.family)) continue;
    if (!base::fs::lstat(base::fs::join(folder, row.file))) continue;
    chosen.insert(row.family);
    plan.Steps.push_back(row.command);
    if (!plan.Tool.empty()) plan.Tool += "+";
    plan.Tool += row.tool;
  }
  if (plan.Steps.empty()) {
    plan.Reason =
        "no lockfile recognised in this project; name the command in .vemora/world.yml under "
        "`install:`";
  }
  return plan;
}

base::Status Install(const base::Context& ctx, const std::string& folder, const InstallPlan& plan,
                     const std::map<std::string, std::string>& env, const std::string& home) {
  for (const auto& cmd : plan.Steps) {
    if (cmd.empty()) continue;
    // A path is the branch's own program, taken relative to the world folder as the start does.
    std::string program =
        cmd[0].find('/') != std::string::npos ? cmd[0] : toolpath::Find({cmd[0]}, home);
    if (program.empty()) {
      return base::fail(base::errorf(
          "{} is not installed on this machine (or the runner cannot see it)", cmd[0]));
    }
    if (auto st = runStep(ctx, program, cmd, folder, env, lastOutput); !st) return st;
  }
  return {};
}

}  // namespace runner::worlds

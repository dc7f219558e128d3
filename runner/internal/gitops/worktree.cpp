#include "runner/internal/gitops/worktree.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/paths/paths.h"

namespace runner::gitops {

using runner::paths::validRef;

namespace {

base::Status git(const base::Context& ctx, const std::string& dir, std::chrono::seconds limit,
                 std::vector<std::string> args) {
  return gitExecEnv(ctx, dir, limit, {}, args).status;
}

}  // namespace

// The runner's own worktrees (agent runs, rooms) check out with none of the folder's smudge
// filters or checkout hooks: nobody asked git for them.
base::Status worktreeAdd(const base::Context& ctx, const std::string& dir, const std::string& path,
                         const std::string& branch) {
  if (auto st = validRef(branch); !st) return st;
  return gitExecReadForm(ctx, dir, kGitWorktreeAdd, {"worktree", "add", path, "-b", branch}).status;
}

base::Status worktreeAddDetached(const base::Context& ctx, const std::string& dir,
                                 const std::string& path) {
  return gitExecReadForm(ctx, dir, kGitWorktreeAdd, {"worktree", "add", "--detach", path, "HEAD"})
      .status;
}

base::Status worktreeCheckout(const base::Context& ctx, const std::string& dir,
                              const std::string& path, const std::string& branch, bool newBranch,
                              const std::string& startRef) {
  if (auto st = validRef(branch); !st) return st;
  if (!newBranch) return git(ctx, dir, kGitWorktreeAdd, {"worktree", "add", path, branch});
  std::vector<std::string> args{"worktree", "add", path, "-b", branch};
  if (!startRef.empty()) {
    if (auto st = validRef(startRef); !st) return st;
    args.push_back(startRef);
  }
  return git(ctx, dir, kGitWorktreeAdd, std::move(args));
}

bool branchExists(const base::Context& ctx, const std::string& dir, const std::string& branch) {
  if (!validRef(branch)) return false;
  return git(ctx, dir, kGitShort, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch})
      .has_value();
}

base::Status worktreeRemove(const base::Context& ctx, const std::string& dir,
                            const std::string& path, bool force) {
  if (force) return git(ctx, dir, kGitShort, {"worktree", "remove", "--force", path});
  return git(ctx, dir, kGitShort, {"worktree", "remove", path});
}

std::vector<WorktreeInfo> parseWorktreePorcelain(std::string_view text) {
  std::vector<WorktreeInfo> out;
  WorktreeInfo cur;
  auto flush = [&] {
    if (!cur.Path.empty()) out.push_back(std::move(cur));
    cur = WorktreeInfo{};
  };
  for (const std::string& line : base::split(text, '\n')) {
    std::string_view l = line;
    if (l.starts_with("worktree ")) {
      flush();
      cur.Path = l.substr(9);
    } else if (l.starts_with("HEAD ")) {
      cur.Head = l.substr(5);
    } else if (l.starts_with("branch ")) {
      std::string_view ref = l.substr(7);
      if (ref.starts_with("refs/heads/")) ref.remove_prefix(11);
      cur.Branch = ref;
    } else if (l == "detached") {
      cur.Detached = true;
    } else if (l == "locked" || l.starts_with("locked ")) {
      cur.Locked = true;
    } else if (l == "prunable" || l.starts_with("prunable ")) {
      cur.Prunable = true;
    }
  }
  flush();
  return out;
}

base::Result<std::vector<WorktreeInfo>> worktreeList(const base::Context& ctx,
                                                     const std::string& dir) {
  auto r = gitExecEnv(ctx, dir, kGitShort, {}, {"worktree", "list", "--porcelain"});
  if (!r) return base::fail(r.error());
  return parseWorktreePorcelain(r.out);
}

bool mergedInto(const base::Context& ctx, const std::string& dir, const std::string& branch,
                const std::string& base) {
  if (branch.empty() || base.empty() || branch == base) return false;
  return git(ctx, dir, kGitShort, {"merge-base", "--is-ancestor", branch, base}).has_value();
}

int64_t countPorcelain(std::string_view text) {
  int64_t n = 0;
  for (const std::string& line : base::split(text, '\n')) {
    if (!base::trimView(line).empty()) ++n;
  }
  return n;
}

std::string worktreeSlug(std::string_view branch) {
  std::string out;
  bool inRun = false;
  for (char c : branch) {
    bool keep = base::isAlnum(c) || c == '.' || c == '_' || c == '-';
    if (keep) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "worktree";
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

std::string defaultWorktreePath(const std::string& repo, const std::string& branch) {
  std::string clean = base::fs::clean(repo);
  std::string base = base::fs::join(base::fs::dirName(clean),
                                    base::fs::baseName(clean) + "--" + worktreeSlug(branch));
  std::string candidate = base;
  for (int n = 2; n <= 100; ++n) {
    if (!base::fs::lstat(candidate)) break;
    candidate = fmt::format("{}-{}", base, n);
  }
  return candidate;
}

}  // namespace runner::gitops

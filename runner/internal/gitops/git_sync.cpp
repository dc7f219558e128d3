#include "runner/internal/gitops/git_sync.h"

#include <chrono>
#include <utility>

#include "base/strings.h"
#include "runner/internal/gitops/git.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::gitops {
namespace {

// One kind per refusal code: the kind's text is the code, so the code survives as the error
// travels.
inline const base::ErrorKind kDetachedHead{"detached_head"};
inline const base::ErrorKind kNoRemote{"no_remote"};
inline const base::ErrorKind kNoUpstream{"no_upstream"};
inline const base::ErrorKind kUnknownRef{"unknown_ref"};
constexpr const base::ErrorKind* kRefusalKinds[] = {&kDetachedHead, &kNoRemote, &kNoUpstream,
                                                    &kUnknownRef};

base::Error refused(const base::ErrorKind& kind, std::string msg) {
  return base::Error(kind, std::move(msg));
}

// Only the outcome counts.
bool refExists(const base::Context& ctx, const std::string& dir, const std::string& full) {
  return gitOut(ctx, dir, kGitShort, {"show-ref", "--verify", "--quiet", full}).has_value();
}

// Reading the tip must never hold a push up for long.
constexpr std::chrono::seconds kTipLimit{5};

}  // namespace

base::Error refusalError(const syncRefusal& r) {
  for (const base::ErrorKind* k : kRefusalKinds) {
    if (k->text() == r.Code) return refused(*k, r.Msg);
  }
  return base::Error(r.Msg);
}

std::optional<syncRefusal> refusalOf(const base::Error& e) {
  for (const base::ErrorKind* k : kRefusalKinds) {
    if (e.kind() == k) return syncRefusal{std::string(k->text()), e.message()};
  }
  return std::nullopt;
}

syncRefusal detachedMsg(const base::Context& ctx, const std::string& dir, std::string_view verb) {
  std::string msg = "HEAD is not on a branch";
  if (auto sha = gitOut(ctx, dir, kGitShort, {"rev-parse", "--short", "HEAD"});
      sha && !sha->empty()) {
    msg += " (detached at " + *sha + ")";
  }
  msg += " — switch to a branch before ";
  msg += verb;
  msg += ".";
  return {std::string(kDetachedHead.text()), std::move(msg)};
}

base::Result<PullPlan> pullPlan(const base::Context& ctx, const GitAuth& auth,
                                const std::string& dir, std::string_view mode) {
  auto branch = headBranch(ctx, dir);
  if (!branch) return base::fail(branch.error());
  if (branch->empty()) return base::fail(refusalError(detachedMsg(ctx, dir, "pulling")));
  PullPlan plan;
  plan.args = {"pull"};
  if (mode == "merge") {
    plan.args.insert(plan.args.end(), {"--no-rebase", "--no-edit"});
  } else if (mode == "rebase") {
    plan.args.push_back("--rebase");
  } else {
    plan.args.push_back("--ff-only");
  }
  if (!upstreamOf(ctx, dir).empty()) return plan;
  std::string remote = defaultRemote(ctx, dir);
  if (remote.empty()) {
    return base::fail(refused(kNoRemote, "This repo has no remote — nothing to pull from."));
  }
  if (!remoteHasBranch(ctx, auth, dir, remote, *branch)) {
    return base::fail(refused(kNoUpstream, remote + " has no branch \"" + *branch +
                                               "\" yet — Push will create it there."));
  }
  plan.args.push_back(remote);
  plan.args.push_back(*branch);
  plan.upstreamTarget = remote + "/" + *branch;
  return plan;
}

base::Result<std::vector<std::string>> pushPlan(const base::Context& ctx, const std::string& dir,
                                                bool forceWithLease) {
  auto branch = headBranch(ctx, dir);
  if (!branch) return base::fail(branch.error());
  if (branch->empty()) return base::fail(refusalError(detachedMsg(ctx, dir, "pushing")));
  std::vector<std::string> args{"push"};
  if (forceWithLease) args.push_back("--force-with-lease");
  if (!upstreamOf(ctx, dir).empty()) return args;
  std::string remote = defaultRemote(ctx, dir);
  if (remote.empty()) {
    return base::fail(refused(kNoRemote, "This repo has no remote — add one before pushing."));
  }
  args.insert(args.end(), {"--set-upstream", remote, *branch});
  return args;
}

base::Result<std::vector<std::string>> checkoutPlan(const base::Context& ctx,
                                                    const std::string& dir, const std::string& ref,
                                                    bool create) {
  if (create) return std::vector<std::string>{"switch", "-c", ref};
  if (refExists(ctx, dir, "refs/heads/" + ref)) return std::vector<std::string>{"switch", ref};
  if (refExists(ctx, dir, "refs/remotes/" + ref)) {
    size_t slash = ref.find('/');
    std::string local = slash == std::string::npos ? std::string() : ref.substr(slash + 1);
    if (!local.empty() && !refExists(ctx, dir, "refs/heads/" + local)) {
      return std::vector<std::string>{"switch", "-c", local, "--track", ref};
    }
  }
  if (ref.find('/') == std::string::npos && refExists(ctx, dir, "refs/remotes/origin/" + ref)) {
    return std::vector<std::string>{"switch", ref};
  }
  if (gitOut(ctx, dir, kGitShort, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"})) {
    return std::vector<std::string>{"switch", "--detach", ref};
  }
  return base::fail(refused(kUnknownRef, "No branch, tag or commit named \"" + ref +
                                             "\" — fetch first if it lives on the remote."));
}

std::optional<std::string> upstreamTip(const base::Context& ctx, const std::string& dir) {
  auto tip = gitOut(ctx, dir, kTipLimit, {"rev-parse", "--verify", "--quiet", "@{upstream}"});
  if (!tip || tip->empty()) return std::nullopt;
  return std::move(*tip);
}

}  // namespace runner::gitops

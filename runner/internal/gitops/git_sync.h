#pragma once

// How a workspace's repository moves against its remote and between branches: the plans that
// turn a pull, push or checkout into git's arguments or into a refusal that tells the user what
// to do first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::gitops {

// A plan's refusal: a snake_case code and one sentence addressed to the user.
struct syncRefusal {
  std::string Code;
  std::string Msg;
};
// The refusal as an error whose text is Msg.
base::Error refusalError(const syncRefusal& r);
// The refusal an error carries, if it is one.
std::optional<syncRefusal> refusalOf(const base::Error& e);

// The "detached_head" refusal for "pulling" or "pushing".
syncRefusal detachedMsg(const base::Context& ctx, const std::string& dir, std::string_view verb);

struct PullPlan {
  std::vector<std::string> args;
  // "<remote>/<branch>" to make the branch's upstream after a successful pull; empty when the
  // branch has one already.
  std::string upstreamTarget;
};
// mode is "", "ff", "merge" or "rebase", already checked. A branch without an upstream has the
// default remote asked, through auth, whether it has the branch.
base::Result<PullPlan> pullPlan(const base::Context& ctx, const GitAuth& auth,
                                const std::string& dir, std::string_view mode);
base::Result<std::vector<std::string>> pushPlan(const base::Context& ctx, const std::string& dir,
                                                bool forceWithLease);
// ref has passed the git-ref rule.
base::Result<std::vector<std::string>> checkoutPlan(const base::Context& ctx,
                                                    const std::string& dir, const std::string& ref,
                                                    bool create);

// The upstream's commit, or nothing when it cannot be read at once.
std::optional<std::string> upstreamTip(const base::Context& ctx, const std::string& dir);

}  // namespace runner::gitops

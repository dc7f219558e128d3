#include "runner/internal/httpapi/git_sync_http.h"

#include <optional>
#include <utility>

#include "base/strings.h"
#include "runner/internal/gitops/git_remote.h"
#include "runner/internal/gitops/git_sync.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/review/review.h"

namespace runner::httpapi {

using runner::gitops::checkoutPlan;
using runner::gitops::finishSync;
using runner::gitops::GitCombined;
using runner::gitops::gitCombined;
using runner::gitops::gitOut;
using runner::gitops::kAuthRequired;
using runner::gitops::kGitNetwork;
using runner::gitops::kGitShort;
using runner::gitops::mergeStateOf;
using runner::gitops::namedHead;
using runner::gitops::pullPlan;
using runner::gitops::pushPlan;
using runner::gitops::refusalOf;
using runner::gitops::remoteFailure;
using runner::gitops::syncResult;
using runner::gitops::upstreamTip;
using runner::paths::validRef;

namespace {

// Takes the long operation off the busy meter on every way out.
struct BusyScope {
  explicit BusyScope(busyMeter& jobs) : end(jobs.begin()) {}
  ~BusyScope() { end(); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  std::function<void()> end;
};

void writeOutputErr(W& w, int status, std::string_view code, std::string_view output) {
  base::json::Value v = base::json::Value::object();
  v["error"] = code;
  v["output"] = output;
  writeJSON(w, status, v);
}

std::string outputOr(const GitCombined& run) {
  return run.text.empty() ? run.error().message() : run.text;
}

}  // namespace

void writeSyncFailure(W& w, std::string_view code, const syncResult& res) {
  base::json::Value v = base::json::Value::object();
  v["error"] = code;
  v["output"] = res.output;
  v["state"] = res.state;
  v["conflicts"] = base::json::Value::array();
  for (const auto& c : res.conflicts) v["conflicts"].push_back(c);
  writeJSON(w, 409, v);
}

void runSyncOp(const SyncDeps& deps, W& w, R& r, const std::string& dir, std::string_view failCode,
               std::string_view conflictCode, const std::vector<std::string>& args,
               const std::string& upstreamTarget) {
  BusyScope busy(deps.jobs);
  GitCombined run = gitCombined(r.context(), deps.git, dir, kGitNetwork, args);
  syncResult res = finishSync(r.context(), dir, run.text);
  if (!run) {
    if (res.output.empty()) res.output = run.error().message();
    std::string_view code = failCode;
    // Conflicts decide before the words: a stopped merge may also mention credentials.
    if (!res.conflicts.empty()) {
      code = conflictCode;
    } else if (remoteFailure(res.output) == kAuthRequired) {
      code = kAuthRequired;
    }
    return writeSyncFailure(w, code, res);
  }
  if (!upstreamTarget.empty()) {
    (void)gitOut(r.context(), dir, kGitShort, {"branch", "--set-upstream-to=" + upstreamTarget});
  }
  if (deps.recallKick) deps.recallKick();
  writeJSON(w, 200, toJSON(res));
}

void writeRefusal(W& w, R& r, const std::string& dir, const base::Error& err) {
  if (auto refusal = refusalOf(err)) {
    return writeSyncFailure(w, refusal->Code,
                            syncResult{refusal->Msg, mergeStateOf(r.context(), dir), {}});
  }
  writeErr(w, 500, "git_failed", err.message());
}

void GitSyncHttp::handleGitFetch(W& w, R& r) {
  BusyScope busy(deps_.jobs);
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  GitCombined run = gitCombined(r.context(), deps_.git, ws->dir, kGitNetwork,
                                {"fetch", "--all", "--prune", "--tags"});
  if (!run) return writeOutputErr(w, 409, "fetch_failed", outputOr(run));
  writeJSON(w, 200, toJSON(finishSync(r.context(), ws->dir, run.text)));
}

void GitSyncHttp::handleGitPull(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::string mode;
  auto body = decodeJSON(r, {"mode"});
  if (refuseOversized(w, body)) return;
  if (body) {
    base::json::Reader in(*body);
    mode = base::trim(in.str("mode"));
  }
  if (!mode.empty() && mode != "ff" && mode != "merge" && mode != "rebase") {
    return writeErr(w, 400, "bad_request", "mode must be ff, merge or rebase");
  }
  auto plan = pullPlan(r.context(), deps_.git, ws->dir, mode);
  if (!plan) return writeRefusal(w, r, ws->dir, plan.error());
  runSyncOp(deps_, w, r, ws->dir, "pull_failed", "pull_conflict", plan->args, plan->upstreamTarget);
}

void GitSyncHttp::handleGitPush(W& w, R& r) {
  BusyScope busy(deps_.jobs);
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  bool force = false;
  auto body = decodeJSON(r, {"forceWithLease"});
  if (refuseOversized(w, body)) return;
  if (body) {
    base::json::Reader in(*body);
    force = in.boolean("forceWithLease");
  }
  auto plan = pushPlan(r.context(), ws->dir, force);
  if (!plan) {
    if (auto refusal = refusalOf(plan.error())) {
      return writeOutputErr(w, 409, refusal->Code, refusal->Msg);
    }
    return writeErr(w, 500, "git_failed", plan.error().message());
  }
  // Noted for the review after the push; a failure here only means the review gets no tip.
  std::optional<std::string> tipBefore = upstreamTip(r.context(), ws->dir);
  GitCombined run = gitCombined(r.context(), deps_.git, ws->dir, kGitNetwork, *plan);
  if (!run) {
    std::string output = outputOr(run);
    bool auth = remoteFailure(output) == kAuthRequired;
    return writeOutputErr(w, 409, auth ? kAuthRequired : "push_failed", output);
  }
  if (reviews_) {
    (void)tasks_.start([reviews = reviews_, dir = ws->dir, tip = std::move(tipBefore)](
                           std::stop_token) { reviews->reviewAfterPush(dir, tip); });
  }
  base::json::Value v = base::json::Value::object();
  v["output"] = run.text;
  writeJSON(w, 200, v);
}

void GitSyncHttp::handleGitCheckout(W& w, R& r) {
  auto body = decodeJSON(r, {"ref", "create"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"ref"})) return;
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  base::json::Reader in(*body);
  std::string ref = in.str("ref");
  bool create = in.boolean("create");
  if (!in.ok()) return writeErr(w, 400, "bad_request", "invalid JSON body");
  if (auto ok = validRef(ref); !ok) return writeErr(w, 400, "bad_request", ok.error().message());
  auto plan = checkoutPlan(r.context(), ws->dir, ref, create);
  if (!plan) {
    if (auto refusal = refusalOf(plan.error())) {
      return writeErr(w, 409, refusal->Code, refusal->Msg);
    }
    return writeErr(w, 500, "git_failed", plan.error().message());
  }
  GitCombined run = gitCombined(r.context(), ws->dir, kGitShort, *plan);
  if (!run) return writeErr(w, 409, "checkout_failed", outputOr(run));
  auto head = gitOut(r.context(), ws->dir, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head) return writeErr(w, 500, "git_failed", head.error().message());
  if (deps_.recallKick) deps_.recallKick();
  base::json::Value v = base::json::Value::object();
  v["current"] = namedHead(r.context(), ws->dir, *head);
  writeJSON(w, 200, v);
}

std::vector<Route> GitSyncHttp::routes() {
  Rows<GitSyncHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/git/push", {on.post(&GitSyncHttp::handleGitPush)}},
      {"/workspaces/{id}/git/pull", {on.post(&GitSyncHttp::handleGitPull)}},
      {"/workspaces/{id}/git/checkout", {on.post(&GitSyncHttp::handleGitCheckout)}},
      {"/workspaces/{id}/git/fetch", {on.post(&GitSyncHttp::handleGitFetch)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

// The pull-request routes: decode, check, call the GitHub client, answer.

#include "runner/internal/httpapi/github_pulls_http.h"

#include <charconv>

#include "base/strings.h"
#include "runner/internal/github/github_identity.h"
#include "runner/internal/github/github_pulls.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/paths/paths.h"

namespace runner::httpapi {

using runner::github::addReviewComment;
using runner::github::createPullRequest;
using runner::github::kGitHubOnly;
using runner::github::kNoAccount;
using runner::github::kNoRepoAccess;
using runner::github::kTokenRejected;
using runner::github::listPullRequests;
using runner::github::listReviewComments;
using runner::github::prContextOf;
using runner::github::PullRequestSpec;
using runner::github::ReviewCommentSpec;
using runner::github::ReviewVerdict;
using runner::github::ssoRequiredOf;
using runner::github::submitReview;
using runner::paths::checkedPath;
using runner::paths::validRef;

namespace {

void badRequest(W& w, std::string_view message) { writeErr(w, 400, "bad_request", message); }

}  // namespace

std::optional<int64_t> prNumberOf(W& w, R& r) {
  std::string text = r.pathValue("number");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) {
    badRequest(w, "pull request number must be a positive integer");
    return std::nullopt;
  }
  return n;
}

PRErr prErr(const base::Error& err) {
  if (base::isInputErr(err)) return {400, "bad_request"};
  if (err.is(kGitHubOnly)) return {501, "no_forge"};
  if (err.is(kNoAccount) || err.is(kTokenRejected)) return {401, "auth_required"};
  if (err.is(kNoRepoAccess)) return {403, "no_access"};
  if (ssoRequiredOf(err)) return {403, "sso_required"};
  return {409, "pr_failed"};
}

void writePRErr(W& w, const base::Error& err) {
  PRErr e = prErr(err);
  writeErr(w, e.status, e.code, err.message());
}

std::optional<GitHubPullsHttp::Target> GitHubPullsHttp::pullRequestOf(W& w, R& r,
                                                                      bool numbered) const {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return std::nullopt;
  int64_t number = 0;
  if (numbered) {
    auto n = prNumberOf(w, r);
    if (!n) return std::nullopt;
    number = *n;
  }
  auto pc = prContextOf(r.context(), store_, ws->dir);
  if (!pc) {
    writePRErr(w, pc.error());
    return std::nullopt;
  }
  return Target{std::move(*ws), number, std::move(*pc)};
}

void GitHubPullsHttp::handleGitPulls(W& w, R& r) {
  auto req = pullRequestOf(w, r, false);
  if (!req) return;
  auto& [ws, number, pc] = *req;
  if (r.method() == "GET") {
    auto pulls = listPullRequests(r.context(), pc, r.queryValue("head"));
    if (!pulls) return writePRErr(w, pulls.error());
    base::json::Value list = base::json::Value::array();
    for (const auto& p : *pulls) list.push_back(toJSON(p));
    std::string base = pc.defaultBranchOf(r.context());
    return writeJSON(w, 200, {{"pulls", std::move(list)}, {"base", base}});
  }
  auto body = decodeJSON(r, {"title", "body", "head", "base", "draft"});
  if (refuseOversized(w, body)) return;
  if (!body) return badRequest(w, "invalid JSON body");
  base::json::Reader in(*body);
  PullRequestSpec spec{in.str("title"), in.str("body"), in.str("head"), in.str("base"),
                       in.boolean("draft")};
  if (in.error() != nullptr) return badRequest(w, "invalid JSON body");
  if (auto ok = validRef(base::trim(spec.head)); !ok) return badRequest(w, ok.error().message());
  if (std::string baseRef = base::trim(spec.base); !baseRef.empty()) {
    if (auto ok = validRef(baseRef); !ok) return badRequest(w, ok.error().message());
  }
  auto opened = createPullRequest(r.context(), pc, spec);
  if (!opened) return writePRErr(w, opened.error());
  writeJSON(w, 200, toJSON(*opened));
}

void GitHubPullsHttp::handleGitPullComments(W& w, R& r) {
  auto req = pullRequestOf(w, r, true);
  if (!req) return;
  auto& [ws, number, pc] = *req;
  if (r.method() == "GET") {
    auto comments = listReviewComments(r.context(), pc, number);
    if (!comments) return writePRErr(w, comments.error());
    base::json::Value list = base::json::Value::array();
    for (const auto& c : *comments) list.push_back(toJSON(c));
    return writeJSON(w, 200, {{"comments", std::move(list)}});
  }
  auto body = decodeJSON(r, {"body", "path", "line", "inReplyTo"});
  if (refuseOversized(w, body)) return;
  if (!body) return badRequest(w, "invalid JSON body");
  base::json::Reader in(*body);
  ReviewCommentSpec spec{in.str("body"), in.str("path"), in.i64("line"), in.i64("inReplyTo")};
  if (in.error() != nullptr) return badRequest(w, "invalid JSON body");
  // Only a new comment names a file of this workspace; the path goes to GitHub as written.
  if (spec.inReplyTo < 1 && !spec.path.empty()) {
    if (auto ok = checkedPath(ws.dir, spec.path); !ok) return badRequest(w, ok.error().message());
  }
  auto written = addReviewComment(r.context(), pc, number, spec);
  if (!written) return writePRErr(w, written.error());
  writeJSON(w, 200, toJSON(*written));
}

void GitHubPullsHttp::handleGitPullReview(W& w, R& r) {
  auto req = pullRequestOf(w, r, true);
  if (!req) return;
  auto& [ws, number, pc] = *req;
  auto body = decodeJSON(r, {"event", "body"});
  if (refuseOversized(w, body)) return;
  if (!body) return badRequest(w, "invalid JSON body");
  base::json::Reader in(*body);
  ReviewVerdict verdict{in.str("event"), in.str("body")};
  if (in.error() != nullptr) return badRequest(w, "invalid JSON body");
  if (auto ok = submitReview(r.context(), pc, number, verdict.event, verdict.body); !ok) {
    return writePRErr(w, ok.error());
  }
  writeJSON(w, 200, {{"ok", true}});
}

std::vector<Route> GitHubPullsHttp::routes() {
  using Self = GitHubPullsHttp;
  Rows<Self> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/git/pulls", {on.get(&Self::handleGitPulls), on.post(&Self::handleGitPulls)}},
      {"/workspaces/{id}/git/pulls/{number}/comments", {on.get(&Self::handleGitPullComments), on.post(&Self::handleGitPullComments)}},
      {"/workspaces/{id}/git/pulls/{number}/review", {on.post(&Self::handleGitPullReview)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

// The git routes of a workspace: decode, check, call the git readers, answer.

#include "runner/internal/httpapi/git_http.h"

#include <charconv>

#include "base/strings.h"
#include "runner/internal/gitops/git.h"
#include "runner/internal/gitops/git_author.h"
#include "runner/internal/gitops/git_blame.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/paths/paths.h"

namespace runner::httpapi {

using runner::gitops::blameFile;
using runner::gitops::branchesOf;
using runner::gitops::changesBetween;
using runner::gitops::commitAll;
using runner::gitops::commitAuthor;
using runner::gitops::diffPath;
using runner::gitops::diffRange;
using runner::gitops::firstLineOfText;
using runner::gitops::gitDiffOut;
using runner::gitops::kAuthorRuleText;
using runner::gitops::logOptions;
using runner::gitops::logQuery;
using runner::gitops::showBlob;
using runner::gitops::statusOf;
using runner::paths::checkedPath;
using runner::paths::validRef;

namespace {

void gitFailed(W& w, const base::Error& e) { writeErr(w, 500, "git_failed", e.message()); }

base::json::Value listOf(const std::vector<std::string>& items) {
  base::json::Value v = base::json::Value::array();
  for (const auto& s : items) v.push_back(s);
  return v;
}

template <class T>
base::json::Value recordsOf(const std::vector<T>& items) {
  base::json::Value v = base::json::Value::array();
  for (const auto& item : items) v.push_back(toJSON(item));
  return v;
}

}  // namespace

int logCountOf(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 500) return 30;
  return n;
}

void GitHttp::handleStatus(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto st = statusOf(r.context(), ws->dir);
  if (!st) return gitFailed(w, st.error());
  writeJSON(w, 200, toJSON(*st));
}

void GitHttp::handleDiff(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::string path = r.queryValue("path"), from = r.queryValue("from"), to = r.queryValue("to");
  base::Result<std::string> diff;
  if (!from.empty()) {
    if (auto ok = validRef(from); !ok) return writeErr(w, 400, "bad_request", ok.error().message());
    if (!to.empty()) {
      if (auto ok = validRef(to); !ok) return writeErr(w, 400, "bad_request", ok.error().message());
    }
    if (!path.empty()) {
      if (auto p = checkedPath(ws->dir, path); !p) {
        return writeErr(w, 400, "bad_request", p.error().message());
      }
    }
    diff = diffRange(r.context(), ws->dir, from, to, path);
  } else if (!path.empty()) {
    if (auto p = checkedPath(ws->dir, path); !p) {
      return writeErr(w, 400, "bad_request", p.error().message());
    }
    auto one = diffPath(r.context(), ws->dir, path);
    if (!one) return gitFailed(w, one.error());
    if (!one->found) return writeErr(w, 404, "not_found", path + " not found");
    diff = std::move(one->text);
  } else {
    diff = gitDiffOut(r.context(), ws->dir, {"diff", "HEAD"});
  }
  if (!diff) return gitFailed(w, diff.error());
  base::json::Value v = base::json::Value::object();
  v["diff"] = *diff;
  writeJSON(w, 200, v);
}

void GitHttp::handleChanges(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::string from = r.queryValue("from"), to = r.queryValue("to");
  if (auto ok = validRef(from); !ok) {
    return writeErr(w, 400, "bad_request", "from: " + ok.error().message());
  }
  if (!to.empty()) {
    if (auto ok = validRef(to); !ok) {
      return writeErr(w, 400, "bad_request", "to: " + ok.error().message());
    }
  }
  auto changes = changesBetween(r.context(), ws->dir, from, to);
  if (!changes) return gitFailed(w, changes.error());
  base::json::Value v = base::json::Value::object();
  v["changes"] = recordsOf(*changes);
  writeJSON(w, 200, v);
}

void GitHttp::handleShow(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::string ref = r.queryValue("ref"), path = r.queryValue("path");
  if (auto ok = validRef(ref); !ok) {
    return writeErr(w, 400, "bad_request", "ref: " + ok.error().message());
  }
  if (auto p = checkedPath(ws->dir, path); !p) {
    return writeErr(w, 400, "bad_request", p.error().message());
  }
  auto blob = showBlob(r.context(), ws->dir, ref, path);
  if (!blob) return gitFailed(w, blob.error());
  if (!blob->found) return writeErr(w, 404, "not_found", ref + ":" + path + " not found");
  base::json::Value v = base::json::Value::object();
  v["content"] = std::move(blob->text);
  writeJSON(w, 200, v);
}

void GitHttp::handleLog(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  logOptions o;
  o.N = logCountOf(r.queryValue("n"));
  o.Path = r.queryValue("path");
  o.Author = r.queryValue("author");
  o.Grep = r.queryValue("grep");
  o.Since = r.queryValue("since");
  o.Until = r.queryValue("until");
  o.Ref = r.queryValue("ref");
  o.All = r.queryValue("all") == "1";
  auto log = logQuery(r.context(), ws->dir, o);
  if (!log) {
    if (base::isInputErr(log.error()))
      return writeErr(w, 400, "bad_request", log.error().message());
    return gitFailed(w, log.error());
  }
  base::json::Value v = base::json::Value::object();
  v["commits"] = recordsOf(*log);
  writeJSON(w, 200, v);
}

void GitHttp::handleBranches(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto b = branchesOf(r.context(), ws->dir);
  if (!b) return gitFailed(w, b.error());
  base::json::Value v = base::json::Value::object();
  v["current"] = b->current;
  v["branches"] = listOf(b->local);
  v["remotes"] = listOf(b->remotes);
  writeJSON(w, 200, v);
}

void GitHttp::handleBlame(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::string path = r.queryValue("path");
  if (path.empty()) return writeErr(w, 400, "bad_request", "path is required");
  auto lines = blameFile(r.context(), ws->dir, path, r.queryValue("ref"));
  base::json::Value v = base::json::Value::object();
  if (!lines) {
    if (base::isInputErr(lines.error())) {
      return writeErr(w, 400, "bad_request", lines.error().message());
    }
    v["lines"] = base::json::Value::array();
    v["note"] = firstLineOfText(lines.error().message());
    return writeJSON(w, 200, v);
  }
  v["lines"] = recordsOf(*lines);
  writeJSON(w, 200, v);
}

void GitHttp::handleCommit(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto body = decodeJSON(r, {"message", "paths", "amend", "author"});
  if (refuseOversized(w, body)) return;
  if (!body) return writeErr(w, 400, "bad_request", "message is required");
  base::json::Reader in(*body);
  std::string message = in.str("message");
  std::vector<std::string> paths = in.strList("paths");
  bool amend = in.boolean("amend");
  commitAuthor author;
  if (const base::json::Value* a = in.raw("author")) {
    auto fields = base::json::matchFields(*a, {"name", "email"});
    if (!fields) return writeErr(w, 400, "bad_request", "message is required");
    base::json::Reader ar(*fields);
    author.Name = ar.str("name");
    author.Email = ar.str("email");
    if (!ar.ok()) return writeErr(w, 400, "bad_request", "message is required");
  }
  if (!in.ok() || base::trimView(message).empty()) {
    return writeErr(w, 400, "bad_request", "message is required");
  }
  for (const auto& p : paths) {
    if (auto ok = checkedPath(ws->dir, p); !ok) {
      return writeErr(w, 400, "bad_request", ok.error().message());
    }
  }
  if (!author.empty() && !author.valid()) {
    return writeErr(w, 400, "bad_request", std::string(kAuthorRuleText));
  }
  auto hash =
      commitAll(r.context(), git_, ws->dir, message, paths, amend, author.Name, author.Email);
  if (!hash) return writeErr(w, 409, "commit_failed", hash.error().message());
  if (recallKick_) recallKick_();
  base::json::Value v = base::json::Value::object();
  v["hash"] = *hash;
  writeJSON(w, 200, v);
}

std::vector<Route> GitHttp::routes() {
  Rows<GitHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/git/status", {on.get(&GitHttp::handleStatus)}},
      {"/workspaces/{id}/git/log", {on.get(&GitHttp::handleLog)}},
      {"/workspaces/{id}/git/diff", {on.get(&GitHttp::handleDiff)}},
      {"/workspaces/{id}/git/commit", {on.post(&GitHttp::handleCommit)}},
      {"/workspaces/{id}/git/branches", {on.get(&GitHttp::handleBranches)}},
      {"/workspaces/{id}/git/changes", {on.get(&GitHttp::handleChanges)}},
      {"/workspaces/{id}/git/show", {on.get(&GitHttp::handleShow)}},
      {"/workspaces/{id}/git/blame", {on.get(&GitHttp::handleBlame)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

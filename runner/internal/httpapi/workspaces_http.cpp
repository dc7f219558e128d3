#include "runner/internal/httpapi/workspaces_http.h"

#include <map>
#include <optional>
#include <string>

#include "runner/internal/httpapi/answer.h"
#include "runner/internal/projectid/projectid.h"
#include "runner/internal/workspace/files.h"
#include "runner/internal/workspace/groups.h"
#include "runner/internal/workspace/project.h"
#include "runner/internal/workspace/status_cache.h"
#include "runner/internal/workspace/tables.h"

namespace runner::httpapi {

using runner::workspace::Browse;
using runner::workspace::kAlreadyRepo;
using runner::workspace::kFolderExists;
using runner::workspace::kNotGitRepo;
using runner::workspace::projectSnapshot;

void WorkspacesHttp::handleEnsure(W& w, R& r) {
  auto body = decodeJSON(r, {"id", "gitUrl", "ref"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"id", "gitUrl", "ref"})) return;
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  std::string fields[3];
  const char* names[3] = {"id", "gitUrl", "ref"};
  for (int i = 0; i < 3; ++i) {
    auto it = body->find(names[i]);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) return writeErr(w, 400, "bad_request", "invalid JSON body");
    fields[i] = it->get<std::string>();
  }
  auto done = jobs_.begin();
  auto res = m_->Ensure(r.context(), git_, fields[0], fields[1], fields[2]);
  done();
  if (!res) {
    if (base::isInputErr(res.error()))
      return writeErr(w, 400, "bad_request", res.error().message());
    return writeErr(w, 500, "ensure_failed", res.error().message());
  }
  keep(nullptr);
  if (recallKick_) recallKick_();
  writeJSON(w, 200, res->toJSON());
}

void WorkspacesHttp::handleList(W& w, R& r) {
  // Where the request was read, only the answer kept from the last build is given, and only
  // while no change was told of since: two counts read, no file, no lock.
  const auto& cache = m_->statusCache;
  if (const Kept* kept = published();
      kept && cache && kept->changes == cache->changes() && kept->groups == groups_->changes()) {
    return writeList(w, kept->body);
  }
  if (w.offload()) return;
  // Taken before the build: a change made while it runs leaves the answer stale, not wrong.
  const uint64_t groupsAt = groups_->changes();
  std::optional<uint64_t> keptAt;
  auto list = m_->List(r.context(), &keptAt);
  if (!list) return writeErr(w, 500, "list_failed", list.error().message());
  base::json::Value out = base::json::Value::array();
  for (auto& s : *list) {
    s.group = groups_->Of(s.id);
    out.push_back(s.toJSON());
  }
  auto built =
      std::make_shared<const Kept>(Kept{keptAt.value_or(0), groupsAt, base::json::encodeLine(out)});
  if (keptAt) keep(built);
  writeList(w, built->body);
}

uint64_t WorkspacesHttp::nextID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void WorkspacesHttp::keep(std::shared_ptr<const Kept> k) {
  kept_.store(std::move(k), std::memory_order_release);
  keptVersion_.fetch_add(1, std::memory_order_release);
}

const WorkspacesHttp::Kept* WorkspacesHttp::published() {
  struct Local {
    uint64_t owner = 0;
    uint64_t version = 0;
    std::shared_ptr<const Kept> kept;
  };
  thread_local Local local;
  uint64_t version = keptVersion_.load(std::memory_order_acquire);
  if (local.owner != id_ || local.version != version) {
    // Read after the version: an answer published meanwhile is newer, never older.
    local.kept = kept_.load(std::memory_order_acquire);
    local.owner = id_;
    local.version = version;
  }
  return local.kept.get();
}

void WorkspacesHttp::writeList(W& w, const std::string& body) {
  // writeJSON's bytes, encoded once.
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(body);
}

void WorkspacesHttp::handleCreateLocal(W& w, R& r) {
  auto body = decodeJSON(r, {"parent", "name", "files"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"parent", "name", "files"})) return;
  if (!body || !body->is_object()) return writeErr(w, 400, "bad_request", "invalid JSON body");
  std::string parent, name;
  std::map<std::string, std::string> files;
  for (auto [key, out] : {std::pair{"parent", &parent}, std::pair{"name", &name}}) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) return writeErr(w, 400, "bad_request", "invalid JSON body");
    *out = it->get<std::string>();
  }
  if (auto it = body->find("files"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) return writeErr(w, 400, "bad_request", "invalid JSON body");
    for (const auto& [path, text] : it->items()) {
      if (!text.is_string()) return writeErr(w, 400, "bad_request", "invalid JSON body");
      files[path] = text.get<std::string>();
    }
  }
  auto res = m_->CreateLocal(r.context(), git_, parent, name, files);
  if (!res) {
    const auto& e = res.error();
    if (base::isInputErr(e)) return writeErr(w, 400, "bad_request", e.message());
    if (base::isNotFoundErr(e)) return writeErr(w, 404, "not_found", e.message());
    if (e.is(kAlreadyRepo)) return writeErr(w, 409, "already_a_repo", e.message());
    if (e.is(kFolderExists)) return writeErr(w, 409, "folder_exists", e.message());
    return writeErr(w, 500, "create_failed", e.message());
  }
  keep(nullptr);
  writeJSON(w, 200, res->toJSON());
}

void WorkspacesHttp::handleProject(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto p = projectSnapshot(r.context(), ws->id, ws->dir, depthParam(r));
  if (!p) return writeErr(w, 500, "project_failed", p.error().message());
  writeJSON(w, 200, *p);
}

void WorkspacesHttp::handleProjectID(W& w, R&) {
  auto ident = projectid::Of(m_->Root);
  base::json::Value v = base::json::Value::object();
  v["id"] = ident.id;
  v["kind"] = ident.kind;
  writeJSON(w, 200, v);
}

void WorkspacesHttp::handleOpenLocal(W& w, R& r) {
  auto body = decodeJSON(r, {"path", "initGit"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"path"})) return;
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  std::string path;
  bool initGit = false;
  if (auto it = body->find("path"); it != body->end()) {
    if (!it->is_string()) return writeErr(w, 400, "bad_request", "invalid JSON body");
    path = it->get<std::string>();
  }
  if (auto it = body->find("initGit"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return writeErr(w, 400, "bad_request", "invalid JSON body");
    initGit = it->get<bool>();
  }
  auto res = m_->OpenLocal(r.context(), path, initGit);
  if (!res) {
    const auto& e = res.error();
    if (base::isInputErr(e)) return writeErr(w, 400, "bad_request", e.message());
    if (base::isNotFoundErr(e)) return writeErr(w, 404, "not_found", e.message());
    if (e.is(kNotGitRepo)) return writeErr(w, 409, "not_a_git_repo", e.message());
    return writeErr(w, 500, "open_local_failed", e.message());
  }
  keep(nullptr);
  if (recallKick_) recallKick_();
  writeJSON(w, 200, res->toJSON());
}

void WorkspacesHttp::handleBrowse(W& w, R& r) {
  auto res = Browse(m_->Home, r.queryValue("path"), r.queryValue("hidden") == "1");
  if (!res) {
    if (res.error().is(base::kNotExist)) return writeErr(w, 404, "not_found", "no such folder");
    if (res.error().is(base::kPermission)) {
      return writeErr(w, 403, "forbidden", "this folder is not readable");
    }
    return writeErr(w, 400, "bad_request", "path must be an absolute folder");
  }
  writeJSON(w, 200, *res);
}

std::vector<Route> WorkspacesHttp::routes() {
  Rows<WorkspacesHttp> on(this);
  // clang-format off
  return {
      {"/project/id", {on.get(&WorkspacesHttp::handleProjectID)}},
      {"/workspaces", {on.quickGet(&WorkspacesHttp::handleList), on.post(&WorkspacesHttp::handleEnsure)}},
      {"/workspaces/open-local", {on.post(&WorkspacesHttp::handleOpenLocal)}},
      {"/workspaces/create-local", {on.post(&WorkspacesHttp::handleCreateLocal)}},
      {"/fs/browse", {on.get(&WorkspacesHttp::handleBrowse)}},
      {"/workspaces/{id}/project", {on.get(&WorkspacesHttp::handleProject)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

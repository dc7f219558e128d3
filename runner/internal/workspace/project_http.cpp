#include "runner/internal/projectid/projectid.h"
#include "runner/internal/workspace/answer.h"
#include "runner/internal/workspace/project.h"
#include "runner/internal/workspace/server.h"

namespace runner::workspace {

void Server::handleProject(W& w, R& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  auto p = projectSnapshot(r.context(), ws->id, ws->dir, depthParam(r));
  if (!p) return writeErr(w, 500, "project_failed", p.error().message());
  writeJSON(w, 200, *p);
}

void Server::handleProjectID(W& w, R&) {
  auto ident = projectid::Of(m_->Root);
  base::json::Value v = base::json::Value::object();
  v["id"] = ident.id;
  v["kind"] = ident.kind;
  writeJSON(w, 200, v);
}

}  // namespace runner::workspace

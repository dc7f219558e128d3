#include "runner/internal/httpapi/import_http.h"

#include <optional>
#include <vector>

#include "base/env.h"
#include "core/model/model.h"
#include "runner/internal/digest/subsystems.h"
#include "runner/internal/digest/summarizer.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::httpapi {

namespace {

using base::json::Value;

Value groupsAnswer(const std::optional<std::vector<importer::Group>>& groups, bool described) {
  Value v = Value::object();
  if (groups) {
    Value list = Value::array();
    for (const auto& g : *groups) list.push_back(importer::toJSON(g));
    v["groups"] = std::move(list);
  } else {
    v["groups"] = nullptr;
  }
  v["described"] = described;
  return v;
}

}  // namespace

void ImportHttp::handleImport(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto m = importer_->Import(r.context(), ws->dir);
  if (!m) return writeErr(w, 500, "import_failed", m.error().message());
  writeJSON(w, 200, importer::toJSON(*m));
}

void ImportHttp::handleMap(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto m = importer_->Current(r.context(), ws->dir);
  if (!m) return writeErr(w, 500, "map_failed", m.error().message());
  writeJSON(w, 200, importer::toJSON(*m));
}

void ImportHttp::handleBlocks(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto g = importer_->Blocks(r.context(), ws->dir);
  if (!g) return writeErr(w, 500, "blocks_failed", g.error().message());
  writeJSON(w, 200, core::model::toJSON(*g));
}

void ImportHttp::handleMapExpand(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto body = decodeJSON(r, {"node"});
  if (refuseOversized(w, body)) return;
  std::string node;
  if (body) {
    base::json::Reader rd(*body);
    node = rd.str("node");
    if (!rd.ok()) node.clear();
  }
  if (node.empty()) return writeErr(w, 400, "bad_request", "node is required");
  auto m = importer_->Expand(r.context(), ws->dir, node);
  if (!m) return writeErr(w, 404, "unknown_node", m.error().message());
  writeJSON(w, 200, importer::toJSON(*m));
}

void ImportHttp::handleMapDecide(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto body = decodeJSON(r);
  if (refuseOversized(w, body)) return;
  std::optional<importer::Decision> d;
  if (body) {
    if (auto dec = importer::decisionFromJSON(body->is_null() ? Value::object() : *body)) {
      d = std::move(*dec);
    }
  }
  if (!d) return writeErr(w, 400, "bad_request", "body must be a decision object");
  auto m = importer_->Decide(r.context(), ws->dir, d->node, d->side, d->why, d->by, d->at);
  if (!m) return writeErr(w, 400, "bad_decision", m.error().message());
  writeJSON(w, 200, importer::toJSON(*m));
}

void ImportHttp::handleMapGroups(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (r.method() == "GET") {
    auto groups = importer_->Groups(ws->dir);
    return writeJSON(w, 200, groupsAnswer(groups, groups && !groups->empty()));
  }

  // The agent never runs inside the project it names.
  digest::Picked picked =
      digest::Pick(m_->Env, m_->Env.get("VEMORA_LLM_KEY"), "", claude_, base::tempFolder());
  if (!picked.summarizer) return writeErr(w, 503, "grouping_unavailable", picked.reason);
  auto m = importer_->Current(r.context(), ws->dir);
  if (!m) return writeErr(w, 500, "map_failed", m.error().message());
  auto named = digest::Subsystems(r.context(), *picked.summarizer, *m);
  if (!named) return writeErr(w, 502, "grouping_failed", named.error().message());

  std::vector<importer::Group> groups;
  for (auto& g : *named) {
    importer::Group kept;
    kept.name = std::move(g.name);
    kept.does = std::move(g.does);
    kept.packages = std::move(g.packages);
    kept.outward = std::move(g.outward);
    groups.push_back(std::move(kept));
  }
  importer_->SetGroups(ws->dir, groups);
  writeJSON(w, 200, groupsAnswer(groups, true));
}

std::vector<Route> ImportHttp::routes() {
  Rows<ImportHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/import", {on.post(&ImportHttp::handleImport)}},
      {"/workspaces/{id}/map", {on.get(&ImportHttp::handleMap)}},
      {"/workspaces/{id}/map/expand", {on.post(&ImportHttp::handleMapExpand)}},
      {"/workspaces/{id}/map/decide", {on.post(&ImportHttp::handleMapDecide)}},
      {"/workspaces/{id}/map/groups", {on.get(&ImportHttp::handleMapGroups), on.post(&ImportHttp::handleMapGroups)}},
      {"/workspaces/{id}/blocks", {on.get(&ImportHttp::handleBlocks)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

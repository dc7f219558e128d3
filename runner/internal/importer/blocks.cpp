#include <algorithm>

#include "base/fs.h"
#include "runner/internal/importer/service.h"

namespace runner::importer {
namespace {

std::string nameOf(const Node& n) {
  if (!n.name.empty()) return n.name;
  if (n.path.empty()) return ".";
  std::string p = n.path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "/";
  auto cut = p.rfind('/');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

}  // namespace

core::model::BlockDef blockFor(const Node& n,
                               std::optional<std::vector<core::model::BlockRef>> refs) {
  core::model::BlockDef b;
  b.ID = n.id;
  b.Name = nameOf(n);
  b.Version = "0.0.0-import";
  bool sym = n.level == kLevelSym;
  b.Category = sym ? "logic" : "resource";
  b.Kind = sym ? (n.nonDet ? "non-deterministic" : "deterministic") : "repository";
  b.Side = n.status;
  b.Refs = std::move(refs);
  b.Cost.Model = "free";
  if (n.status == kEffect) b.Cost.Notes = "imported: cost not declared";
  b.Metadata = base::json::Value::object();
  b.Metadata["import.path"] = n.path;
  b.Metadata["import.lang"] = n.lang;
  b.Metadata["import.why"] = n.why;
  return b;
}

std::string rootOf(const std::vector<Node>& nodes,
                   const std::map<std::string, const Node*>& blocks) {
  const Node* best = nullptr;
  long bestDepth = 0;
  for (const auto& n : nodes) {
    if (n.level != kLevelPkg || !blocks.contains(n.id)) continue;
    long depth =
        n.path == "." ? -1 : static_cast<long>(std::count(n.path.begin(), n.path.end(), '/'));
    if (!best || depth < bestDepth || (depth == bestDepth && n.id < best->id)) {
      best = &n;
      bestDepth = depth;
    }
  }
  return best ? best->id : "";
}

core::model::BlockGraph Project(const std::string& graphID, const std::vector<Node>& nodes,
                                const std::vector<Edge>& edges) {
  std::map<std::string, const Node*> blocks;
  for (const auto& n : nodes) {
    if (n.status == kPure || n.status == kEffect) blocks.emplace(n.id, &n);
  }
  std::map<std::string, std::vector<core::model::BlockRef>> refs;
  for (const auto& e : edges) {
    if (blocks.contains(e.from) && blocks.contains(e.to)) {
      refs[e.from].push_back(core::model::BlockRef{e.kind, e.to, ""});
    }
  }
  core::model::BlockGraph g;
  g.ID = graphID;
  for (const auto& n : nodes) {
    if (!blocks.contains(n.id)) continue;
    std::optional<std::vector<core::model::BlockRef>> r;
    if (auto it = refs.find(n.id); it != refs.end()) r = std::move(it->second);
    if (!g.Blocks) g.Blocks.emplace();
    g.Blocks->push_back(blockFor(n, std::move(r)));
  }
  g.Root = rootOf(nodes, blocks);
  return g;
}

base::Result<core::model::BlockGraph> Service::Blocks(const base::Context& ctx,
                                                      const std::string& root) {
  auto m = Current(ctx, root);
  if (!m) return base::fail(m.error());
  return Project("import:" + base::fs::baseName(root), m->nodes, m->edges);
}

}  // namespace runner::importer

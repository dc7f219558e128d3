#include "runner/internal/importer/map_file.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"
#include "runner/internal/paths/write_beneath.h"

namespace runner::importer {
namespace {

namespace json = base::json;

bool hasDotDot(std::string_view path) {
  for (const auto& elem : base::split(path, '/')) {
    if (elem == "..") return true;
  }
  return false;
}

// Whether a stored path names something that exists inside the root, links followed.
class PathCheck {
 public:
  explicit PathCheck(const std::string& root) : root_(root) {
    if (auto real = base::fs::realPath(root)) realRoot_ = std::move(*real);
  }

  bool ok(const std::string& path) {
    if (auto it = seen_.find(path); it != seen_.end()) return it->second;
    bool good = check(path);
    seen_.emplace(path, good);
    return good;
  }

 private:
  bool check(const std::string& path) const {
    if (realRoot_.empty() || base::fs::isAbs(path) || hasDotDot(path)) return false;
    auto real = base::fs::realPath(base::fs::join(root_, path));
    return real && base::fs::isInside(realRoot_, *real);
  }

  const std::string& root_;
  std::string realRoot_;
  std::unordered_map<std::string, bool> seen_;
};

}  // namespace

std::string mapPath(const std::string& root) { return base::fs::join(root, kMapRel); }

json::Value storedSurvey(const std::string& root, std::vector<Node> nodes, std::vector<Edge> edges,
                         int64_t truncated) {
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.id < b.id; });
  std::sort(edges.begin(), edges.end(), edgeLess);
  json::Value v = json::Value::object();
  v["version"] = 1;
  v["root"] = root;
  json::Value ns = json::Value::array();
  for (const auto& n : nodes) ns.push_back(toJSON(n));
  v["nodes"] = std::move(ns);
  json::Value es = json::Value::array();
  for (const auto& e : edges) es.push_back(toJSON(e));
  v["edges"] = std::move(es);
  json::omitEmpty(v, "truncated", truncated);
  return v;
}

base::Status saveSurvey(const std::string& root, std::vector<Node> nodes, std::vector<Edge> edges,
                        int64_t truncated) {
  std::string text =
      json::encodeIndent(storedSurvey(root, std::move(nodes), std::move(edges), truncated));
  // Beneath the repository: a committed ".vemora" link leads nowhere outside.
  if (auto st = paths::saveBeneath(root, kMapRel, text); !st) {
    return base::fail(base::wrapf(st.error(), "save {}: {}", std::string(kMapRel)));
  }
  return {};
}

std::optional<Survey> loadSurvey(const std::string& root) {
  auto text = base::fs::readFileBeneath(root, kMapRel);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;

  json::Reader r(*doc);
  auto rawNodes = r.get<std::vector<json::Value>>("nodes");
  auto rawEdges = r.get<std::vector<json::Value>>("edges");
  int64_t truncated = r.i64("truncated");
  if (!r.ok() || rawNodes.empty()) return std::nullopt;
  std::vector<Node> nodes;
  for (const auto& v : rawNodes) {
    auto n = nodeFromJSON(v);
    if (!n) return std::nullopt;
    nodes.push_back(std::move(*n));
  }
  std::vector<Edge> edges;
  for (const auto& v : rawEdges) {
    auto e = edgeFromJSON(v);
    if (!e) return std::nullopt;
    edges.push_back(std::move(*e));
  }

  Survey s;
  PathCheck paths(root);
  for (auto& n : nodes) {
    if (n.path == "." || paths.ok(n.path)) s.addNode(std::move(n));
  }
  if (s.nodes.empty()) return std::nullopt;
  for (auto& e : edges) {
    if (s.nodes.contains(e.from) && s.nodes.contains(e.to)) s.addEdge(std::move(e));
  }
  s.truncated = truncated;
  return s;
}

}  // namespace runner::importer

#include "runner/internal/importer/resolve.h"

#include <deque>

#include "base/strings.h"
#include "runner/internal/importer/doors.h"

namespace runner::importer {
namespace {

constexpr std::string_view kDecision = "decision";

// Ids are numbered once: the nodes first, then ids that only edges name. The views point into the
// caller's nodes and edges, which outlive the graph.
class Graph {
 public:
  Graph(const std::vector<Node>& nodes, const std::vector<Edge>& edges) {
    index_.reserve(nodes.size() + edges.size() / 8);
    ids_.reserve(nodes.size());
    for (const auto& n : nodes) indexOf(n.id);
    nodeCount_ = ids_.size();
    std::vector<std::pair<size_t, size_t>> useEdges, holdEdges;
    useEdges.reserve(edges.size());
    for (const auto& e : edges) {
      bool isUse = e.kind == kUses;
      if (!isUse && e.kind != kContains) continue;
      size_t from = indexOf(e.from);
      size_t to = indexOf(e.to);
      (isUse ? useEdges : holdEdges).emplace_back(from, to);
    }
    users.resize(ids_.size());
    uses.resize(ids_.size());
    children.resize(ids_.size());
    for (auto [from, to] : useEdges) {
      users[to].push_back(from);
      uses[from].push_back(to);
    }
    for (auto [from, to] : holdEdges) children[from].push_back(to);
  }

  size_t find(std::string_view id) const {
    auto it = index_.find(id);
    return it == index_.end() ? kNone : it->second;
  }
  bool isNode(size_t i) const { return i < nodeCount_; }
  std::string_view id(size_t i) const { return ids_[i]; }
  size_t size() const { return ids_.size(); }

  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<std::vector<size_t>> users, uses, children;

 private:
  size_t indexOf(std::string_view id) {
    auto [it, added] = index_.emplace(id, ids_.size());
    if (added) ids_.push_back(id);
    return it->second;
  }

  std::unordered_map<std::string_view, size_t> index_;
  std::vector<std::string_view> ids_;
  size_t nodeCount_ = 0;
};

std::string text(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

}  // namespace

std::vector<Node> Resolve(const std::vector<Node>& nodes, const std::vector<Edge>& edges,
                          const std::unordered_map<std::string, Status>& decided) {
  std::vector<Node> out = nodes;
  Graph g(nodes, edges);
  std::vector<std::string> status(g.size()), reason(g.size());
  std::vector<char> nonDet(g.size(), 0);
  // The node each list position belongs to; repeated ids share the first one's verdict.
  std::vector<size_t> at(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) at[i] = g.find(nodes[i].id);

  for (const auto& [id, side] : decided) {
    size_t i = g.find(id);
    if (i == Graph::kNone || !g.isNode(i)) continue;
    status[i] = side;
    reason[i] = kDecision;
  }

  std::deque<size_t> queue;
  for (size_t k = 0; k < nodes.size(); ++k) {
    size_t i = at[k];
    if (!status[i].empty()) {
      if (status[i] == kEffect) queue.push_back(i);
      continue;
    }
    const Node& n = nodes[k];
    if (n.doors.empty()) continue;
    const std::string* via = &n.doors.front();
    for (const auto& entry : n.doors) {
      if (auto d = MatchDoor(n.lang, entry)) {
        via = &entry;
        nonDet[i] = d->NonDeterministic;
        break;
      }
    }
    status[i] = kEffect;
    reason[i] = "door: " + *via;
    queue.push_back(i);
  }

  while (!queue.empty()) {
    size_t x = queue.front();
    queue.pop_front();
    for (size_t u : g.users[x]) {
      if (!status[u].empty() && status[u] != kEffect) continue;
      if (nonDet[x] && !nonDet[u]) {
        nonDet[u] = 1;
        if (status[u] == kEffect) queue.push_back(u);
      }
      if (status[u] == kEffect) continue;
      status[u] = kEffect;
      reason[u] = text("calls ", g.id(x));
      queue.push_back(u);
    }
  }

  for (size_t k = 0; k < nodes.size(); ++k) {
    size_t i = at[k];
    if (!status[i].empty()) continue;
    const Node& n = nodes[k];
    if (!n.expanded) {
      status[i] = kUnmapped;
      reason[i] = std::string(kNotExpanded);
    } else if (n.dynamic) {
      status[i] = kUnmapped;
      reason[i] = dynamicReason(n);
    } else if (n.level == kLevelPkg && g.children[i].empty()) {
      status[i] = kUnmapped;
      reason[i] = "expanded into nothing";
    } else {
      status[i] = kPure;
      reason[i] = "no door in its closure";
    }
  }

  auto open = [&](size_t i) { return status[i] == kPure && reason[i] != kDecision; };

  for (bool changed = true; changed;) {
    changed = false;
    for (size_t k = 0; k < nodes.size(); ++k) {
      size_t i = at[k];
      if (!open(i)) continue;
      for (size_t c : g.uses[i]) {
        if (!g.isNode(c)) {
          reason[i] = text("calls ", g.id(c), ", which is not on the map");
        } else if (status[c] == kUnmapped) {
          reason[i] = text("calls unmapped ", g.id(c));
        } else {
          continue;
        }
        status[i] = kUnmapped;
        changed = true;
        break;
      }
    }
  }

  for (bool changed = true; changed;) {
    changed = false;
    for (size_t k = 0; k < nodes.size(); ++k) {
      size_t i = at[k];
      if (!open(i)) continue;
      for (size_t c : g.children[i]) {
        if (!g.isNode(c)) {
          reason[i] = text("holds ", g.id(c), ", which is not on the map");
        } else if (status[c] == kEffect) {
          reason[i] = text("holds the effect ", g.id(c));
        } else if (status[c] != kPure) {
          reason[i] = text("holds unproven ", g.id(c));
        } else {
          continue;
        }
        status[i] = kUnmapped;
        changed = true;
        break;
      }
    }
  }

  for (size_t k = 0; k < out.size(); ++k) {
    size_t i = at[k];
    out[k].status = status[i];
    out[k].why = reason[i];
    out[k].nonDet = nonDet[i] != 0;
  }
  return out;
}

std::string dynamicReason(const Node& node) {
  const auto& u = node.unknowns;
  if (u.empty()) return "dynamic dispatch";
  std::string out = "calls ";
  size_t shown = std::min<size_t>(u.size(), 3);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += u[i];
  }
  if (u.size() > 3) out += " and " + std::to_string(u.size() - 3) + " more";
  out += " — not a known door, and not vouched for";
  return out;
}

}  // namespace runner::importer

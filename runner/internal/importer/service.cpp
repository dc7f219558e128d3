#include "runner/internal/importer/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.h"
#include "runner/internal/importer/decisions.h"
#include "runner/internal/importer/map_file.h"
#include "runner/internal/importer/resolve.h"
#include "runner/internal/importer/skeleton.h"

namespace runner::importer {

ServiceOption WithCloser(std::function<void()> fn) {
  return [fn = std::move(fn)](Service& s) { s.closers_.push_back(fn); };
}

std::unique_ptr<Service> NewService(Registry probes, const std::vector<ServiceOption>& options) {
  auto s = std::make_unique<Service>(std::move(probes));
  for (const auto& o : options) o(*s);
  return s;
}

void mergeNode(Survey& s, Node n) {
  auto it = s.nodes.find(n.id);
  if (it == s.nodes.end() || !it->second.expanded || n.expanded) {
    s.addNode(std::move(n));
    return;
  }
  Node& held = it->second;
  if (!n.path.empty()) held.path = n.path;
  if (!n.lang.empty()) held.lang = n.lang;
  if (!n.name.empty()) held.name = n.name;
}

std::shared_ptr<Survey> Service::surveyOf(const std::string& root) {
  std::lock_guard l(mu_);
  auto it = surveys_.find(root);
  return it == surveys_.end() ? nullptr : it->second;
}

base::Result<Map> Service::Import(const base::Context&, const std::string& root) {
  SkeletonMap sk = Skeleton(root);
  auto s = std::make_shared<Survey>();
  for (auto& n : sk.nodes) s->addNode(std::move(n));
  for (auto& e : sk.edges) s->addEdge(std::move(e));
  {
    std::lock_guard l(mu_);
    surveys_[root] = s;
  }
  if (auto saved = remember(root); !saved) return base::fail(saved.error());
  return resolve(root);
}

base::Result<Map> Service::Current(const base::Context& ctx, const std::string& root) {
  if (surveyOf(root) || restore(root)) return resolve(root);
  return Import(ctx, root);
}

bool Service::restore(const std::string& root) {
  auto loaded = loadSurvey(root);
  if (!loaded) return false;
  auto s = std::make_shared<Survey>(std::move(*loaded));
  SkeletonMap sk = Skeleton(root);
  for (auto& n : sk.nodes) mergeNode(*s, std::move(n));
  for (auto& e : sk.edges) s->addEdge(std::move(e));
  std::lock_guard l(mu_);
  surveys_[root] = s;
  return true;
}

base::Status Service::remember(const std::string& root) {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  int64_t truncated = 0;
  {
    std::lock_guard l(mu_);
    auto it = surveys_.find(root);
    if (it == surveys_.end()) return {};
    for (const auto& [id, n] : it->second->nodes) nodes.push_back(n);
    for (const auto& [key, e] : it->second->edges) edges.push_back(e);
    truncated = it->second->truncated;
  }
  return saveSurvey(root, std::move(nodes), std::move(edges), truncated);
}

base::Result<Map> Service::resolve(const std::string& root) {
  Map m;
  {
    std::lock_guard l(mu_);
    auto it = surveys_.find(root);
    if (it == surveys_.end()) {
      return base::fail(base::Error(fmt::format("no survey for {}", base::quote(root))));
    }
    // The survey's tables are keyed by id and by (from, kind, to), so the copies come sorted.
    for (const auto& [id, n] : it->second->nodes) m.nodes.push_back(n);
    for (const auto& [key, e] : it->second->edges) m.edges.push_back(e);
    m.truncated = it->second->truncated;
  }
  auto file = LoadDecisions(root);
  if (!file) return base::fail(file.error());
  std::unordered_set<std::string> ids;
  for (const auto& n : m.nodes) ids.insert(n.id);
  std::unordered_map<std::string, Status> decided;
  for (const auto& d : file->decisions) {
    if (ids.contains(d.node)) decided[d.node] = d.side;
  }
  std::vector<Node> resolved = Resolve(m.nodes, m.edges, decided);
  // Why the last expansion failed (a language server that is not installed, say) stays the
  // reason of a node still not expanded, until one succeeds.
  for (size_t i = 0; i < resolved.size(); ++i) {
    const std::string& noted = m.nodes[i].why;
    if (!resolved[i].expanded && resolved[i].why == kNotExpanded && !noted.empty()) {
      resolved[i].why = noted;
    }
  }
  m.nodes = std::move(resolved);
  m.root = root;
  m.progress.total = static_cast<int64_t>(m.nodes.size());
  for (const auto& n : m.nodes) {
    if (n.status == kUnmapped) {
      m.progress.unmapped++;
    } else {
      m.progress.mapped++;
    }
  }
  for (const auto& d : file->decisions) {
    if (!ids.contains(d.node)) m.orphans.push_back(d);
  }
  return m;
}

base::Result<Map> Service::Expand(const base::Context& ctx, const std::string& root,
                                  const std::string& id) {
  auto s = surveyOf(root);
  if (!s) {
    if (!restore(root)) {
      auto imported = Import(ctx, root);
      if (!imported) return imported;
    }
    s = surveyOf(root);
    if (!s) return base::fail(base::Error(fmt::format("no survey for {}", base::quote(root))));
  }
  Node node;
  {
    std::lock_guard l(mu_);
    auto it = s->nodes.find(id);
    if (it == s->nodes.end()) {
      return base::fail(base::Error(fmt::format("node {} is not on the map", base::quote(id))));
    }
    node = it->second;
  }
  auto probe = probes_.For(node.lang);
  auto note = [&](std::string why) {
    std::lock_guard l(mu_);
    if (auto it = s->nodes.find(id); it != s->nodes.end()) it->second.why = std::move(why);
  };
  if (!probe) {
    note("no probe for language " + node.lang);
    return resolve(root);
  }
  auto got = probe->Expand(ctx, root, node);
  if (!got) {
    note("expansion failed: " + got.error().message());
    return resolve(root);
  }
  std::unordered_set<std::string> dropped;
  for (size_t i = kExpandCap; i < got->nodes.size(); ++i) dropped.insert(got->nodes[i].id);
  size_t kept = std::min(got->nodes.size(), kExpandCap);
  {
    std::lock_guard l(mu_);
    for (size_t i = 0; i < kept; ++i) mergeNode(*s, std::move(got->nodes[i]));
    for (auto& e : got->edges) {
      bool lost = (dropped.contains(e.from) && !s->nodes.contains(e.from)) ||
                  (dropped.contains(e.to) && !s->nodes.contains(e.to));
      if (lost) continue;
      auto key = std::make_tuple(e.from, e.kind, e.to);
      s->edges.insert_or_assign(std::move(key), std::move(e));
    }
    s->truncated += static_cast<int64_t>(got->nodes.size() - kept);
    if (auto it = s->nodes.find(id); it != s->nodes.end()) it->second.expanded = true;
  }
  if (auto saved = remember(root); !saved) return base::fail(saved.error());
  return resolve(root);
}

base::Result<Map> Service::Decide(const base::Context& ctx, const std::string& root,
                                  const std::string& node, const std::string& side,
                                  const std::string& why, const std::string& by,
                                  const std::string& at) {
  Decision d{node, side, why, by, at};
  auto st = UpdateDecisions(root, [&](DecisionFile& f) -> base::Status {
    auto it = std::find_if(f.decisions.begin(), f.decisions.end(),
                           [&](const Decision& x) { return x.node == node; });
    if (it != f.decisions.end()) {
      *it = d;
    } else {
      f.decisions.push_back(d);
    }
    return {};
  });
  if (!st) return base::fail(st.error());
  // After a restart the root has no survey until its map is read: the answer is the map the
  // saved decision now applies to.
  return Current(ctx, root);
}

std::optional<std::vector<Group>> Service::Groups(const std::string& root) {
  std::lock_guard l(mu_);
  if (!groups_) return std::nullopt;
  auto it = groups_->find(base::fs::clean(root));
  if (it == groups_->end()) return std::nullopt;
  return it->second;
}

void Service::SetGroups(const std::string& root, std::vector<Group> groups) {
  std::lock_guard l(mu_);
  if (!groups_) groups_.emplace();
  (*groups_)[base::fs::clean(root)] = std::move(groups);
}

void Service::Close() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard l(mu_);
    run.swap(closers_);
  }
  for (const auto& fn : run) fn();
}

}  // namespace runner::importer

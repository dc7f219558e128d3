#include "runner/internal/features/merge.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace runner::features {
namespace {

struct Candidate {
  int fresh;
  int prev;
  double score;
};

void carryIdentity(Feature& to, const Feature& from) {
  to.id = from.id;
  to.name = from.name;
  to.does = from.does;
  to.source = from.source;
}

}  // namespace

std::pair<std::vector<Feature>, std::vector<Feature>> splitDeclared(
    const std::vector<Feature>& stored) {
  std::pair<std::vector<Feature>, std::vector<Feature>> out;
  for (const auto& f : stored) (f.source == kDeclared ? out.first : out.second).push_back(f);
  return out;
}

double overlap(const std::vector<std::string>& stored, const std::vector<std::string>& fresh) {
  if (stored.empty() || fresh.empty()) return 0;
  PathSet s(stored.begin(), stored.end());
  size_t shared = 0;
  for (const auto& p : fresh) shared += s.contains(p) ? 1 : 0;
  size_t divisor = stored.size() + fresh.size() - shared;
  if (divisor == 0) return 0;
  return static_cast<double>(shared) / static_cast<double>(divisor);
}

std::vector<int> match(const std::vector<Feature>& stored, const std::vector<Feature>& fresh) {
  std::vector<Candidate> kept;
  for (size_t i = 0; i < fresh.size(); ++i) {
    for (size_t k = 0; k < stored.size(); ++k) {
      double score = overlap(stored[k].members, fresh[i].members);
      if (score >= 0.5) kept.push_back({static_cast<int>(i), static_cast<int>(k), score});
    }
  }
  std::sort(kept.begin(), kept.end(), [](const Candidate& x, const Candidate& y) {
    if (x.score != y.score) return x.score > y.score;
    if (x.fresh != y.fresh) return x.fresh < y.fresh;
    return x.prev < y.prev;
  });
  std::vector<int> partner(fresh.size(), -1);
  std::vector<bool> used(stored.size(), false);
  for (const auto& c : kept) {
    if (partner[c.fresh] != -1 || used[c.prev]) continue;
    partner[c.fresh] = c.prev;
    used[c.prev] = true;
  }
  return partner;
}

std::vector<Feature> carryChildren(const std::vector<Feature>& stored,
                                   const std::vector<Feature>& fresh) {
  if (stored.empty() || fresh.empty()) return fresh;
  std::vector<int> partner = match(stored, fresh);
  std::vector<Feature> out = fresh;
  for (size_t i = 0; i < out.size(); ++i) {
    if (partner[i] >= 0) carryIdentity(out[i], stored[static_cast<size_t>(partner[i])]);
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> diff(
    const std::vector<std::string>& stored, const std::vector<std::string>& fresh) {
  PathSet s(stored.begin(), stored.end());
  PathSet f(fresh.begin(), fresh.end());
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& p : fresh) {
    if (!s.contains(p)) out.first.push_back(p);
  }
  for (const auto& p : stored) {
    if (!f.contains(p)) out.second.push_back(p);
  }
  std::sort(out.first.begin(), out.first.end());
  std::sort(out.second.begin(), out.second.end());
  return out;
}

Merged Merge(const Doc& stored, const Doc& fresh) {
  auto [declared, prior] = splitDeclared(stored.features);
  PathSet taken;
  for (const auto& d : declared) taken.insert(d.members.begin(), d.members.end());

  std::vector<Feature> cleaned;
  for (const auto& f : fresh.features) {
    Feature c = f;
    std::erase_if(c.members, [&](const std::string& m) { return taken.contains(m); });
    if (!c.members.empty()) cleaned.push_back(std::move(c));
  }
  std::vector<int> partner = match(prior, cleaned);

  Merged out;
  out.doc.version = 1;
  out.doc.generated = fresh.generated;
  out.doc.links = fresh.links;
  out.doc.features = declared;
  std::vector<bool> used(prior.size(), false);
  for (size_t i = 0; i < cleaned.size(); ++i) {
    Feature f = std::move(cleaned[i]);
    if (partner[i] < 0) {
      out.drift.push_back(
          Drift{.feature = f.id, .name = f.name, .added = f.members, .isNew = true});
      out.doc.features.push_back(std::move(f));
      continue;
    }
    const Feature& prev = prior[static_cast<size_t>(partner[i])];
    used[static_cast<size_t>(partner[i])] = true;
    auto [added, removed] = diff(prev.members, f.members);
    carryIdentity(f, prev);
    f.children = carryChildren(prev.children, f.children);
    if (!added.empty() || !removed.empty()) {
      out.drift.push_back(Drift{.feature = f.id,
                                .name = f.name,
                                .added = std::move(added),
                                .removed = std::move(removed)});
    }
    out.doc.features.push_back(std::move(f));
  }
  for (size_t k = 0; k < prior.size(); ++k) {
    if (used[k]) continue;
    out.drift.push_back(Drift{
        .feature = prior[k].id, .name = prior[k].name, .removed = prior[k].members, .gone = true});
  }
  std::stable_sort(out.drift.begin(), out.drift.end(),
                   [](const Drift& x, const Drift& y) { return x.feature < y.feature; });
  return out;
}

Doc keepDeclared(const Doc& surveyed, const Doc& current) {
  auto declared = splitDeclared(current.features).first;
  PathSet taken;
  PathSet declaredIds;
  for (const auto& d : declared) {
    taken.insert(d.members.begin(), d.members.end());
    declaredIds.insert(d.id);
  }
  Doc out = surveyed;
  out.features = std::move(declared);
  for (const auto& f : surveyed.features) {
    if (declaredIds.contains(f.id)) continue;
    Feature kept = withoutMembers(f, taken);
    if (kept.source == kDeclared) kept.source = std::string(kInferred);
    if (!kept.members.empty()) out.features.push_back(std::move(kept));
  }
  PathSet ids;
  for (const auto& f : out.features) ids.insert(f.id);
  out.links = keepLinksAmong(surveyed.links, ids);
  out.noFeatureList = surveyed.noFeatureList && out.features.empty();
  return out;
}

}  // namespace runner::features

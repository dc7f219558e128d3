#include "runner/internal/features/survey.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace runner::features {

PairWeights pairWeights(const PairWeights& imports, const PairWeights& strengths) {
  PairWeights out;
  for (const auto& [p, n] : imports) {
    if (n > 0) out[p] += 0.6;
  }
  for (const auto& [p, s] : strengths) {
    if (s > 0) out[p] += 0.4 * std::clamp(s, 0.0, 1.0);
  }
  return out;
}

std::string uniqueSlug(std::string_view text, SlugSet& slugs) {
  std::string slug;
  for (char c : base::lowerUnicode(text)) {
    if (base::isLower(c) || base::isDigit(c)) {
      slug.push_back(c);
    } else if (c == ' ' || c == '+' || c == '-' || c == '.' || c == '/' || c == '_') {
      slug.push_back('-');
    }
  }
  size_t first = slug.find_first_not_of('-');
  slug =
      first == std::string::npos ? "" : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty()) slug = "feature";
  std::string id = slug;
  for (int n = 2; slugs.contains(id); ++n) id = slug + "-" + std::to_string(n);
  slugs.insert(id);
  return id;
}

Feature featureFrom(const std::string& name, std::vector<std::string> members,
                    const DoorLists& doors, SlugSet& slugs) {
  std::sort(members.begin(), members.end());
  std::set<std::string> outward;
  for (const auto& m : members) {
    if (auto d = doors.find(m); d != doors.end())
      outward.insert(d->second.begin(), d->second.end());
  }
  return Feature{.id = uniqueSlug(name, slugs),
                 .name = name,
                 .source = std::string(kInferred),
                 .outward = {outward.begin(), outward.end()},
                 .members = std::move(members)};
}

std::vector<Feature> assemble(const std::vector<Slice>& slices, const DoorLists& doors,
                              SlugSet slugs) {
  struct Group {
    std::vector<std::string> own;
    std::vector<Slice> kids;
  };
  std::map<std::string, Group> groups;  // sorted by key
  for (const auto& s : slices) {
    size_t slash = s.name.find('/');
    std::string key = s.name.substr(0, slash);
    std::string child = slash == std::string::npos ? "" : s.name.substr(slash + 1);
    Group& g = groups[key];
    if (child.empty()) {
      g.own.insert(g.own.end(), s.members.begin(), s.members.end());
    } else {
      g.kids.push_back(Slice{child, s.members});
    }
  }
  std::vector<Feature> out;
  for (const auto& [key, g] : groups) {
    std::vector<std::string> members = g.own;
    for (const auto& k : g.kids) members.insert(members.end(), k.members.begin(), k.members.end());
    std::string name = key.starts_with("rest:") ? "other in " + key.substr(5) : key;
    out.push_back(featureFrom(name, std::move(members), doors, slugs));
  }
  // Top-level ids first, so a child never takes one a top-level feature would have had.
  size_t i = 0;
  for (const auto& [key, g] : groups) {
    for (const auto& k : g.kids) {
      SlugSet scratch;
      Feature child = featureFrom(k.name, k.members, doors, scratch);
      child.id = uniqueSlug(key + "-" + k.name, slugs);
      out[i].children.push_back(std::move(child));
    }
    ++i;
  }
  std::stable_sort(out.begin(), out.end(), [](const Feature& a, const Feature& b) {
    if (a.members.size() != b.members.size()) return a.members.size() > b.members.size();
    return a.id < b.id;
  });
  return out;
}

std::vector<Link> linkFeatures(const std::vector<Feature>& features, const PairWeights& imports,
                               const PairWeights& strengths) {
  std::map<std::string, std::string, std::less<>> owner;
  for (const auto& f : features) {
    for (const auto& m : f.members) owner[m] = f.id;
  }
  auto totals = [&](const PairWeights& pairs) {
    std::map<std::pair<std::string, std::string>, double> sums;
    for (const auto& [p, w] : pairs) {
      if (!(w > 0)) continue;
      auto a = owner.find(p.a);
      auto b = owner.find(p.b);
      if (a == owner.end() || b == owner.end() || a->second == b->second) continue;
      auto key =
          a->second < b->second ? std::pair(a->second, b->second) : std::pair(b->second, a->second);
      sums[key] += w;
    }
    return sums;
  };
  std::vector<Link> out;
  for (const auto& [key, w] : totals(imports)) {
    out.push_back(Link{.from = key.first, .to = key.second, .kind = "imports", .weight = w});
  }
  for (const auto& [key, w] : totals(strengths)) {
    out.push_back(Link{.from = key.first, .to = key.second, .kind = "changes", .weight = w});
  }
  std::sort(out.begin(), out.end(), [](const Link& x, const Link& y) {
    if (x.kind != y.kind) return x.kind < y.kind;
    if (x.weight != y.weight) return x.weight > y.weight;
    if (x.from != y.from) return x.from < y.from;
    return x.to < y.to;
  });
  return out;
}

Merged Survey(const base::Context& ctx, const std::string& root, SurveyOptions opts,
              const Doc& stored) {
  if (opts.minCommits == 0 && opts.maxCommitFiles == 0 && opts.maxSliceSize == 0) {
    opts = SurveyOptions{};
  }
  std::vector<File> files = Collect(root);
  std::vector<Feature> declared = splitDeclared(stored.features).first;
  if (files.empty()) return Merged{.doc = Doc{.version = 1, .features = std::move(declared)}};

  ImportGraph graph = Imports(root, files);
  PairWeights strengths = CoChange(ctx, root, files, opts.minCommits, opts.maxCommitFiles);
  PairWeights weights = pairWeights(graph.counts, strengths);

  PathSet claimed;
  for (const auto& d : declared) claimed.insert(d.members.begin(), d.members.end());
  std::vector<std::string> paths;
  for (const auto& f : files) {
    if (!claimed.contains(f.path)) paths.push_back(f.path);
  }
  std::vector<Slice> slices = SliceByName(paths, weights, opts);
  // A surveyed folder named like a declared feature gets its own id: sharing one would let the
  // declared feature shadow the folder's files.
  SlugSet declaredIds;
  for (const auto& d : declared) {
    declaredIds.insert(d.id);
    for (const auto& c : d.children) declaredIds.insert(c.id);
  }
  Doc fresh{.version = 1, .features = assemble(slices, graph.doors, std::move(declaredIds))};
  Merged out = Merge(stored, fresh);
  out.doc.links = linkFeatures(out.doc.features, graph.counts, strengths);
  return out;
}

}  // namespace runner::features

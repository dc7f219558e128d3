#include "runner/internal/digest/subsystems.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/strings.h"

namespace runner::digest {

namespace {

using importer::Map;
using importer::Node;

struct index {
  std::map<std::string, const Node*> nodes;
  std::map<std::string, std::vector<std::string>> children;
  std::map<std::string, std::vector<std::string>> uses;

  explicit index(const Map& m) {
    for (const auto& n : m.nodes) nodes[n.id] = &n;
    for (const auto& e : m.edges) {
      if (e.kind == importer::kContains) {
        children[e.from].push_back(e.to);
      } else if (e.kind == importer::kUses) {
        uses[e.from].push_back(e.to);
      }
    }
  }
  const Node* node(const std::string& id) const {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : it->second;
  }
};

std::vector<std::string> doorsBelow(const index& ix, const std::string& id) {
  std::set<std::string> doors;
  // A hand-edited map may hold a "contains" cycle; each id is walked once.
  std::set<std::string> seen;
  std::vector<std::string> stack{id};
  while (!stack.empty()) {
    std::string at = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(at).second) continue;
    if (const Node* n = ix.node(at)) doors.insert(n->doors.begin(), n->doors.end());
    if (auto it = ix.children.find(at); it != ix.children.end()) {
      stack.insert(stack.end(), it->second.rbegin(), it->second.rend());
    }
  }
  return {doors.begin(), doors.end()};
}

std::string join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

base::Result<std::vector<Group>> decodeGroups(const std::string& payload) {
  auto v = base::json::parse(payload);
  if (!v) return base::fail(v.error());
  if (!v->is_array()) {
    return base::fail(base::Error(base::json::kInvalid, "json: the answer is not an array"));
  }
  std::vector<Group> out;
  for (const auto& el : *v) {
    base::json::Reader r(el);
    Group g;
    g.name = r.str("name");
    g.does = r.str("does");
    g.packages = r.strList("packages");
    g.outward = r.strList("outward");
    if (!r.ok()) return base::fail(*r.error());
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

std::vector<std::string> doorsUnder(const Map& m, const std::string& id) {
  return doorsBelow(index(m), id);
}

std::vector<pkgFacts> describe(const Map& m) {
  index ix(m);
  std::vector<pkgFacts> facts;
  for (const auto& n : m.nodes) {
    if (n.level != importer::kLevelPkg) continue;
    pkgFacts f;
    f.Path = n.path;
    f.Lang = n.lang;
    if (auto it = ix.children.find(n.id); it != ix.children.end()) {
      for (const auto& c : it->second) {
        const Node* child = ix.node(c);
        if (child && child->level == importer::kLevelFile) ++f.Files;
      }
    }
    if (auto it = ix.uses.find(n.id); it != ix.uses.end()) {
      for (const auto& u : it->second) {
        const Node* used = ix.node(u);
        if (used && used->level == importer::kLevelPkg) f.Uses.push_back(used->path);
      }
      std::sort(f.Uses.begin(), f.Uses.end());
    }
    f.Doors = doorsBelow(ix, n.id);
    facts.push_back(std::move(f));
  }
  std::stable_sort(facts.begin(), facts.end(),
                   [](const pkgFacts& a, const pkgFacts& b) { return a.Path < b.Path; });
  return facts;
}

std::string prompt(const std::vector<pkgFacts>& facts) {
  std::string p =
      "You are given the package structure of a repository you have never seen.\n"
      "Group these packages into the subsystems a new engineer would need to know about.\n"
      "\n"
      "Rules:\n"
      "- Answer with a JSON array and nothing else. No prose, no markdown fence.\n"
      "- Each element: {\"name\": \"...\", \"does\": \"...\", \"packages\": [\"...\"], "
      "\"outward\": [\"...\"]}\n"
      "- \"does\" is one sentence, under 120 characters, about PURPOSE, not about file counts.\n"
      "- Use only package paths from the list below. Never invent one.\n"
      "- Every package belongs to exactly one group. Prefer 3-8 groups.\n"
      "- \"outward\" lists what that subsystem does that leaves the process, taken from\n"
      "  the doors listed below. Leave it empty when none were observed.\n"
      "\n"
      "Packages:\n";
  for (const auto& f : facts) {
    p += "- " + f.Path + " (" + (f.Lang.empty() ? "no recognised language" : f.Lang) + ", " +
         std::to_string(f.Files) + " files)";
    if (!f.Uses.empty()) p += "; depends on: " + join(f.Uses);
    if (!f.Doors.empty()) p += "; doors: " + join(f.Doors);
    p += "\n";
  }
  return p;
}

std::vector<Group> keepReal(const std::vector<Group>& groups, const std::vector<pkgFacts>& facts) {
  std::set<std::string, std::less<>> known;
  for (const auto& f : facts) known.insert(f.Path);
  std::vector<Group> kept;
  for (const auto& g : groups) {
    Group k = g;
    k.packages.clear();
    for (const auto& p : g.packages) {
      std::string t = base::trim(p);
      if (known.contains(t)) k.packages.push_back(std::move(t));
    }
    if (!k.packages.empty()) kept.push_back(std::move(k));
  }
  return kept;
}

base::Result<std::vector<Group>> Subsystems(const base::Context& ctx, const Summarizer& s,
                                            const Map& m) {
  std::vector<pkgFacts> facts = describe(m);
  if (facts.empty()) return std::vector<Group>{};
  auto answer = s.Summarize(ctx, prompt(facts));
  if (!answer) return base::fail(answer.error());
  auto groups = decodeGroups(jsonPayload(*answer));
  if (!groups) {
    return base::fail(
        base::Error::wrapping("the model did not answer with the JSON it was asked for (" +
                                  groups.error().message() + "); it said: " + firstWords(*answer),
                              groups.error()));
  }
  return keepReal(*groups, facts);
}

}  // namespace runner::digest

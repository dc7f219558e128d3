#pragma once

// The package level of a map turned into a handful of named subsystems: one line of facts per
// package, fixed instructions, and of the model's answer only the groups made of packages that
// really are on the map.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/internal/digest/summarizer.h"
#include "runner/internal/importer/map_types.h"

namespace runner::digest {

struct Group {
  std::string name;
  std::string does;
  std::vector<std::string> packages;
  std::vector<std::string> outward;
};

struct pkgFacts {
  std::string Path;
  std::string Lang;
  int64_t Files = 0;
  std::vector<std::string> Uses;   // ascending
  std::vector<std::string> Doors;  // each once, ascending

  bool operator==(const pkgFacts&) const = default;
};

// No package: no groups, and the model is not asked.
base::Result<std::vector<Group>> Subsystems(const base::Context& ctx, const Summarizer& s,
                                            const importer::Map& m);

// One fact record per package node, sorted by path.
std::vector<pkgFacts> describe(const importer::Map& m);
// The doors on the node and everything it contains, each once, ascending.
std::vector<std::string> doorsUnder(const importer::Map& m, const std::string& id);
std::string prompt(const std::vector<pkgFacts>& facts);
// The groups with only the packages among the facts' paths (trimmed); emptied groups go.
std::vector<Group> keepReal(const std::vector<Group>& groups, const std::vector<pkgFacts>& facts);

}  // namespace runner::digest

#pragma once

// Joining a fresh survey with the stored map: declared features stay as they are, a fresh
// feature that covers mostly the files of a stored one takes over its identity (id, name, does,
// source), and what changed comes back as drift rows.

#include <string>
#include <utility>
#include <vector>

#include "runner/internal/features/doc.h"

namespace runner::features {

struct Merged {
  Doc doc;
  std::vector<Drift> drift;
};

// The result has version 1 and the fresh document's time and links; drift rows are sorted
// stably by feature id.
Merged Merge(const Doc& stored, const Doc& fresh);

// A surveyed document made before `current` was stored again: the declared features are taken
// as `current` has them now, first and in its order, and leave the surveyed ones as in Merge. A
// feature declared in `surveyed` and not in `current` has been handed back, so it stays as
// inferred. Everything else, links among the features kept, comes from `surveyed`.
Doc keepDeclared(const Doc& surveyed, const Doc& current);

// ---- the steps, exposed for their tests ----

// Declared top-level features first, all others second, each in stored order.
std::pair<std::vector<Feature>, std::vector<Feature>> splitDeclared(
    const std::vector<Feature>& stored);
// Shared paths over the union; 0 when either side is empty.
double overlap(const std::vector<std::string>& stored, const std::vector<std::string>& fresh);
// For each fresh feature its stored partner's index or -1: pairs overlapping by 0.5 or more,
// strongest first, ties by fresh index, then stored index.
std::vector<int> match(const std::vector<Feature>& stored, const std::vector<Feature>& fresh);
// The fresh children with the identities of the stored children they match.
std::vector<Feature> carryChildren(const std::vector<Feature>& stored,
                                   const std::vector<Feature>& fresh);
// Added and removed paths, each in byte order.
std::pair<std::vector<std::string>, std::vector<std::string>> diff(
    const std::vector<std::string>& stored, const std::vector<std::string>& fresh);

}  // namespace runner::features

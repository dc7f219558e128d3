#pragma once

// The feature survey: the project's files, imports and co-change history turned into named
// features with children, outward doors and weighted links, merged with the stored map.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "runner/internal/features/cochange.h"
#include "runner/internal/features/doc.h"
#include "runner/internal/features/merge.h"
#include "runner/internal/features/project_files.h"
#include "runner/internal/features/slices.h"

namespace runner::features {

using SlugSet = std::set<std::string, std::less<>>;

// Writes nothing; the caller stores the document. A project with no gathered file keeps the
// stored declared features and nothing else.
Merged Survey(const base::Context& ctx, const std::string& root, SurveyOptions opts,
              const Doc& stored);

// ---- the steps, exposed for their tests ----

// 0.6 per imported pair, plus 0.4 times the co-change strength.
PairWeights pairWeights(const PairWeights& imports, const PairWeights& strengths);
// Slices "a", "a/b", "a/c" make one feature "a" with children "a-b" and "a-c"; "rest:x" is named
// "other in x". Most members first, then by id. No id in `taken` is handed out.
std::vector<Feature> assemble(const std::vector<Slice>& slices, const DoorLists& doors,
                              SlugSet taken = {});
Feature featureFrom(const std::string& name, std::vector<std::string> members,
                    const DoorLists& doors, SlugSet& slugs);
// Lower case, ASCII letters and digits, separators as "-"; "feature" when nothing is left;
// "-2", "-3" ... until unused. Records what it hands out.
std::string uniqueSlug(std::string_view text, SlugSet& slugs);
// "changes" and "imports" links between the owners of the files, summed per owner pair.
std::vector<Link> linkFeatures(const std::vector<Feature>& features, const PairWeights& imports,
                               const PairWeights& strengths);

}  // namespace runner::features

#pragma once

// How strongly files belong together by the commits that change them both: for every pair that
// changed together at least twice, the share of the commits touching either that touched both.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "runner/internal/features/project_files.h"

namespace runner::features {

// The history read is bounded, so a huge repository cannot stall a survey or fill memory; a log
// cut at the cap keeps its newest whole commits.
inline constexpr auto kHistoryTimeLimit = std::chrono::seconds(60);
inline constexpr size_t kHistoryByteCap = 16 << 20;

// Empty when git, the repository or a history of at least `minCommits` commits is missing.
PairWeights CoChange(const base::Context& ctx, const std::string& root,
                     const std::vector<File>& files, int minCommits, int maxCommitFiles);

// `git log --format=%H --name-only --no-renames` output; commits naming more than
// `maxCommitFiles` paths are left out. With `only`, paths outside it are dropped.
PairWeights parseCoChange(std::string_view log, const PathSet* only, int maxCommitFiles);

}  // namespace runner::features

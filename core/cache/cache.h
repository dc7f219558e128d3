#pragma once

// Cache verdicts: what a cache may do with a block's outcome, decided from the block's kind and
// side and from the verdicts upstream of it. Nothing is stored or replayed here; the verdict
// travels in every plan step.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/model/model.h"

namespace core::cache {

struct Result {
  std::string Block;
  std::string Verdict;  // "record", "memo" or "attempt"
  std::string Reason;
  bool Settled = true;
  // Ids of the non-deterministic blocks the outcome depends on: byte order, no repeats.
  std::vector<std::string> Sources;
};

base::json::Value toJSON(const Result& r);

// The block by itself.
Result Local(const model::BlockDef& def);
// The block over the results of the blocks it depends on, in the caller's order.
Result Fold(const std::vector<const Result*>& upstream, const model::BlockDef& def);
// One result per block, in the graph's block order; a reference cycle of any kind fails.
base::Result<std::vector<Result>> Graph(const model::BlockGraph& graph);
// The same over blocks held elsewhere, so a planner's chosen blocks are not copied.
base::Result<std::vector<Result>> Graph(const std::vector<const model::BlockDef*>& blocks);

// Sorts and dedups the sources, settles the result when none is left and writes its reason.
void finish(Result& r);
std::string reason(std::string_view verdict, bool settled, const std::vector<std::string>& sources);

}  // namespace core::cache

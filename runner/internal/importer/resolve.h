#pragma once

// Verdicts for a map: every node "pure", "effect" or "unmapped" with its reason, from the doors
// its probe found, the user's decisions and what it uses and holds. Run afresh on every read of
// a map, so verdicts always follow the current nodes, edges and decisions; it keeps nothing
// between calls.

#include <string>
#include <unordered_map>
#include <vector>

#include "runner/internal/importer/map_types.h"

namespace runner::importer {

// A copy of `nodes` in the same order with Status, Why and NonDet set; `decided` (node id to
// status) is held fixed. Edges and decisions may name ids that are not nodes.
std::vector<Node> Resolve(const std::vector<Node>& nodes, const std::vector<Edge>& edges,
                          const std::unordered_map<std::string, Status>& decided);

// The reason of an expanded node whose expansion met calls it could not follow.
std::string dynamicReason(const Node& node);

}  // namespace runner::importer

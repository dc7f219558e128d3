#pragma once

// A root's survey kept in .vemora/map.json, so that expansions outlive the runner. Reading drops
// what no longer exists in the working tree, and every node whose path would lead outside the
// root: the file may have been committed or edited by hand, and its paths are walked, read and
// handed to language servers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "runner/internal/importer/map_types.h"

namespace runner::importer {

// The file's object: version 1, the root it was written for, nodes sorted by id, edges sorted by
// from, kind and to, and the truncated count when not 0.
base::json::Value storedSurvey(const std::string& root, std::vector<Node> nodes,
                               std::vector<Edge> edges, int64_t truncated);

// The map file relative to the repository root; read and written beneath the root.
inline constexpr std::string_view kMapRel = ".vemora/map.json";
// root/.vemora/map.json
std::string mapPath(const std::string& root);

// Replaces the file through a temporary file of its own and a rename, so overlapping saves each
// leave one whole encoding. A failure leaves the previous file as it was.
base::Status saveSurvey(const std::string& root, std::vector<Node> nodes, std::vector<Edge> edges,
                        int64_t truncated);

// None when the file is missing, unreadable, undecodable or has no node left after the drop.
// The stored root is not looked at, so a moved repository keeps its map.
std::optional<Survey> loadSurvey(const std::string& root);

}  // namespace runner::importer

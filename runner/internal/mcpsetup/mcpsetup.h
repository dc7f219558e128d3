#pragma once

// Whether a git project lacks an MCP entry of this product, and the hint shown then.

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace runner::mcpsetup {

inline constexpr std::string_view kHint =
    "Vemora: no MCP door in this project — `vem mcp install --local` lets agents here read why "
    "the code is the way it is and put work on your board.";

// The hint for a folder, or "" when none is due: only a git project (".git" folder or file)
// whose ".mcp.json" has no "vemora-local", "vemora-personal" or "vemora" server gets it.
std::string Hint(const std::string& folder);

// The decoded ".mcp.json": a missing or empty file is an empty object; a file that cannot be read
// or is not a JSON object is an error.
base::Result<base::json::Value> load(const std::string& path);

}  // namespace runner::mcpsetup

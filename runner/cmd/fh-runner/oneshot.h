#pragma once

// The runner's one-shot console modes: how the lane table would place a graph's blocks, and how
// the importer maps a folder when it descends through the language servers.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "core/model/model.h"
#include "runner/internal/importer/map_types.h"
#include "runner/internal/lanes/config.h"

namespace fhrunner {

// The most input the lanes printer reads; a longer graph arrives cut short and fails to decode.
inline constexpr int64_t kMaxLanesInput = 8 << 20;
// The most expansions one import tries.
inline constexpr int kMaxDescents = 400;

// Prints the lane table, or the exposure of every block of the graph on `in`. Nothing is written
// on an error.
base::Status printLanes(const runner::lanes::Getenv& env, std::FILE* in, std::FILE* out);

// Maps the folder named by args[0] and prints its nodes and totals; the exit status. The language
// servers are looked for on the search path, then in the folders GOPATH and HOME in `env` name.
int runImport(const base::Context& ctx, const base::Environment& env,
              const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// Writes the node lines and totals of `m`, then the block count that `blocks` gives and the orphan
// line; the exit status (1 when the blocks fail, the lines before staying written).
int printImport(const runner::importer::Map& m, int tried,
                const std::function<base::Result<core::model::BlockGraph>()>& blocks,
                std::FILE* out, std::FILE* err);

using ExpandFn = std::function<base::Result<runner::importer::Map>(
    const base::Context& ctx, const std::string& root, const std::string& id)>;

// Expands packages, then the symbols and files each expansion brings, newest first, until none
// are left, the budget ends or kMaxDescents were tried. The newest map and the attempts.
std::pair<runner::importer::Map, int> deepen(const base::Context& ctx, const ExpandFn& expand,
                                             const std::string& root, runner::importer::Map m);

}  // namespace fhrunner

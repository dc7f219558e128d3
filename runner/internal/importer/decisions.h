#pragma once

// The user's verdicts on map nodes, kept in the repository as .vemora/import.yaml so that they
// travel with the code. Every load, change and save of one root takes that root's lock, and a
// save replaces the file through a rename, so a reader never meets half a file and a writer that
// dies mid-save leaves the old one.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runner/internal/importer/map_types.h"

namespace runner::importer {

struct DecisionFile {
  int64_t version = 0;  // written as 1 when 0
  std::vector<Decision> decisions{};
  std::vector<std::string> exclude{};  // kept as it is; nothing interprets it

  bool operator==(const DecisionFile&) const = default;
};

// The decisions file relative to the repository root; read and written beneath the root.
inline constexpr std::string_view kDecisionsRel = ".vemora/import.yaml";
// root/.vemora/import.yaml
std::string decisionsPath(const std::string& root);

// The first decision with an empty node or a side other than "pure" or "effect".
base::Status Validate(const DecisionFile& file);

// A missing file reads as version 1 with nothing in it, and creates nothing.
base::Result<DecisionFile> LoadDecisions(const std::string& root);

// Validates first: a file that fails leaves the one on disk as it was.
base::Status SaveDecisions(const std::string& root, const DecisionFile& file);

// Load, change and save under one hold of the root's lock, so that two changes at once both
// land. Nothing is saved when `change` fails.
base::Status UpdateDecisions(const std::string& root,
                             const std::function<base::Status(DecisionFile&)>& change);

}  // namespace runner::importer

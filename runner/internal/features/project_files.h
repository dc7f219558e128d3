#pragma once

// The project's own source files and the import graph between them, with each file's outward
// doors: imports that leave the project through a known door, and browser globals that reach the
// network or storage without an import.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/features/doc.h"
#include "runner/internal/features/slices.h"

namespace runner::features {

struct File {
  std::string path;  // from the project root, "/" between folders
  std::string lang;  // "ts", "go", "python" or "docs"

  bool operator==(const File&) const = default;
};

// Larger files are left out of the survey: generated bundles and data, not code a person names.
inline constexpr int64_t kMaxSurveyFileBytes = 1 << 20;

// Path to its outward names, sorted, each once; files without doors have no entry.
using DoorLists = std::map<std::string, std::vector<std::string>, std::less<>>;
// Module path to the folder of its go.mod, "." for the project root.
using ModuleIndex = std::map<std::string, std::string, std::less<>>;
// Folder ("." at the top) to the gathered paths in it.
using FolderIndex = std::map<std::string, std::vector<std::string>, std::less<>>;

// Files of a known kind, sorted by path. Dependency folders are skipped at any depth, the
// housekeeping folders (.fh, .agent-hub, .vemora) at the top only; links are not followed.
// Nothing is reported: what cannot be read is missing.
std::vector<File> Collect(const std::string& root);

struct ImportGraph {
  PairWeights counts;  // import statements per file pair
  DoorLists doors;
};

// Reads every gathered file except Markdown once.
ImportGraph Imports(const std::string& root, const std::vector<File>& files);

// ---- the steps, exposed for their tests ----

bool isHousekeeping(std::string_view rel);
ModuleIndex goModules(const std::string& root);
// The import specifications of one file's text, in pattern order, repeats kept.
std::vector<std::string> targets(std::string_view lang, std::string_view text);
// The gathered file an import names, or "" when it names none.
std::string resolve(std::string_view from, std::string_view lang, std::string_view spec,
                    const PathSet& gathered, const ModuleIndex& modules,
                    const FolderIndex& folders);
// The browser globals of a "ts" file that reach the network or storage, sorted, each once.
std::vector<std::string> globalDoors(std::string_view lang, std::string_view text);

}  // namespace runner::features

#pragma once

// The first map of a repository, drawn from its manifests and file extensions alone: a package
// per manifest, a root package per language seen without a manifest of its own, a placeholder
// when nothing else sits at the root, and "uses" edges between the repository's own packages.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runner/internal/importer/map_types.h"

namespace runner::importer {

// Folders no map enters: dependency, build and cache trees.
const std::vector<std::string>& skipDirs();

struct Manifest {
  std::string_view file;
  std::string_view lang;
};
const std::vector<Manifest>& manifestLangs();

// Between two manifests of one language in one folder the lower value makes the package.
int manifestRank(std::string_view file);

// What git reports as ignored, root-relative with "/".
struct IgnoreSet {
  std::vector<std::string> dirs;  // each ends in "/"
  std::unordered_set<std::string> files;

  bool Skip(std::string_view path) const;

 private:
  friend std::optional<IgnoreSet> parseIgnored(std::string_view out);
  std::unordered_set<std::string> dirSet_;
};

// The NUL-separated listing of git ls-files -z.
std::optional<IgnoreSet> parseIgnored(std::string_view out);

// None when git is missing, fails or takes longer than 10 seconds.
std::optional<IgnoreSet> gitIgnored(const std::string& root);

// A missing set skips nothing.
bool Skip(const std::optional<IgnoreSet>& set, std::string_view path);

struct PackageManifest {
  std::string name;
  std::vector<std::string> deps;
};

// name, then the keys of dependencies and of devDependencies; nothing on a read or decode
// failure.
PackageManifest readPackageJSON(const std::string& file);
// The module path and the required module paths.
PackageManifest readGoMod(const std::string& file);
// The name under [project] or [tool.poetry].
std::string readPyProjectName(const std::string& file);

struct SkeletonMap {
  std::vector<Node> nodes;
  std::vector<Edge> edges;  // may hold one edge twice
};

// Never fails: what cannot be read only loses what it would have given, so a missing root yields
// the placeholder alone. The root folder's own name is not held against skipDirs, so a checkout
// in a folder named "build" still maps.
SkeletonMap Skeleton(const std::string& root);

// True when any element of the path is one of skipDirs.
bool IsDependencyPath(std::string_view path);

// True when the folder holds a manifest file of the language (of any language for "").
bool HasManifestFor(const std::string& dir, std::string_view lang);

}  // namespace runner::importer

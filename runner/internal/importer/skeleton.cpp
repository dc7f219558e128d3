#include "runner/internal/importer/skeleton.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/langs/langs.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::importer {
namespace {

constexpr auto kGitLimit = std::chrono::seconds(10);
// Folders deeper than this many "/" in their relative path are not entered.
constexpr int kMaxDirSlashes = 3;
// A manifest past this is a hostile or generated file; it names its package by its folder.
constexpr size_t kManifestLimit = 8 << 20;

std::string slashed(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

bool isSkipDir(std::string_view name) {
  const auto& dirs = skipDirs();
  return std::find(dirs.begin(), dirs.end(), name) != dirs.end();
}

std::string_view manifestLang(std::string_view file) {
  for (const auto& m : manifestLangs()) {
    if (m.file == file) return m.lang;
  }
  return {};
}

// The line up to its first space or tab; the whole line when it has none or starts with one.
std::string_view firstWord(std::string_view line) {
  size_t i = line.find_first_of(" \t");
  return i == std::string_view::npos || i == 0 ? line : line.substr(0, i);
}

// The last element of a folder path: "." for the root, "/" when nothing is left.
std::string lastElement(std::string_view dir) {
  while (dir.ends_with('/')) dir.remove_suffix(1);
  if (dir.empty()) return "/";
  size_t slash = dir.rfind('/');
  return std::string(slash == std::string_view::npos ? dir : dir.substr(slash + 1));
}

struct Package {
  Node node;
  std::vector<std::string> deps;
  int rank = 9;
};

Node rootPackage(std::string_view lang, const std::string& rootName) {
  return Node{.id = NodeID(kLevelPkg, ".", lang),
              .level = std::string(kLevelPkg),
              .path = ".",
              .name = rootName,
              .lang = std::string(lang),
              .status = std::string(kUnmapped),
              .why = "not expanded"};
}

}  // namespace

const std::vector<std::string>& skipDirs() {
  static const std::vector<std::string> dirs = {
      "node_modules", ".git",        "vendor", "dist",   "build",    "target",  ".venv",
      "venv",         "__pycache__", ".next",  ".turbo", "coverage", ".claude", ".wrangler",
      ".output",      ".svelte-kit", ".nuxt",  "out",    ".cache"};
  return dirs;
}

const std::vector<Manifest>& manifestLangs() {
  static const std::vector<Manifest> table = {
      {"package.json", "ts"},
      {"go.mod", "go"},
      {"pyproject.toml", "python"},
      {"requirements.txt", "python"},
      {"setup.py", "python"},
      {"composer.json", "php"},
      {"Cargo.toml", "rust"},
      {"Gemfile", "ruby"},
      {"pom.xml", "java"},
      {"build.gradle", "java"},
      {"build.gradle.kts", "kotlin"},
      {"Package.swift", "swift"},
      {"mix.exs", "elixir"},
      {"build.sbt", "scala"},
      {"CMakeLists.txt", "cpp"},
  };
  return table;
}

int manifestRank(std::string_view file) {
  if (file == "pyproject.toml" || file == "build.gradle.kts") return 0;
  if (file == "setup.py" || file == "build.gradle") return 1;
  if (file == "requirements.txt") return 2;
  return 9;
}

bool IgnoreSet::Skip(std::string_view path) const {
  if (path.empty() || path == ".") return false;
  std::string p = slashed(path);
  if (files.contains(p)) return true;
  // Every entry of dirs ends in "/", so "path/" starts with one exactly when one of its own
  // "/"-ended prefixes is that entry.
  p += '/';
  for (size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1)) {
    if (dirSet_.contains(p.substr(0, i + 1))) return true;
  }
  return false;
}

std::optional<IgnoreSet> parseIgnored(std::string_view out) {
  IgnoreSet set;
  for (const auto& entry : base::split(out, '\0')) {
    if (entry.empty()) continue;
    if (entry.ends_with('/')) {
      if (set.dirSet_.insert(entry).second) set.dirs.push_back(entry);
    } else {
      set.files.insert(entry);
    }
  }
  return set;
}

std::optional<IgnoreSet> gitIgnored(const std::string& root) {
  base::proc::Command cmd;
  cmd.argv = runnerenv::gitReadArgv(
      {"-C", root, "ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"});
  cmd.env = runnerenv::Environ();
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.timeout = kGitLimit;
  auto outcome = base::proc::run(base::Context::background(), std::move(cmd));
  if (!outcome.ok()) return std::nullopt;
  std::string_view out = outcome.stdoutText;
  // A listing cut at the capture limit keeps its whole entries only.
  if (outcome.stdoutTruncated) out = out.substr(0, out.rfind('\0') + 1);
  return parseIgnored(out);
}

bool Skip(const std::optional<IgnoreSet>& set, std::string_view path) {
  return set && set->Skip(path);
}

PackageManifest readPackageJSON(const std::string& file) {
  auto text = base::fs::readFile(file, kManifestLimit);
  if (!text) return {};
  auto v = base::json::parse(*text);
  if (!v || !v->is_object()) return {};
  base::json::Reader r(*v);
  PackageManifest m;
  m.name = r.str("name");
  auto deps = r.get<std::map<std::string, std::string>>("dependencies");
  auto dev = r.get<std::map<std::string, std::string>>("devDependencies");
  if (!r.ok()) return {};
  for (const auto& [k, _] : deps) m.deps.push_back(k);
  for (const auto& [k, _] : dev) m.deps.push_back(k);
  return m;
}

PackageManifest readGoMod(const std::string& file) {
  auto text = base::fs::readFile(file, kManifestLimit);
  if (!text) return {};
  PackageManifest m;
  bool inBlock = false;
  for (const auto& raw : base::split(*text, '\n')) {
    std::string_view line = base::trimView(raw);
    if (size_t c = line.find("//"); c != std::string_view::npos) {
      line = base::trimView(line.substr(0, c));
    }
    if (line.empty()) continue;
    if (line.starts_with("module ")) {
      m.name = base::trim(line.substr(7));
    } else if (line == "require (") {
      inBlock = true;
    } else if (inBlock) {
      if (line == ")") {
        inBlock = false;
      } else {
        m.deps.emplace_back(firstWord(line));
      }
    } else if (line.starts_with("require ")) {
      m.deps.emplace_back(firstWord(line.substr(8)));
    }
  }
  return m;
}

std::string readPyProjectName(const std::string& file) {
  auto text = base::fs::readFile(file, kManifestLimit);
  if (!text) return "";
  std::string section;
  for (const auto& raw : base::split(*text, '\n')) {
    std::string_view line = base::trimView(raw);
    if (line.starts_with('[') && line.ends_with(']')) {
      section = line;
      continue;
    }
    if (section != "[project]" && section != "[tool.poetry]") continue;
    if (!line.starts_with("name")) continue;
    std::string_view rest = base::trimView(line.substr(4));
    if (!rest.starts_with('=')) continue;
    return std::string(base::trimView(base::trimView(rest.substr(1)), "\"'"));
  }
  return "";
}

SkeletonMap Skeleton(const std::string& root) {
  auto ignored = gitIgnored(root);
  std::vector<Package> packages;
  std::unordered_map<std::string, size_t> byID;
  std::unordered_map<std::string, std::string> byName;
  std::set<std::string> seenLangs;

  auto onFile = [&](const base::fs::WalkEntry& e) {
    std::string lang = langs::ForPath(e.name);
    if (!lang.empty()) seenLangs.insert(lang);
    std::string_view mlang = manifestLang(e.name);
    if (mlang.empty()) return;
    std::string dir = base::fs::dirName(e.rel);
    PackageManifest m;
    if (e.name == "go.mod") {
      m = readGoMod(e.path);
    } else if (e.name == "package.json") {
      m = readPackageJSON(e.path);
    } else if (e.name == "pyproject.toml") {
      m.name = readPyProjectName(e.path);
    }
    if (m.name.empty()) m.name = lastElement(dir);
    Package pkg{.node = Node{.id = NodeID(kLevelPkg, dir, mlang),
                             .level = std::string(kLevelPkg),
                             .path = dir,
                             .name = m.name,
                             .lang = std::string(mlang),
                             .status = std::string(kUnmapped),
                             .why = "not expanded"},
                .deps = std::move(m.deps),
                .rank = manifestRank(e.name)};
    std::string id = pkg.node.id;
    if (auto it = byID.find(id); it != byID.end()) {
      if (packages[it->second].rank <= pkg.rank) return;
      packages[it->second] = std::move(pkg);
    } else {
      byID.emplace(id, packages.size());
      packages.push_back(std::move(pkg));
    }
    byName.insert_or_assign(m.name, id);
  };

  (void)base::fs::walk(
      root,
      [&](const base::fs::WalkEntry& e) {
        if (e.type == base::fs::Type::kDir) {
          bool tooDeep = std::count(e.rel.begin(), e.rel.end(), '/') > kMaxDirSlashes;
          if (isSkipDir(e.name) || Skip(ignored, e.rel) || tooDeep) {
            return base::fs::WalkAction::kSkipDir;
          }
          return base::fs::WalkAction::kContinue;
        }
        if (e.type == base::fs::Type::kFile && !Skip(ignored, e.rel)) onFile(e);
        return base::fs::WalkAction::kContinue;
      },
      [](const std::string&, const base::Error&) { return base::fs::WalkAction::kContinue; });

  std::string rootName = base::fs::baseName(root);
  SkeletonMap out;
  std::set<std::string> packageLangs;
  for (const auto& p : packages) {
    out.nodes.push_back(p.node);
    packageLangs.insert(p.node.lang);
  }
  for (const auto& lang : seenLangs) {
    if (!packageLangs.contains(lang)) out.nodes.push_back(rootPackage(lang, rootName));
  }
  bool rootTaken =
      std::any_of(out.nodes.begin(), out.nodes.end(), [](const Node& n) { return n.path == "."; });
  if (!rootTaken) out.nodes.insert(out.nodes.begin(), rootPackage("", rootName));

  for (const auto& p : packages) {
    for (const auto& dep : p.deps) {
      auto it = byName.find(dep);
      if (it != byName.end() && it->second != p.node.id) {
        out.edges.push_back(Edge{.from = p.node.id, .to = it->second, .kind = std::string(kUses)});
      }
    }
  }
  return out;
}

bool IsDependencyPath(std::string_view path) {
  for (const auto& elem : base::split(slashed(path), '/')) {
    if (isSkipDir(elem)) return true;
  }
  return false;
}

bool HasManifestFor(const std::string& dir, std::string_view lang) {
  for (const auto& m : manifestLangs()) {
    if (!lang.empty() && m.lang != lang) continue;
    auto info = base::fs::stat(base::fs::join(dir, m.file));
    if (info && !info->isDir()) return true;
  }
  return false;
}

}  // namespace runner::importer

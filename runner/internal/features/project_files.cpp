#include "runner/internal/features/project_files.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/importer/doors.h"
#include "runner/internal/importer/skeleton.h"

namespace runner::features {
namespace {

std::string_view kindOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = base::lowerASCII(name.substr(dot));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTable = {{
      {".ts", "ts"},
      {".tsx", "ts"},
      {".js", "ts"},
      {".jsx", "ts"},
      {".mjs", "ts"},
      {".cjs", "ts"},
      {".go", "go"},
      {".py", "python"},
      {".md", "docs"},
      {".mdx", "docs"},
  }};
  for (const auto& [e, kind] : kTable) {
    if (e == ext) return kind;
  }
  return {};
}

struct Patterns {
  RE2 goSingle{R"re((?m)^\s*import\s+(?:[\w.]+\s+)?"([^"]+)")re"};
  RE2 goBlock{R"re((?s)import\s*\((.*?)\))re"};
  RE2 goBlockLine{R"re((?m)^\s*(?:[\w.]+\s+)?"([^"]+)")re"};
  RE2 tsFrom{R"re((?m)(?:^|\s)from\s+['"]([^'"]+)['"])re"};
  RE2 tsBare{R"re((?m)^\s*import\s+['"]([^'"]+)['"])re"};
  RE2 tsRequire{R"re(require\(\s*['"]([^'"]+)['"]\s*\))re"};
  RE2 pyFrom{R"re((?m)^\s*from\s+([\w.]+)\s+import)re"};
  RE2 pyImport{R"re((?m)^\s*import\s+([\w.]+))re"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Group 1 of every successive match. Matching from an offset into the whole text keeps "^"
// true only where a line really starts.
std::vector<std::string_view> groupsOf(const RE2& re, std::string_view text) {
  std::vector<std::string_view> out;
  re2::StringPiece whole(text.data(), text.size());
  std::array<re2::StringPiece, 2> groups;
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), 2)) {
    out.emplace_back(groups[1].data(), groups[1].size());
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

void addGroups(const RE2& re, std::string_view text, std::vector<std::string>& out) {
  for (std::string_view g : groupsOf(re, text)) out.emplace_back(g);
}

base::fs::WalkAction passOver(const std::string&, const base::Error&) {
  return base::fs::WalkAction::kSkipDir;
}

}  // namespace

bool isHousekeeping(std::string_view rel) {
  std::string_view first = rel.substr(0, rel.find('/'));
  return first == ".fh" || first == ".agent-hub" || first == ".vemora";
}

std::vector<File> Collect(const std::string& root) {
  std::vector<File> out;
  (void)base::fs::walk(
      root,
      [&](const base::fs::WalkEntry& e) {
        bool dir = e.type == base::fs::Type::kDir;
        if (importer::IsDependencyPath(e.rel) || isHousekeeping(e.rel)) {
          return dir ? base::fs::WalkAction::kSkipDir : base::fs::WalkAction::kContinue;
        }
        if (dir || e.type != base::fs::Type::kFile) return base::fs::WalkAction::kContinue;
        std::string_view kind = kindOf(e.name);
        if (kind.empty()) return base::fs::WalkAction::kContinue;
        auto info = e.lstat();
        if (!info || info->size > kMaxSurveyFileBytes) return base::fs::WalkAction::kContinue;
        out.push_back(File{e.rel, std::string(kind)});
        return base::fs::WalkAction::kContinue;
      },
      passOver);
  std::sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return out;
}

ModuleIndex goModules(const std::string& root) {
  ModuleIndex out;
  (void)base::fs::walk(
      root,
      [&](const base::fs::WalkEntry& e) {
        if (e.type == base::fs::Type::kDir) {
          return importer::IsDependencyPath(e.rel) ? base::fs::WalkAction::kSkipDir
                                                   : base::fs::WalkAction::kContinue;
        }
        if (e.name != "go.mod" || e.type != base::fs::Type::kFile) {
          return base::fs::WalkAction::kContinue;
        }
        auto text = base::fs::readFile(e.path, kMaxSurveyFileBytes);
        if (!text) return base::fs::WalkAction::kContinue;
        for (const auto& raw : base::split(*text, '\n')) {
          std::string_view line = base::trimView(raw);
          if (!line.starts_with("module ")) continue;
          out[base::trim(line.substr(7))] = base::fs::dirName(e.rel);
          break;
        }
        return base::fs::WalkAction::kContinue;
      },
      passOver);
  return out;
}

std::vector<std::string> targets(std::string_view lang, std::string_view text) {
  const Patterns& p = patterns();
  std::vector<std::string> out;
  if (lang == "go") {
    addGroups(p.goSingle, text, out);
    for (std::string_view block : groupsOf(p.goBlock, text)) addGroups(p.goBlockLine, block, out);
  } else if (lang == "ts") {
    addGroups(p.tsFrom, text, out);
    addGroups(p.tsBare, text, out);
    addGroups(p.tsRequire, text, out);
  } else if (lang == "python") {
    addGroups(p.pyFrom, text, out);
    addGroups(p.pyImport, text, out);
  }
  return out;
}

std::string resolve(std::string_view from, std::string_view lang, std::string_view spec,
                    const PathSet& gathered, const ModuleIndex& modules,
                    const FolderIndex& folders) {
  if (lang == "go") {
    for (const auto& [module, dir] : modules) {
      if (spec != module && !(spec.starts_with(module) && spec.size() > module.size() &&
                              spec[module.size()] == '/')) {
        continue;
      }
      std::string_view rest = spec.substr(module.size());
      if (rest.starts_with('/')) rest.remove_prefix(1);
      auto inFolder = folders.find(base::fs::join(dir, rest));
      if (inFolder == folders.end()) continue;
      const std::string* best = nullptr;
      for (const auto& path : inFolder->second) {
        if (path.ends_with(".go") && (best == nullptr || path < *best)) best = &path;
      }
      if (best != nullptr) return *best;
    }
    return {};
  }
  if (lang == "ts") {
    if (!spec.starts_with('.')) return {};
    std::string stem = base::fs::join(base::fs::dirName(from), spec);
    for (std::string_view suffix :
         {"", ".ts", ".tsx", ".js", ".jsx", "/index.ts", "/index.tsx", "/index.js"}) {
      std::string candidate = stem + std::string(suffix);
      if (gathered.contains(candidate)) return candidate;
    }
    return {};
  }
  if (lang == "python") {
    if (spec.starts_with('.')) return {};
    std::string stem(spec);
    std::replace(stem.begin(), stem.end(), '.', '/');
    for (std::string_view suffix : {".py", "/__init__.py"}) {
      std::string candidate = stem + std::string(suffix);
      if (gathered.contains(candidate)) return candidate;
    }
  }
  return {};
}

ImportGraph Imports(const std::string& root, const std::vector<File>& files) {
  PathSet gathered;
  FolderIndex folders;
  for (const auto& f : files) {
    gathered.insert(f.path);
    folders[base::fs::dirName(f.path)].push_back(f.path);
  }
  ModuleIndex modules = goModules(root);
  ImportGraph g;
  for (const auto& f : files) {
    if (f.lang == "docs") continue;
    auto text = base::fs::readFile(base::fs::join(root, f.path), kMaxSurveyFileBytes);
    if (!text) continue;
    PathSet seen;
    std::vector<std::string> doors;
    for (const auto& spec : targets(f.lang, *text)) {
      std::string to = resolve(f.path, f.lang, spec, gathered, modules, folders);
      if (!to.empty()) {
        if (to != f.path) g.counts[Pair::of(f.path, to)] += 1;
        continue;
      }
      if (importer::MatchDoor(f.lang, spec) && seen.insert(spec).second) doors.push_back(spec);
    }
    for (auto& name : globalDoors(f.lang, *text)) {
      if (seen.insert(name).second) doors.push_back(std::move(name));
    }
    if (doors.empty()) continue;
    std::sort(doors.begin(), doors.end());
    g.doors[f.path] = std::move(doors);
  }
  return g;
}

}  // namespace runner::features

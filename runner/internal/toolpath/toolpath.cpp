#include "runner/internal/toolpath/toolpath.h"

#include <algorithm>
#include <functional>

#include "base/fs.h"
#include "base/lookpath.h"

namespace runner::toolpath {
namespace {

// Joins like a path join but keeps a relative result relative when home is unknown.
std::string place(std::initializer_list<std::string_view> parts) { return base::fs::join(parts); }

// Every "<dir>/<version>/<rest...>/name" that exists as an entry (a dangling link counts), for
// each entry of dir, sorted in descending text order.
std::vector<std::string> versionMatches(const std::string& dir,
                                        std::initializer_list<std::string_view> rest,
                                        const std::string& name) {
  std::vector<std::string> out;
  auto entries = base::fs::readDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    std::string p = base::fs::join(dir, e.name);
    for (auto part : rest) p = base::fs::join(p, part);
    p = base::fs::join(p, name);
    if (base::fs::lstat(p)) out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

}  // namespace

std::vector<std::string> candidates(const std::string& home, const std::string& name) {
  std::vector<std::string> out = {
      place({home, ".local", "bin", name}),    place({home, ".grok", "bin", name}),
      place({home, ".claude", "local", name}), place({home, ".bun", "bin", name}),
      place({home, ".cargo", "bin", name}),    place({"/opt/homebrew/bin", name}),
      place({"/usr/local/bin", name}),
  };
  for (auto& m : versionMatches(place({home, ".local", "share", "fnm", "node-versions"}),
                                {"installation", "bin"}, name)) {
    out.push_back(std::move(m));
  }
  for (auto& m : versionMatches(place({home, ".nvm", "versions", "node"}), {"bin"}, name)) {
    out.push_back(std::move(m));
  }
  std::string pnpm = place({home, "Library", "pnpm", name});
  if (base::fs::stat(pnpm)) out.push_back(std::move(pnpm));
  return out;
}

std::string Find(const std::vector<std::string>& names, const std::string& home) {
  for (const auto& name : names) {
    if (name.empty()) continue;
    if (auto p = base::lookPath(name)) return *p;
  }
  for (const auto& name : names) {
    if (name.empty()) continue;
    for (const auto& c : candidates(home, name)) {
      auto info = base::fs::stat(c);
      if (info && !info->isDir()) return c;
    }
  }
  return "";
}

}  // namespace runner::toolpath

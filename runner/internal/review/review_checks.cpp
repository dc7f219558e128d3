#include "runner/internal/review/review_checks.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/workspace/tables.h"

namespace runner::review {

using runner::gitops::gitExecEnv;
using runner::gitops::gitOut;
using runner::gitops::GitRun;
using runner::gitops::kGitShort;
using runner::workspace::checkKindOf;
using runner::workspace::isRiskyScript;
using runner::workspace::isWatchCommand;
using runner::workspace::Runnable;

base::json::Value HarnessOutcome::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["name"] = name;
  v["cmd"] = cmd;
  base::json::omitEmpty(v, "cwd", cwd);
  v["ok"] = ok;
  v["cached"] = cached;
  base::json::omitEmpty(v, "tail", tail);
  v["exitCode"] = exitCode;
  return v;
}

std::optional<CheckOf> checkOf(std::string_view name, std::string_view cmd) {
  if (isRiskyScript(name) || isRiskyScript(cmd)) return std::nullopt;
  // The name says what a script is for; the command only when the name says nothing.
  for (std::string_view text : {base::trimView(name), base::trimView(cmd)}) {
    if (auto k = checkKindOf(text)) return CheckOf{k->rank, std::string(k->kind)};
  }
  return std::nullopt;
}

std::string ownerOf(std::string_view file, const std::vector<std::string>& modules) {
  const std::string* best = nullptr;
  for (const auto& m : modules) {
    if (m.empty()) continue;
    if (base::fs::isInside(m, file) && (!best || m.size() > best->size())) best = &m;
  }
  return best ? *best : std::string();
}

HarnessPlan planHarness(const std::vector<std::string>& changed,
                        const std::vector<Runnable>& runnables, bool full, int limit) {
  if (limit < 1) limit = kHarnessLimit;
  std::vector<std::string> modules;
  for (const auto& r : runnables) {
    if (std::find(modules.begin(), modules.end(), r.cwd) == modules.end()) modules.push_back(r.cwd);
  }
  std::set<std::string> touched;
  if (full) {
    touched.insert(modules.begin(), modules.end());
  } else {
    for (const auto& f : changed) touched.insert(ownerOf(f, modules));
  }

  HarnessPlan plan;
  std::vector<HarnessPick> picks;
  for (const auto& module : touched) {
    bool hasRunnables = false;
    std::vector<std::pair<std::string, HarnessPick>> byKind;  // in order of first kind met
    for (const auto& r : runnables) {
      if (r.cwd != module) continue;
      hasRunnables = true;
      if (isWatchCommand(r.cmd)) continue;
      auto kind = checkOf(r.name, r.cmd);
      if (!kind) continue;
      HarnessPick pick{r.name, r.cmd, r.cwd, kind->rank};
      auto it = std::find_if(byKind.begin(), byKind.end(),
                             [&](const auto& e) { return e.first == kind->kind; });
      if (it == byKind.end()) {
        byKind.emplace_back(kind->kind, std::move(pick));
      } else if (pick.cmd.size() < it->second.cmd.size()) {
        it->second = std::move(pick);
      }
    }
    if (byKind.empty()) {
      if (hasRunnables || !module.empty()) {
        plan.uncovered.push_back(module.empty() ? "(repo root)" : module);
      }
      continue;
    }
    for (auto& [kind, pick] : byKind) picks.push_back(std::move(pick));
  }
  std::sort(picks.begin(), picks.end(), [](const HarnessPick& a, const HarnessPick& b) {
    return std::tie(a.rank, a.cwd, a.name) < std::tie(b.rank, b.cwd, b.name);
  });
  std::sort(plan.uncovered.begin(), plan.uncovered.end());
  size_t n = std::min(picks.size(), static_cast<size_t>(limit));
  plan.run.assign(picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(n));
  plan.leftOver.assign(picks.begin() + static_cast<std::ptrdiff_t>(n), picks.end());
  return plan;
}

std::vector<std::string> dirtyPathsOf(std::string_view porcelain) {
  std::vector<std::string> out;
  for (const std::string& text : base::split(porcelain, '\n')) {
    std::string_view line = text;
    if (line.size() <= 3) continue;
    // Deleted paths have no content to hash.
    if (line.substr(0, 2).find('D') != std::string_view::npos) continue;
    std::string_view path = base::trimView(line.substr(3));
    if (size_t arrow = path.find(" -> "); arrow != std::string_view::npos) {
      path = path.substr(arrow + 4);
    }
    if (path.starts_with('"')) path.remove_prefix(1);
    if (path.ends_with('"')) path.remove_suffix(1);
    if (!path.empty()) out.emplace_back(path);
  }
  return out;
}

base::Result<std::string> fingerprintOf(const base::Context& ctx, const std::string& ws,
                                        const std::string& folder) {
  std::string dir = base::trim(folder);
  auto scoped = [&dir](std::vector<std::string> args) {
    if (!dir.empty()) {
      args.push_back("--");
      args.push_back(dir);
    }
    return args;
  };
  auto index = gitOut(ctx, ws, kGitShort, scoped({"ls-files", "-s"}));
  if (!index) return base::fail(index.error());
  // Untrimmed: the leading blank of the first status line is part of what changed.
  GitRun status = gitExecEnv(ctx, ws, kGitShort, {},
                             scoped({"status", "--porcelain", "--untracked-files=all"}));
  if (!status) return base::fail(status.error());
  std::string hashes;
  if (auto dirty = dirtyPathsOf(status.out); !dirty.empty()) {
    std::vector<std::string> args{"hash-object", "--"};
    args.insert(args.end(), dirty.begin(), dirty.end());
    auto out = gitOut(ctx, ws, kGitShort, args);
    if (!out) return base::fail(out.error());
    hashes = std::move(*out);
  }
  std::string all = *index;
  all += '\0';
  all += status.out;
  all += '\0';
  all += hashes;
  return base::sha256Hex(all);
}

std::string cacheKey(std::string_view fingerprint, std::string_view cmd, std::string_view folder) {
  std::string all(fingerprint);
  all += '\0';
  all += cmd;
  all += '\0';
  all += folder;
  return base::sha256Hex(all);
}

std::optional<reviewCache::Hit> reviewCache::get(const std::string& key) {
  auto now = now_();
  std::lock_guard l(mu_);
  auto it = byID_.find(key);
  if (it == byID_.end()) return std::nullopt;
  if (now - it->second.at > kMaxAge) {
    byID_.erase(it);
    return std::nullopt;
  }
  return Hit{it->second.exitCode, it->second.lines, it->second.at};
}

void reviewCache::put(const std::string& key, int exitCode, std::vector<std::string> lines,
                      Clock::time_point at) {
  std::lock_guard l(mu_);
  if (byID_.size() > kMaxEntries) byID_.clear();
  byID_[key] = cachedRun{exitCode, std::move(lines), at};
}

size_t reviewCache::size() const {
  std::lock_guard l(mu_);
  return byID_.size();
}

std::string tailOf(const std::vector<std::string>& lines) {
  size_t from = lines.size() > kHarnessTailLines ? lines.size() - kHarnessTailLines : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace runner::review

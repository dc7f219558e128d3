#include "runner/internal/workspace/workspace.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/gitops/git.h"
#include "runner/internal/gitops/repo_glance.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/workspace/root_entries.h"
#include "runner/internal/workspace/status_cache.h"

namespace runner::workspace {

using runner::gitops::gitExecEnv;
using runner::gitops::gitOut;
using runner::gitops::Glance;
using runner::gitops::glanceBranch;
using runner::gitops::glanceOrigin;
using runner::gitops::kGitClone;
using runner::gitops::kGitShort;
using runner::gitops::outsideConfigTouchesOrigin;
using runner::gitops::redactRemoteURL;
using runner::paths::kIDRuleText;
using runner::paths::validID;
using runner::paths::validRef;

std::shared_ptr<StatusCache> newStatusCache() { return std::make_shared<StatusCache>(); }
std::shared_ptr<RootEntries> newRootEntries() { return std::make_shared<RootEntries>(); }

base::json::Value Ensured::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["id"] = id;
  v["path"] = path;
  v["branch"] = branch;
  v["fresh"] = fresh;
  return v;
}

base::json::Value Summary::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["id"] = id;
  v["branch"] = branch;
  v["dirty"] = dirty;
  v["upstream"] = upstream;
  if (!path.empty()) v["path"] = path;
  if (!group.empty()) v["group"] = group;
  return v;
}

base::json::Value Created::toJSON() const {
  base::json::Value v = ws.toJSON();
  v["commit"] = commit;
  v["files"] = files;
  v["upstream"] = upstream;
  return v;
}

namespace {

struct keyTable {
  std::mutex mu;
  // One for every key: waits are rare and short.
  std::condition_variable cv;
  struct entry {
    bool held = false;
    // Holder and waiters.
    int users = 0;
  };
  std::map<std::string, entry> entries;
};

keyTable& keys() {
  static keyTable* t = new keyTable();
  return *t;
}

}  // namespace

KeyLock& KeyLock::operator=(KeyLock&& o) noexcept {
  if (this != &o) {
    unlock();
    key_ = std::move(o.key_);
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

void KeyLock::unlock() {
  if (!held_) return;
  held_ = false;
  keyTable& t = keys();
  {
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(key_);
    if (it != t.entries.end()) {
      it->second.held = false;
      if (--it->second.users == 0) t.entries.erase(it);
    }
  }
  t.cv.notify_all();
}

base::Result<KeyLock> lockKey(const std::string& key, const base::Context& ctx) {
  keyTable& t = keys();
  // Registered before the table's lock is taken: an ended context runs it at once, here.
  base::CancelRegistration woken = ctx.onCancel([&t] {
    std::lock_guard lock(t.mu);
    t.cv.notify_all();
  });
  std::unique_lock lock(t.mu);
  keyTable::entry& e = t.entries[key];
  ++e.users;
  t.cv.wait(lock, [&] { return !e.held || ctx.done(); });
  if (e.held) {
    if (--e.users == 0) t.entries.erase(key);
    lock.unlock();
    return base::fail(ctx.err());
  }
  e.held = true;
  return KeyLock(key);
}

size_t lockedKeys() {
  keyTable& t = keys();
  std::lock_guard lock(t.mu);
  return t.entries.size();
}

std::string realPath(const std::string& path) {
  std::string p = base::fs::clean(path);
  if (auto r = base::fs::realPath(p)) return *r;
  std::string parent = base::fs::dirName(p);
  if (parent == p) return p;
  return base::fs::join(realPath(parent), base::fs::baseName(p));
}

base::Result<std::string> Manager::dir(std::string_view id) const {
  if (!validID(id)) return base::fail(base::inputErr(std::string(kIDRuleText)));
  // What the runner keeps there is no workspace: a clone by that name would let its committed
  // links decide where the runner writes.
  if (isKeptName(id)) {
    return base::fail(base::inputErr(
        base::quote(id) + " is a folder the runner keeps for itself, not a workspace id"));
  }
  return base::fs::join(Root, id);
}

namespace {

// How many status runs one listing has going at once.
constexpr size_t kListingStatusRuns = 4;

bool exists(const std::string& p) { return base::fs::lstat(p).has_value(); }

bool isDirFollow(const std::string& p) {
  auto st = base::fs::stat(p);
  return st && st->isDir();
}

// A clone source that git reads as a folder of this computer (no "://" and no ":" before the
// first "/", or file://) must name, absolutely, a repository that is there: git would otherwise
// take a relative one from the workspaces root and answer with this computer's paths.
base::Status localSourceUsable(std::string_view url) {
  std::string_view path = url;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    if (!url.starts_with("file://")) return {};
    path = url.substr(7);
  } else if (size_t colon = url.find(':'); colon != std::string_view::npos) {
    size_t slash = url.find('/');
    if (slash == std::string_view::npos || slash > colon) return {};
  }
  const std::string given = base::quote(url);
  if (!path.starts_with("/")) {
    return base::fail(base::inputErr("gitUrl " + given + " names a folder by a relative path"));
  }
  std::string folder(path);
  auto st = base::fs::stat(folder);
  if (!st) return base::fail(base::inputErr("gitUrl " + given + ": no such folder"));
  bool repo =
      st->isDir() &&
      (exists(base::fs::join(folder, ".git")) ||
       (exists(base::fs::join(folder, "HEAD")) && isDirFollow(base::fs::join(folder, "objects"))));
  if (!repo) return base::fail(base::inputErr("gitUrl " + given + " is not a git repository"));
  return {};
}

}  // namespace

bool isWorkspaceFolder(const std::string& path) {
  return isDirFollow(path) && exists(base::fs::join(path, ".git"));
}

bool isRunnerFolder(std::string_view name) {
  return name == kWorktreesFolder || name == kRunsFolder;
}

bool isKeptName(std::string_view name) {
  return std::find(kKeptNames.begin(), kKeptNames.end(), name) != kKeptNames.end();
}

base::Result<Ensured> Manager::Ensure(const base::Context& ctx, const gitops::GitAuth& auth,
                                      const std::string& id, const std::string& gitUrl,
                                      const std::string& ref) const {
  auto path = dir(id);
  if (!path) return base::fail(path.error());
  if (!ref.empty()) {
    if (auto st = validRef(ref); !st) return base::fail(st.error());
  }
  // Two ensures of one new id must not clean up each other's clone.
  auto held = lockKey(realPath(*path), ctx);
  if (!held) return base::fail(held.error());
  if (isDirFollow(*path)) {
    if (!exists(base::fs::join(*path, ".git"))) {
      return base::fail(base::inputErr(base::quote(id) +
                                       " exists in the workspaces root but is not a git worktree"));
    }
    auto branch = gitOut(ctx, *path, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!branch) return base::fail(branch.error());
    return Ensured{id, *path, *branch, false};
  }
  if (!gitUrl.empty()) {
    if (gitUrl.starts_with("-"))
      return base::fail(base::inputErr("gitUrl must not start with '-'"));
    if (auto st = localSourceUsable(gitUrl); !st) return base::fail(st.error());
    if (auto st = base::fs::makeDirAll(Root, 0755); !st) return base::fail(st.error());
    auto cloned = gitOut(ctx, auth, Root, kGitClone, {"clone", "--", gitUrl, *path});
    if (!cloned) return base::fail(cloned.error());
    if (!ref.empty()) {
      auto co = gitOut(ctx, *path, kGitShort, {"checkout", ref});
      if (!co) {
        (void)base::fs::removeAll(*path);
        return base::fail(co.error());
      }
    }
    auto branch = gitOut(ctx, *path, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!branch) return base::fail(branch.error());
    return Ensured{id, *path, *branch, true};
  }
  if (auto st = base::fs::makeDirAll(*path, 0755); !st) return base::fail(st.error());
  auto cleanup = [&](const base::Error& e) {
    (void)base::fs::removeAll(*path);
    return base::fail(e);
  };
  if (auto r = gitOut(ctx, *path, kGitShort, {"init"}); !r) return cleanup(r.error());
  if (auto r =
          gitOut(ctx, *path, kGitShort,
                 {"-c", "user.name=Vemora", "-c", "user.email=" + std::string(kLocalAuthorEmail),
                  "commit", "--allow-empty", "-m", "workspace"});
      !r) {
    return cleanup(r.error());
  }
  auto branch = gitOut(ctx, *path, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return cleanup(branch.error());
  return Ensured{id, *path, *branch, true};
}

base::Result<std::vector<Summary>> Manager::List(const base::Context& ctx) const {
  return *listing(&ctx);
}

base::Result<std::vector<Summary>> Manager::List(const base::Context& ctx,
                                                 std::optional<uint64_t>* keptAt) const {
  keptAt->reset();
  return *listing(&ctx, keptAt);
}

std::optional<std::vector<Summary>> Manager::ListKnown() const {
  auto known = listing(nullptr);
  if (!known || !*known) return std::nullopt;
  return std::move(**known);
}

std::optional<base::Result<std::vector<Summary>>> Manager::listing(
    const base::Context* ctx, std::optional<uint64_t>* keptAt) const {
  std::vector<Summary> out;
  // Kept only when every part of it is watched from before the mark is taken, so any change
  // after it moves the count; the root is watched before it is read.
  bool keep = ctx && keptAt && statusCache && statusCache->watchRoot(Root);
  uint64_t mark = 0;
  size_t walks = 0;
  if (keep) {
    statusCache->sync();
    mark = statusCache->changes();
    walks = statusCache->walks();
  }
  // The root's folders that are no workspace (yet), and the entry there that would make one.
  std::vector<std::pair<std::string, std::string>> others;
  auto entries = rootEntries ? rootEntries->read(Root) : base::fs::readDir(Root);
  if (!entries) {
    if (entries.error().is(base::kNotExist)) return out;
    return base::Result<std::vector<Summary>>(base::fail(entries.error()));
  }
  // A page polls this every few seconds: only the status run needs git, the rest is read from
  // the repository's files unless they hold something only git reads right.
  std::optional<bool> outside;    // looked up at the first workspace
  std::vector<std::string> dirs;  // beside out: where each status runs
  for (const auto& e : *entries) {
    // The runner's own folders hold run output and worktrees, never a workspace.
    if (isRunnerFolder(e.name)) continue;
    std::string p = base::fs::join(Root, e.name);
    if (!isWorkspaceFolder(p)) {
      if (keep && isDirFollow(p)) others.emplace_back(p, ".git");
      continue;
    }
    Summary s;
    Glance branch = glanceBranch(p);
    if (branch.state == Glance::kAbsent) {
      // A repository without a commit yet: the first one writes its git folder.
      if (keep) others.emplace_back(base::fs::join(p, ".git"), "");
      continue;
    }
    if (branch.state == Glance::kKnown) {
      s.branch = std::move(branch.value);
    } else {
      if (!ctx) return std::nullopt;
      keep = false;
      auto b = gitOut(*ctx, p, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
      if (!b) continue;
      s.branch = std::move(*b);
    }
    s.id = e.name;
    if (!outside) outside = outsideConfigTouchesOrigin();
    Glance origin = glanceOrigin(p, *outside);
    if (origin.state == Glance::kKnown) {
      s.upstream = redactRemoteURL(origin.value);
    } else if (origin.state == Glance::kAskGit) {
      if (!ctx) return std::nullopt;
      keep = false;
      if (auto o = gitOut(*ctx, p, kGitShort, {"remote", "get-url", "origin"})) {
        s.upstream = redactRemoteURL(*o);
      }
    }
    auto real = base::fs::realPath(p);
    s.path = real ? *real : p;
    out.push_back(std::move(s));
    dirs.push_back(std::move(p));
  }
  // The status runs are what a listing waits on: a few at a time, each workspace's its own.
  // A repository where nothing changed since its last run answers as then.
  std::vector<size_t> runs;
  if (!ctx) {
    // Where nothing may wait: a status memory busy with another call counts as unknown.
    auto known = statusCache ? statusCache->known(dirs) : std::nullopt;
    if (!known) {
      if (!out.empty()) return std::nullopt;
      return out;
    }
    for (size_t i = 0; i < out.size(); ++i) {
      if (!(*known)[i]) return std::nullopt;
      out[i].dirty = *(*known)[i];
    }
    return out;
  }
  if (statusCache) {
    statusCache->sync();
    statusCache->retain(dirs);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    auto known = statusCache ? statusCache->lookup(dirs[i]) : std::nullopt;
    if (known) {
      out[i].dirty = *known;
    } else {
      runs.push_back(i);
    }
  }
  if (keep && !statusCache->watchOthers(others)) keep = false;
  std::atomic<size_t> next{0};
  std::atomic<bool> unkept{false};
  auto status = [&] {
    for (size_t k; (k = next.fetch_add(1)) < runs.size();) {
      size_t i = runs[k];
      auto mark = statusCache ? statusCache->begin(dirs[i]) : std::nullopt;
      auto st = gitExecEnv(*ctx, dirs[i], kGitShort, {}, {"status", "--porcelain"});
      if (st) out[i].dirty = !base::trim(st.out).empty();
      if (!st || !mark || !statusCache->store(dirs[i], *mark, out[i].dirty)) unkept = true;
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t k = 1; k < std::min(runs.size(), kListingStatusRuns); ++k)
      helpers.emplace_back(status);
    status();
  }
  // A workspace first watched here was read before its watches were there.
  if (keep && !unkept && statusCache->walks() == walks) *keptAt = mark;
  return out;
}

}  // namespace runner::workspace

#include "runner/internal/workspace/status_cache.h"

#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::workspace {

namespace {

constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string statKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

std::optional<std::string> readSmall(const std::string& path) {
  auto t = base::fs::readFile(path, 4096);
  if (!t) return std::nullopt;
  return std::string(base::trimView(*t, " \t\r\n"));
}

std::string absoluteFrom(const std::string& base, const std::string& p) {
  return p.starts_with("/") ? p : base::fs::join(base, p);
}

}  // namespace

StatusCache::~StatusCache() = default;

bool StatusCache::open() {
  if (fd_.valid()) return true;
  if (failed_) return false;
  fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_.valid()) failed_ = true;
  return fd_.valid();
}

// What git reads from outside the repository (user and system config, their ignore and
// attribute files, GIT_* variables), as the environment git is started with names them: when any
// of it changes, nothing remembered holds.
std::string StatusCache::outsideKey() const {
  std::vector<std::string> env = runnerenv::Environ();
  std::string key;
  for (const std::string& e : env) {
    if (e.starts_with("GIT_")) {
      key += e;
      key += '\n';
    }
  }
  std::vector<std::string> files{"/etc/gitconfig"};
  std::optional<std::string> home = runnerenv::Lookup(env, "HOME");
  std::string xdg = runnerenv::Lookup(env, "XDG_CONFIG_HOME").value_or("");
  std::string cfg = !xdg.empty() ? xdg : home ? base::fs::join(*home, ".config") : std::string();
  if (!cfg.empty()) {
    for (const char* f : {"config", "ignore", "attributes"}) {
      files.push_back(base::fs::join(cfg, "git", f));
    }
  }
  if (home) files.push_back(base::fs::join(*home, ".gitconfig"));
  for (const char* v : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"}) {
    if (std::string f = runnerenv::Lookup(env, v).value_or(""); !f.empty()) files.push_back(f);
  }
  for (const auto& f : files) {
    key += statKey(f);
    key += '\n';
  }
  return key;
}

void StatusCache::unwatch(const std::string& key, Entry& e) {
  for (int wd : e.wds) {
    auto it = byWd_.find(wd);
    if (it == byWd_.end()) continue;  // the kernel dropped it already
    it->second.erase(key);
    if (it->second.empty()) {
      inotify_rm_watch(fd_.get(), wd);
      byWd_.erase(it);
      gitWds_.erase(wd);
    }
  }
  e.wds.clear();
}

void StatusCache::retain(const std::vector<std::string>& live) {
  std::lock_guard lk(mu_);
  retainLocked(live);
}

void StatusCache::retainLocked(const std::vector<std::string>& live) {
  std::set<std::string_view> keep(live.begin(), live.end());
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    unwatch(it->first, it->second);
    it = entries_.erase(it);
  }
}

void StatusCache::dropAll() {
  for (auto& [wd, keys] : byWd_) inotify_rm_watch(fd_.get(), wd);
  byWd_.clear();
  gitWds_.clear();
  entries_.clear();
}

void StatusCache::drain() {
  if (!fd_.valid()) return;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: nothing remembered can be trusted.
        for (auto& [k, e] : entries_) {
          ++e.changes;
          e.dirty.reset();
          e.rewatch = true;
        }
        continue;
      }
      auto it = byWd_.find(ev->wd);
      if (it == byWd_.end()) continue;
      // Every status run takes git's lock file and drops it when nothing needed writing: a
      // lock says nothing, what git renames it to does.
      if (ev->len > 0 && gitWds_.contains(ev->wd) &&
          std::string_view(ev->name).ends_with(".lock") && !(ev->mask & IN_IGNORED)) {
        continue;
      }
      for (const auto& key : it->second) {
        auto e = entries_.find(key);
        if (e == entries_.end()) continue;
        ++e->second.changes;
        e->second.dirty.reset();
        if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
          e->second.rewatch = true;
        }
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) e->second.rewatch = true;
      }
      if (ev->mask & IN_IGNORED) {
        byWd_.erase(it);
        gitWds_.erase(ev->wd);
      }
    }
  }
}

void StatusCache::sync() {
  std::lock_guard lk(mu_);
  syncLocked();
}

void StatusCache::syncLocked() {
  if (!fd_.valid()) return;
  std::string outside = outsideKey();
  if (outside != outside_) {
    dropAll();
    outside_ = std::move(outside);
  }
  drain();
}

std::optional<bool> StatusCache::lookup(const std::string& worktree) {
  std::lock_guard lk(mu_);
  return lookupLocked(worktree);
}

std::optional<std::vector<std::optional<bool>>> StatusCache::known(
    const std::vector<std::string>& live) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  syncLocked();
  retainLocked(live);
  std::vector<std::optional<bool>> out;
  out.reserve(live.size());
  for (const auto& w : live) out.push_back(lookupLocked(w));
  return out;
}

std::optional<bool> StatusCache::lookupLocked(const std::string& worktree) {
  if (!fd_.valid()) return std::nullopt;
  auto it = entries_.find(worktree);
  if (it == entries_.end() || !it->second.watched || it->second.rewatch) return std::nullopt;
  if (it->second.storedAt != it->second.changes) return std::nullopt;
  return it->second.dirty;
}

bool StatusCache::watchDir(const std::string& dir, const std::string& key, Entry& e, bool git) {
  if (e.wds.size() >= kMaxWatches) return false;
  int wd = inotify_add_watch(fd_.get(), dir.c_str(), kEvents);
  if (wd < 0) return false;
  e.wds.push_back(wd);
  byWd_[wd].insert(key);
  if (git) gitWds_.insert(wd);
  return true;
}

bool StatusCache::watchTree(const std::string& dir, const std::string& key, Entry& e,
                            const std::set<std::string>& skipTop, bool git) {
  if (!watchDir(dir, key, e, git)) return false;
  bool ok = true;
  auto st = base::fs::walk(
      dir,
      [&](const base::fs::WalkEntry& w) {
        if (w.type != base::fs::Type::kDir) return base::fs::WalkAction::kContinue;
        if (w.depth == 1 && skipTop.contains(w.name)) return base::fs::WalkAction::kSkipDir;
        if (!watchDir(w.path, key, e, git)) {
          ok = false;
          return base::fs::WalkAction::kStop;
        }
        return base::fs::WalkAction::kContinue;
      },
      [](const std::string&, const base::Error&) { return base::fs::WalkAction::kSkipDir; });
  return ok && st.has_value();
}

bool StatusCache::watchAll(const std::string& worktree, Entry& e) {
  for (int wd : e.wds) {
    auto it = byWd_.find(wd);
    if (it == byWd_.end()) continue;
    it->second.erase(worktree);
    if (it->second.empty()) {
      inotify_rm_watch(fd_.get(), wd);
      byWd_.erase(it);
      gitWds_.erase(wd);
    }
  }
  e.wds.clear();
  // Submodules keep their state in git folders of their own: not followed here.
  struct stat st {};
  if (::lstat(base::fs::join(worktree, ".gitmodules").c_str(), &st) == 0) return false;
  std::string dotGit = base::fs::join(worktree, ".git");
  if (::lstat(dotGit.c_str(), &st) != 0) return false;
  std::string gitDir;
  if (S_ISDIR(st.st_mode)) {
    gitDir = dotGit;
  } else if (S_ISREG(st.st_mode)) {
    auto text = readSmall(dotGit);
    if (!text || !text->starts_with("gitdir: ")) return false;
    gitDir = absoluteFrom(worktree, text->substr(8));
  } else {
    return false;
  }
  std::string commonDir = gitDir;
  if (auto c = readSmall(base::fs::join(gitDir, "commondir"))) {
    commonDir = absoluteFrom(gitDir, *c);
  }
  // Objects only matter through the refs and the index that name them; logs and hooks not at all.
  static const std::set<std::string> kGitSkip{"objects",   "logs",    "hooks",
                                              "worktrees", "modules", "lfs"};
  if (!watchTree(worktree, worktree, e, {".git"}, false)) return false;
  if (!watchTree(gitDir, worktree, e, kGitSkip, true)) return false;
  if (commonDir != gitDir && !watchTree(commonDir, worktree, e, kGitSkip, true)) return false;
  return true;
}

std::optional<uint64_t> StatusCache::begin(const std::string& worktree) {
  std::lock_guard lk(mu_);
  if (!open()) return std::nullopt;
  std::string outside = outsideKey();
  if (outside != outside_) {
    dropAll();
    outside_ = std::move(outside);
  }
  drain();
  Entry& e = entries_[worktree];
  // A repository that gained submodules since it was watched is one the watches cannot follow.
  struct stat st {};
  if (e.watched && ::lstat(base::fs::join(worktree, ".gitmodules").c_str(), &st) == 0) {
    e.rewatch = true;
  }
  if (!e.watched || e.rewatch) {
    e.rewatch = false;
    e.watched = watchAll(worktree, e);
    if (!e.watched) {
      // Partly watched is as good as not watched: give the watches back.
      unwatch(worktree, e);
      return std::nullopt;
    }
  }
  return e.changes;
}

void StatusCache::store(const std::string& worktree, uint64_t mark, bool dirty) {
  std::lock_guard lk(mu_);
  drain();
  auto it = entries_.find(worktree);
  if (it == entries_.end() || !it->second.watched || it->second.changes != mark) return;
  it->second.dirty = dirty;
  it->second.storedAt = mark;
}

size_t StatusCache::watches() {
  std::lock_guard lk(mu_);
  return byWd_.size();
}

}  // namespace runner::workspace

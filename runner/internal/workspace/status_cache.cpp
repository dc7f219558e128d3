#include "runner/internal/workspace/status_cache.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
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

StatusCache::~StatusCache() {
  if (!events_.joinable()) return;
  events_.request_stop();
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  events_.join();
}

bool StatusCache::open() {
  if (fd_.valid()) return true;
  if (failed_) return false;
  base::UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd.valid() || !wake.valid()) {
    failed_ = true;
    return false;
  }
  fd_ = std::move(fd);
  wake_ = std::move(wake);
  try {
    events_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error&) {
    // Without the thread nothing would ever tell the count of a change.
    fd_.reset();
    wake_.reset();
    failed_ = true;
    return false;
  }
  return true;
}

// Takes in events as they come, so the count is right without a listing asking the kernel.
void StatusCache::run(std::stop_token stop) {
  pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (!stop.stop_requested()) {
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) return;
    std::lock_guard lk(mu_);
    drain();
  }
}

int StatusCache::addSide(Kind kind, const std::string& dir, const std::string& name) {
  int wd = inotify_add_watch(fd_.get(), dir.c_str(), kEvents);
  if (wd >= 0) side_.emplace(wd, Side{kind, dir, name});
  return wd;
}

void StatusCache::release(int wd) {
  if (!byWd_.contains(wd) && !side_.contains(wd)) inotify_rm_watch(fd_.get(), wd);
}

void StatusCache::dropSide(Kind kind) {
  std::vector<int> gone;
  for (auto it = side_.begin(); it != side_.end();) {
    if (it->second.kind == kind) {
      gone.push_back(it->first);
      it = side_.erase(it);
    } else {
      ++it;
    }
  }
  for (int wd : gone) release(wd);
  if (kind == Kind::kRoot) rootWd_ = -1;
}

bool StatusCache::watchRoot(const std::string& root) {
  std::lock_guard lk(mu_);
  if (!open()) return false;
  if (root != root_) {
    dropSide(Kind::kRoot);
    root_ = root;
  }
  if (rootWd_ >= 0) return true;
  // A link would be followed: the watch would then stay on a folder the path no longer names.
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  rootWd_ = addSide(Kind::kRoot, root);
  return rootWd_ >= 0;
}

bool StatusCache::watchOthers(const std::vector<std::pair<std::string, std::string>>& dirs) {
  std::lock_guard lk(mu_);
  if (!open()) return false;
  size_t have = 0;
  for (const auto& [wd, s] : side_) have += s.kind == Kind::kOther ? 1 : 0;
  if (dirs == others_ && have == dirs.size()) return true;
  dropSide(Kind::kOther);
  others_ = dirs;
  for (const auto& [dir, name] : dirs) addSide(Kind::kOther, dir, name);
  return false;
}

// The folder that holds each outside file, or the nearest one above it that is there, watched
// for the entry on the way to the file.
void StatusCache::watchOutside() {
  dropSide(Kind::kOutside);
  for (const std::string& f : outsideFiles(runnerenv::Environ())) {
    std::string name = base::fs::baseName(f);
    for (std::string dir = base::fs::dirName(f);; dir = base::fs::dirName(dir)) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        addSide(Kind::kOutside, dir, name);
        break;
      }
      if (base::fs::dirName(dir) == dir) break;
      name = base::fs::baseName(dir);
    }
  }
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
  for (const auto& f : outsideFiles(env)) {
    key += statKey(f);
    key += '\n';
  }
  return key;
}

std::vector<std::string> StatusCache::outsideFiles(const std::vector<std::string>& env) const {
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
    if (std::string f = runnerenv::Lookup(env, v).value_or(""); !f.empty()) {
      files.push_back(f);
    }
  }
  return files;
}

void StatusCache::unwatch(const std::string& key, Entry& e) {
  for (int wd : e.wds) {
    auto it = byWd_.find(wd);
    if (it == byWd_.end()) continue;  // the kernel dropped it already
    it->second.erase(key);
    if (it->second.empty()) {
      byWd_.erase(it);
      gitWds_.erase(wd);
      release(wd);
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
  bool freed = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    freed = freed || !it->second.wds.empty();
    unwatch(it->first, it->second);
    it = entries_.erase(it);
  }
  // Watches given back may make room for a repository refused for want of them.
  if (freed) {
    for (auto& [k, e] : entries_) e.refused = false;
  }
}

void StatusCache::dropAll() {
  std::vector<int> wds;
  for (auto& [wd, keys] : byWd_) wds.push_back(wd);
  byWd_.clear();
  gitWds_.clear();
  entries_.clear();
  for (int wd : wds) release(wd);
  changes_.fetch_add(1, std::memory_order_release);
}

void StatusCache::sideEvent(const inotify_event& ev) {
  auto [from, to] = side_.equal_range(ev.wd);
  if (from == to) return;
  bool counts = false, gone = (ev.mask & IN_IGNORED) != 0;
  std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
  for (auto it = from; it != to; ++it) {
    const Side& s = it->second;
    if (s.kind == Kind::kRoot || s.name.empty() || s.name == name) counts = true;
    // The watch would follow the root away from its path.
    if (s.kind == Kind::kRoot && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) gone = true;
  }
  if (counts || gone) changes_.fetch_add(1, std::memory_order_release);
  if (!gone) return;
  bool root = false;
  for (auto it = from; it != to; ++it) root = root || it->second.kind == Kind::kRoot;
  side_.erase(ev.wd);
  if (root) rootWd_ = -1;
  if (!(ev.mask & IN_IGNORED)) release(ev.wd);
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
          e.refused = false;
        }
        changes_.fetch_add(1, std::memory_order_release);
        continue;
      }
      sideEvent(*ev);
      auto it = byWd_.find(ev->wd);
      if (it == byWd_.end()) continue;
      // Every status run takes git's lock file and drops it when nothing needed writing: a
      // lock says nothing, what git renames it to does.
      if (ev->len > 0 && gitWds_.contains(ev->wd) &&
          std::string_view(ev->name).ends_with(".lock") && !(ev->mask & IN_IGNORED)) {
        continue;
      }
      changes_.fetch_add(1, std::memory_order_release);
      for (const auto& key : it->second) {
        auto e = entries_.find(key);
        if (e == entries_.end()) continue;
        ++e->second.changes;
        e->second.dirty.reset();
        // A refused repository keeps only its top folder's watch.
        e->second.refused = false;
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
    watchOutside();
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
  if (byWd_.size() >= budget_) return false;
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
  unwatch(worktree, e);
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
  syncLocked();
  Entry& e = entries_[worktree];
  if (e.refused) return std::nullopt;
  // A repository that gained submodules since it was watched is one the watches cannot follow.
  struct stat st {};
  if (e.watched && ::lstat(base::fs::join(worktree, ".gitmodules").c_str(), &st) == 0) {
    e.rewatch = true;
  }
  if (!e.watched || e.rewatch) {
    e.rewatch = false;
    walks_.fetch_add(1);
    e.watched = watchAll(worktree, e);
    if (!e.watched) {
      // Partly watched is as good as not watched: give the watches back, but remember the
      // refusal (the walk is what costs) until the top folder tells of a change.
      unwatch(worktree, e);
      int wd = inotify_add_watch(fd_.get(), worktree.c_str(), kEvents);
      if (wd >= 0) {
        e.wds.push_back(wd);
        byWd_[wd].insert(worktree);
        e.refused = true;
      }
      return std::nullopt;
    }
  }
  return e.changes;
}

bool StatusCache::store(const std::string& worktree, uint64_t mark, bool dirty) {
  std::lock_guard lk(mu_);
  drain();
  auto it = entries_.find(worktree);
  if (it == entries_.end() || !it->second.watched || it->second.changes != mark) return false;
  it->second.dirty = dirty;
  it->second.storedAt = mark;
  return true;
}

size_t StatusCache::watches() {
  std::lock_guard lk(mu_);
  return byWd_.size();
}

}  // namespace runner::workspace

#pragma once

// The listing's memory of each workspace's last status answer, kept while nothing in the
// repository changed: an inotify watch on every folder of the worktree and on the parts of the
// git folders that status reads tells it so. A workspace whose folders cannot all be watched is
// never remembered, and its status runs every time; that refusal is kept (no walk again) until
// something changes in the repository's top folder.
//
// A thread of its own takes in inotify's events as they come and bumps one change count, so a
// listing answered from memory knows it is still right by reading that count alone.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace runner::workspace {

class StatusCache {
 public:
  // Most folders watched for all workspaces together (inotify's watches are the user's, shared
  // with every other program of theirs); a repository that does not fit runs status every time.
  static constexpr size_t kWatchBudget = 8192;

  explicit StatusCache(size_t budget = kWatchBudget) : budget_(budget) {}
  StatusCache(const StatusCache&) = delete;
  StatusCache& operator=(const StatusCache&) = delete;
  ~StatusCache();

  // Takes in what changed since the last call; a listing calls it once before its lookups.
  void sync();
  // The dirty flag stored for `worktree` when nothing it depends on changed since the last sync.
  std::optional<bool> lookup(const std::string& worktree);
  // Called before a status run: makes sure the worktree is watched and answers a mark for
  // `store`, so that a change made while status ran is not lost.
  std::optional<uint64_t> begin(const std::string& worktree);
  // Keeps the answer of the run started at `mark` unless something changed meanwhile (false).
  bool store(const std::string& worktree, uint64_t mark, bool dirty);
  // Forgets every worktree not in `live` (a removed workspace) and gives back its watches.
  void retain(const std::vector<std::string>& live);
  // sync, retain and a lookup of each of `live` in one go, without waiting: nothing while
  // another call holds the memory (setting up a large repository's watches takes long).
  std::optional<std::vector<std::optional<bool>>> known(const std::vector<std::string>& live);

  // Bumped by every change inotify told of in a workspace, the workspaces root, the folders
  // `watchOthers` names and git's configuration outside the repositories. Reads nothing.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
  // Watches the workspaces root's own entries before it is read; false where it cannot be (it
  // is missing, or a link), and changes() then says nothing about it.
  bool watchRoot(const std::string& root);
  // Watches these folders' own entries (the root's folders that are no workspace, which become
  // one when a repository appears there), in place of the last ones named: each a folder and the
  // one entry of it that counts (empty: any). False when they were not all watched before.
  bool watchOthers(const std::vector<std::pair<std::string, std::string>>& dirs);

  // Folders watched now for workspaces, for tests.
  size_t watches();
  // Walks made to watch a workspace's folders, for tests.
  size_t walks() const { return walks_.load(); }

 private:
  enum class Kind { kRoot, kOther, kOutside };
  struct Entry {
    uint64_t changes = 0;  // bumped by every event in its folders
    std::optional<bool> dirty;
    uint64_t storedAt = 0;
    bool watched = false;
    bool rewatch = false;  // a folder appeared: walk again before the next run
    bool refused = false;  // could not all be watched: not walked again until its top changes
    std::vector<int> wds;
  };

  // Under mu_.
  void syncLocked();
  void retainLocked(const std::vector<std::string>& live);
  std::optional<bool> lookupLocked(const std::string& worktree);
  bool open();
  void drain();
  void sideEvent(const struct inotify_event& ev);
  bool watchAll(const std::string& worktree, Entry& e);
  // `git`: a folder of git's own, where lock files come and go with every status run.
  bool watchDir(const std::string& dir, const std::string& key, Entry& e, bool git);
  bool watchTree(const std::string& dir, const std::string& key, Entry& e,
                 const std::set<std::string>& skipTop, bool git);
  void dropAll();
  void unwatch(const std::string& key, Entry& e);
  std::string outsideKey() const;
  std::vector<std::string> outsideFiles(const std::vector<std::string>& env) const;
  void watchOutside();
  void dropSide(Kind kind);
  int addSide(Kind kind, const std::string& dir, const std::string& name = {});
  // Gives a watch back to the kernel once nothing here holds it.
  void release(int wd);
  void run(std::stop_token stop);

  std::mutex mu_;
  const size_t budget_;
  base::UniqueFd fd_;
  base::UniqueFd wake_;  // ends the event thread
  bool failed_ = false;
  std::string outside_;
  std::map<std::string, Entry> entries_;
  std::map<int, std::set<std::string>> byWd_;
  std::set<int> gitWds_;
  // Watches that only bump the count: the root, its other folders, and the folders that hold
  // git's outside configuration (for which only the named entries count).
  struct Side {
    Kind kind;
    std::string dir;
    std::string name;  // but for the root: the one entry that counts (empty: any)
  };
  std::multimap<int, Side> side_;
  int rootWd_ = -1;
  std::string root_;
  std::vector<std::pair<std::string, std::string>> others_;
  std::atomic<uint64_t> changes_{0};
  std::atomic<size_t> walks_{0};
  std::jthread events_;  // last: stopped and joined before the rest goes
};

}  // namespace runner::workspace

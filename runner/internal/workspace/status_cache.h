#pragma once

// The listing's memory of each workspace's last status answer, kept while nothing in the
// repository changed: an inotify watch on every folder of the worktree and on the parts of the
// git folders that status reads tells it so. A workspace whose folders cannot all be watched is
// never remembered, and its status runs every time.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fd.h"

namespace runner::workspace {

class StatusCache {
 public:
  // Most folders watched for one workspace; a larger one runs status every time.
  static constexpr size_t kMaxWatches = 4096;

  StatusCache() = default;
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
  // Keeps the answer of the run started at `mark` unless something changed meanwhile.
  void store(const std::string& worktree, uint64_t mark, bool dirty);
  // Forgets every worktree not in `live` (a removed workspace) and gives back its watches.
  void retain(const std::vector<std::string>& live);
  // sync, retain and a lookup of each of `live` in one go, without waiting: nothing while
  // another call holds the memory (setting up a large repository's watches takes long).
  std::optional<std::vector<std::optional<bool>>> known(const std::vector<std::string>& live);

  // Folders watched now, for tests.
  size_t watches();

 private:
  struct Entry {
    uint64_t changes = 0;  // bumped by every event in its folders
    std::optional<bool> dirty;
    uint64_t storedAt = 0;
    bool watched = false;
    bool rewatch = false;  // a folder appeared: walk again before the next run
    std::vector<int> wds;
  };

  // Under mu_.
  void syncLocked();
  void retainLocked(const std::vector<std::string>& live);
  std::optional<bool> lookupLocked(const std::string& worktree);
  bool open();
  void drain();
  bool watchAll(const std::string& worktree, Entry& e);
  // `git`: a folder of git's own, where lock files come and go with every status run.
  bool watchDir(const std::string& dir, const std::string& key, Entry& e, bool git);
  bool watchTree(const std::string& dir, const std::string& key, Entry& e,
                 const std::set<std::string>& skipTop, bool git);
  void dropAll();
  void unwatch(const std::string& key, Entry& e);
  std::string outsideKey() const;

  std::mutex mu_;
  base::UniqueFd fd_;
  bool failed_ = false;
  std::string outside_;
  std::map<std::string, Entry> entries_;
  std::map<int, std::set<std::string>> byWd_;
  std::set<int> gitWds_;
};

}  // namespace runner::workspace

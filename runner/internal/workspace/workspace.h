#pragma once

// The workspace manager: the workspaces root and the mapping of workspace ids to folders.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::workspace {

struct WorktreeEntry;
struct WorktreeCreated;
class StatusCache;
class RootEntries;
struct WarmState;
struct RoomWorktree;

// Fixed errors that callers match through any wrapping.
inline const base::ErrorKind kAlreadyRepo{"that folder is already a git repository"};
inline const base::ErrorKind kFolderExists{"that folder already exists and is not empty"};
inline const base::ErrorKind kNotGitRepo{"directory is not a git repository"};

// The committer of the first commit when git knows no identity of its own.
inline constexpr std::string_view kLocalAuthorEmail = "runner@vemora.localhost";

// The answer of making sure a workspace exists.
struct Ensured {
  std::string id;
  std::string path;
  std::string branch;
  bool fresh = false;
  base::json::Value toJSON() const;
};

// One workspace of the listing.
struct Summary {
  std::string id;
  std::string branch;
  bool dirty = false;
  std::string upstream;
  std::string path;
  std::string group;
  base::json::Value toJSON() const;
};

// A project made by CreateLocal.
struct Created {
  Ensured ws;
  std::string commit;
  int64_t files = 0;
  std::string upstream;
  base::json::Value toJSON() const;
};

// Starts a task that outlives the request on the caller's own threads; false when none could be
// made, and the task then never runs.
using StartTask = std::function<bool(std::function<void(std::stop_token)>)>;

std::shared_ptr<StatusCache> newStatusCache();
std::shared_ptr<RootEntries> newRootEntries();

struct Manager {
  Manager() = default;
  explicit Manager(std::string root) : Root(std::move(root)) {}

  // The workspaces root; every workspace is the entry named by its id directly below it.
  std::string Root;
  // The user's home folder (empty when unknown) and the runner's settings, as the assembly was
  // given them; the features that serve the workspaces read theirs from here.
  std::string Home;
  base::Environment Env;

  // Replaceable for tests; empty means the real one: the clock of the warm-up's state stamps and
  // of its stale rule, the copy-on-write clone of one folder (the caller deletes what a failed
  // clone left), and the probe that a loopback port is free for a lane.
  std::function<base::SysTime()> warmClock;
  std::function<base::Status(const base::Context& ctx, const std::string& source,
                             const std::string& destination)>
      warmClone;
  std::function<bool(int port)> lanePortProbe;
  // The listing's last status answers, shared by copies of the manager.
  std::shared_ptr<StatusCache> statusCache = newStatusCache();
  // Root's entries as last read, shared the same way.
  std::shared_ptr<RootEntries> rootEntries = newRootEntries();

  // Root joined with the id; an id that breaks the id rule is a client-input error.
  base::Result<std::string> dir(std::string_view id) const;

  // Opens the workspace when it exists, else clones gitUrl (checking out ref) through auth or
  // starts an empty repository. Calls for one id are serialised so a failed attempt never removes
  // another's clone.
  base::Result<Ensured> Ensure(const base::Context& ctx, const gitops::GitAuth& auth,
                               const std::string& id, const std::string& gitUrl,
                               const std::string& ref) const;
  // The workspaces under Root in name order, without their groups.
  base::Result<std::vector<Summary>> List(const base::Context& ctx) const;
  // The same, and in `*keptAt` the status memory's change count the answer stays right at, when
  // all it holds is watched (else nothing): until statusCache->changes() moves on from it.
  base::Result<std::vector<Summary>> List(const base::Context& ctx,
                                          std::optional<uint64_t>* keptAt) const;
  // The same listing from the repositories' files and the status answers remembered, running no
  // git: nothing when a workspace needs a git run to tell it, or the folder cannot be read.
  std::optional<std::vector<Summary>> ListKnown() const;

  // A new project folder under parent with a repository, the given files and a first commit (made
  // through auth), registered as a workspace.
  base::Result<Created> CreateLocal(const base::Context& ctx, const gitops::GitAuth& auth,
                                    const std::string& parent, const std::string& name,
                                    const std::map<std::string, std::string>& files) const;
  // Registers an existing folder outside Root, starting a repository first when asked.
  base::Result<Ensured> OpenLocal(const base::Context& ctx, const std::string& path,
                                  bool initGit) const;
  // Links folder (a cleaned absolute path) into Root; answers the id and whether the link is new.
  base::Result<std::pair<std::string, bool>> registerLocal(const std::string& folder) const;
  // An input error when folder lies at or below Root, links resolved on both.
  base::Status outsideRoot(const std::string& folder) const;

  // ---- worktrees (worktrees.cpp) ----
  // The worktrees of the repository at dir with their state, in git's order.
  base::Result<std::vector<WorktreeEntry>> Worktrees(const base::Context& ctx,
                                                     const std::string& dir) const;
  // Adds a worktree for branch (made at ref when new) at path, or beside the repository when
  // path is empty, and makes it a workspace; with warm, its warm-up runs through `startTask`. When
  // only the registration failed, the record comes with the error and the worktree stays.
  std::pair<WorktreeCreated, base::Status> AddWorktree(
      const base::Context& ctx, const std::string& dir, const std::string& branch,
      const std::string& path, const std::string& ref, bool warm, const StartTask& startTask) const;
  base::Result<std::string> registerWorktree(const std::string& path) const;
  // Removes the worktree git lists at path (in any form that resolves to the same folder),
  // refusing one with changes unless forced. The entry comes back with the dirty refusal and on
  // success.
  std::pair<WorktreeEntry, base::Status> RemoveWorktree(const base::Context& ctx,
                                                        const std::string& dir,
                                                        const std::string& path, bool force) const;
  // Deletes the links in Root that point to path.
  void unregisterWorktree(const std::string& path) const;
  // Real folder path to workspace id, for every folder or link to one in Root.
  std::map<std::string, std::string> workspaceByPath() const;

  // ---- room worktrees (room_worktrees.cpp) ----
  // The participant's worktree of the room's topic, made on its own branch when missing.
  base::Result<RoomWorktree> EnsureRoomWorktree(const base::Context& ctx, const std::string& id,
                                                const std::string& topic,
                                                const std::string& participant) const;
  // Removes it (nothing there is success); refuses uncommitted files unless forced.
  base::Status ReleaseRoomWorktree(const base::Context& ctx, const std::string& id,
                                   const std::string& topic, const std::string& participant,
                                   bool force) const;
  // Removes the clean room worktrees of the workspace whose folder is older than `age`.
  base::Result<int64_t> SweepRoomWorktrees(const base::Context& ctx, const std::string& id,
                                           base::Duration age) const;
  // SweepRoomWorktrees over every workspace; failures of single workspaces are left out.
  base::Result<int64_t> SweepAllRoomWorktrees(const base::Context& ctx, base::Duration age) const;

  // ---- warm-up (warm.cpp) ----
  // Brings the repository's ignored dependency folders into the new worktree; reports only
  // through the state file.
  void WarmWorktree(const base::Context& ctx, const std::string& repo,
                    const std::string& worktree) const;
  // The state as the listing shows it: "cold" when none was written, "failed" for a warm-up
  // that stopped writing.
  struct WarmState WarmState(const std::string& worktree) const;
  void setWarmState(const std::string& worktree, struct WarmState state) const;
  void warmFailed(const std::string& worktree, const std::vector<std::string>& folders,
                  size_t index, const base::Error& err) const;
  std::string warmFile(const std::string& worktree) const;

 private:
  // List's work; without a context it runs no git and gives nothing where it would.
  std::optional<base::Result<std::vector<Summary>>> listing(
      const base::Context* ctx, std::optional<uint64_t>* keptAt = nullptr) const;
};

// Whether an entry of the workspaces root is a workspace: a folder (links followed) holding a
// repository. The runner's own folders there (agent and room worktrees) hold none.
bool isWorkspaceFolder(const std::string& path);
// The runner's own folders in the workspaces root: agent and room worktrees, agent runs' output.
inline constexpr const char* kWorktreesFolder = ".worktrees";
inline constexpr const char* kRunsFolder = ".runs";
// Whether a name in the workspaces root is one of the runner's own folders.
bool isRunnerFolder(std::string_view name);
// Every name the runner keeps in the workspaces root for itself: its own folders, the root's own
// project files (its media index, its flows), lane ports and warm-up records.
inline constexpr const char* kRootProjectFolder = ".vemora";
inline constexpr const char* kLanePortsFolder = ".lane";
inline constexpr const char* kWarmFolder = ".warm";
inline constexpr std::array<std::string_view, 5> kKeptNames = {
    kWorktreesFolder, kRunsFolder, kRootProjectFolder, kLanePortsFolder, kWarmFolder};
// Whether a name is one the runner keeps: never a workspace id.
bool isKeptName(std::string_view name);
// The workspace id made from a folder name.
std::string localID(std::string_view name);
// A single folder name: not blank, ".", "..", and without separators or NUL.
base::Status validFolderName(std::string_view name);
// The identity options a first commit needs: none when git knows the user, else a fixed one.
std::vector<std::string> commitIdentity(const base::Context& ctx, const std::string& folder);
// A process-wide lock named by a key (a folder path), held until the object goes.
class KeyLock {
 public:
  KeyLock() = default;
  explicit KeyLock(std::string key) : key_(std::move(key)), held_(true) {}
  KeyLock(KeyLock&& o) noexcept : key_(std::move(o.key_)), held_(std::exchange(o.held_, false)) {}
  KeyLock& operator=(KeyLock&& o) noexcept;
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  ~KeyLock() { unlock(); }
  void unlock();

 private:
  std::string key_;
  bool held_ = false;
};
// Waits for the key's lock until the context ends (its error then). The table keeps a key only
// while someone holds or waits for it.
base::Result<KeyLock> lockKey(const std::string& key, const base::Context& ctx = {});
// Keys someone holds or waits for.
size_t lockedKeys();

// The path cleaned and its links resolved; where that fails, the parent resolved so with the last
// name joined back (a root is returned cleaned). Folders are compared only through this and
// base::fs::isInside.
std::string realPath(const std::string& path);

}  // namespace runner::workspace

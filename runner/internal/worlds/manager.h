#pragma once

// The task worlds of one runner: a worktree per branch with its stack, ports and install, and the
// variables every command started inside a world gets.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_set.h"
#include "runner/internal/worlds/install.h"
#include "runner/internal/worlds/recipe.h"
#include "runner/internal/worlds/world.h"

namespace runner::worlds {

inline const base::ErrorKind ErrBranchCheckedOut{"that branch is checked out already"};

using Vars = std::map<std::string, std::string>;

// What the runner's server asks of its task worlds.
class Worlds {
 public:
  virtual ~Worlds() = default;
  virtual base::Result<World> Create(const base::Context& ctx, const std::string& repo,
                                     const std::string& branch) = 0;
  // The warning names what could not be undone; the error what stopped the delete.
  struct Deleted {
    std::string warning;
    base::Status status;
  };
  virtual Deleted Delete(const base::Context& ctx, const std::string& id) = 0;
  // Nothing when the folder lies in no world.
  virtual std::optional<Vars> EnvFor(const std::string& folder) = 0;
  virtual base::Result<World> Get(const std::string& id) = 0;
  virtual base::Result<std::vector<World>> List() = 0;
  // The record after the operation comes with its error too where there is one.
  struct Outcome {
    std::optional<World> world;
    base::Status status;
  };
  virtual Outcome Reinstall(const base::Context& ctx, const std::string& id) = 0;
  virtual Outcome Reset(const base::Context& ctx, const std::string& id) = 0;
  virtual Outcome Sleep(const base::Context& ctx, const std::string& id) = 0;
  virtual Outcome Up(const base::Context& ctx, const std::string& id) = 0;
};

using InstallFunc = std::function<base::Status(const base::Context&, const std::string& folder,
                                               const InstallPlan&, const Vars& env)>;

class Manager : public Worlds {
 public:
  // On `root` (~/.vemora); touches no file. `home`: where the installs look for per-user programs.
  explicit Manager(std::string root, std::string home = {});
  // Stops the running installs and waits for them.
  ~Manager() override;

  base::Result<World> Create(const base::Context& ctx, const std::string& repo,
                             const std::string& branch) override;
  Deleted Delete(const base::Context& ctx, const std::string& id) override;
  std::optional<Vars> EnvFor(const std::string& folder) override;
  base::Result<World> Get(const std::string& id) override { return Store.Get(id); }
  base::Result<std::vector<World>> List() override { return Store.List(); }
  Outcome Reinstall(const base::Context& ctx, const std::string& id) override;
  Outcome Reset(const base::Context& ctx, const std::string& id) override;
  Outcome Sleep(const base::Context& ctx, const std::string& id) override;
  Outcome Up(const base::Context& ctx, const std::string& id) override;

  // Returns when no install this manager started runs any more.
  void WaitInstalls();
  int64_t runningInstalls();
  // Cancels the running installs and waits for them; later installs do not start.
  void Close();

  const std::string Root;
  worlds::Store Store;
  worlds::Stack Stack;
  InstallFunc Install;
  // How long one install may run.
  base::Duration InstallLimit = std::chrono::minutes(30);

  // The steps of the operations.
  base::Result<std::map<std::string, int>> allocate(const Recipe& recipe);
  void startInstall(const InstallPlan& plan, const World& w, const Recipe& recipe);
  // Returns the entry's token, so that only its own install removes it.
  uint64_t trackInstall(const std::string& id, base::CancelFunc cancel);
  void untrackInstall(const std::string& id, uint64_t token);
  // Cancels the world's install and waits until it has ended.
  void stopInstall(const std::string& id);
  // The ports a create claimed are in its record now, or never will be.
  void unclaim(const std::map<std::string, int>& ports);

 private:
  // The folder a world of that id lives in, made from the id alone.
  std::string worldDir(const std::string& id) const;
  // Removes the worktree: git first, the folder itself when git cannot.
  base::Status removeWorktree(const std::string& repo, const std::string& id);
  // Sets state and reason only, so install fields written meanwhile stay.
  Outcome setState(const std::string& id, const std::string& state,
                   std::optional<std::string> reason, base::Status status);

  struct Running {
    uint64_t token;
    base::CancelFunc cancel;
  };
  std::mutex mu_;
  std::condition_variable untrackedCv_;
  std::map<std::string, Running> cancels_;
  std::set<int> claimed_;
  uint64_t nextToken_ = 0;
  std::mutex countMu_;
  std::condition_variable countCv_;
  int64_t installs_ = 0;
  base::TaskSet tasks_;
};

std::shared_ptr<Manager> NewManager(const std::string& root, const std::string& home = {});

// The worktree step: the record with its path, the worktree added in the repository and the env
// files carried over. A worktree added before a failing copy is removed again.
base::Result<World> Create(const std::string& repo, const std::string& branch,
                           const std::string& root);
bool branchExists(const std::string& repo, const std::string& branch);
// The folder of the repository's checkout that has the branch, or "".
std::string checkedOutAt(const std::string& repo, const std::string& branch);
// Copies the repository's small top-level env files (".env", ".env.*", "*.local") into the
// worktree.
base::Status carry(const std::string& repo, const std::string& worktree);
// The folder with links resolved and cleaned; failing that, absolute and cleaned.
std::string resolve(const std::string& path);
// True when the folder is the world folder or lies below it.
bool inside(const std::string& folder, const std::string& worldDir);

}  // namespace runner::worlds

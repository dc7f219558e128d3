#include "runner/internal/worlds/manager.h"

#include <fmt/format.h>
#include <fnmatch.h>
#include <unistd.h>

#include <set>
#include <stop_token>
#include <utility>

#include "base/duration.h"
#include "base/fs.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::worlds {
namespace {

constexpr int kFirstPort = 15400;
constexpr int64_t kMaxEnvFile = 65536;

struct GitRun {
  bool ok = false;
  std::string error;
  std::string output;
};

// git in the repository, with the cleaned environment; no time limit, as a worktree of a large
// repository may take long to check out.
GitRun git(const std::string& repo, std::vector<std::string> args) {
  base::proc::Command cmd;
  cmd.argv = runnerenv::gitArgv(args);
  cmd.dir = repo;
  cmd.env = runnerenv::Environ();
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.combineOutput = true;
  base::proc::Outcome o = base::proc::run(base::Context::background(), std::move(cmd));
  GitRun out;
  out.ok = o.ok();
  if (!o.ok()) out.error = o.status.error().message();
  out.output = std::string(base::trimUnicodeView(o.stdoutText));
  return out;
}

std::string worldsDir(const std::string& root) { return base::fs::join(root, "worlds"); }

// git's removal, then the folder itself; `dir` is always made from a checked id, never read from
// worlds.json, so a damaged file cannot aim the removal elsewhere.
base::Status removeAt(const std::string& repo, const std::string& dir) {
  GitRun g = git(repo, {"worktree", "remove", "--force", dir});
  if (g.ok) return {};
  if (base::fs::removeAll(dir)) {
    // The repository may still list the folder as a worktree of its own.
    (void)git(repo, {"worktree", "prune"});
    return {};
  }
  return base::fail(base::errorf("git worktree remove: {}: {}", g.error, g.output));
}

bool envFileName(const std::string& name) {
  for (const char* pattern : {".env", ".env.*", "*.local"}) {
    if (::fnmatch(pattern, name.c_str(), 0) == 0) return true;
  }
  return false;
}

// git runs in the repository folder: a relative one would be taken from the runner's own.
base::Status absoluteRepo(const std::string& repo) {
  if (base::fs::isAbs(repo)) return {};
  return base::fail(base::inputErr(
      fmt::format("repo must be an absolute repository folder, not {}", base::quote(repo))));
}

}  // namespace

// ---- the worktree step ----

bool branchExists(const std::string& repo, const std::string& branch) {
  return git(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).ok;
}

std::string checkedOutAt(const std::string& repo, const std::string& branch) {
  GitRun g = git(repo, {"worktree", "list", "--porcelain"});
  if (!g.ok) return "";
  std::string at;
  for (auto line : base::split(g.output, '\n')) {
    if (line.starts_with("worktree ")) at = line.substr(9);
    if (line == "branch refs/heads/" + branch) return at;
  }
  return "";
}

base::Status carry(const std::string& repo, const std::string& worktree) {
  auto entries = base::fs::readDir(repo);
  if (!entries) return base::fail(entries.error());
  for (const auto& e : *entries) {
    if (e.type == base::fs::Type::kDir || !envFileName(e.name)) continue;
    std::string from = base::fs::join(repo, e.name);
    auto info = base::fs::stat(from);
    if (!info || !info->isFile() || info->size > kMaxEnvFile) continue;
    auto data = base::fs::readFile(from, kMaxEnvFile);
    if (!data) return base::fail(data.error());
    // A new file renamed into place: a link the branch put there is replaced, never followed.
    if (auto st = base::fs::writeFileAtomic(base::fs::join(worktree, e.name), *data, 0600); !st) {
      return st;
    }
  }
  return {};
}

base::Result<World> Create(const std::string& repo, const std::string& branch,
                           const std::string& root) {
  if (auto st = absoluteRepo(repo); !st) return base::fail(st.error());
  if (auto st = paths::validRef(branch); !st)
    return base::fail(base::inputErr(st.error().message()));
  World w = New(repo, branch);
  w.path = base::fs::join(worldsDir(root), w.id);
  w.state = "creating";
  // The world's own folder is left to git: that is a world made twice.
  if (auto at = checkedOutAt(repo, branch); !at.empty() && resolve(at) != resolve(w.path)) {
    return base::fail(base::Error(
        ErrBranchCheckedOut,
        fmt::format("branch {} is already checked out at {}; a world needs a branch that no "
                    "other checkout holds",
                    branch, at)));
  }
  if (auto st = base::fs::makePrivateDir(worldsDir(root)); !st) return base::fail(st.error());
  GitRun g = branchExists(repo, branch) ? git(repo, {"worktree", "add", w.path, branch})
                                        : git(repo, {"worktree", "add", "-b", branch, w.path});
  if (!g.ok) return base::fail(base::errorf("git worktree add: {}: {}", g.error, g.output));
  if (auto st = carry(repo, w.path); !st) {
    (void)removeAt(repo, w.path);
    return base::fail(st.error());
  }
  return w;
}

std::string resolve(const std::string& path) {
  if (base::trimView(path).empty()) return "";
  if (auto real = base::fs::realPath(path)) return base::fs::clean(*real);
  if (base::fs::isAbs(path)) return base::fs::clean(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) return base::fs::join(buf, path);
  return base::fs::clean(path);
}

// ---- the manager ----

Manager::Manager(std::string root, std::string home)
    : Root(std::move(root)), Store(base::fs::join(Root, "worlds.json")) {
  Install = [home = std::move(home)](const base::Context& ctx, const std::string& folder,
                                     const InstallPlan& plan, const Vars& env) {
    return worlds::Install(ctx, folder, plan, env, home);
  };
}

Manager::~Manager() { Close(); }

std::shared_ptr<Manager> NewManager(const std::string& root, const std::string& home) {
  return std::make_shared<Manager>(root, home);
}

std::string Manager::worldDir(const std::string& id) const {
  return base::fs::join(worldsDir(Root), id);
}

base::Result<std::map<std::string, int>> Manager::allocate(const Recipe& recipe) {
  // Ports of creates still under way are in no record yet: they count as taken until their
  // record is stored.
  std::lock_guard lock(mu_);
  auto all = Store.List();
  if (!all) return base::fail(all.error());
  std::set<int> taken(claimed_.begin(), claimed_.end());
  for (const auto& w : *all) {
    for (const auto& [name, port] : w.ports) taken.insert(port);
  }
  std::map<std::string, int> out;
  int cursor = kFirstPort;
  for (const auto& service : recipe.Services()) {
    while (true) {
      auto ports = FreePorts(1, cursor);
      if (!ports) return base::fail(ports.error());
      int port = ports->front();
      cursor = port + 1;
      if (!taken.count(port)) {
        out[service] = port;
        break;
      }
    }
  }
  for (const auto& [service, port] : out) claimed_.insert(port);
  return out;
}

void Manager::unclaim(const std::map<std::string, int>& ports) {
  std::lock_guard lock(mu_);
  for (const auto& [service, port] : ports) claimed_.erase(port);
}

base::Result<World> Manager::Create(const base::Context& ctx, const std::string& repo,
                                    const std::string& branch) {
  if (auto st = absoluteRepo(repo); !st) return base::fail(st.error());
  // A store that cannot be read now could not keep the record of what is made next.
  if (auto all = Store.List(); !all) return base::fail(all.error());
  bool branchMade = !branchExists(repo, branch);
  auto made = worlds::Create(repo, branch, Root);
  if (!made) return base::fail(made.error());
  World w = std::move(*made);
  w.compose = FindCompose(w.path);

  // A world without its record could never be deleted: nothing of it stays behind.
  auto unmade = [&](const base::Error& err) -> base::Result<World> {
    (void)removeAt(repo, w.path);
    if (branchMade) (void)git(repo, {"branch", "-D", branch});
    return base::fail(err);
  };
  auto failed = [&](const base::Error& err) -> base::Result<World> {
    w.state = "failed";
    w.reason = err.message();
    if (auto st = Store.Put(w); !st) return unmade(st.error());
    return w;
  };
  auto recipe = ReadRecipe(w.path);
  if (!recipe) return failed(recipe.error());
  auto ports = allocate(*recipe);
  if (!ports) return failed(ports.error());
  struct Unclaim {
    Manager* m;
    std::map<std::string, int> ports;
    ~Unclaim() { m->unclaim(ports); }
  } unclaim{this, *ports};
  w.ports = std::move(*ports);
  if (auto st = WriteOverride(w.path, w.ports, recipe->Expose); !st) return failed(st.error());

  InstallPlan plan = PlanInstall(w.path, *recipe);
  w.installTool = plan.Tool;
  if (!plan.Steps.empty()) {
    w.install = "running";
  } else {
    w.install = "skipped";
    w.installReason = plan.Reason;
  }
  if (w.compose.empty()) {
    w.state = "down";
  } else if (auto st = Stack.Up(ctx, w); !st) {
    w.state = "failed";
    w.reason = st.error().message();
  } else {
    w.state = "up";
  }
  if (auto st = Store.Put(w); !st) return unmade(st.error());
  if (w.install == "running") startInstall(plan, w, *recipe);
  return w;
}

Worlds::Outcome Manager::setState(const std::string& id, const std::string& state,
                                  std::optional<std::string> reason, base::Status status) {
  auto updated = Store.Update(id, [&](World& w) {
    w.state = state;
    if (reason) w.reason = *reason;
  });
  if (!updated) return {std::nullopt, status ? base::Status(base::fail(updated.error())) : status};
  return {std::move(*updated), std::move(status)};
}

Worlds::Outcome Manager::Up(const base::Context& ctx, const std::string& id) {
  auto w = Store.Get(id);
  if (!w) return {std::nullopt, base::fail(w.error())};
  auto st = Stack.Up(ctx, *w);
  if (st) return setState(id, "up", "", {});
  if (st.error().is(ErrNoStack)) return setState(id, "down", std::nullopt, {});
  return setState(id, "failed", st.error().message(), st);
}

Worlds::Outcome Manager::Sleep(const base::Context& ctx, const std::string& id) {
  auto w = Store.Get(id);
  if (!w) return {std::nullopt, base::fail(w.error())};
  if (!w->compose.empty()) {
    auto out = Stack.Run(ctx, w->path, {"-p", w->project, "stop"});
    if (!out) return setState(id, "failed", out.error().message(), base::fail(out.error()));
  }
  return setState(id, "asleep", "", {});
}

Worlds::Outcome Manager::Reset(const base::Context& ctx, const std::string& id) {
  auto w = Store.Get(id);
  if (!w) return {std::nullopt, base::fail(w.error())};
  if (w->compose.empty()) return {std::move(*w), base::fail(base::Error(ErrNoStack))};
  auto recipe = ReadRecipe(w->path);
  if (!recipe) return {std::move(*w), base::fail(recipe.error())};
  auto st = Stack.Reset(ctx, *w, *recipe);
  if (st) return setState(id, "up", "", {});
  return setState(id, "failed", st.error().message(), st);
}

Worlds::Deleted Manager::Delete(const base::Context& ctx, const std::string& id) {
  auto w = Store.Get(id);
  if (!w) return {"", base::fail(w.error())};
  stopInstall(id);
  std::string warning;
  if (!w->compose.empty()) {
    if (auto out = Stack.Run(ctx, w->path, {"-p", w->project, "down", "-v"}); !out) {
      warning = fmt::format(
          "the world is gone, but its containers and volumes could not be removed ({}). When "
          "docker is back: docker compose -p {} down -v",
          out.error().message(), w->project);
    }
  }
  if (!w->path.empty()) {
    if (!validID(id)) {
      return {warning, base::fail(base::errorf("world id {} is not one the runner makes; its "
                                               "folder is left alone",
                                               base::quote(id)))};
    }
    if (auto st = removeAt(w->repo, worldDir(id)); !st) return {warning, st};
  }
  return {warning, Store.Delete(id)};
}

std::optional<Vars> Manager::EnvFor(const std::string& folder) {
  std::string dir = resolve(folder);
  if (dir.empty()) return std::nullopt;
  auto all = Store.List();
  if (!all) return std::nullopt;
  for (const auto& w : *all) {
    std::string wdir = resolve(w.path);
    if (wdir.empty() || !base::fs::isInside(wdir, dir)) continue;
    Vars vars;
    if (auto recipe = ReadRecipe(w.path)) vars = recipe->Env(w.ports);
    vars["VEMORA_WORLD"] = w.id;
    vars["VEMORA_WORLD_BRANCH"] = w.branch;
    return vars;
  }
  return std::nullopt;
}

// ---- installs ----

uint64_t Manager::trackInstall(const std::string& id, base::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  auto it = cancels_.find(id);
  if (it != cancels_.end() && it->second.cancel) it->second.cancel();
  uint64_t token = ++nextToken_;
  cancels_[id] = Running{token, std::move(cancel)};
  return token;
}

void Manager::untrackInstall(const std::string& id, uint64_t token) {
  std::lock_guard lock(mu_);
  auto it = cancels_.find(id);
  if (it != cancels_.end() && it->second.token == token) cancels_.erase(it);
  untrackedCv_.notify_all();
}

void Manager::stopInstall(const std::string& id) {
  base::CancelFunc cancel;
  uint64_t token = 0;
  {
    std::lock_guard lock(mu_);
    auto it = cancels_.find(id);
    if (it == cancels_.end()) return;
    cancel = it->second.cancel;
    token = it->second.token;
  }
  if (cancel) cancel();
  // A cancelled install writes into the world's folder until its process is gone.
  std::unique_lock lock(mu_);
  untrackedCv_.wait(lock, [&] {
    auto it = cancels_.find(id);
    return it == cancels_.end() || it->second.token != token;
  });
}

void Manager::startInstall(const InstallPlan& plan, const World& w, const Recipe& recipe) {
  auto limited = base::withTimeout(base::Context::background(), InstallLimit);
  base::Context ctx = limited.first;
  base::CancelFunc cancel = limited.second;
  uint64_t token = trackInstall(w.id, cancel);
  {
    std::lock_guard lock(countMu_);
    ++installs_;
  }
  auto task = [this, plan, w, recipe, ctx, cancel, token](std::stop_token stop) {
    std::stop_callback onStop(stop, cancel);
    base::Status st = Install(ctx, w.path, plan, recipe.Env(w.ports));
    bool canceled = ctx.done() && ctx.err().is(base::kCanceled);
    if (!canceled) {
      std::string reason;
      if (!st) {
        reason = ctx.done() ? "install timed out after " + base::formatDuration(InstallLimit)
                            : st.error().message();
      }
      (void)Store.Update(w.id, [&](World& rec) {
        rec.install = st ? "done" : "failed";
        rec.installReason = reason;
      });
    }
    cancel();
    untrackInstall(w.id, token);
    std::lock_guard lock(countMu_);
    --installs_;
    countCv_.notify_all();
  };
  if (!tasks_.start(task)) {
    // Closed or out of threads: the install never runs, and says so.
    cancel();
    untrackInstall(w.id, token);
    (void)Store.Update(w.id, [](World& rec) {
      rec.install = "failed";
      rec.installReason = "the runner could not start the install";
    });
    std::lock_guard lock(countMu_);
    --installs_;
    countCv_.notify_all();
  }
}

Worlds::Outcome Manager::Reinstall(const base::Context&, const std::string& id) {
  auto w = Store.Get(id);
  if (!w) return {std::nullopt, base::fail(w.error())};
  auto recipe = ReadRecipe(w->path);
  if (!recipe) return {std::nullopt, base::fail(recipe.error())};
  InstallPlan plan = PlanInstall(w->path, *recipe);
  if (plan.Steps.empty()) {
    auto updated = Store.Update(id, [&](World& rec) {
      rec.install = "skipped";
      rec.installTool = plan.Tool;
      rec.installReason = plan.Reason;
    });
    if (!updated) return {std::nullopt, base::fail(updated.error())};
    return {std::move(*updated), {}};
  }
  auto updated = Store.Update(id, [&](World& rec) {
    rec.install = "running";
    rec.installTool = plan.Tool;
    rec.installReason = "";
  });
  if (!updated) return {std::nullopt, base::fail(updated.error())};
  startInstall(plan, *updated, *recipe);
  return {std::move(*updated), {}};
}

void Manager::WaitInstalls() {
  std::unique_lock lock(countMu_);
  countCv_.wait(lock, [this] { return installs_ == 0; });
}

int64_t Manager::runningInstalls() {
  std::lock_guard lock(countMu_);
  return installs_;
}

void Manager::Close() { tasks_.close(); }

}  // namespace runner::worlds

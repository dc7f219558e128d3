#include "runner/internal/workspace/warm.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::workspace {

using runner::gitops::gitExecEnv;
using runner::gitops::kGitShort;

namespace {

// How a state that was never written shows its time.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

constexpr const char* kDependencyFolders[] = {"node_modules", ".venv"};

// Folders whose relative path has this many parts are not entered.
constexpr int kWarmWalkDepth = 4;

bool refusesClone(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == EXDEV || err == EINVAL || err == ENOTTY ||
         err == ENOSYS;
}

base::Status cloneFile(const std::string& from, const std::string& to, mode_t mode) {
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return base::fail(base::sysError("open " + from, errno));
  base::UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return base::fail(base::sysError("create " + to, errno));
  if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
    int err = errno;
    if (refusesClone(err)) return base::fail(base::wrapf(base::Error(kNoClone), "{} (linux)"));
    return base::fail(base::sysError("clone " + from, err));
  }
  if (::fchmod(out.get(), mode) != 0) return base::fail(base::sysError("chmod " + to, errno));
  return {};
}

}  // namespace

base::json::Value WarmState::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["status"] = status;
  if (!note.empty()) v["note"] = note;
  v["done"] = done;
  v["total"] = total;
  v["at"] = at ? base::formatRFC3339Nano(*at) : std::string(kZeroTime);
  return v;
}

WarmState WarmState::of(std::string status, int64_t done, int64_t total, std::string note) {
  WarmState s;
  s.status = std::move(status);
  s.note = std::move(note);
  s.done = done;
  s.total = total;
  return s;
}

base::Result<WarmState> WarmState::fromJSON(const base::json::Value& v) {
  if (!v.is_object()) return base::fail(base::Error(base::json::kInvalid));
  base::json::Reader r(v);
  WarmState s;
  s.status = r.str("status");
  s.note = r.str("note");
  s.done = r.i64("done");
  s.total = r.i64("total");
  std::string at = r.str("at");
  if (const base::Error* e = r.error()) return base::fail(*e);
  if (s.status.empty()) return base::fail(base::Error(base::json::kInvalid, "no status"));
  if (!at.empty() && at != kZeroTime) {
    auto t = base::parseRFC3339(at);
    if (!t) return base::fail(t.error());
    s.at = *t;
  }
  return s;
}

std::string Manager::warmFile(const std::string& worktree) const {
  std::string real = realPath(worktree);
  std::string key = base::hexEncode(base::sha256(real).substr(0, 8));
  return base::fs::join(Root, kWarmFolder, key + ".json");
}

void Manager::setWarmState(const std::string& worktree, struct WarmState state) const {
  state.at = warmClock ? warmClock() : std::chrono::system_clock::now();
  std::string file = warmFile(worktree);
  if (!base::fs::makeDirAll(base::fs::dirName(file), 0755)) return;
  // Through a temporary file, so a listing never reads half a state.
  (void)base::fs::writeFileAtomic(file, base::json::encode(state.toJSON()), 0644);
}

struct WarmState Manager::WarmState(const std::string& worktree) const {
  auto v = base::json::readFile(warmFile(worktree));
  if (!v) return runner::workspace::WarmState::of("cold");
  auto s = runner::workspace::WarmState::fromJSON(*v);
  if (!s) return runner::workspace::WarmState::of("cold");
  base::SysTime now = warmClock ? warmClock() : std::chrono::system_clock::now();
  if (s->status == "warming" && (!s->at || now - *s->at > kWarmStale)) {
    s->status = "failed";
    s->note =
        "the warm-up stopped without finishing (the runner was probably restarted); start it again";
  }
  return *s;
}

void Manager::warmFailed(const std::string& worktree, const std::vector<std::string>& folders,
                         size_t index, const base::Error& err) const {
  setWarmState(worktree,
               runner::workspace::WarmState::of(
                   "cold", static_cast<int64_t>(index), static_cast<int64_t>(folders.size()),
                   fmt::format("could not clone {}: {}", folders[index], err)));
}

std::pair<std::vector<std::string>, bool> laneFileDirs(const std::string& repo) {
  // Beneath the repository: a lane file that is a link elsewhere, or a FIFO, is no lane file.
  auto text = base::fs::readFileBeneath(repo, ".vemora/lane.json", 1 << 20);
  if (!text) return {{}, false};
  auto v = base::json::parse(*text);
  if (!v || !v->is_object()) return {{}, false};
  std::vector<std::string> entries;
  if (auto it = v->find("warm"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) return {{}, false};
    for (const auto& e : *it) {
      if (!e.is_string()) return {{}, false};
      entries.push_back(e.get<std::string>());
    }
  }
  std::vector<std::string> out;
  for (const auto& raw : entries) {
    std::string trimmed = base::trim(raw);
    if (trimmed.empty()) continue;
    std::string p = base::fs::clean(trimmed);
    if (!base::fs::isBelow(".", p)) continue;
    // A real folder beneath the repository: a listed name that is a link would have the warm-up
    // copy a folder from elsewhere (the home folder, say) into the lane.
    if (base::fs::openBeneath(repo, p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
      out.push_back(p);
    }
  }
  return {out, true};
}

std::vector<std::string> laneWarmDirs(const std::string& repo) {
  if (auto [list, found] = laneFileDirs(repo); found) return list;
  std::vector<std::string> out;
  (void)base::fs::walk(
      base::fs::clean(repo),
      [&](const base::fs::WalkEntry& e) {
        if (e.type != base::fs::Type::kDir) return base::fs::WalkAction::kContinue;
        if (e.name == ".git") return base::fs::WalkAction::kSkipDir;
        for (const char* dep : kDependencyFolders) {
          if (e.name == dep) {
            out.push_back(e.rel);
            return base::fs::WalkAction::kSkipDir;
          }
        }
        return e.depth < kWarmWalkDepth ? base::fs::WalkAction::kContinue
                                        : base::fs::WalkAction::kSkipDir;
      },
      [](const std::string&, const base::Error&) { return base::fs::WalkAction::kSkipDir; });
  return out;
}

bool gitIgnores(const base::Context& ctx, const std::string& repo, const std::string& rel) {
  return gitExecEnv(ctx, repo, kGitShort, {}, {"check-ignore", "-q", "--", rel}).ok();
}

std::pair<std::vector<std::string>, std::vector<std::string>> warmable(
    const base::Context& ctx, const std::string& repo, const std::vector<std::string>& folders) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& f : folders) (gitIgnores(ctx, repo, f) ? out.first : out.second).push_back(f);
  return out;
}

base::Status cloneTreeCoW(const base::Context& ctx, const std::string& source,
                          const std::string& destination) {
  if (base::fs::lstat(destination)) {
    return base::fail(base::Error(base::kExist, destination + " already exists"));
  }
  auto top = base::fs::stat(source);
  if (!top) return base::fail(top.error());
  if (!top->isDir()) return base::fail(base::errorf("{} is not a folder", source));
  // Folders stay writable until everything inside them is made; their own modes come last.
  std::vector<std::pair<std::string, mode_t>> folders{{destination, top->mode}};
  if (::mkdir(destination.c_str(), 0700) != 0) {
    return base::fail(base::sysError("mkdir " + destination, errno));
  }
  base::Status failed;
  auto stop = [&](base::Error e) {
    failed = base::fail(std::move(e));
    return base::fs::WalkAction::kStop;
  };
  auto walked = base::fs::walk(source, [&](const base::fs::WalkEntry& e) {
    if (ctx.done()) return stop(ctx.err());
    std::string to = base::fs::join(destination, e.rel);
    switch (e.type) {
      case base::fs::Type::kDir: {
        auto info = e.lstat();
        if (!info) return stop(info.error());
        if (::mkdir(to.c_str(), 0700) != 0) return stop(base::sysError("mkdir " + to, errno));
        folders.emplace_back(to, info->mode);
        return base::fs::WalkAction::kContinue;
      }
      case base::fs::Type::kSymlink: {
        auto target = base::fs::readLink(e.path);
        if (!target) return stop(target.error());
        if (auto st = base::fs::symlink(*target, to); !st) return stop(st.error());
        return base::fs::WalkAction::kContinue;
      }
      case base::fs::Type::kFile: {
        auto info = e.lstat();
        if (!info) return stop(info.error());
        if (auto st = cloneFile(e.path, to, info->mode); !st) return stop(st.error());
        return base::fs::WalkAction::kContinue;
      }
      default:
        // Sockets, pipes and devices belong to a running program, not to the installed tree.
        return base::fs::WalkAction::kContinue;
    }
  });
  if (!failed) return failed;
  if (!walked) return walked;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (::chmod(it->first.c_str(), it->second) != 0) {
      return base::fail(base::sysError("chmod " + it->first, errno));
    }
  }
  return {};
}

void Manager::WarmWorktree(const base::Context& ctx, const std::string& repo,
                           const std::string& worktree) const {
  auto [ignored, other] = warmable(ctx, repo, laneWarmDirs(repo));
  if (ignored.empty()) {
    std::string note =
        "nothing to warm up: this project has no dependency folders next to the code";
    if (!other.empty()) {
      std::string list;
      for (const auto& f : other) list += (list.empty() ? "" : ", ") + f;
      note = "git tracks " + list +
             ", so copying it would make the new tree look dirty; ignore it in .gitignore first";
    }
    setWarmState(worktree, runner::workspace::WarmState::of("cold", 0, 0, note));
    return;
  }
  int64_t total = static_cast<int64_t>(ignored.size());
  setWarmState(worktree, runner::workspace::WarmState::of("warming", 0, total));
  for (size_t i = 0; i < ignored.size(); ++i) {
    std::string source = base::fs::join(repo, ignored[i]);
    std::string destination = base::fs::join(worktree, ignored[i]);
    if (auto st = base::fs::makeDirAll(base::fs::dirName(destination), 0755); !st) {
      return warmFailed(worktree, ignored, i, st.error());
    }
    // What is already there is the user's; only what the clone made may be deleted.
    if (base::fs::lstat(destination)) {
      return warmFailed(worktree, ignored, i,
                        base::Error(base::kExist, destination + " already exists"));
    }
    auto st =
        warmClone ? warmClone(ctx, source, destination) : cloneTreeCoW(ctx, source, destination);
    if (!st) {
      (void)base::fs::removeAll(destination);
      return warmFailed(worktree, ignored, i, st.error());
    }
    setWarmState(worktree,
                 runner::workspace::WarmState::of("warming", static_cast<int64_t>(i) + 1, total));
  }
  setWarmState(worktree, runner::workspace::WarmState::of("warm", total, total));
}

}  // namespace runner::workspace

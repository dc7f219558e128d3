#include "runner/internal/gitops/git_read.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "base/fs.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/gitops/repo_glance.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::gitops {
namespace {

const std::set<std::string, std::less<>> kUserVerbs{
    "add",    "am",    "apply",   "branch",    "checkout", "cherry-pick", "clean", "clone",
    "commit", "fetch", "init",    "ls-remote", "merge",    "mv",          "pull",  "push",
    "rebase", "reset", "restore", "revert",    "rm",       "switch",      "tag",
};

// Sub-commands of "remote" that change the repository's configuration or talk to the remote.
const std::set<std::string, std::less<>> kRemoteChanges{
    "add", "prune", "remove", "rename", "rm", "set-branches", "set-head", "set-url", "update",
};

const std::set<std::string, std::less<>> kStartsNothing{"config", "var", "version",
                                                        "check-ref-format"};

// Past its global options: the verb and the word after it, empty where there is none.
std::pair<std::string_view, std::string_view> verbOf(const std::vector<std::string>& args) {
  size_t at = runnerenv::gitVerbAt(args);
  if (at >= args.size()) return {};
  return {args[at], at + 1 < args.size() ? std::string_view(args[at + 1]) : std::string_view()};
}

// ---- what was read, and whether it is still what git would read ----

struct Stamp {
  std::string path;
  // A folder whose entries change all the time (a repository folder) counts by its identity.
  bool identityOnly = false;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static Stamp of(const std::string& path, bool identityOnly) {
    Stamp s;
    s.path = path;
    s.identityOnly = identityOnly;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return s;
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.type = st.st_mode & S_IFMT;
    if (identityOnly) return s;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
  }
  bool unchanged() const {
    Stamp now = of(path, identityOnly);
    return now.exists == exists && now.dev == dev && now.ino == ino && now.type == type &&
           now.size == size && now.mtime.tv_sec == mtime.tv_sec &&
           now.mtime.tv_nsec == mtime.tv_nsec && now.ctime.tv_sec == ctime.tv_sec &&
           now.ctime.tv_nsec == ctime.tv_nsec;
  }
};

struct ConfigRead {
  // When the reading began: a file changed since then may not be what was read.
  timespec began{};
  std::set<std::string> drivers;
  std::vector<Stamp> stamps;
  std::set<std::string> seen;

  void stamp(const std::string& path, bool identityOnly = false) {
    if (seen.insert(path).second) stamps.push_back(Stamp::of(path, identityOnly));
  }
};

constexpr size_t kRemembered = 256;
constexpr size_t kMaxModules = 64;
constexpr int kModuleDepth = 8;

std::mutex rememberedMu;
std::map<std::string, ConfigRead>& remembered() {
  static std::map<std::string, ConfigRead> m;
  return m;
}

std::string anchored(const std::string& base, std::string_view path) {
  std::string p(path);
  return base::fs::isAbs(p) ? base::fs::clean(p) : base::fs::join(base, p);
}

// An include path as git resolves it: "~/" from HOME, a relative one beside the including file.
std::optional<std::string> includeTarget(const std::string& includer, std::string_view value) {
  std::string v = base::trim(value);
  if (v.empty() || v.starts_with("%(")) return std::nullopt;
  if (v.starts_with("~/")) {
    auto home = runnerenv::ChildValue("HOME");
    if (!home || home->empty()) return std::nullopt;
    return base::fs::join(*home, v.substr(2));
  }
  return anchored(base::fs::dirName(includer), v);
}

// Asks git for the configuration it sees in `dir` (or in the repository `gitDir` when given) and
// notes the filter drivers of the repository's own scopes and every file those came from, the
// included ones too. Reading configuration starts nothing.
bool askGit(const base::Context& ctx, const std::string& dir, const std::string& gitDir,
            ConfigRead& found) {
  std::vector<std::string> args;
  if (!gitDir.empty()) args.push_back("--git-dir=" + gitDir);
  args.insert(args.end(), {"config", "--list", "--show-scope", "--show-origin", "-z"});
  base::proc::Command cmd;
  cmd.argv = runnerenv::gitArgv(args);
  std::vector<std::string> env = runnerenv::Environ();
  env.insert(env.end(), {"GIT_TERMINAL_PROMPT=0", "LC_ALL=C"});
  cmd.env = std::move(env);
  cmd.dir = dir;
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.captureLimit = 8 << 20;
  cmd.timeout = kGitShort;
  base::proc::Outcome o = base::proc::run(ctx, std::move(cmd));
  if (!o.ok() || o.stdoutTruncated) return false;

  std::vector<std::string> fields = base::split(o.stdoutText, '\0');
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    const std::string& scope = fields[i];
    std::string_view origin = fields[i + 1];
    std::string_view entry = fields[i + 2];
    if (scope != "local" && scope != "worktree") continue;
    if (!origin.starts_with("file:")) continue;
    std::string file = anchored(dir, origin.substr(5));
    found.stamp(file);
    size_t nl = entry.find('\n');
    std::string_view key = entry.substr(0, nl);
    std::string_view value = nl == std::string_view::npos ? "" : entry.substr(nl + 1);
    if (key.starts_with("filter.")) {
      size_t last = key.rfind('.');
      if (last > 7) found.drivers.insert(std::string(key.substr(7, last - 7)));
    }
    // A file named by an include that is not there yet would join when it is made.
    if ((key.starts_with("include.") || key.starts_with("includeif.")) && key.ends_with(".path")) {
      if (auto target = includeTarget(file, value)) found.stamp(*target);
    }
  }
  return true;
}

// The repository's own config and worktree config read as files, as git would read them; false
// when one holds what the reader is not sure of (an include among them), for git to answer.
bool readFiles(const std::string& gitDir, const std::string& commonDir, ConfigRead& found) {
  for (const std::string& file :
       {base::fs::join(commonDir, "config"), base::fs::join(gitDir, "config.worktree")}) {
    found.stamp(file);
    auto text = base::fs::readFile(file, 16 << 20);
    if (!text) {
      if (text.error().is(base::kNotExist)) continue;
      return false;
    }
    auto drivers = configFilterDrivers(*text);
    if (!drivers) return false;
    found.drivers.insert(drivers->begin(), drivers->end());
  }
  return true;
}

// The repository folder a work tree's ".git" names, and the folder it shares config and refs
// with; empty when not plainly there or when the environment points git elsewhere.
std::pair<std::string, std::string> repoFoldersOf(const std::string& dir) {
  std::vector<std::string> env = runnerenv::Environ();
  for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"}) {
    if (runnerenv::Lookup(env, v)) return {};
  }
  std::string dotGit = base::fs::join(dir, ".git");
  auto st = base::fs::lstat(dotGit);
  if (!st) return {};
  std::string gitDir;
  if (st->isDir()) {
    gitDir = dotGit;
  } else if (st->isFile()) {
    auto text = base::fs::readFile(dotGit, 4096);
    if (!text) return {};
    std::string_view t = base::trimView(*text, " \t\r\n");
    if (!t.starts_with("gitdir: ")) return {};
    gitDir = anchored(dir, base::trimView(t.substr(8)));
  } else {
    return {};
  }
  std::string commonDir = gitDir;
  std::string pointer = base::fs::join(gitDir, "commondir");
  if (auto text = base::fs::readFile(pointer, 4096)) {
    std::string_view t = base::trimView(*text, " \t\r\n");
    if (t.empty()) return {};
    commonDir = anchored(gitDir, t);
  } else if (!text.error().is(base::kNotExist)) {
    return {};
  }
  return {gitDir, commonDir};
}

// Submodule repositories live in "modules" of the repository folder, nested as deep as their
// names and their own submodules go; each is read as a repository of its own.
void readModules(const base::Context& ctx, const std::string& dir, const std::string& folder,
                 int depth, size_t& count, ConfigRead& found) {
  if (depth > kModuleDepth || count >= kMaxModules) return;
  found.stamp(folder);
  auto entries = base::fs::readDir(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.type != base::fs::Type::kDir || count >= kMaxModules) continue;
    std::string sub = base::fs::join(folder, e.name);
    auto head = base::fs::lstat(base::fs::join(sub, "HEAD"));
    if (head && head->isFile()) {
      ++count;
      found.stamp(sub, true);
      if (!readFiles(sub, sub, found)) (void)askGit(ctx, dir, sub, found);
      readModules(ctx, dir, base::fs::join(sub, "modules"), depth + 1, count, found);
    } else {
      readModules(ctx, dir, sub, depth + 1, count, found);
    }
  }
}

std::optional<ConfigRead> discover(const base::Context& ctx, const std::string& dir) {
  ConfigRead found;
  ::clock_gettime(CLOCK_REALTIME, &found.began);
  found.stamp(base::fs::join(dir, ".git"), true);
  auto [gitDir, commonDir] = repoFoldersOf(dir);
  if (gitDir.empty()) {
    // Not plainly a work tree's top: git says where its configuration is.
    if (!askGit(ctx, dir, "", found)) return std::nullopt;
  } else {
    found.stamp(gitDir, true);
    found.stamp(base::fs::join(gitDir, "commondir"));
    if (!readFiles(gitDir, commonDir, found) && !askGit(ctx, dir, "", found)) return std::nullopt;
    size_t count = 0;
    readModules(ctx, dir, base::fs::join(commonDir, "modules"), 0, count, found);
  }
  found.seen.clear();
  return found;
}

// Only what no change can have overtaken is remembered; file times are coarser than the clock.
bool settled(const ConfigRead& found) {
  constexpr long kCoarse = 50'000'000;
  timespec before = found.began;
  before.tv_nsec -= kCoarse;
  if (before.tv_nsec < 0) {
    before.tv_nsec += 1'000'000'000;
    --before.tv_sec;
  }
  return std::all_of(found.stamps.begin(), found.stamps.end(), [&](const Stamp& s) {
    if (!s.exists || s.identityOnly) return true;
    return s.ctime.tv_sec < before.tv_sec ||
           (s.ctime.tv_sec == before.tv_sec && s.ctime.tv_nsec < before.tv_nsec);
  });
}

}  // namespace

bool keepsFolderPrograms(const std::vector<std::string>& args) {
  auto [verb, sub] = verbOf(args);
  if (verb == "stash") return sub != "list" && sub != "show";
  if (verb == "worktree") return sub != "list";
  if (verb == "remote") return kRemoteChanges.contains(sub);
  return kUserVerbs.contains(verb);
}

bool startsNothing(const std::vector<std::string>& args) {
  auto [verb, sub] = verbOf(args);
  return verb.empty() || kStartsNothing.contains(verb);
}

std::vector<std::string> folderFilterDrivers(const base::Context& ctx, const std::string& dir) {
  std::string key = base::fs::clean(dir);
  std::optional<ConfigRead> known;
  {
    std::lock_guard lock(rememberedMu);
    if (auto it = remembered().find(key); it != remembered().end()) known = it->second;
  }
  if (known && std::all_of(known->stamps.begin(), known->stamps.end(),
                           [](const Stamp& s) { return s.unchanged(); })) {
    return {known->drivers.begin(), known->drivers.end()};
  }
  auto found = discover(ctx, key);
  if (!found) return {};
  std::vector<std::string> out(found->drivers.begin(), found->drivers.end());
  if (!settled(*found)) return out;
  std::lock_guard lock(rememberedMu);
  if (remembered().size() >= kRemembered) remembered().clear();
  remembered()[key] = std::move(*found);
  return out;
}

std::vector<std::string> gitCommandLine(const base::Context& ctx, const std::string& dir,
                                        const std::vector<std::string>& args, bool readForm) {
  if (!readForm && (keepsFolderPrograms(args) || startsNothing(args))) {
    return runnerenv::gitArgv(args);
  }
  return runnerenv::gitReadArgv(args, folderFilterDrivers(ctx, dir));
}

}  // namespace runner::gitops

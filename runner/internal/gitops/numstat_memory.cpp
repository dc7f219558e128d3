#include "runner/internal/gitops/numstat_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::gitops {

struct RememberedCounts {
  struct Counted {
    std::string key;
    int64_t add = 0;
    int64_t del = 0;
    // False: counted while its file may still have been changing; counted again next time.
    bool settled = false;
    bool pairable = false;
    bool attributes = false;
  };
  std::map<std::string, Counted, std::less<>> byPath;
  bool anyPairable = false;
};

namespace {

// Longer than the tick of the clock a file system stamps files with; a file system whose
// stamps carry no nanoseconds counts in whole seconds, perhaps two.
constexpr int64_t kTickNs = 100'000'000;
constexpr int64_t kCoarseTickNs = 2'000'000'000;
// Paths of at most this many bytes are named on git's command line; more are counted whole.
constexpr size_t kMaxNamedBytes = 32 << 10;
constexpr size_t kRememberedRepos = 64;
// A status with more changes than this is counted whole each time rather than held in memory.
constexpr size_t kRememberedChanges = 50'000;

int64_t nsOfTime(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nsOfTime(t);
}

struct StatText {
  std::string stamp;
  bool settled = true;
};

// The stat of a file as text; settled when no write since `began` can have left it unchanged.
void statInto(int dirFd, const std::string& path, int64_t began, StatText& into) {
  struct stat st {};
  if (dirFd < 0 || ::fstatat(dirFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    into.stamp += "-;";
    return;
  }
  into.stamp += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                std::to_string(nsOfTime(st.st_mtim)) + ":" + std::to_string(nsOfTime(st.st_ctim)) +
                ";";
  bool coarse = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  int64_t before = began - (coarse ? kCoarseTickNs : kTickNs);
  if (nsOfTime(st.st_mtim) >= before || nsOfTime(st.st_ctim) >= before) into.settled = false;
}

std::string commonDirOf(const std::string& gitDir) {
  auto text = base::fs::readFile(base::fs::join(gitDir, "commondir"), 4096);
  if (!text) return gitDir;
  std::string t = base::trim(*text);
  if (t.empty()) return gitDir;
  return base::fs::isAbs(t) ? base::fs::clean(t) : base::fs::join(gitDir, t);
}

// What besides the files themselves decides git's counts: the configuration git reads (its
// diff algorithm, rename detection, line-ending conversion) and the attribute files outside the
// work tree.
StatText contextOf(const std::string& gitDir, int64_t began) {
  StatText c;
  auto value = [](std::string_view name) { return runnerenv::ChildValue(name); };
  for (const char* name :
       {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM",
        "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_ATTR_NOSYSTEM", "GIT_DIFF_OPTS"}) {
    auto v = value(name);
    c.stamp += v ? "=" + *v : "!";
    c.stamp += '\0';
  }
  std::string common = commonDirOf(gitDir);
  std::vector<std::string> files{
      base::fs::join(common, "config"), base::fs::join(gitDir, "config.worktree"),
      base::fs::join(common, "info", "attributes"), "/etc/gitconfig", "/etc/gitattributes"};
  std::string home = value("HOME").value_or("");
  std::string xdg = value("XDG_CONFIG_HOME").value_or("");
  if (xdg.empty() && !home.empty()) xdg = base::fs::join(home, ".config");
  if (!home.empty()) files.push_back(base::fs::join(home, ".gitconfig"));
  if (!xdg.empty()) {
    files.push_back(base::fs::join(xdg, "git", "config"));
    files.push_back(base::fs::join(xdg, "git", "attributes"));
  }
  for (const char* name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"}) {
    if (auto v = value(name); v && !v->empty()) files.push_back(*v);
  }
  for (const auto& f : files) {
    c.stamp += f;
    c.stamp += '=';
    statInto(AT_FDCWD, f, began, c);
  }
  return c;
}

std::mutex memoryMu;
std::map<std::string, std::shared_ptr<const RememberedCounts>>& countsMemory() {
  static std::map<std::string, std::shared_ptr<const RememberedCounts>> m;
  return m;
}
std::map<std::string, std::string>& countContexts() {
  static std::map<std::string, std::string> m;
  return m;
}

void rememberCounts(const CountsRecall& recall, std::shared_ptr<const RememberedCounts> counts) {
  std::lock_guard lock(memoryMu);
  if (!recall.contextSettled || !counts || counts->byPath.size() > kRememberedChanges) {
    countsMemory().erase(recall.dir);
    countContexts().erase(recall.dir);
    return;
  }
  if (countsMemory().size() >= kRememberedRepos && !countsMemory().contains(recall.dir)) {
    countsMemory().clear();
    countContexts().clear();
  }
  countsMemory()[recall.dir] = std::move(counts);
  countContexts()[recall.dir] = recall.context;
}

// What the porcelain v2 line says of its change.
struct ChangeKind {
  bool tracked = false;
  // Could be one side of a rename or copy git pairs up across the whole diff, or counts in a way
  // its key does not pin down (a submodule's checked-out commit, a type change).
  bool pairable = false;
  bool attributes = false;
  bool alwaysAgain = false;
};

ChangeKind changeKindOf(const TrackedChange& c) {
  ChangeKind k;
  std::string_view l = c.line;
  k.attributes = c.path == ".gitattributes" || c.path.ends_with("/.gitattributes");
  if (l.starts_with("? ")) return k;
  k.tracked = true;
  if (!l.starts_with("1 ") || l.size() < 7) {
    k.pairable = true;
    return k;
  }
  auto same = [](char ch) { return ch == '.' || ch == 'M'; };
  k.pairable = !same(l[2]) || !same(l[3]);
  if (l[5] == 'S') {
    k.pairable = true;
    k.alwaysAgain = true;
  }
  return k;
}

struct LookedChange {
  const TrackedChange* change = nullptr;
  ChangeKind kind;
  std::string key;
  bool settled = false;
  bool again = false;
};

}  // namespace

CountsRecall recallCounts(const std::string& dir, const std::string& gitDir) {
  CountsRecall r;
  r.dir = base::fs::clean(dir);
  r.began = nowNs();
  StatText c = contextOf(gitDir, r.began);
  r.context = std::move(c.stamp);
  r.contextSettled = c.settled;
  std::lock_guard lock(memoryMu);
  if (auto it = countContexts().find(r.dir);
      it != countContexts().end() && it->second == r.context) {
    r.known = countsMemory()[r.dir];
  }
  r.countWhole = !r.known || r.known->anyPairable;
  return r;
}

NumstatTable countTracked(const base::Context& ctx, const CountsRecall& recall,
                          const std::vector<TrackedChange>& changes,
                          const base::Result<std::string>* fullText) {
  auto root = base::fs::openRoot(recall.dir);
  int rootFd = root ? root->get() : -1;
  std::vector<LookedChange> entries;
  entries.reserve(changes.size());
  for (const auto& c : changes) {
    LookedChange e{&c, changeKindOf(c), {}, false};
    if (!e.kind.tracked && !e.kind.attributes) continue;
    StatText l{c.line + '\0', true};
    statInto(rootFd, c.path, recall.began, l);
    e.key = std::move(l.stamp);
    e.settled = l.settled && rootFd >= 0 && !e.kind.alwaysAgain;
    entries.push_back(std::move(e));
  }

  const RememberedCounts* known = fullText ? nullptr : recall.known.get();
  // What must be counted again, and whether counting only that would answer as a count of the
  // whole would.
  bool whole = known == nullptr;
  std::vector<LookedChange*> again;
  if (known) {
    size_t matched = 0;
    bool pairableMoved = false;
    for (auto& e : entries) {
      auto it = known->byPath.find(e.change->path);
      bool same = it != known->byPath.end() && it->second.key == e.key && it->second.settled;
      if (it != known->byPath.end()) ++matched;
      if (same) continue;
      if (e.kind.pairable || e.kind.attributes) pairableMoved = true;
      if (e.kind.tracked) again.push_back(&e);
    }
    bool pairable = known->anyPairable;
    for (const auto& e : entries) pairable = pairable || e.kind.pairable;
    if (matched != known->byPath.size()) {
      std::set<std::string_view> current;
      for (const auto& e : entries) current.insert(e.change->path);
      for (const auto& [path, counted] : known->byPath) {
        if (!current.contains(path) && (counted.pairable || counted.attributes)) {
          pairableMoved = true;
        }
      }
    }
    size_t named = 0;
    for (LookedChange* e : again) {
      e->again = true;
      named += e->change->path.size() + 1;
    }
    if (pairableMoved || (pairable && !again.empty()) || named > kMaxNamedBytes) whole = true;
  }

  NumstatTable counted;
  base::Result<std::string> ran = base::fail(base::Error("not run"));
  if (fullText) {
    if (!*fullText) return {};
    counted = parseNumstat(**fullText);
  } else if (whole) {
    ran = gitDiffOut(ctx, recall.dir, {"diff", "--numstat", "HEAD"});
    if (!ran) return {};
    counted = parseNumstat(*ran);
  } else if (!again.empty()) {
    std::vector<std::string> args{"diff", "--numstat", "HEAD", "--"};
    for (const LookedChange* e : again) args.push_back(e->change->path);
    GitRun r = gitExecEnv(ctx, recall.dir, kGitShort, {"GIT_LITERAL_PATHSPECS=1"}, args);
    if (!r && gitExitCode(r.error()) != 1) return {};
    counted = parseNumstat(r.out);
  }

  auto next = std::make_shared<RememberedCounts>();
  NumstatTable out;
  for (const auto& e : entries) {
    RememberedCounts::Counted c;
    c.key = e.key;
    c.settled = e.settled;
    c.pairable = e.kind.pairable;
    c.attributes = e.kind.attributes;
    const std::string& path = e.change->path;
    if (known == nullptr || whole || e.again) {
      if (auto it = counted.find(path); it != counted.end()) {
        c.add = it->second.first;
        c.del = it->second.second;
      }
    } else {
      const auto& before = known->byPath.find(path)->second;
      c.add = before.add;
      c.del = before.del;
    }
    if (e.kind.tracked) out[path] = {c.add, c.del};
    next->anyPairable = next->anyPairable || c.pairable;
    next->byPath[path] = std::move(c);
  }
  rememberCounts(recall, std::move(next));
  return out;
}

}  // namespace runner::gitops

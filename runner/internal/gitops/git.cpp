#include "runner/internal/gitops/git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"
#include "runner/internal/gitops/numstat_memory.h"
#include "runner/internal/gitops/repo_glance.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::gitops {

using runner::paths::checkedPath;

namespace {

// The lines of s without its trailing line feeds; an empty s gives none.
std::vector<std::string> linesOf(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (s.empty()) return {};
  return base::split(s, '\n');
}

int64_t decimalOr0(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

std::string gitDir(const base::Context& ctx, const std::string& dir) {
  auto d = gitOut(ctx, dir, kGitShort, {"rev-parse", "--absolute-git-dir"});
  return d ? *d : std::string();
}

std::string revisionText(const std::string& from, const std::string& to) {
  return to.empty() ? from : from + ".." + to;
}

constexpr std::array<std::string_view, 6> kTokenPrefixes = {"ghp_", "gho_", "ghu_",
                                                            "ghs_", "ghr_", "github_pat_"};

bool looksLikeToken(std::string_view user) {
  for (auto p : kTokenPrefixes) {
    if (user.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

// ---- repository state and remote probes ----

namespace {

std::string mergeStateIn(const std::string& gd) {
  if (gd.empty()) return std::string(kStateClean);
  static constexpr std::pair<const char*, const char*> kMarkers[] = {
      {"rebase-merge", "rebase"},
      {"rebase-apply", "rebase"},
      {"CHERRY_PICK_HEAD", "cherry-pick"},
      {"REVERT_HEAD", "revert"},
      {"MERGE_HEAD", "merge"}};
  for (const auto& [entry, state] : kMarkers) {
    if (base::fs::lstat(base::fs::join(gd, entry))) return state;
  }
  return std::string(kStateClean);
}

// The git folder of a worktree root, read from its ".git" without starting git; empty when it
// is not plainly there.
std::string gitDirOfRoot(const std::string& dir) {
  std::vector<std::string> env = runnerenv::Environ();
  for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"}) {
    if (!runnerenv::Lookup(env, v).value_or("").empty()) return {};
  }
  std::string dotGit = base::fs::join(dir, ".git");
  auto st = base::fs::lstat(dotGit);
  if (!st) return {};
  std::string gd;
  if (st->isDir()) {
    gd = dotGit;
  } else if (st->isFile()) {
    auto text = base::fs::readFile(dotGit, 4096);
    if (!text) return {};
    std::string_view t = base::trimView(*text, " \t\r\n");
    if (!t.starts_with("gitdir: ")) return {};
    t.remove_prefix(8);
    if (t.empty()) return {};
    gd = t.starts_with("/") ? std::string(t) : base::fs::join(dir, std::string(t));
  } else {
    return {};
  }
  auto real = base::fs::realPath(gd);
  return real ? *real : std::string();
}

// The path a `status --porcelain` line names its change by: the new one of a rename.
std::string changePath(std::string_view line) {
  std::string_view path = line.substr(3);
  if (size_t arrow = path.rfind(" -> "); arrow != std::string_view::npos) {
    path = path.substr(arrow + 4);
  }
  return unquotePath(path);
}

// `status --porcelain=v2` entries in the form of `status --porcelain`; nullopt for a line it does
// not know.
std::optional<std::string> shortStatusLine(std::string_view line) {
  auto xy = [](std::string_view f) {
    std::string out(f.substr(0, 2));
    for (char& c : out) {
      if (c == '.') c = ' ';
    }
    return out;
  };
  // The path starts after `n` space-separated fields.
  auto after = [&](size_t n) -> std::optional<std::string_view> {
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
      pos = line.find(' ', pos);
      if (pos == std::string_view::npos) return std::nullopt;
      ++pos;
    }
    return line.substr(pos);
  };
  if (line.starts_with("? ")) return "?? " + std::string(line.substr(2));
  if (line.size() < 4) return std::nullopt;
  if (line.starts_with("1 ")) {
    auto p = after(8);
    if (!p) return std::nullopt;
    return xy(line.substr(2)) + " " + std::string(*p);
  }
  if (line.starts_with("2 ")) {
    auto p = after(9);
    if (!p) return std::nullopt;
    size_t tab = p->find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    return xy(line.substr(2)) + " " + std::string(p->substr(tab + 1)) + " -> " +
           std::string(p->substr(0, tab));
  }
  if (line.starts_with("u ")) {
    auto p = after(10);
    if (!p) return std::nullopt;
    return xy(line.substr(2)) + " " + std::string(*p);
  }
  return std::nullopt;
}

}  // namespace

std::string mergeStateOf(const base::Context& ctx, const std::string& dir) {
  return mergeStateIn(gitDir(ctx, dir));
}

base::Result<std::vector<std::string>> conflictsOf(const base::Context& ctx,
                                                   const std::string& dir) {
  auto out = gitDiffOut(ctx, dir, {"diff", "--name-only", "--diff-filter=U", "-z"});
  if (!out) return base::fail(out.error());
  std::vector<std::string> paths;
  for (auto& p : base::split(*out, '\0')) {
    if (!p.empty()) paths.push_back(std::move(p));
  }
  return paths;
}

base::json::Value toJSON(const syncResult& r) {
  base::json::Value v = base::json::Value::object();
  v["output"] = r.output;
  v["state"] = r.state;
  v["conflicts"] = r.conflicts;
  return v;
}

syncResult finishSync(const base::Context& ctx, const std::string& dir, std::string output) {
  syncResult r;
  r.output = std::move(output);
  if (auto c = conflictsOf(ctx, dir)) r.conflicts = std::move(*c);
  r.state = mergeStateOf(ctx, dir);
  return r;
}

RebaseNames rebaseNames(const base::Context& ctx, const std::string& dir) {
  RebaseNames names;
  std::string gd = gitDir(ctx, dir);
  if (gd.empty()) return names;
  auto read = [&](const char* name) {
    auto text = base::fs::readFile(base::fs::join(gd, "rebase-merge", name), 1 << 16);
    return text ? base::trim(*text) : std::string();
  };
  if (std::string onto = read("onto"); !onto.empty()) {
    auto named = gitOut(ctx, dir, kGitShort, {"name-rev", "--name-only", "--exclude=*/HEAD", onto});
    if (!named || named->empty()) {
      names.onto = onto.substr(0, 7);
    } else {
      std::string_view n = *named;
      if (n.starts_with("remotes/")) n.remove_prefix(8);
      names.onto = std::string(n);
    }
  }
  std::string_view head;
  std::string headText = read("head-name");
  head = headText;
  if (head.starts_with("refs/heads/")) head.remove_prefix(11);
  names.head = std::string(head);
  return names;
}

std::string namedHead(const base::Context& ctx, const std::string& dir, std::string_view name) {
  if (name != "HEAD") return std::string(name);
  if (RebaseNames n = rebaseNames(ctx, dir); !n.head.empty()) return n.head;
  auto sha = gitOut(ctx, dir, kGitShort, {"rev-parse", "--short", "HEAD"});
  if (sha && !sha->empty()) return "detached at " + *sha;
  return "HEAD";
}

base::Result<std::string> headBranch(const base::Context& ctx, const std::string& dir) {
  auto b = gitOut(ctx, dir, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!b) return base::fail(b.error());
  if (*b == "HEAD") return std::string();
  return *b;
}

std::string upstreamOf(const base::Context& ctx, const std::string& dir) {
  auto u = gitOut(ctx, dir, kGitShort,
                  {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  return u ? *u : std::string();
}

std::string pickDefaultRemote(std::string_view remotes) {
  std::vector<std::string> names;
  for (const auto& line : base::split(remotes, '\n')) {
    std::string t = base::trim(line);
    if (t.empty()) continue;
    if (t == "origin") return t;
    names.push_back(std::move(t));
  }
  return names.size() == 1 ? names.front() : std::string();
}

std::string defaultRemote(const base::Context& ctx, const std::string& dir) {
  auto r = gitOut(ctx, dir, kGitShort, {"remote"});
  return r ? pickDefaultRemote(*r) : std::string();
}

bool remoteHasBranch(const base::Context& ctx, const GitAuth& auth, const std::string& dir,
                     const std::string& remote, const std::string& branch) {
  auto out =
      gitOut(ctx, auth, dir, kGitNetwork, {"ls-remote", "--heads", remote, "refs/heads/" + branch});
  return out && !out->empty();
}

std::string redactRemoteURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    // scp-like "user@host:path": no password can be there, but the user may be a token.
    size_t at = url.find('@');
    size_t colon = url.find(':');
    if (at != std::string_view::npos && (colon == std::string_view::npos || at < colon) &&
        looksLikeToken(url.substr(0, at))) {
      return std::string(url.substr(at + 1));
    }
    return std::string(url);
  }
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view user = authority.substr(0, at);
  user = user.substr(0, user.find(':'));
  std::string out(url.substr(0, start));
  if (!user.empty() && !looksLikeToken(user)) {
    out += user;
    out += '@';
  }
  out += url.substr(start + at + 1);
  return out;
}

// ---- working-tree status, changes and diffs ----

base::json::Value toJSON(const GitChange& c) {
  base::json::Value v = base::json::Value::object();
  v["path"] = c.path;
  v["status"] = c.status;
  v["staged"] = c.staged;
  v["add"] = c.add;
  v["del"] = c.del;
  return v;
}

base::json::Value toJSON(const Status& s) {
  base::json::Value v = base::json::Value::object();
  v["branch"] = s.branch;
  v["upstream"] = s.upstream;
  v["ahead"] = s.ahead;
  v["behind"] = s.behind;
  v["changes"] = base::json::Value::array();
  for (const auto& c : s.changes) v["changes"].push_back(toJSON(c));
  v["state"] = s.state;
  v["conflicts"] = s.conflicts;
  return v;
}

namespace {

// The answer from one status run, the repository's files and git only where they leave a
// doubt; nullopt where the long way must decide (and report its errors as it always has).
std::optional<Status> quickStatusOf(const base::Context& ctx, const std::string& dir) {
  std::string gd = gitDirOfRoot(dir);
  if (gd.empty()) return std::nullopt;
  Glance branch = glanceBranch(dir);
  if (branch.state != Glance::kKnown) return std::nullopt;
  // Where the counts cannot come from memory the full count runs beside the status, not after.
  CountsRecall recall = recallCounts(dir, gd);
  base::Result<std::string> numstatText = base::fail(base::Error("not run"));
  std::jthread beside;
  if (recall.countWhole) {
    auto numstat = [&] { numstatText = gitDiffOut(ctx, dir, {"diff", "--numstat", "HEAD"}); };
    try {
      beside = std::jthread(numstat);
    } catch (const std::system_error&) {
      numstat();
    }
  }
  GitRun v2 = gitExecEnv(ctx, dir, kGitShort, {},
                         {"status", "--porcelain=v2", "--branch", "--untracked-files=all"});
  if (beside.joinable()) beside.join();
  if (!v2) return std::nullopt;
  std::vector<TrackedChange> listed;
  Status st;
  std::string shortForm;
  bool initial = false, tracked = false;
  for (const auto& line : linesOf(v2.out)) {
    if (line.starts_with("# ")) {
      std::string_view h = std::string_view(line).substr(2);
      if (h == "branch.oid (initial)") initial = true;
      if (h.starts_with("branch.ab ")) {
        auto f = base::fields(h.substr(10));
        if (f.size() == 2 && f[0].starts_with("+") && f[1].starts_with("-")) {
          st.ahead = decimalOr0(std::string_view(f[0]).substr(1));
          st.behind = decimalOr0(std::string_view(f[1]).substr(1));
        }
      }
      continue;
    }
    auto s = shortStatusLine(line);
    if (!s) return std::nullopt;
    tracked = tracked || !line.starts_with("? ");
    listed.push_back({line, changePath(*s)});
    shortForm += *s;
    shortForm += '\n';
  }
  // Without a commit the long way's first step fails, and its failure is the answer.
  if (initial) return std::nullopt;
  st.branch = namedHead(ctx, dir, branch.value);
  Glance origin = glanceOrigin(dir, outsideConfigTouchesOrigin());
  if (origin.state == Glance::kKnown) {
    st.upstream = origin.value.empty() ? "local" : redactRemoteURL(origin.value);
  } else if (origin.state == Glance::kAbsent) {
    st.upstream = "local";
  } else {
    auto o = gitOut(ctx, dir, kGitShort, {"remote", "get-url", "origin"});
    st.upstream = o && !o->empty() ? redactRemoteURL(*o) : "local";
  }
  NumstatTable counts;
  if (tracked)
    counts = countTracked(ctx, recall, listed, recall.countWhole ? &numstatText : nullptr);
  st.changes = parseChanges(dir, shortForm, counts);
  for (const auto& c : st.changes) {
    if (c.status == "C") st.conflicts.push_back(c.path);
  }
  st.state = mergeStateIn(gd);
  return st;
}

}  // namespace

base::Result<Status> statusOf(const base::Context& ctx, const std::string& dir) {
  if (auto quick = quickStatusOf(ctx, dir)) return std::move(*quick);
  Status st;
  auto branch = gitOut(ctx, dir, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return base::fail(branch.error());
  st.branch = namedHead(ctx, dir, *branch);
  auto origin = gitOut(ctx, dir, kGitShort, {"remote", "get-url", "origin"});
  st.upstream = origin && !origin->empty() ? redactRemoteURL(*origin) : "local";
  auto counts =
      gitOut(ctx, dir, kGitShort, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"});
  if (counts) {
    auto f = base::fields(*counts);
    if (f.size() == 2) {
      st.ahead = decimalOr0(f[0]);
      st.behind = decimalOr0(f[1]);
    }
  }
  GitRun porcelain =
      gitExecEnv(ctx, dir, kGitShort, {}, {"status", "--porcelain", "--untracked-files=all"});
  if (!porcelain) return base::fail(porcelain.error());
  NumstatTable numstat;
  if (auto ns = gitDiffOut(ctx, dir, {"diff", "--numstat", "HEAD"})) numstat = parseNumstat(*ns);
  st.changes = parseChanges(dir, porcelain.out, numstat);
  for (const auto& c : st.changes) {
    if (c.status == "C") st.conflicts.push_back(c.path);
  }
  st.state = mergeStateOf(ctx, dir);
  return st;
}

std::vector<GitChange> parseChanges(const std::string& dir, std::string_view porcelain,
                                    const NumstatTable& numstat) {
  std::vector<GitChange> out;
  std::optional<base::Result<base::fs::Fd>> root;
  for (const auto& line : linesOf(porcelain)) {
    if (line.size() < 4) continue;
    char x = line[0], y = line[1];
    GitChange c;
    c.path = changePath(line);
    if (x == 'U' || y == 'U' || (x == 'A' && y == 'A') || (x == 'D' && y == 'D')) {
      c.status = "C";
    } else if (x == '?') {
      c.status = "U";
    } else if (x == 'R' || y == 'R') {
      c.status = "R";
    } else if (x == 'A' || y == 'A') {
      c.status = "A";
    } else if (x == 'D' || y == 'D') {
      c.status = "D";
    } else {
      c.status = "M";
    }
    if (x == '?') {
      // Counted beneath the workspace: a folder swapped for a link counts nothing elsewhere.
      if (!root) root = base::fs::openRoot(dir);
      c.add = *root ? countLines(root->value().get(), c.path) : 0;
    } else if (auto it = numstat.find(c.path); it != numstat.end()) {
      c.add = it->second.first;
      c.del = it->second.second;
    }
    c.staged = x != ' ' && x != '?' && c.status != "C";
    out.push_back(std::move(c));
  }
  return out;
}

NumstatTable parseNumstat(std::string_view text) {
  NumstatTable table;
  for (const auto& line : base::split(text, '\n')) {
    size_t t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    std::string_view l = line;
    table[numstatPath(l.substr(t2 + 1))] = {decimalOr0(l.substr(0, t1)),
                                            decimalOr0(l.substr(t1 + 1, t2 - t1 - 1))};
  }
  return table;
}

std::string numstatPath(std::string_view text) {
  std::string p = unquotePath(text);
  size_t arrow = p.find(" => ");
  if (arrow == std::string::npos) return p;
  size_t open = p.find('{');
  size_t close = p.find('}');
  if (open == std::string::npos || close == std::string::npos || open >= close) {
    return p.substr(arrow + 4);
  }
  std::string inner = p.substr(open + 1, close - open - 1);
  if (size_t a = inner.find(" => "); a != std::string::npos) inner = inner.substr(a + 4);
  std::string joined = p.substr(0, open) + inner + p.substr(close + 1);
  std::string out;
  out.reserve(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == '/' && i + 1 < joined.size() && joined[i + 1] == '/') continue;
    out += joined[i];
  }
  return out;
}

std::string unquotePath(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  std::string_view body = text.substr(1, text.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') return std::string(text);  // an unescaped quote: not a quoted string
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return std::string(text);
    char n = body[i];
    switch (n) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      default: {
        // Three octal digits: one raw byte.
        if (i + 2 >= body.size()) return std::string(text);
        char b = body[i + 1], d = body[i + 2];
        if (n < '0' || n > '3' || b < '0' || b > '7' || d < '0' || d > '7') {
          return std::string(text);
        }
        out += static_cast<char>(((n - '0') << 6) | ((b - '0') << 3) | (d - '0'));
        i += 2;
      }
    }
  }
  return out;
}

int64_t countLines(int rootFd, std::string_view rel) {
  auto opened = base::fs::openBeneath(rootFd, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened) return 0;
  const int fd = opened->get();
  struct stat st {};
  // A link, a FIFO or a device: count nothing rather than follow or block on it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  int64_t lines = 0;
  char last = '\n';
  bool any = false;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    last = buf[n - 1];
    any = true;
  }
  if (any && last != '\n') ++lines;
  return lines;
}

base::Result<std::string> diffRange(const base::Context& ctx, const std::string& dir,
                                    const std::string& from, const std::string& to,
                                    const std::string& path) {
  std::vector<std::string> args{"diff", revisionText(from, to)};
  if (!path.empty()) {
    args.push_back("--");
    args.push_back(path);
  }
  return gitDiffOut(ctx, dir, args);
}

base::Result<std::vector<GitChange>> changesBetween(const base::Context& ctx,
                                                    const std::string& dir, const std::string& from,
                                                    const std::string& to) {
  std::string rev = revisionText(from, to);
  auto names = gitDiffOut(ctx, dir, {"diff", "--name-status", rev});
  if (!names) return base::fail(names.error());
  auto counts = gitDiffOut(ctx, dir, {"diff", "--numstat", rev});
  if (!counts) return base::fail(counts.error());
  NumstatTable numstat = parseNumstat(*counts);
  std::vector<GitChange> out;
  for (const auto& line : linesOf(*names)) {
    auto f = base::split(line, '\t');
    if (f.size() < 2) continue;
    GitChange c;
    char s = f[0].empty() ? ' ' : f[0][0];
    c.status = s == 'A' ? "A" : (s == 'C' || s == 'R') ? "R" : s == 'D' ? "D" : "M";
    c.path = unquotePath(f.back());
    if (auto it = numstat.find(c.path); it != numstat.end()) {
      c.add = it->second.first;
      c.del = it->second.second;
    }
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<Found> showBlob(const base::Context& ctx, const std::string& dir,
                             const std::string& ref, const std::string& path) {
  GitRun r = gitExecEnv(ctx, dir, kGitShort, {}, {"show", ref + ":" + path});
  if (r) return Found{std::move(r.out), true};
  const std::string& text = r.error().message();
  for (std::string_view missing :
       {"does not exist", "exists on disk, but not in", "invalid object name", "bad revision"}) {
    if (text.find(missing) != std::string::npos) return Found{};
  }
  return base::fail(r.error());
}

base::Result<Found> diffPath(const base::Context& ctx, const std::string& dir,
                             const std::string& path) {
  std::vector<std::string> args;
  if (gitOut(ctx, dir, kGitShort, {"ls-files", "--error-unmatch", "--", path})) {
    args = {"diff", "HEAD", "--", path};
  } else if (auto root = base::fs::openRoot(dir);
             root && base::fs::lstatBeneath(root->get(), path)) {
    args = {"diff", "--no-index", "--", "/dev/null", path};
  } else {
    return Found{};
  }
  auto d = gitDiffOut(ctx, dir, args);
  if (!d) return base::fail(d.error());
  return Found{std::move(*d), true};
}

// ---- history and branches ----

base::json::Value toJSON(const GitCommit& c) {
  base::json::Value v = base::json::Value::object();
  v["hash"] = c.hash;
  v["msg"] = c.msg;
  v["who"] = c.who;
  v["when"] = c.when;
  if (!c.parents.empty()) v["parents"] = c.parents;
  if (!c.refs.empty()) v["refs"] = c.refs;
  if (c.at != 0) v["at"] = c.at;
  return v;
}

std::vector<std::string> logArgs(const logOptions& o) {
  int n = o.N < 1 ? 30 : o.N;
  std::vector<std::string> args{"log", "-n", std::to_string(n),
                                "--pretty=format:%h%x1f%p%x1f%D%x1f%an%x1f%cr%x1f%ct%x1f%s"};
  if (o.All) {
    args.push_back("--all");
  } else if (std::string ref = safeArg(o.Ref); !ref.empty()) {
    args.push_back(std::move(ref));
  }
  if (std::string a = safeArg(o.Author); !a.empty()) args.push_back("--author=" + a);
  if (std::string g = safeArg(o.Grep); !g.empty()) {
    args.push_back("--fixed-strings");
    args.push_back("--regexp-ignore-case");
    args.push_back("--grep=" + g);
  }
  if (std::string s = safeArg(o.Since); !s.empty()) args.push_back("--since=" + s);
  if (std::string u = safeArg(o.Until); !u.empty()) args.push_back("--until=" + u);
  return args;
}

base::Result<std::vector<GitCommit>> logQuery(const base::Context& ctx, const std::string& dir,
                                              const logOptions& o) {
  std::vector<std::string> args = logArgs(o);
  if (!o.Path.empty()) {
    if (auto p = checkedPath(dir, o.Path); !p) return base::fail(p.error());
    args.push_back("--");
    args.push_back(o.Path);
  }
  GitRun r = gitExecEnv(ctx, dir, kGitShort, {}, args);
  if (!r) return base::fail(r.error());
  std::vector<GitCommit> out;
  for (const auto& line : linesOf(r.out)) {
    std::vector<std::string_view> part;
    std::string_view rest = line;
    while (part.size() < 6) {
      size_t cut = rest.find('\x1f');
      if (cut == std::string_view::npos) break;
      part.push_back(rest.substr(0, cut));
      rest.remove_prefix(cut + 1);
    }
    if (part.size() < 6) continue;
    GitCommit c;
    c.hash = std::string(part[0]);
    c.parents = base::fields(part[1]);
    c.refs = splitRefs(part[2]);
    c.who = std::string(part[3]);
    c.when = std::string(part[4]);
    c.at = decimalOr0(part[5]);
    c.msg = std::string(rest);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> splitRefs(std::string_view text) {
  std::vector<std::string> out;
  std::string_view t = base::trimView(text);
  if (t.empty()) return out;
  for (const auto& item : base::split(t, ',')) {
    std::string_view i = base::trimView(item);
    if (i.empty()) continue;
    if (size_t arrow = i.find(" -> "); arrow != std::string_view::npos) {
      out.push_back(base::trim(i.substr(0, arrow)));
      out.push_back(base::trim(i.substr(arrow + 4)));
    } else {
      out.emplace_back(i);
    }
  }
  return out;
}

base::Result<Branches> branchesOf(const base::Context& ctx, const std::string& dir) {
  Branches b;
  auto cur = gitOut(ctx, dir, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!cur) return base::fail(cur.error());
  b.current = *cur;
  auto list = [&](const char* refs, std::vector<std::string>& into) -> base::Status {
    auto out = gitOut(ctx, dir, kGitShort, {"for-each-ref", "--format=%(refname:short)", refs});
    if (!out) return base::fail(out.error());
    for (const auto& line : base::split(*out, '\n')) {
      std::string name = base::trim(line);
      if (name.empty() || name.ends_with("/HEAD")) continue;
      into.push_back(std::move(name));
    }
    return {};
  };
  if (auto s = list("refs/heads", b.local); !s) return base::fail(s.error());
  if (auto s = list("refs/remotes", b.remotes); !s) return base::fail(s.error());
  return b;
}

std::string firstLineOfText(std::string_view text) {
  for (const auto& line : base::split(text, '\n')) {
    std::string t = base::trim(line);
    if (!t.empty()) return t;
  }
  return {};
}

}  // namespace runner::gitops

#include "runner/internal/workspace/git.h"

#include <map>
#include <sstream>
#include <utility>

#include "base/strings.h"

namespace runner::workspace {

namespace {

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> splitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// git quotes paths with unusual bytes; the quotes are dropped and the common escapes read.
std::string unquotePath(std::string p) {
  if (p.size() < 2 || p.front() != '"' || p.back() != '"') return p;
  std::string out;
  for (size_t i = 1; i + 1 < p.size(); ++i) {
    char c = p[i];
    if (c != '\\' || i + 2 >= p.size()) {
      out += c;
      continue;
    }
    char n = p[++i];
    if (n >= '0' && n <= '7' && i + 2 < p.size()) {
      out += static_cast<char>(((n - '0') << 6) | ((p[i + 1] - '0') << 3) | (p[i + 2] - '0'));
      i += 2;
    } else if (n == 't') {
      out += '\t';
    } else if (n == 'n') {
      out += '\n';
    } else {
      out += n;
    }
  }
  return out;
}

}  // namespace

base::Result<GitStatus> statusOf(const base::Context& ctx, const std::string& dir) {
  GitStatus st;
  auto branch = gitOut(ctx, dir, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return base::fail(branch.error());
  st.branch = *branch;
  if (st.branch == "HEAD") {
    auto sha = gitOut(ctx, dir, kGitShort, {"rev-parse", "--short", "HEAD"});
    st.branch = "detached at " + (sha ? *sha : std::string());
  }
  auto origin = gitOut(ctx, dir, kGitShort, {"remote", "get-url", "origin"});
  st.upstream = origin && !origin->empty() ? *origin : "local";
  auto counts =
      gitOut(ctx, dir, kGitShort, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"});
  if (counts) {
    std::istringstream in(*counts);
    int64_t a = 0, b = 0;
    if (in >> a >> b) {
      st.ahead = a;
      st.behind = b;
    }
  }
  auto porcelain =
      gitExecEnv(ctx, dir, kGitShort, {}, {"status", "--porcelain", "--untracked-files=all"});
  if (!porcelain) return base::fail(porcelain.error());
  std::map<std::string, std::pair<int64_t, int64_t>> numstat;
  if (auto ns = gitExecEnv(ctx, dir, kGitShort, {}, {"diff", "--numstat", "HEAD"})) {
    for (const auto& line : splitLines(ns.out)) {
      auto parts = splitOn(line, '\t');
      if (parts.size() < 3) continue;
      int64_t add = 0, del = 0;
      try {
        add = parts[0] == "-" ? 0 : std::stoll(parts[0]);
        del = parts[1] == "-" ? 0 : std::stoll(parts[1]);
      } catch (...) {
      }
      numstat[parts[2]] = {add, del};
    }
  }
  for (const auto& line : splitLines(porcelain.out)) {
    if (line.size() < 4) continue;
    char x = line[0], y = line[1];
    GitChange c;
    std::string path = line.substr(3);
    if (size_t arrow = path.find(" -> "); arrow != std::string::npos) path = path.substr(arrow + 4);
    c.path = unquotePath(path);
    bool conflict = x == 'U' || y == 'U' || (x == 'A' && y == 'A') || (x == 'D' && y == 'D');
    if (x == '?' && y == '?') {
      c.status = "U";
    } else if (conflict) {
      c.status = "C";
    } else {
      char letter = x != ' ' ? x : y;
      if (letter == 'C') letter = 'A';
      c.status = std::string(1, letter);
      c.staged = x != ' ';
    }
    if (auto it = numstat.find(c.path); it != numstat.end()) {
      c.add = it->second.first;
      c.del = it->second.second;
    }
    st.changes.push_back(std::move(c));
  }
  return st;
}

base::Result<std::vector<GitCommit>> logQuery(const base::Context& ctx, const std::string& dir,
                                              int count) {
  if (count < 1) count = 30;
  auto r = gitExecEnv(
      ctx, dir, kGitShort, {},
      {"log", "-n", std::to_string(count), "--format=%h%x1f%s%x1f%an%x1f%ar%x1f%p%x1f%D%x1f%ct"});
  if (!r) return base::fail(r.error());
  std::vector<GitCommit> out;
  for (const auto& line : splitLines(r.out)) {
    auto f = splitOn(line, '\x1f');
    if (f.size() < 7) continue;
    GitCommit c{f[0], f[1], f[2], f[3], {}, {}, 0};
    for (auto& p : splitOn(f[4], ' ')) {
      if (!p.empty()) c.parents.push_back(p);
    }
    for (auto& ref : splitOn(f[5], ',')) {
      std::string t = base::trim(ref);
      if (!t.empty()) c.refs.push_back(t);
    }
    try {
      c.at = std::stoll(f[6]);
    } catch (...) {
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace runner::workspace

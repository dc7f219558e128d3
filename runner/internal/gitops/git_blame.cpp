#include "runner/internal/gitops/git_blame.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/paths/paths.h"

namespace runner::gitops {

using runner::paths::checkedPath;
using runner::paths::validRef;

namespace {

int64_t numberOr0(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

bool isHash(std::string_view key) {
  return key.size() == 40 && std::ranges::all_of(key, base::isLowerHex);
}

// The n-th field (from 0) of s separated by white space; empty when there is none.
std::string_view fieldOf(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0;; ++k) {
    while (i < s.size() && base::isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !base::isSpace(s[i])) ++i;
    if (start == i) return {};
    if (k == n) return s.substr(start, i - start);
  }
}

}  // namespace

base::json::Value toJSON(const BlameLine& b) {
  base::json::Value v = base::json::Value::object();
  v["line"] = b.line;
  v["hash"] = b.hash;
  v["author"] = b.author;
  if (!b.email.empty()) v["email"] = b.email;
  v["at"] = b.at;
  v["summary"] = b.summary;
  if (b.uncommitted) v["uncommitted"] = true;
  return v;
}

base::Result<std::vector<BlameLine>> blameFile(const base::Context& ctx, const std::string& dir,
                                               const std::string& path, const std::string& ref) {
  if (auto p = checkedPath(dir, path); !p) return base::fail(p.error());
  std::vector<std::string> args{"blame", "--line-porcelain"};
  if (std::string r = base::trim(ref); !r.empty()) {
    if (auto ok = validRef(r); !ok) return base::fail(ok.error());
    args.push_back(std::move(r));
  }
  args.push_back("--");
  args.push_back(path);
  auto out = gitOut(ctx, dir, kGitShort, args);
  if (!out) return base::fail(out.error());
  return parseBlamePorcelain(*out);
}

std::vector<BlameLine> parseBlamePorcelain(std::string_view text) {
  std::vector<BlameLine> out;
  out.reserve(256);
  std::optional<BlameLine> open;
  for (const auto& line : base::split(text, '\n')) {
    if (line.starts_with('\t')) {
      if (open) out.push_back(std::move(*open));
      open.reset();
      continue;
    }
    std::string_view l = line;
    size_t blank = l.find(' ');
    std::string_view key = l.substr(0, blank);
    std::string_view rest = blank == std::string_view::npos ? "" : l.substr(blank + 1);
    if (isHash(key)) {
      open = BlameLine{};
      open->line = numberOr0(fieldOf(rest, 1));
      if (key == std::string_view("0000000000000000000000000000000000000000")) {
        open->uncommitted = true;
      } else {
        open->hash = std::string(key);
      }
      continue;
    }
    if (!open) continue;
    if (key == "author") {
      open->author = std::string(rest);
    } else if (key == "author-mail") {
      std::string_view m = rest;
      while (!m.empty() && (m.front() == '<' || m.front() == '>')) m.remove_prefix(1);
      while (!m.empty() && (m.back() == '<' || m.back() == '>')) m.remove_suffix(1);
      open->email = std::string(m);
    } else if (key == "author-time") {
      open->at = numberOr0(rest);
    } else if (key == "summary") {
      open->summary = std::string(rest);
    }
  }
  if (open) out.push_back(std::move(*open));
  if (out.size() > kMaxBlameLines) out.resize(kMaxBlameLines);
  return out;
}

}  // namespace runner::gitops

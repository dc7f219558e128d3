#include "runner/internal/workspace/search.h"

#include <charconv>

#include "base/strings.h"
#include "base/utf8.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::workspace {

using runner::gitops::gitExecEnv;
using runner::gitops::gitExitCode;
using runner::gitops::gitLines;
using runner::gitops::kGitShort;

namespace {

bool readNumber(std::string_view s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

base::json::Value SearchHit::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["path"] = path;
  v["line"] = line;
  v["text"] = text;
  return v;
}

base::Result<SearchHits> grepTree(const base::Context& ctx, const std::string& dir,
                                  const std::string& query, bool regex, bool caseSensitive,
                                  int64_t max) {
  std::vector<std::string> args{"grep", "-nI", "--untracked", "--null"};
  if (!caseSensitive) args.emplace_back("-i");
  args.emplace_back(regex ? "-E" : "--fixed-strings");
  for (const std::string& a : {std::string("-e"), query, std::string("--"), std::string(".")}) {
    args.push_back(a);
  }
  SearchHits out;
  size_t limit = max >= 1 && max <= kSearchMaxLimit ? static_cast<size_t>(max) : kSearchMaxDefault;
  // Read as git writes it, and git ended once one hit past the limit shows the answer is cut: a
  // large tree is neither held in memory nor searched to its end.
  auto onLine = [&](std::string_view line) {
    size_t a = line.find('\0');
    if (a == std::string_view::npos) return true;
    size_t b = line.find('\0', a + 1);
    if (b == std::string_view::npos) return true;
    int64_t n = 0;
    if (!readNumber(line.substr(a + 1, b - a - 1), n)) return true;
    if (out.hits.size() == limit) {
      out.truncated = true;
      return false;
    }
    std::string hit(line.substr(b + 1));
    while (hit.ends_with('\r')) hit.pop_back();
    if (hit.size() > kHitTextMax) {
      hit.resize(kHitTextMax);
      hit += "\u2026";
    }
    out.hits.push_back({std::string(line.substr(0, a)), n, std::move(hit)});
    return true;
  };
  auto r = gitLines(ctx, dir, kGitShort, args, onLine);
  if (!r) {
    if (gitExitCode(r.error()) == 1) return SearchHits{};
    return base::fail(r.error());
  }
  return out;
}

base::Result<TreeFiles> listTreeFiles(const base::Context& ctx, const std::string& dir,
                                      std::string_view filter, int64_t max) {
  auto r = gitExecEnv(ctx, dir, kGitShort, {},
                      {"ls-files", "--cached", "--others", "--exclude-standard", "-z"});
  if (!r) return base::fail(r.error());
  std::string want = base::lowerUnicode(base::trimView(filter));
  size_t limit = max >= 1 && max <= kFilesMaxLimit ? static_cast<size_t>(max) : kFilesMaxDefault;
  TreeFiles out;
  for (std::string& entry : base::split(r.out, '\0')) {
    if (entry.empty()) continue;
    if (!want.empty() && base::lowerUnicode(entry).find(want) == std::string::npos) continue;
    if (out.files.size() == limit) {
      out.truncated = true;
      break;
    }
    out.files.push_back(std::move(entry));
  }
  return out;
}

}  // namespace runner::workspace

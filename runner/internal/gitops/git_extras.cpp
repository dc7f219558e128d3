#include "runner/internal/gitops/git_extras.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/paths/paths.h"

namespace runner::gitops {

using runner::paths::validRef;

namespace {

bool digitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool lowerHex(std::string_view s) { return std::ranges::all_of(s, base::isLowerHex); }

int64_t decimalOrZero(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// remove(3) of `rel` beneath rootFd: a file or link goes, a folder only when it is empty; what is
// already gone is fine.
base::Status removeBeneath(int rootFd, const std::string& rel) {
  auto fail = [&](const base::Error& cause) {
    return base::fail(base::Error::wrapping("remove " + rel + ": " + cause.message(), cause));
  };
  auto parent = base::fs::openParentBeneath(rootFd, rel);
  if (!parent) {
    if (parent.error().is(base::kNotExist)) return {};
    return fail(parent.error());
  }
  int dir = parent->dir.get();
  const char* name = parent->name.c_str();
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return {};
  int err = errno;
  if (err == EISDIR) {
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    err = errno;
  }
  return base::fail(base::Error::wrapping("remove " + rel + ": " + std::strerror(err),
                                          base::sysError("remove", err)));
}

GitOutput combined(const base::Context& ctx, const std::string& dir,
                   const std::vector<std::string>& args, const GitAuth& auth = {}) {
  GitCombined r = gitCombined(ctx, auth, dir, kGitShort, args);
  return {std::move(r.text), std::move(r.status)};
}

}  // namespace

base::json::Value toJSON(const StashEntry& e) {
  base::json::Value v = base::json::Value::object();
  v["ref"] = e.ref;
  v["msg"] = e.msg;
  if (e.at != 0) v["at"] = e.at;
  return v;
}

base::Status validStashRef(std::string_view text) {
  constexpr std::string_view kOpen = "stash@{";
  if (text.starts_with(kOpen) && text.ends_with('}') &&
      digitsOnly(text.substr(kOpen.size(), text.size() - kOpen.size() - 1))) {
    return {};
  }
  return base::fail(base::inputErr("ref must look like stash@{0}"));
}

base::Status validHash(std::string_view text) {
  if (text.size() >= 4 && text.size() <= 40 && lowerHex(text)) return {};
  return base::fail(base::inputErr("hash must be a commit hash"));
}

base::Status validBranchName(const base::Context& ctx, const std::string& dir,
                             const std::string& name) {
  if (auto ok = validRef(name); !ok) return base::fail(base::inputErr(ok.error().message()));
  GitRun r = gitExecEnv(ctx, dir, kGitShort, {}, {"check-ref-format", "--branch", name});
  if (!r) return base::fail(base::inputErr(base::quote(name) + " is not a valid branch name"));
  return {};
}

base::Status restorePaths(const base::Context& ctx, const std::string& dir,
                          const std::vector<std::string>& paths) {
  std::vector<std::string> tracked;
  std::optional<base::fs::Fd> root;
  for (const auto& p : paths) {
    if (gitOut(ctx, dir, kGitShort, {"ls-files", "--error-unmatch", "--", p})) {
      tracked.push_back(p);
      continue;
    }
    // Not tracked: rolling back means it goes; an untracked folder that holds files stays and
    // fails the restore. The removal is made beneath the workspace, so a folder swapped for a
    // link meanwhile cannot lead it to a file elsewhere.
    if (!root) {
      auto opened = base::fs::openRoot(dir);
      if (!opened) return base::fail(base::wrap(opened.error(), "remove " + p));
      root = std::move(*opened);
    }
    if (auto st = removeBeneath(root->get(), p); !st) return st;
  }
  if (tracked.empty()) return {};
  std::vector<std::string> args{"restore", "--source=HEAD", "--staged", "--worktree", "--"};
  args.insert(args.end(), tracked.begin(), tracked.end());
  if (auto r = gitOut(ctx, dir, kGitShort, args); !r) return base::fail(r.error());
  return {};
}

std::vector<StashEntry> parseStashList(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<StashEntry> out;
  if (text.empty()) return out;
  for (const auto& line : base::split(text, '\n')) {
    std::string_view l = line;
    size_t a = l.find('\x1f');
    if (a == std::string_view::npos) continue;
    size_t b = l.find('\x1f', a + 1);
    if (b == std::string_view::npos) continue;
    out.push_back(StashEntry{std::string(l.substr(0, a)), std::string(l.substr(b + 1)),
                             decimalOrZero(l.substr(a + 1, b - a - 1))});
  }
  return out;
}

base::Result<std::vector<StashEntry>> stashList(const base::Context& ctx, const std::string& dir) {
  GitRun r = gitExecEnv(ctx, dir, kGitShort, {}, {"stash", "list", "--format=%gd%x1f%ct%x1f%gs"});
  if (!r) return base::fail(r.error());
  return parseStashList(r.out);
}

std::vector<std::string> stashPushArgs(const std::string& message, bool includeUntracked,
                                       const std::vector<std::string>& paths) {
  std::vector<std::string> args{"stash", "push"};
  if (includeUntracked) args.push_back("--include-untracked");
  if (std::string m = base::trim(message); !m.empty()) {
    args.push_back("-m");
    args.push_back(std::move(m));
  }
  if (!paths.empty()) {
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
  }
  return args;
}

GitOutput branchOp(const base::Context& ctx, const std::string& dir, std::string_view op,
                   const std::string& name, const std::string& newName, bool force,
                   const std::string& upstream, const std::string& ref) {
  if (auto ok = validBranchName(ctx, dir, name); !ok) return {"", base::fail(ok.error())};
  if (op == "create") {
    std::vector<std::string> args{"branch", name};
    if (std::string start = base::trim(ref); !start.empty()) {
      if (auto ok = validRef(start); !ok)
        return {"", base::fail(base::inputErr(ok.error().message()))};
      args.push_back(std::move(start));
    }
    return combined(ctx, dir, args);
  }
  if (op == "delete") return combined(ctx, dir, {"branch", force ? "-D" : "-d", name});
  if (op == "rename") {
    if (auto ok = validBranchName(ctx, dir, newName); !ok) return {"", base::fail(ok.error())};
    return combined(ctx, dir, {"branch", "-m", name, newName});
  }
  if (op == "track") {
    if (auto ok = validRef(upstream); !ok)
      return {"", base::fail(base::inputErr(ok.error().message()))};
    return combined(ctx, dir, {"branch", "--set-upstream-to=" + upstream, name});
  }
  return {"", base::fail(base::inputErr("op must be create, delete, rename or track"))};
}

GitOutput tagCreate(const base::Context& ctx, const GitAuth& auth, const std::string& dir,
                    const std::string& name, const std::string& ref, const std::string& message) {
  if (auto ok = validRef(name); !ok) return {"", base::fail(base::inputErr(ok.error().message()))};
  if (!gitExecEnv(ctx, dir, kGitShort, {}, {"check-ref-format", "refs/tags/" + name})) {
    return {"", base::fail(base::inputErr(base::quote(name) + " is not a valid tag name"))};
  }
  std::vector<std::string> args{"tag"};
  if (std::string m = base::trim(message); !m.empty()) {
    args.insert(args.end(), {"-a", "-m", std::move(m)});
  }
  args.push_back(name);
  // A ref that would read as an option is dropped, and the tag lands on HEAD.
  if (std::string at = safeArg(ref); !at.empty()) args.push_back(std::move(at));
  return combined(ctx, dir, args, auth);
}

}  // namespace runner::gitops

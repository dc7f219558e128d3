// Folders outside the workspaces root brought in as workspaces through a link in the root.

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/workspace/tables.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::workspace {

using runner::gitops::gitOut;
using runner::gitops::kGitShort;
using runner::paths::validID;

std::string localID(std::string_view name) {
  std::string s(base::trimView(dashOddRuns(name), "-"));
  return validID(s) && !isKeptName(s) ? s : "workspace";
}

base::Status validFolderName(std::string_view name) {
  std::string n = base::trim(name);
  if (n.empty() || n == "." || n == "..")
    return base::fail(base::inputErr("name must be a folder name"));
  if (n.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return base::fail(base::inputErr("name must be a single folder name without path separators"));
  }
  return {};
}

std::vector<std::string> commitIdentity(const base::Context& ctx, const std::string& folder) {
  if (gitOut(ctx, folder, kGitShort, {"var", "GIT_COMMITTER_IDENT"})) return {};
  return {"-c", "user.name=Vemora", "-c", "user.email=" + std::string(kLocalAuthorEmail)};
}

base::Status Manager::outsideRoot(const std::string& folder) const {
  std::string root = realPath(Root);
  std::string cand = realPath(folder);
  if (base::fs::isInside(root, cand)) {
    return base::fail(base::inputErr("pick a folder outside the workspaces root " + root));
  }
  return {};
}

base::Result<std::pair<std::string, bool>> Manager::registerLocal(const std::string& folder) const {
  if (auto st = base::fs::makeDirAll(Root, 0755); !st) return base::fail(st.error());
  std::string base = localID(base::fs::baseName(folder));
  for (int i = 1; i <= 1000; ++i) {
    std::string cand = i == 1 ? base : fmt::format("{}-{}", base, i);
    std::string link = base::fs::join(Root, cand);
    auto info = base::fs::lstat(link);
    if (!info) {
      if (!info.error().is(base::kNotExist)) return base::fail(info.error());
      auto made = base::fs::symlink(folder, link);
      if (made) return std::pair{cand, true};
      if (made.error().is(base::kExist)) continue;
      return base::fail(made.error());
    }
    if (info->isSymlink()) {
      auto target = base::fs::readLink(link);
      if (target && base::fs::clean(*target) == folder) return std::pair{cand, false};
    }
  }
  return base::fail(base::errorf("no free workspace id for {}", base::quote(base)));
}

base::Result<Ensured> Manager::OpenLocal(const base::Context& ctx, const std::string& rawPath,
                                         bool initGit) const {
  if (!base::fs::isAbs(rawPath)) return base::fail(base::inputErr("path must be absolute"));
  std::string path = base::fs::clean(rawPath);
  std::string root = base::fs::clean(Root);
  if (base::fs::isInside(root, path)) {
    return base::fail(base::inputErr("path must live outside the workspaces root " + root));
  }
  auto info = base::fs::stat(path);
  if (!info) {
    if (info.error().is(base::kNotExist)) {
      return base::fail(base::notFoundErr("no such directory: " + path));
    }
    return base::fail(info.error());
  }
  if (!info->isDir()) return base::fail(base::inputErr(path + " is not a directory"));
  if (!base::fs::lstat(base::fs::join(path, ".git"))) {
    if (!initGit) return base::fail(base::wrap(base::Error(kNotGitRepo), path));
    if (auto r = gitOut(ctx, path, kGitShort, {"init"}); !r) return base::fail(r.error());
    if (auto r =
            gitOut(ctx, path, kGitShort,
                   {"-c", "user.name=Vemora", "-c", "user.email=" + std::string(kLocalAuthorEmail),
                    "commit", "--allow-empty", "-m", "workspace"});
        !r) {
      return base::fail(r.error());
    }
  }
  auto reg = registerLocal(path);
  if (!reg) return base::fail(reg.error());
  auto branch = gitOut(ctx, path, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) {
    // A folder git refuses is no workspace: the id made for it must not stay behind.
    if (reg->second) ::unlink(base::fs::join(Root, reg->first).c_str());
    return base::fail(branch.error());
  }
  return Ensured{reg->first, path, *branch, reg->second};
}

}  // namespace runner::workspace

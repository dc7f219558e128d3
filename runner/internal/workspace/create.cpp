// A new local project: folder, repository, first files and first commit, then its link.

#include <algorithm>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/workspace/answer.h"
#include "runner/internal/workspace/gitcmd.h"
#include "runner/internal/workspace/paths.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::workspace {

base::Result<Created> Manager::CreateLocal(const base::Context& ctx, const std::string& rawParent,
                                           const std::string& rawName,
                                           const std::map<std::string, std::string>& given) const {
  if (auto st = validFolderName(rawName); !st) return base::fail(st.error());
  std::string name = base::trim(rawName);
  if (!base::fs::isAbs(rawParent)) {
    return base::fail(inputErr("parent folder must be an absolute path"));
  }
  std::string parent = base::fs::clean(rawParent);
  auto pinfo = base::fs::stat(parent);
  if (!pinfo) {
    if (pinfo.error().is(base::kNotExist)) {
      return base::fail(notFoundErr("no such folder: " + parent));
    }
    return base::fail(pinfo.error());
  }
  if (!pinfo->isDir()) return base::fail(inputErr(parent + " is not a folder"));
  if (auto st = outsideRoot(parent); !st) return base::fail(st.error());

  std::string target = base::fs::join(parent, name);
  bool made = false;
  if (auto tinfo = base::fs::stat(target)) {
    if (!tinfo->isDir()) return base::fail(inputErr(target + " is a file"));
    if (base::fs::lstat(base::fs::join(target, ".git"))) {
      return base::fail(base::wrap(base::Error(kAlreadyRepo), target));
    }
    auto entries = base::fs::readDir(target);
    if (!entries) return base::fail(entries.error());
    if (!entries->empty()) return base::fail(base::wrap(base::Error(kFolderExists), target));
  } else {
    if (auto st = base::fs::makeDirAll(target, 0755); !st) return base::fail(st.error());
    made = true;
  }
  // Steps after this point undo a folder this call made, and never one that existed before.
  auto undo = [&](base::Error e) {
    if (made) (void)base::fs::removeAll(target);
    return base::fail(std::move(e));
  };

  std::map<std::string, std::string> files = given;
  if (files.empty()) files["README.md"] = "# " + name + "\n";
  std::vector<std::pair<std::string, std::string>> abs;  // in byte order of keys (std::map)
  for (const auto& [key, text] : files) {
    auto p = checkedPath(target, key);
    if (!p) return undo(inputErr(key + ": " + p.error().message()));
    abs.emplace_back(*p, key);
  }
  if (auto r = gitOut(ctx, target, kGitShort, {"init"}); !r) return undo(r.error());
  for (const auto& [p, key] : abs) {
    if (auto st = base::fs::makeDirAll(base::fs::dirName(p), 0755); !st) return undo(st.error());
    if (auto st = base::fs::writeFileAtomic(p, files.at(key), 0644); !st) return undo(st.error());
  }
  if (auto r = gitOut(ctx, target, kGitShort, {"add", "-A"}); !r) return undo(r.error());
  std::vector<std::string> commit = commitIdentity(ctx, target);
  for (const char* a : {"commit", "-m", "first commit"}) commit.emplace_back(a);
  if (auto r = gitOut(ctx, target, kGitShort, commit); !r) return undo(r.error());
  auto hash = gitOut(ctx, target, kGitShort, {"rev-parse", "--short", "HEAD"});
  if (!hash) return undo(hash.error());
  auto branch = gitOut(ctx, target, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return undo(branch.error());
  auto reg = registerLocal(target);
  if (!reg) return base::fail(reg.error());
  Created c;
  c.ws = Ensured{reg->first, target, *branch, reg->second};
  c.commit = *hash;
  c.files = static_cast<int64_t>(abs.size());
  return c;
}

}  // namespace runner::workspace

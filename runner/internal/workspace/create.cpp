// A new local project: folder, repository, first files and first commit, then its link.

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/workspace/files.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::workspace {

using runner::gitops::gitOut;
using runner::gitops::kGitShort;
using runner::paths::checkedPath;
using runner::paths::kRelPathText;

base::Result<Created> Manager::CreateLocal(const base::Context& ctx, const gitops::GitAuth& auth,
                                           const std::string& rawParent, const std::string& rawName,
                                           const std::map<std::string, std::string>& given) const {
  if (auto st = validFolderName(rawName); !st) return base::fail(st.error());
  std::string name = base::trim(rawName);
  if (!base::fs::isAbs(rawParent)) {
    return base::fail(base::inputErr("parent folder must be an absolute path"));
  }
  std::string parent = base::fs::clean(rawParent);
  auto pinfo = base::fs::stat(parent);
  if (!pinfo) {
    if (pinfo.error().is(base::kNotExist)) {
      return base::fail(base::notFoundErr("no such folder: " + parent));
    }
    return base::fail(pinfo.error());
  }
  if (!pinfo->isDir()) return base::fail(base::inputErr(parent + " is not a folder"));
  if (auto st = outsideRoot(parent); !st) return base::fail(st.error());

  std::string target = base::fs::join(parent, name);
  bool made = false;
  if (auto tinfo = base::fs::stat(target); !tinfo) {
    if (auto st = base::fs::makeDirAll(target, 0755); !st) return base::fail(st.error());
    made = true;
  } else if (!tinfo->isDir()) {
    return base::fail(base::inputErr(target + " is a file"));
  }
  // Steps after this point undo a folder this call made, and never one that existed before.
  auto undo = [&](base::Error e) {
    if (made) (void)base::fs::removeAll(target);
    return base::fail(std::move(e));
  };
  // Everything inside the new project is reached through this descriptor, so a folder swapped for
  // a link while the files are written cannot lead them out of it.
  auto root = base::fs::openRoot(target);
  if (!root) return undo(root.error());
  if (!made) {
    if (base::fs::lstatBeneath(root->get(), ".git")) {
      return base::fail(base::wrap(base::Error(kAlreadyRepo), target));
    }
    auto entries = base::fs::readDir(root->procPath());
    if (!entries) return base::fail(entries.error());
    if (!entries->empty()) return base::fail(base::wrap(base::Error(kFolderExists), target));
  }

  std::map<std::string, std::string> files = given;
  if (files.empty()) files["README.md"] = "# " + name + "\n";
  for (const auto& [key, text] : files) {
    if (auto p = checkedPath(target, key); !p) {
      return undo(base::inputErr(key + ": " + p.error().message()));
    }
  }
  if (auto r = gitOut(ctx, target, kGitShort, {"init"}); !r) return undo(r.error());
  int64_t written = 0;
  if (auto st = writeFilesBeneath(root->get(), files, written); !st) {
    if (st.error().is(base::fs::kOutside)) return undo(base::inputErr(std::string(kRelPathText)));
    return undo(st.error());
  }
  if (auto r = gitOut(ctx, target, kGitShort, {"add", "-A"}); !r) return undo(r.error());
  std::vector<std::string> commit = commitIdentity(ctx, target);
  for (const char* a : {"commit", "-m", "first commit"}) commit.emplace_back(a);
  // Plain "commit" when git knows the user, so the identity of auth may still apply.
  if (auto r = gitOut(ctx, auth, target, kGitShort, commit); !r) return undo(r.error());
  auto hash = gitOut(ctx, target, kGitShort, {"rev-parse", "--short", "HEAD"});
  if (!hash) return undo(hash.error());
  auto branch = gitOut(ctx, target, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return undo(branch.error());
  auto reg = registerLocal(target);
  if (!reg) return base::fail(reg.error());
  Created c;
  c.ws = Ensured{reg->first, target, *branch, reg->second};
  c.commit = *hash;
  c.files = written;
  return c;
}

}  // namespace runner::workspace

// The atomic write beneath a workspace that the file routes and the conflict resolution share.

#include "runner/internal/paths/write_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "base/fs.h"
#include "base/fs_beneath.h"

namespace runner::paths {

// Writes data next to rel under a unique name, then renames it over rel, so a reader never sees a
// part and a failure leaves the old file whole. A link is written through to what it names, which
// must lie in the workspace too.
base::Status writeFileBeneath(int rootFd, const std::string& rel, std::string_view data) {
  auto parent = base::fs::openParentBeneath(rootFd, rel);
  if (!parent) return base::fail(parent.error());
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    auto target = base::fs::openBeneath(rootFd, rel, O_PATH);
    if (!target) return base::fail(target.error());
    auto real = base::fs::readLink(target->procPath());
    auto realRoot = base::fs::readLink("/proc/self/fd/" + std::to_string(rootFd));
    if (!real || !realRoot) return base::fail(base::Error("resolve " + rel + ": link target"));
    auto targetRel = base::fs::rel(*realRoot, *real);
    if (!targetRel || !base::fs::isBelow(*realRoot, *real)) {
      return base::fail(base::Error(base::fs::kOutside));
    }
    parent = base::fs::openParentBeneath(rootFd, *targetRel);
    if (!parent) return base::fail(parent.error());
  }
  int dir = parent->dir.get();
  const std::string& name = parent->name;
  mode_t mode = 0644;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }
  return base::fs::writeFileAtomicAt(dir, name, data, mode, kPutTempPrefix);
}

base::Status saveBeneath(const std::string& root, std::string_view rel, std::string_view data) {
  if (auto st = base::fs::makeDirAll(root, 0755); !st) return st;
  auto fd = base::fs::openRoot(root);
  if (!fd) return base::fail(fd.error());
  if (std::string folder = base::fs::dirName(rel); folder != ".") {
    if (auto st = base::fs::makeDirsBeneath(fd->get(), folder, 0755); !st) return st;
  }
  return writeFileBeneath(fd->get(), std::string(rel), data);
}

}  // namespace runner::paths

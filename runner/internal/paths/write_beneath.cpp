// The atomic write beneath a workspace that the file routes and the conflict resolution share.

#include "runner/internal/paths/write_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
    if (!targetRel || *targetRel == "." || targetRel->starts_with("../")) {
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
  // The pinned folder's own path, so the temporary file lands where the rename will look.
  std::string tmpl = parent->dir.procPath() + "/" + std::string(kPutTempPrefix) + "XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::fail(base::sysError("create temporary file", errno));
  std::string tmpName = base::fs::baseName(tmpl);
  auto fail = [&](int err, std::string_view op) {
    ::close(fd);
    ::unlinkat(dir, tmpName.c_str(), 0);
    return base::fail(base::sysError(op, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write " + rel);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail(errno, "chmod " + rel);
  if (::fsync(fd) != 0) return fail(errno, "sync " + rel);
  if (::close(fd) != 0) {
    ::unlinkat(dir, tmpName.c_str(), 0);
    return base::fail(base::sysError("close " + rel, errno));
  }
  if (::renameat(dir, tmpName.c_str(), dir, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, tmpName.c_str(), 0);
    return base::fail(base::sysError("rename " + rel, err));
  }
  return {};
}

}  // namespace runner::paths

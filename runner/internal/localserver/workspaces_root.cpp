#include "runner/internal/localserver/workspaces_root.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/fs.h"

namespace runner::localserver {

std::optional<std::string> unusableRoot(const std::string& root) {
  const std::string wanted = base::fs::clean(root);
  // Before the root exists, what matters is the folder it would be made in.
  for (std::string p = wanted;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      std::string what;
      if (!S_ISDIR(st.st_mode)) {
        what = "is not a folder";
      } else if (::faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        what = fmt::format("is not writable ({})", std::strerror(errno));
      } else {
        return std::nullopt;
      }
      if (p == wanted) return what;
      return fmt::format("cannot be made: {} {}", base::quote(p), what);
    }
    int err = errno;
    std::string up = base::fs::dirName(p);
    if ((err != ENOENT && err != ENOTDIR) || up == p) {
      return fmt::format("cannot be reached ({})", std::strerror(err));
    }
    p = std::move(up);
  }
}

}  // namespace runner::localserver

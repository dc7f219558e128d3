#include "base/lookpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"

namespace base {
namespace {

// 0 when `path` names an executable file, else the errno that says why not.
int checkExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0 && errno != ENOSYS) return errno;
  return 0;
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return lookPath(name, path ? path : "");
}

Result<std::string> lookPath(std::string_view name, std::string_view pathList) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    int err = checkExecutable(n);
    if (err == 0) return n;
    Error cause = sysError(err == ENOENT || err == ENOTDIR ? "stat " + n : "exec " + n, err);
    std::string text = err == ENOENT || err == ENOTDIR
                           ? fmt::format("exec: {}: {}", quote(n), cause.message())
                           : fmt::format("exec: {}: {}", quote(n), std::strerror(err));
    return fail(Error::wrapping(std::move(text), std::move(cause)));
  }
  if (!n.empty()) {
    for (size_t start = 0; start <= pathList.size();) {
      size_t end = pathList.find(':', start);
      if (end == std::string_view::npos) end = pathList.size();
      std::string_view dir = pathList.substr(start, end - start);
      start = end + 1;
      // An empty or relative entry would search wherever we happen to be.
      if (!fs::isAbs(dir)) continue;
      std::string candidate = fs::join(dir, n);
      if (checkExecutable(candidate) == 0) return candidate;
    }
  }
  return fail(errorf(kExecNotFound, "exec: {}: executable file not found in $PATH", quote(n)));
}

}  // namespace base

#include "runner/cmd/fh-runner/logroll.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace fhrunner {
namespace {

base::Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(base::sysError("mkdir " + dir, ENOTDIR));
  }
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = mkdirAll(parent.substr(0, slash)); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Someone else made it meanwhile, or it is a trailing-slash spelling of one just made.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::fail(base::sysError("mkdir " + dir, err));
  }
  return {};
}

// A copy of a standard stream; -1 with EBADF for a closed one, which undo closes again.
int saveStream(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

void restoreStream(int saved, int fd) {
  if (saved >= 0) {
    ::dup2(saved, fd);
    ::close(saved);
  } else {
    ::close(fd);
  }
}

}  // namespace

void rollBigLog(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > kRollSize) {
    std::string old = path + ".1";
    ::unlink(old.c_str());
    ::rename(path.c_str(), old.c_str());
  }
}

base::Result<std::function<void()>> redirectOutput(const std::string& path) {
  if (path.empty()) return std::function<void()>([] {});

  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = mkdirAll(path.substr(0, slash)); !st) return base::fail(st.error());
  }

  rollBigLog(path);

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(base::sysError("open " + path, errno));

  std::fflush(stdout);
  std::fflush(stderr);
  int savedOut = saveStream(STDOUT_FILENO);
  if (savedOut < 0 && errno != EBADF) {
    int err = errno;
    ::close(fd);
    return base::fail(base::sysError("dup " + path, err));
  }
  int savedErr = saveStream(STDERR_FILENO);
  if (savedErr < 0 && errno != EBADF) {
    int err = errno;
    if (savedOut >= 0) ::close(savedOut);
    ::close(fd);
    return base::fail(base::sysError("dup " + path, err));
  }
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    int err = errno;
    restoreStream(savedOut, STDOUT_FILENO);
    restoreStream(savedErr, STDERR_FILENO);
    ::close(fd);
    return base::fail(base::sysError("dup2 " + path, err));
  }

  auto done = std::make_shared<bool>(false);
  return std::function<void()>([fd, savedOut, savedErr, done] {
    if (*done) return;
    *done = true;
    std::fflush(stdout);
    std::fflush(stderr);
    restoreStream(savedOut, STDOUT_FILENO);
    restoreStream(savedErr, STDERR_FILENO);
    ::close(fd);
  });
}

}  // namespace fhrunner

#include "runner/cmd/fh-runner/logroll.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/fd.h"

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

// A copy of a standard stream; none with EBADF for a closed one, which undo closes again.
base::UniqueFd saveStream(int fd) { return base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

void restoreStream(base::UniqueFd saved, int fd) {
  if (saved) {
    ::dup2(saved.get(), fd);
  } else {
    ::close(fd);
  }
}

// What undoing a redirect puts back.
struct Redirected {
  base::UniqueFd log, savedOut, savedErr;
  bool done = false;
};

}  // namespace

void rollBigLog(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > kRollSize) {
    std::string old = path + ".1";
    ::unlink(old.c_str());
    // A log written before it was made owner-only keeps its mode through the rename: the rolled
    // one is made owner-only too.
    if (::rename(path.c_str(), old.c_str()) == 0) (void)::chmod(old.c_str(), 0600);
  }
}

base::Result<std::function<void()>> redirectOutput(const std::string& path) {
  if (path.empty()) return std::function<void()>([] {});

  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = mkdirAll(path.substr(0, slash)); !st) return base::fail(st.error());
  }

  rollBigLog(path);

  // The log holds what the runner did and with which folders: for its own user only, also when
  // an older run left it readable to others.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::sysError("open " + path, errno));
  if (::fchmod(fd.get(), 0600) != 0) return base::fail(base::sysError("chmod " + path, errno));

  std::fflush(stdout);
  std::fflush(stderr);
  base::UniqueFd savedOut = saveStream(STDOUT_FILENO);
  if (!savedOut && errno != EBADF) return base::fail(base::sysError("dup " + path, errno));
  base::UniqueFd savedErr = saveStream(STDERR_FILENO);
  if (!savedErr && errno != EBADF) return base::fail(base::sysError("dup " + path, errno));
  if (::dup2(fd.get(), STDOUT_FILENO) < 0 || ::dup2(fd.get(), STDERR_FILENO) < 0) {
    int err = errno;
    restoreStream(std::move(savedOut), STDOUT_FILENO);
    restoreStream(std::move(savedErr), STDERR_FILENO);
    return base::fail(base::sysError("dup2 " + path, err));
  }

  auto state = std::make_shared<Redirected>(
      Redirected{std::move(fd), std::move(savedOut), std::move(savedErr)});
  return std::function<void()>([state] {
    if (state->done) return;
    state->done = true;
    std::fflush(stdout);
    std::fflush(stderr);
    restoreStream(std::move(state->savedOut), STDOUT_FILENO);
    restoreStream(std::move(state->savedErr), STDERR_FILENO);
    state->log.reset();
  });
}

}  // namespace fhrunner

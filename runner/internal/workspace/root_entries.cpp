#include "runner/internal/workspace/root_entries.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace runner::workspace {

namespace {

// Entries that come, go or are renamed, and the folder itself going.
constexpr uint32_t kRootEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

bool RootEntries::unchanged() {
  if (!fd_) return false;
  bool changed = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // The descriptor failed: watch afresh.
      fd_.reset();
      wd_ = -1;
      return false;
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      off += static_cast<ssize_t>(sizeof ev + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        changed = true;
        continue;
      }
      if (ev.wd != wd_) continue;  // a watch given up earlier
      changed = true;
      if (ev.mask & IN_IGNORED) {
        wd_ = -1;
      } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The watch would follow the folder away from the path.
        inotify_rm_watch(fd_.get(), wd_);
        wd_ = -1;
      }
    }
  }
  return !changed;
}

base::Result<std::vector<base::fs::DirEntry>> RootEntries::read(const std::string& root) {
  std::lock_guard lk(mu_);
  if (root != root_) {
    fd_.reset();
    wd_ = -1;
    kept_.reset();
    root_ = root;
  }
  if (unchanged() && kept_ && wd_ >= 0) return *kept_;
  kept_.reset();
  if (!fd_) fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // Watched before it is read, so a change made while it is read shows at the next call.
  struct stat st {};
  if (fd_ && wd_ < 0 && ::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    wd_ = inotify_add_watch(fd_.get(), root.c_str(), kRootEvents);
  }
  auto entries = base::fs::readDir(root);
  if (entries && wd_ >= 0) kept_ = *entries;
  return entries;
}

}  // namespace runner::workspace

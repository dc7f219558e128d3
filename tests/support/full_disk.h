#pragma once

// A disk that is full: a small tmpfs mounted over a folder inside a private mount namespace
// (tests/support/private_ns.h), whose free space a filler file then takes.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace testsupport {

// A tmpfs of `bytes` mounted over the folder `dir` while the object lives.
class SmallTmpfs {
 public:
  SmallTmpfs(std::string dir, size_t bytes) : dir_(std::move(dir)) {
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  // False when the system refused.
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Writes the file `path` until the disk has no room left; true once a write was refused for it.
inline bool fillDisk(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string chunk(4096, 'f');
  bool full = false;
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      full = errno == ENOSPC;
      break;
    }
    // A short write leaves a part of a page; the next write finds out whether it was the last.
  }
  ::close(fd);
  return full;
}

}  // namespace testsupport

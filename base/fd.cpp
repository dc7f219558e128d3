#include "base/fd.h"

#include <unistd.h>

namespace base {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

int UniqueFd::close() {
  int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

std::string UniqueFd::procPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace base

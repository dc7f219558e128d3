#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe, owned by the caller.
std::pair<int, int> pipeEnds() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

TEST(UniqueFd, OwnsWhatItHolds) {
  auto [r, w] = pipeEnds();
  {
    UniqueFd a(r);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), r);

    UniqueFd c(w);
    c = std::move(b);  // c's own descriptor goes, b's moves in
    EXPECT_FALSE(isOpen(w));
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(c.get(), r);
    EXPECT_TRUE(isOpen(r));
  }
  EXPECT_FALSE(isOpen(r));
}

TEST(UniqueFd, ResetReleaseAndClose) {
  auto [r, w] = pipeEnds();
  UniqueFd fd(r);
  fd.reset(w);
  EXPECT_FALSE(isOpen(r));
  EXPECT_EQ(fd.release(), w);
  EXPECT_FALSE(fd);
  EXPECT_TRUE(isOpen(w));  // released, not closed

  fd.reset(w);
  EXPECT_EQ(fd.procPath(), "/proc/self/fd/" + std::to_string(w));
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(isOpen(w));
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.close(), 0);  // nothing held: nothing to close
}

}  // namespace
}  // namespace base

#include "base/host.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

TEST(UsableCores, CountsTheAffinityMask) {
  auto cpus = allowedCpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(base::usableCores(), cpus.size());
}

// Each mask is set in a child of its own, so the test process keeps every CPU it had.
TEST(UsableCores, FollowsANarrowedMask) {
  auto cpus = allowedCpus();
  ASSERT_FALSE(cpus.empty());
  std::vector<std::vector<int>> masks{{cpus.front()}};
  if (cpus.size() >= 2) masks.push_back({cpus[0], cpus[1]});
  if (cpus.size() >= 3) masks.push_back({cpus[0], cpus[cpus.size() - 1], cpus[cpus.size() / 2]});
  for (const auto& mask : masks) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : mask) CPU_SET(c, &set);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(2);
      ::_exit(base::usableCores() == static_cast<unsigned>(CPU_COUNT(&set)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "mask of " << mask.size() << " CPUs";
  }
}

}  // namespace

#pragma once

// Tests that need a machine of their own: the runner's fixed port 7681, a process list that holds
// only their own processes. The outer test runs the binary again inside new user, pid, mount and
// network namespaces (unshare -rnpf --mount-proc), where only loopback exists; the inner tests do
// the work and skip elsewhere.

#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/proc/process.h"
#include "tests/support/skip.h"

extern char** environ;

namespace testsupport {

inline bool insidePrivateNamespace() { return ::getenv("VEMORA_PRIVATE_NS") != nullptr; }

// Brings the namespace's loopback interface up; false when it cannot.
inline bool bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok && !(ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}

// The inner test's first line.
#define VEMORA_INSIDE_PRIVATE_NAMESPACE()                                                      \
  if (!::testsupport::insidePrivateNamespace()) GTEST_SKIP() << "runs in a private namespace"; \
  ASSERT_TRUE(::testsupport::bringLoopbackUp())

// The line by which a test run reports that exactly `n` tests passed; skipped ones are not among
// them.
inline std::string passedLine(int n) {
  return "[  PASSED  ] " + std::to_string(n) + (n == 1 ? " test." : " tests.");
}

// Runs the tests of this binary that match `filter` inside the namespaces; fails unless exactly
// `n` of them ran and passed (so a filter that matches fewer, or an inner test that skipped,
// fails too); skips when unshare is missing or refused here.
inline void runInPrivateNamespace(const std::string& filter, int n) {
  if (insidePrivateNamespace()) GTEST_SKIP() << "the inner run";
  auto unshare = findTool("unshare");
  VEMORA_NEED_TOOL(unshare, "unshare");
  auto probe =
      base::proc::run(base::Context::background(),
                      base::proc::Command{.argv = {*unshare, "-rnpf", "--mount-proc", "true"}});
  VEMORA_NEED_TOOL(probe.ok(), "unshare -rnpf (user namespaces)");
  base::proc::Command cmd;
  cmd.argv = {*unshare, "-rnpf", "--mount-proc",
              std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("VEMORA_PRIVATE_NS=1");
  cmd.env = env;
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.combineOutput = true;
  cmd.timeout = std::chrono::seconds(240);
  auto out = base::proc::run(base::Context::background(), std::move(cmd));
  EXPECT_TRUE(out.ok()) << out.stdoutText;
  EXPECT_EQ(out.stdoutText.find("[  FAILED  ]"), std::string::npos) << out.stdoutText;
  EXPECT_NE(out.stdoutText.find(passedLine(n)), std::string::npos)
      << "wanted " << passedLine(n) << "\n"
      << out.stdoutText;
  std::cout << "--- inner run\n" << out.stdoutText;
}

}  // namespace testsupport

#include "runner/internal/platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/fs.h"
#include "tests/support/eventually.h"
#include "tests/support/process_state.h"

namespace runner::platform {
namespace {

TEST(ShellTest, WholeLineAsOneArgument) {
  auto c = Shell("echo 'a b' && exit 3");
  EXPECT_EQ(c.program, "/bin/sh");
  ASSERT_EQ(c.args.size(), 2u);
  EXPECT_EQ(c.args[0], "-c");
  EXPECT_EQ(c.args[1], "echo 'a b' && exit 3");
  // The line really runs through the shell.
  base::proc::Command cmd;
  cmd.argv = {c.program, c.args[0], c.args[1]};
  cmd.stdoutMode = base::proc::Output::kCapture;
  auto out = base::proc::run(base::Context::background(), cmd);
  EXPECT_EQ(out.stdoutText, "a b\n");
  EXPECT_EQ(out.exitCode(), 3);
}

TEST(DefaultShellTest, UserShellElseSh) {
  EXPECT_EQ(DefaultShell("/usr/bin/zsh"), "/usr/bin/zsh");
  EXPECT_EQ(DefaultShell(""), "/bin/sh");
}

TEST(KillGroupTest, EndsTheChildAndItsDescendants) {
  base::proc::Command cmd;
  // The shell starts a grandchild in the same group, then both sleep.
  cmd.argv = {"/bin/sh", "-c", "sleep 60 & echo $!; wait"};
  cmd.stdoutMode = base::proc::Output::kLines;
  std::atomic<int> grandchild{0};
  cmd.onStdout = [&](std::string_view line) { grandchild = std::stoi(std::string(line)); };
  StartInOwnGroup(cmd);
  auto p = base::proc::Process::start(base::Context::background(), cmd);
  ASSERT_TRUE(p);
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(grandchild.load(), 0);
  EXPECT_TRUE(KillGroup((*p)->pid()));
  const auto& out = (*p)->wait();
  EXPECT_FALSE(out.state.exited);
  EXPECT_EQ(out.state.signal, SIGKILL);
  // The grandchild is gone too: no process, or a zombie waiting for its new parent to reap it.
  EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(grandchild); }));
}

TEST(KillGroupTest, NonPositivePidsAreLeftAlone) {
  EXPECT_TRUE(KillGroup(0));
  EXPECT_TRUE(KillGroup(-5));
}

TEST(KillGroupTest, GoneGroupFails) {
  base::proc::Command cmd;
  cmd.argv = {"/bin/true"};
  auto p = base::proc::Process::start(base::Context::background(), cmd);
  ASSERT_TRUE(p);
  pid_t pid = (*p)->pid();
  (*p)->wait();
  p->reset();
  EXPECT_FALSE(KillGroup(pid));
}

}  // namespace
}  // namespace runner::platform

#include "desktop/src/shell/child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "desktop/src/shell/test_util.h"

namespace desktop::shell {
namespace {

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ChildEvent> all;
  Child::Handler handler() {
    return [this](const ChildEvent& e) {
      std::lock_guard lock(mu);
      all.push_back(e);
      cv.notify_all();
    };
  }
  bool waitEnd() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return !all.empty() && all.back().kind == ChildEvent::Kind::Terminated;
    });
  }
  std::vector<std::string> lines(ChildEvent::Kind k) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : all) {
      if (e.kind == k) out.push_back(e.line);
    }
    return out;
  }
};

TEST(Child, OutputArrivesLineByLineThenTheEnd) {
  Events ev;
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "echo one; printf 'two\\r\\nthree'; echo err >&2; exit 3"};
  auto c = spawnChild(spec, ev.handler());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(ev.waitEnd());
  EXPECT_EQ(ev.lines(ChildEvent::Kind::Stdout), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(ev.lines(ChildEvent::Kind::Stderr), (std::vector<std::string>{"err"}));
  EXPECT_EQ(ev.all.back().code, 3);
  EXPECT_FALSE(ev.all.back().signal);
  EXPECT_TRUE((*c)->exited());
  EXPECT_FALSE((*c)->kill(SIGTERM));  // never a signal to a pid that may be someone else's now
}

TEST(Child, EnvironmentFolderAndInput) {
  testing::TempDir tmp;
  Events ev;
  ChildSpec spec;
  spec.program = "sh";  // looked up in PATH
  spec.args = {"-c", "echo \"$ONLY\" \"${HOME:-none}\"; pwd; read line; echo got $line"};
  spec.env = std::vector<std::string>{"ONLY=yes", "PATH=/usr/bin:/bin"};
  spec.cwd = tmp.path().string();
  spec.pipeStdin = true;
  auto c = spawnChild(spec, ev.handler());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->write("hello\n"));
  ASSERT_TRUE(ev.waitEnd());
  EXPECT_EQ(ev.lines(ChildEvent::Kind::Stdout),
            (std::vector<std::string>{"yes none", tmp.path().string(), "got hello"}));
}

TEST(Child, KillEndsItAndTheEndNamesTheSignal) {
  Events ev;
  ChildSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  spec.newProcessGroup = true;
  auto c = spawnChild(spec, ev.handler());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->kill(SIGKILL));
  ASSERT_TRUE(ev.waitEnd());
  EXPECT_EQ(ev.all.back().signal, SIGKILL);
}

TEST(Child, DroppingTheHandleLeavesTheChildRunning) {
  ChildSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  auto c = spawnChild(spec, {});
  ASSERT_TRUE(c);
  pid_t pid = (*c)->pid();
  c->reset();
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

TEST(Child, AProgramThatCannotStartIsAnError) {
  ChildSpec spec;
  spec.program = "/nonexistent/program";
  auto c = spawnChild(spec, {});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("/nonexistent/program"), std::string::npos);
  EXPECT_FALSE(spawnChild(ChildSpec{}, {}));
}

}  // namespace
}  // namespace desktop::shell

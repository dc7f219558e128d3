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

// The owner of a handler goes right after the handle, while lines keep coming: no call may
// reach it afterwards (the sanitizer sees one that does).
TEST(Child, NoHandlerRunsAfterTheHandleIsGone) {
  for (int round = 0; round < 20; ++round) {
    auto owner = std::make_unique<Events>();
    std::mutex seen;
    std::condition_variable first;
    bool any = false;
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "while :; do echo line; done"};
    auto c = spawnChild(spec, [&, o = owner.get()](const ChildEvent& e) {
      o->handler()(e);
      std::lock_guard lock(seen);
      any = true;
      first.notify_all();
    });
    ASSERT_TRUE(c) << c.error().message();
    {
      std::unique_lock lock(seen);
      ASSERT_TRUE(first.wait_for(lock, std::chrono::seconds(10), [&] { return any; }));
    }
    pid_t pid = (*c)->pid();
    c->reset();
    owner.reset();
    // Let go, the child is never reaped by the handle, so this pid is still its own.
    ::kill(pid, SIGKILL);
  }
}

// A slow handler holds the child's output back rather than letting it pile up, and loses none.
TEST(Child, AFloodOfLinesArrivesWholeAndInOrder) {
  Events ev;
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "i=0; while [ $i -lt 20000 ]; do echo $i; i=$((i+1)); done"};
  auto c = spawnChild(spec, ev.handler());
  ASSERT_TRUE(c);
  ASSERT_TRUE(ev.waitEnd());
  auto out = ev.lines(ChildEvent::Kind::Stdout);
  ASSERT_EQ(out.size(), 20000u);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], std::to_string(i));
  EXPECT_EQ(ev.all.back().code, 0);
}

// A handler may drop its own handle, on a line or on the end, without waiting for itself.
TEST(Child, AHandlerCanDropItsOwnHandle) {
  for (auto when : {ChildEvent::Kind::Stdout, ChildEvent::Kind::Terminated}) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_ptr<Child> self;
    bool taken = false, dropped = false;
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "echo one; echo two"};
    std::unique_lock lock(mu);
    auto c = spawnChild(spec, [&](const ChildEvent& e) {
      if (e.kind != when) return;
      std::unique_ptr<Child> mine;
      {
        std::lock_guard l(mu);
        if (taken) return;
        mine = std::move(self);
        taken = true;
      }
      mine.reset();
      // Told under the lock: the test may end, and its condition go, once it sees the flag.
      std::lock_guard l(mu);
      dropped = true;
      cv.notify_all();
    });
    ASSERT_TRUE(c);
    self = std::move(*c);
    lock.unlock();
    lock.lock();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return dropped; }));
  }
}

// Once the child has been reaped its pid may be another process's: a kill is refused.
TEST(Child, AKillAfterTheEndIsRefused) {
  Events ev;
  ChildSpec spec;
  spec.program = "/bin/true";
  auto c = spawnChild(spec, ev.handler());
  ASSERT_TRUE(c);
  ASSERT_TRUE(ev.waitEnd());
  EXPECT_TRUE((*c)->exited());
  EXPECT_FALSE((*c)->kill(SIGKILL));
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

// Writing to a child's standard input: a write that waits never holds up closing or killing.

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/proc/process.h"

namespace base::proc {
namespace {

using namespace std::chrono_literals;

// Set once from one thread, awaited from another.
template <class T>
class Slot {
 public:
  void set(T v) {
    {
      std::lock_guard lk(mu_);
      v_ = std::move(v);
    }
    cv_.notify_all();
  }
  // Waits generously: only a wedged call misses it.
  std::optional<T> await() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 60s, [&] { return v_.has_value(); });
    return v_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
};

Command deafChild() { return Command{.argv = {"sleep", "600"}, .stdinMode = Stdin::kPipe}; }

TEST(Stdin, CloseAndKillReturnWhileAWriteWaits) {
  auto p = Process::start(Context(), deafChild());
  ASSERT_TRUE(p) << p.error().message();
  Process& proc = **p;
  Slot<bool> writing;
  Slot<Status> wrote;
  std::thread writer([&] {
    writing.set(true);
    wrote.set(proc.writeStdin(std::string(1 << 20, 'x')));
  });
  ASSERT_TRUE(writing.await());
  // Most likely blocked on the full pipe by now; the close must not care either way.
  std::this_thread::sleep_for(50ms);
  Slot<bool> stopped;
  std::thread stopper([&] {
    proc.closeStdin();
    (void)proc.kill();
    stopped.set(true);
  });
  EXPECT_TRUE(stopped.await()) << "closeStdin or kill waited for the write";
  auto st = wrote.await();
  ASSERT_TRUE(st) << "the write did not end";
  ASSERT_FALSE(*st);
  EXPECT_TRUE(st->error().is(kClosed)) << st->error().message();
  EXPECT_EQ(proc.wait().state.signal, SIGKILL);
  writer.join();
  stopper.join();
}

TEST(Stdin, AWriteEndsAtItsTimeLimitAndClosesTheInput) {
  Command c = deafChild();
  c.stdinTimeout = 200ms;
  auto p = Process::start(Context(), c);
  ASSERT_TRUE(p);
  auto st = (*p)->writeStdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kTimeout));
  EXPECT_EQ(st.error().message(), "write stdin: the child took no input for 200ms");
  auto again = (*p)->writeStdin("y");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kClosed)) << "part of the first write may have gone";
  ASSERT_TRUE((*p)->kill());
  (void)(*p)->wait();
}

}  // namespace
}  // namespace base::proc

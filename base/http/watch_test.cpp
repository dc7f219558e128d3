#include "base/http/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace base::http {
namespace {

using namespace std::chrono_literals;

// Counts the steps that ran and lets a test wait for them.
struct Steps {
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  std::function<void()> one() {
    return [this] {
      std::lock_guard lk(mu);
      ++ran;
      cv.notify_all();
    };
  }
  bool waitFor(int n, Duration within = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, within, [&] { return ran >= n; });
  }
  int count() {
    std::lock_guard lk(mu);
    return ran;
  }
};

// Returns once every step queued on the watch before the call, and every step those queued in
// turn, has run: "nothing fired" then holds for all work the watch had.
void fence(Watch& w) {
  for (int i = 0; i < 2; ++i) {
    Steps marker;
    w.post(marker.one());
    ASSERT_TRUE(marker.waitFor(1));
  }
}

struct Pair {
  UniqueFd mine, theirs;  // the watch takes `mine`
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    mine.reset(sv[0]);
    theirs.reset(sv[1]);
  }
  // The watch's share of the pair.
  std::vector<UniqueFd> forWatch() {
    std::vector<UniqueFd> fds;
    fds.push_back(std::move(mine));
    return fds;
  }
  void poke() { EXPECT_EQ(::send(theirs.get(), "x", 1, MSG_NOSIGNAL), 1); }
};

TEST(Watch, ReadyRunsOnceWhenReadableAlreadyOrLater) {
  for (bool before : {true, false}) {
    Pair p;
    auto w = Watch::open(p.forWatch());
    ASSERT_TRUE(w) << w.error().message();
    Steps s;
    if (before) p.poke();
    (*w)->arm(s.one());
    if (!before) {
      fence(**w);
      EXPECT_EQ(s.count(), 0) << "ready before anything came";
      p.poke();
    }
    EXPECT_TRUE(s.waitFor(1)) << "before=" << before;
    // Once per arm, though the byte is still there.
    fence(**w);
    EXPECT_EQ(s.count(), 1);
    (*w)->arm(s.one());
    EXPECT_TRUE(s.waitFor(2));
  }
}

TEST(Watch, RearmAfterReadingEverythingWakesForEveryLaterByte) {
  Pair p;
  UniqueFd reader(::fcntl(p.mine.get(), F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(reader);
  ASSERT_EQ(::fcntl(reader.get(), F_SETFL, O_NONBLOCK), 0);
  auto w = Watch::open(p.forWatch());
  ASSERT_TRUE(w);
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  // Reads until nothing is left, then waits for what comes next without looking first; bytes
  // sent while the step runs, before or after its last read, must each wake it again.
  std::function<void()> step = [&] {
    char buf[64];
    ssize_t n;
    while ((n = ::read(reader.get(), buf, sizeof buf)) > 0) {
      std::lock_guard lk(mu);
      seen += static_cast<int>(n);
      cv.notify_all();
    }
    (*w)->rearm(step);
  };
  (*w)->arm(step);
  for (int i = 1; i <= 500; ++i) {
    p.poke();
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return seen >= i; })) << "byte " << i << " not seen";
  }
  (*w)->stop();
  fence(**w);
}

TEST(Watch, LaterRunsAfterItsTimeAndTheLatestReplacesEarlierOnes) {
  Pair p;
  auto w = Watch::open(p.forWatch());
  ASSERT_TRUE(w);
  Steps replaced, latest;
  (*w)->later(10s, replaced.one());
  (*w)->later(10ms, latest.one());
  EXPECT_TRUE(latest.waitFor(1));
  EXPECT_EQ(replaced.count(), 0);
  Steps posted;
  (*w)->post(posted.one());
  EXPECT_TRUE(posted.waitFor(1));
}

TEST(Watch, StopClosesTheDescriptorsAndEndsTheWaits) {
  Pair p;
  auto w = Watch::open(p.forWatch());
  ASSERT_TRUE(w);
  Steps s;
  (*w)->arm(s.one());
  (*w)->later(10ms, s.one());
  (*w)->stop();
  fence(**w);
  EXPECT_EQ(s.count(), 0);
  // The peer of a closed end cannot send.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = ::send(p.theirs.get(), "x", 1, MSG_NOSIGNAL) < 0 && errno == EPIPE;
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(s.count(), 0);
}

}  // namespace
}  // namespace base::http

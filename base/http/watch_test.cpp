#include "base/http/watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

enum class Kind { pipe, unixSocket, tcp };

struct Pair {
  UniqueFd mine, theirs;  // the watch takes `mine`
  // A pipe's writer ends with a hang-up; a TCP peer's end (a FIN) is news of its own only to a
  // watch that asks for it.
  explicit Pair(Kind kind = Kind::unixSocket) {
    int sv[2] = {-1, -1};
    if (kind == Kind::pipe) {
      EXPECT_EQ(::pipe2(sv, O_CLOEXEC), 0);
    } else if (kind == Kind::unixSocket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    } else {
      UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof in;
      EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
      EXPECT_EQ(::listen(listener.get(), 1), 0);
      EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&in), &len), 0);
      sv[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::connect(sv[1], reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
      sv[0] = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_GE(sv[0], 0);
    }
    mine.reset(sv[0]);
    theirs.reset(sv[1]);
  }
  void send(std::string_view s) {
    ASSERT_EQ(::write(theirs.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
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

TEST(Watch, ArmAfterReadingEverythingWakesForEveryLaterByte) {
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
    (*w)->arm(step);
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

// What read() steps saw, for a test to wait on.
struct Reads {
  std::mutex mu;
  std::condition_variable cv;
  std::string bytes;
  int empty = 0;  // wake-ups
  std::optional<Error> end;
  void took(const Result<std::string>& r) {
    std::lock_guard lk(mu);
    if (!r) {
      end = r.error();
    } else if (r->empty()) {
      ++empty;
    } else {
      bytes += *r;
    }
    cv.notify_all();
  }
  bool waitFor(const std::function<bool()>& pred, Duration within = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, within, pred);
  }
};

class WatchRead : public ::testing::TestWithParam<Kind> {};

TEST_P(WatchRead, GetsEveryByteWhetherItCameBeforeDuringOrAfterTheStep) {
  // After each read the step reads again at once; bytes that came before the read was asked
  // for, and bytes that come while a step runs (here sent from the step itself), must each be
  // read, though no read looks for them before the reactor reports them.
  for (bool fromStep : {false, true}) {
    Pair p(GetParam());
    const int peer = p.theirs.get();
    auto w = Watch::open(p.forWatch());
    ASSERT_TRUE(w);
    Reads r;
    std::function<void(Result<std::string>)> step = [&](Result<std::string> got) {
      r.took(got);
      if (!got) return;
      if (fromStep) {
        ASSERT_EQ(::write(peer, "s", 1), 1);
      }
      (*w)->read(64, step);
    };
    p.send("x");  // before the first read
    (*w)->read(64, step);
    for (int i = 1; i <= 300; ++i) {
      p.send("x");
      ASSERT_TRUE(r.waitFor([&] {
        return std::count(r.bytes.begin(), r.bytes.end(), 'x') >= i + 1;
      })) << "byte "
          << i << " not read (fromStep=" << fromStep << ")";
    }
    if (fromStep) {
      // The steps' own bytes: one a step, the last one still on its way.
      EXPECT_TRUE(
          r.waitFor([&] { return std::count(r.bytes.begin(), r.bytes.end(), 's') >= 300; }));
    }
    (*w)->stop();
    fence(**w);
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.empty, 0);
  }
}

TEST_P(WatchRead, TakesAtMostItsRoomAndKeepsTheOrder) {
  Pair p(GetParam());
  auto w = Watch::open(p.forWatch());
  ASSERT_TRUE(w);
  Reads r;
  std::vector<size_t> sizes;
  std::function<void(Result<std::string>)> step = [&](Result<std::string> got) {
    if (got) sizes.push_back(got->size());
    r.took(got);
    if (got) (*w)->read(4, step);
  };
  p.send("0123456789");
  (*w)->read(4, step);
  ASSERT_TRUE(r.waitFor([&] { return r.bytes.size() >= 10; }));
  fence(**w);
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.bytes, "0123456789");
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
}

TEST_P(WatchRead, PiecesOfEverySizeComeWholeAndInOrderThenTheEnd) {
  // Written as fast as the descriptor takes them, from below the size that makes a read go on
  // to above a read's room: the reads gather what is there, stop at a full room, and miss
  // nothing before the end.
  const std::vector<size_t> sizes = {1, 63, 64, 100, 4096, 65535, 65536, 65537, 300000};
  std::string want;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      want.append(sizes[i], static_cast<char>('a' + (round * sizes.size() + i) % 26));
    }
  }
  Pair p(GetParam());
  auto w = Watch::open(p.forWatch());
  ASSERT_TRUE(w);
  Reads r;
  size_t largest = 0;
  std::function<void(Result<std::string>)> step = [&](Result<std::string> got) {
    if (got) largest = std::max(largest, got->size());
    r.took(got);
    if (got) (*w)->read(64 * 1024, step);
  };
  (*w)->read(64 * 1024, step);
  std::thread writer([&] {
    std::string_view left = want;
    while (!left.empty()) {
      ssize_t n = ::write(p.theirs.get(), left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    p.theirs.reset();
  });
  ASSERT_TRUE(r.waitFor([&] { return r.end.has_value(); }, 30s));
  writer.join();
  std::lock_guard lk(r.mu);
  // Not printed on failure: it is over a megabyte.
  EXPECT_TRUE(r.bytes == want) << r.bytes.size() << " of " << want.size() << " bytes";
  EXPECT_TRUE(r.end->is(kEOF)) << r.end->message();
  EXPECT_LE(largest, size_t{64 * 1024});
  EXPECT_EQ(r.empty, 0);
}

TEST_P(WatchRead, EndsAtTheEndOfTheDescriptor) {
  // The last bytes and then the end: while a read waits; both at once, before the watch's thread
  // looks (it is held up meanwhile), so that one piece of news brings both; and before the read
  // starts. An end that came with the bytes is seen, though no news follows it.
  enum When { apart, together, beforeRead };
  for (When when : {apart, together, beforeRead}) {
    Pair p(GetParam());
    auto w = Watch::open(p.forWatch());
    ASSERT_TRUE(w);
    Reads r;
    std::function<void(Result<std::string>)> step = [&](Result<std::string> got) {
      r.took(got);
      if (got) (*w)->read(64, step);
    };
    if (when != beforeRead) {
      (*w)->read(64, step);
      fence(**w);
    }
    std::mutex held;
    std::unique_lock hold(held);
    if (when == together) {
      Steps inside;
      (*w)->post([&] {
        inside.one()();
        std::lock_guard lk(held);
      });
      ASSERT_TRUE(inside.waitFor(1));
    }
    p.send("last");
    if (when == apart) {
      ASSERT_TRUE(r.waitFor([&] { return r.bytes == "last"; }));
    }
    p.theirs.reset();
    hold.unlock();
    if (when == beforeRead) (*w)->read(64, step);
    ASSERT_TRUE(r.waitFor([&] { return r.end.has_value(); })) << "case " << when;
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.bytes, "last");
    EXPECT_TRUE(r.end->is(kEOF)) << r.end->message();
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, WatchRead,
                         ::testing::Values(Kind::pipe, Kind::unixSocket, Kind::tcp),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                           return i.param == Kind::pipe         ? "Pipe"
                                  : i.param == Kind::unixSocket ? "UnixSocket"
                                                                : "Tcp";
                         });

TEST(Watch, AnotherReadableDescriptorEndsTheReadEmptyHanded) {
  Pair data, wake;
  std::vector<UniqueFd> fds;
  fds.push_back(std::move(data.mine));
  fds.push_back(std::move(wake.mine));
  auto w = Watch::open(std::move(fds));
  ASSERT_TRUE(w);
  Reads r;
  (*w)->read(64, [&](Result<std::string> got) { r.took(got); });
  fence(**w);
  wake.poke();
  ASSERT_TRUE(r.waitFor([&] { return r.empty == 1; }));
  // The data still waits for the next read.
  data.poke();
  (*w)->read(64, [&](Result<std::string> got) { r.took(got); });
  // The wake-up is still readable, so a read may end empty-handed again first.
  ASSERT_TRUE(r.waitFor([&] { return r.bytes == "x" || r.empty >= 2; }));
}

TEST(Watch, StopDropsAReadThatWaits) {
  Pair p;
  auto w = Watch::open(p.forWatch());
  ASSERT_TRUE(w);
  Reads r;
  int calls = 0;
  (*w)->read(64, [&](Result<std::string> got) {
    ++calls;
    r.took(got);
  });
  fence(**w);
  (*w)->stop();
  fence(**w);
  EXPECT_EQ(calls, 0);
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

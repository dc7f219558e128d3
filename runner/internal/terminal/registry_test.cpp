#include "runner/internal/terminal/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/support/eventually.h"

namespace runner::terminal {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class RegistryTempDir {
 public:
  RegistryTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "registry-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~RegistryTempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A clock that only moves when told to.
class FakeClock {
 public:
  FakeClock() : t_(std::chrono::system_clock::now().time_since_epoch().count()) {}
  SysTime now() const { return SysTime(SysTime::duration(t_.load())); }
  void advance(base::Duration d) { t_ += std::chrono::duration_cast<SysTime::duration>(d).count(); }
  Clock fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<SysTime::duration::rep> t_;
};

StartFunc shell(const std::string& script, int* calls = nullptr) {
  return [script, calls]() -> base::Result<std::unique_ptr<PtySession>> {
    if (calls) ++*calls;
    auto s = Start("/bin/sh", {"-c", script}, "", std::nullopt);
    if (!s) return base::fail(s.error());
    return std::unique_ptr<PtySession>(std::move(*s));
  };
}

using testsupport::eventually;

std::optional<LiveInfo> rowOf(Registry& reg, const std::string& sid) {
  for (auto& row : reg.AllSessions()) {
    if (row.sid == sid) return row;
  }
  return std::nullopt;
}

struct Fixture {
  RegistryTempDir tmp;
  FakeClock clock;
  std::shared_ptr<Store> store;
  std::mutex goneMu;
  std::vector<std::string> gone;
  std::unique_ptr<Registry> reg;

  explicit Fixture(std::vector<Option> extra = {}) {
    store = *Store::NewStore(tmp.path());
    std::vector<Option> opts = {WithTranscripts(store), WithClock(clock.fn()),
                                WithOnGone([this](const std::string& sid) {
                                  std::lock_guard lk(goneMu);
                                  gone.push_back(sid);
                                })};
    for (auto& o : extra) opts.push_back(std::move(o));
    reg = Registry::NewRegistry(base::Context(), opts);
  }

  std::shared_ptr<Live> ensure(const std::string& script, const std::string& scope = "ws",
                               const std::string& cwd = "") {
    auto e = reg->Ensure(shell(script), "", scope, "shell", cwd, "desk-1");
    if (!e) ADD_FAILURE() << e.error().message();
    return e ? e->live : nullptr;
  }

  // The record once the session's pump has closed it.
  std::optional<Record> endedRecord(const std::string& sid) {
    std::optional<Record> rec;
    eventually([&] {
      rec = store->Get(sid, "");
      return rec && rec->ended;
    });
    return rec;
  }

  size_t goneCount(const std::string& sid) {
    std::lock_guard lk(goneMu);
    return static_cast<size_t>(std::count(gone.begin(), gone.end(), sid));
  }
};

TEST(Ring, KeepsTheLatestBytes) {
  Ring r(8);
  EXPECT_EQ(r.snapshot(), "");
  r.write("abc");
  EXPECT_EQ(r.snapshot(), "abc");
  r.write("defgh");
  EXPECT_EQ(r.snapshot(), "abcdefgh");
  r.write("ij");
  EXPECT_EQ(r.snapshot(), "cdefghij");
  EXPECT_EQ(r.tail(3), "hij");
  EXPECT_EQ(r.tail(100), "cdefghij");
  r.write("0123456789");
  EXPECT_EQ(r.snapshot(), "23456789");
  r.write("xyz");
  EXPECT_EQ(r.snapshot(), "56789xyz");
}

TEST(Ring, ChunkLongerThanTheRing) {
  Ring r;
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  r.write("head");
  r.write(big);
  EXPECT_EQ(r.size(), 262144u);
  EXPECT_TRUE(r.snapshot() == big.substr(300000 - 262144));
}

TEST(Ring, RoomGrowsWithTheOutputAndKeepsEveryByte) {
  Ring r(4096);
  EXPECT_EQ(r.allocated(), 0u);
  r.write("ready\n");
  EXPECT_LE(r.allocated(), 512u);
  // Pieces that cross each doubling of the room, then the wrap.
  std::string all = "ready\n";
  for (int i = 0; i < 20; ++i) {
    std::string piece(static_cast<size_t>(100 + i * 37), static_cast<char>('a' + i));
    r.write(piece);
    all += piece;
    size_t keep = std::min(all.size(), size_t{4096});
    ASSERT_EQ(r.snapshot(), all.substr(all.size() - keep)) << "after piece " << i;
    EXPECT_LE(r.allocated(), 4096u);
    EXPECT_GE(r.allocated(), keep);
  }
  EXPECT_EQ(r.allocated(), 4096u);
  EXPECT_EQ(r.tail(10), all.substr(all.size() - 10));
}

TEST(NewSID, IsHex32AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newSID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Registry, EnsureReusesOnlyTheSameScope) {
  Fixture f;
  int calls = 0;
  auto first = f.reg->Ensure(shell("exec cat", &calls), "", "ws1", "shell", "/", "d");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->resumed);
  std::string sid = first->live->ID;
  EXPECT_EQ(sid.size(), 32u);

  auto again = f.reg->Ensure(shell("exec cat", &calls), sid, "ws1", "shell", "/", "d");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->resumed);
  EXPECT_EQ(again->live, first->live);
  EXPECT_EQ(calls, 1);

  auto other = f.reg->Ensure(shell("exec cat", &calls), sid, "ws2", "shell", "/", "d");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->resumed);
  EXPECT_NE(other->live->ID, sid);

  auto unknown = f.reg->Ensure(shell("exec cat", &calls), "feedface", "ws1", "shell", "/", "d");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->resumed);
  EXPECT_NE(unknown->live->ID, "feedface");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(f.reg->LiveCount(), 3u);

  EXPECT_EQ(f.reg->Attach(sid, "ws1"), first->live);
  EXPECT_EQ(f.reg->Attach(sid, "ws2"), nullptr);
  EXPECT_EQ(f.reg->Attach(sid, "WS1"), nullptr);
}

TEST(Registry, StartErrorsComeBackUnchanged) {
  Fixture f;
  auto e = f.reg->Ensure(
      []() -> base::Result<std::unique_ptr<PtySession>> {
        return base::fail(base::Error("no such program"));
      },
      "", "ws", "shell", "", "");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "no such program");
  EXPECT_EQ(f.reg->LiveCount(), 0u);
  EXPECT_TRUE(f.store->Records("").empty());
}

TEST(Registry, CloseNeedsTheScopeAndRecordsKilled) {
  Fixture f;
  auto live = f.ensure("exec cat", "ws1");
  ASSERT_TRUE(live);
  EXPECT_FALSE(f.reg->Close(live->ID, "ws2"));
  EXPECT_FALSE(live->exited());
  EXPECT_EQ(f.reg->LiveCount(), 1u);
  EXPECT_TRUE(f.reg->Close(live->ID, "ws1"));
  EXPECT_FALSE(f.reg->Close(live->ID, "ws1"));
  EXPECT_EQ(f.reg->LiveCount(), 0u);
  auto rec = f.endedRecord(live->ID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->reason, "killed");
  EXPECT_FALSE(rec->code);
  EXPECT_TRUE(eventually([&] { return live->exited(); }));
  // Once by Close and once more by the pump's end.
  EXPECT_TRUE(eventually([&] { return f.goneCount(live->ID) == 2; }));
}

TEST(Registry, ProgramThatExitsRecordsItsCode) {
  Fixture f;
  auto live = f.ensure("echo bye; exit 3");
  ASSERT_TRUE(live);
  auto rec = f.endedRecord(live->ID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->reason, "exit");
  EXPECT_EQ(rec->code, 3);
  EXPECT_EQ(rec->bytes, 5);
  EXPECT_TRUE(eventually([&] { return f.reg->LiveCount() == 0; }));
  EXPECT_EQ(f.reg->Attach(live->ID, "ws"), nullptr);
  EXPECT_EQ(live->backlog(), "bye\r\n");
}

TEST(Registry, ThirtyThirdSessionIsRefused) {
  Fixture f;
  std::vector<std::shared_ptr<Live>> all;
  for (int i = 0; i < 32; ++i) {
    f.clock.advance(1s);
    auto live = f.ensure("echo ready; exec cat");
    ASSERT_TRUE(live);
    all.push_back(live);
  }
  // Every session has printed just now: none is quiet enough to make room.
  ASSERT_TRUE(eventually([&] {
    for (auto& row : f.reg->AllSessions())
      if (row.bytes == 0) return false;
    return true;
  }));
  int calls = 0;
  auto refused = f.reg->Ensure(shell("exec cat", &calls), "", "ws", "shell", "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "too many live terminals on this machine \u2014 close some sessions first");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(f.reg->LiveCount(), 32u);

  // A quarter of an hour later all are quiet: exactly the earliest detached one makes room.
  f.clock.advance(16min);
  auto admitted = f.reg->Ensure(shell("exec cat", &calls), "", "ws", "shell", "", "");
  ASSERT_TRUE(admitted) << admitted.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f.reg->LiveCount(), 32u);
  auto rec = f.endedRecord(all[0]->ID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->reason, "evicted");
  for (size_t i = 1; i < all.size(); ++i) EXPECT_FALSE(all[i]->exited()) << i;
  EXPECT_EQ(f.reg->Attach(all[0]->ID, "ws"), nullptr);
}

TEST(Registry, OverflowEvictsOnlyQuietViewerlessSessions) {
  Fixture f;
  std::vector<std::shared_ptr<Live>> quiet;
  for (int i = 0; i < 2; ++i) {
    f.clock.advance(1s);
    quiet.push_back(f.ensure("exec cat"));  // prints nothing
  }
  f.clock.advance(20min);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(f.ensure("echo busy; exec cat"));
  ASSERT_TRUE(eventually([&] {
    int printed = 0;
    for (auto& row : f.reg->AllSessions()) printed += row.bytes > 0;
    return printed == 30;
  }));
  ASSERT_TRUE(f.ensure("exec cat"));
  EXPECT_EQ(f.endedRecord(quiet[0]->ID)->reason, "evicted");
  EXPECT_FALSE(quiet[1]->exited());
  EXPECT_EQ(f.reg->LiveCount(), 32u);
}

TEST(Registry, SweepEvictsLongDetachedQuietSessions) {
  Fixture f;
  SysTime t0 = f.clock.now();
  auto idle = f.ensure("exec cat");
  auto chatty = f.ensure("exec cat");
  ASSERT_TRUE(idle && chatty);

  // Nearly 12 hours on, the chatty one prints.
  f.clock.advance(12h - 1min);
  ASSERT_TRUE(chatty->Write("ping\n"));
  ASSERT_TRUE(eventually([&] { return rowOf(*f.reg, chatty->ID)->bytes > 0; }));

  f.reg->sweep(t0 + 12h);  // not strictly more than 12 h: nobody goes
  EXPECT_EQ(f.reg->LiveCount(), 2u);
  f.reg->sweep(t0 + 12h + 1s);
  EXPECT_EQ(f.endedRecord(idle->ID)->reason, "evicted");
  EXPECT_FALSE(chatty->exited());
  f.reg->sweep(t0 + 12h + 15min);  // 15 min + 1 min after its output
  EXPECT_EQ(f.endedRecord(chatty->ID)->reason, "evicted");
  EXPECT_TRUE(eventually([&] { return f.reg->LiveCount() == 0; }));
}

TEST(Registry, JanitorRunsOnItsOwn) {
  Timings t;
  t.janitorPeriod = 20ms;
  t.detachedAge = 0s;
  t.quietAge = 0s;
  Fixture f({WithTimings(t)});
  auto live = f.ensure("exec cat");
  ASSERT_TRUE(live);
  f.clock.advance(1s);
  EXPECT_EQ(f.endedRecord(live->ID)->reason, "evicted");
}

TEST(Registry, HintReachesEachFolderOnce) {
  RegistryTempDir a, b;
  std::atomic<int> asked{0};
  Fixture f({WithHint([&](const std::string& folder) {
    ++asked;
    return folder == b.path() ? std::string() : std::string("install the door");
  })});
  auto first = f.ensure("exec cat", "ws", a.path());
  auto second = f.ensure("exec cat", "ws", a.path());
  auto none = f.ensure("exec cat", "ws", b.path());
  ASSERT_TRUE(first && second && none);
  EXPECT_EQ(first->backlog(), "\x1b[2minstall the door\x1b[0m\r\n");
  EXPECT_EQ(second->backlog(), "");
  EXPECT_EQ(none->backlog(), "");
  EXPECT_EQ(asked.load(), 3);
}

TEST(Registry, ListingFiguresAndScopes) {
  Fixture f({WithProcessSnapshots([](const base::Context&) -> base::Result<ProcSnapshot> {
    return ProcSnapshot(
        [](int pid) { return ProcTree{.rssKb = 1000, .cpu = 1.5, .procs = pid > 0}; });
  })});
  auto asks = f.ensure("printf 'Overwrite? [y/N] '; read x; exec cat", "ws1", "/tmp");
  auto quiet = f.ensure("exec cat", "ws2", "/");
  ASSERT_TRUE(asks && quiet);
  ASSERT_TRUE(eventually([&] { return rowOf(*f.reg, asks->ID)->bytes > 0; }));

  // Output just now: busy, so not waiting.
  auto row = rowOf(*f.reg, asks->ID);
  EXPECT_TRUE(row->busy);
  EXPECT_FALSE(row->waiting);
  f.clock.advance(6s);
  row = rowOf(*f.reg, asks->ID);
  EXPECT_FALSE(row->busy);
  EXPECT_TRUE(row->waiting);
  EXPECT_EQ(row->rssKb, 1000);
  EXPECT_EQ(row->cpu, 1.5);
  EXPECT_EQ(row->procs, 1);
  EXPECT_GT(row->pid, 0);
  EXPECT_EQ(row->scope, "ws1");
  EXPECT_EQ(row->cwd, "/tmp");
  EXPECT_EQ(row->desk, "desk-1");
  EXPECT_FALSE(row->attached);

  auto scoped = f.reg->List("ws1");
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_EQ(scoped[0].sid, asks->ID);
  EXPECT_TRUE(scoped[0].waiting);  // from the cache: nothing new was printed
  EXPECT_EQ(scoped[0].scope, "");
  EXPECT_EQ(scoped[0].cwd, "");
  EXPECT_EQ(scoped[0].desk, "");

  auto quietRow = rowOf(*f.reg, quiet->ID);
  EXPECT_FALSE(quietRow->busy);
  EXPECT_FALSE(quietRow->waiting);
  EXPECT_EQ(formatTime(quietRow->lastOutput), "0001-01-01T00:00:00Z");
  auto j = quietRow->toJSON();
  EXPECT_FALSE(j.contains("bytes"));
  EXPECT_FALSE(j.contains("waiting"));
  EXPECT_EQ(j["lastOutput"], "0001-01-01T00:00:00Z");

  // Answering the question clears it once the answer's echo is read.
  ASSERT_TRUE(asks->Write("y\n"));
  int64_t before = row->bytes;
  ASSERT_TRUE(eventually([&] { return rowOf(*f.reg, asks->ID)->bytes > before; }));
  f.clock.advance(6s);
  EXPECT_FALSE(rowOf(*f.reg, asks->ID)->waiting);

  // A snapshot given by the caller is used as it is.
  auto withSnap =
      f.reg->AllSessionsWith([](int) { return ProcTree{.rssKb = 7, .cpu = 0, .procs = 2}; });
  for (auto& r : withSnap) EXPECT_EQ(r.rssKb, 7);
}

TEST(Registry, FailedSnapshotLeavesFiguresOut) {
  Fixture f({WithProcessSnapshots([](const base::Context&) -> base::Result<ProcSnapshot> {
    return base::fail(base::Error("ps: not found"));
  })});
  auto live = f.ensure("exec cat");
  ASSERT_TRUE(live);
  auto j = rowOf(*f.reg, live->ID)->toJSON();
  EXPECT_TRUE(j.contains("pid"));
  EXPECT_FALSE(j.contains("rssKb"));
  EXPECT_FALSE(j.contains("cpu"));
  EXPECT_FALSE(j.contains("procs"));
}

TEST(Registry, ResizeReachesTheProgram) {
  Fixture f;
  auto live = f.ensure("read x; stty size; exec cat");
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->Resize(40, 120));
  ASSERT_TRUE(live->Write("\n"));
  EXPECT_TRUE(eventually([&] { return live->backlog().find("40 120") != std::string::npos; }));
}

TEST(Registry, ShutdownEndsEverything) {
  Fixture f;
  std::vector<std::shared_ptr<Live>> all;
  for (int i = 0; i < 3; ++i) all.push_back(f.ensure("exec cat"));
  f.reg->Shutdown();
  EXPECT_EQ(f.reg->LiveCount(), 0u);
  for (auto& l : all) {
    EXPECT_TRUE(l->exited());
    auto rec = f.store->Get(l->ID, "ws");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->reason, "runner-shutdown");
  }
  auto late = f.reg->Ensure(shell("exec cat"), "", "ws", "shell", "", "");
  EXPECT_FALSE(late);
}

TEST(Registry, ConcurrentUse) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 6; ++i) {
        auto e = f.reg->Ensure(shell("echo hi; exec cat"), "", "ws" + std::to_string(w), "shell",
                               "", "");
        if (!e) continue;
        (void)e->live->Write("x\n");
        f.reg->List("ws" + std::to_string(w));
        if (i % 2 == 0) f.reg->Close(e->live->ID, "ws" + std::to_string(w));
      }
    });
  }
  std::thread lister([&] {
    while (!stop) {
      f.reg->AllSessions();
      f.reg->sweep(f.clock.now());
    }
  });
  for (auto& t : workers) t.join();
  stop = true;
  lister.join();
  EXPECT_EQ(f.reg->LiveCount(), 12u);
  f.reg->Shutdown();
  EXPECT_EQ(f.reg->LiveCount(), 0u);
}

}  // namespace
}  // namespace runner::terminal

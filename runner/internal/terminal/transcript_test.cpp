#include "runner/internal/terminal/transcript.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"

namespace runner::terminal {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fsys = std::filesystem;

class TranscriptTempDir {
 public:
  TranscriptTempDir() {
    std::string tmpl = (fsys::temp_directory_path() / "transcript-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TranscriptTempDir() { fsys::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::shared_ptr<Store> mustStore(const std::string& dir, StoreLimits limits = {}) {
  auto s = Store::NewStore(dir, limits);
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? *s : nullptr;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

void writeRecord(const Store& store, const Record& rec, int64_t logBytes = 0) {
  ASSERT_TRUE(
      base::fs::writePrivateFile(store.metaPath(rec.sid), base::json::encode(rec.toJSON())));
  if (logBytes > 0) {
    base::UniqueFd fd(::open(store.logPath(rec.sid).c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(fd.valid());
    // Sparse: the size counts, the disk stays empty.
    ASSERT_EQ(::ftruncate(fd.get(), logBytes), 0);
  }
}

Record recordOf(const std::string& sid, const std::string& scope, SysTime started,
                std::optional<SysTime> ended = std::nullopt) {
  Record r;
  r.sid = sid;
  r.scope = scope;
  r.cmd = "shell";
  r.started = started;
  r.ended = ended;
  if (ended) r.reason = "exit";
  r.runnerPid = 0;
  return r;
}

// A pid that no process holds: a child that has been waited for.
pid_t deadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st;
  ::waitpid(pid, &st, 0);
  return pid;
}

TEST(Store, BlankFolderMeansNoStore) {
  for (const char* dir : {"", "   ", "\t\n"}) {
    auto s = Store::NewStore(dir);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, nullptr);
  }
}

TEST(Store, FolderIsPrivate) {
  TranscriptTempDir tmp;
  std::string dir = tmp.sub("a/b/terminal");
  ASSERT_TRUE(mustStore(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  // An existing folder with wider rights is narrowed.
  std::string wide = tmp.sub("wide");
  fsys::create_directory(wide);
  ::chmod(wide.c_str(), 0755);
  ASSERT_TRUE(mustStore(wide));
  EXPECT_EQ(modeOf(wide), 0700u);
  // A file in the way is an error.
  std::ofstream(tmp.sub("file")) << "x";
  auto bad = Store::NewStore(tmp.sub("file"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("transcript dir: "));
}

TEST(Store, RefusesUnsafeSessionIds) {
  TranscriptTempDir tmp;
  auto store = mustStore(tmp.path());
  for (const char* sid : {"", "a/b", "..\\x", "../up"}) {
    EXPECT_EQ(store->Open(sid, "w", "shell", "", std::chrono::system_clock::now()), nullptr) << sid;
  }
}

TEST(Transcript, RecordsOutputAndEnding) {
  TranscriptTempDir tmp;
  auto store = mustStore(tmp.path());
  SysTime started = std::chrono::system_clock::now();
  auto tr = store->Open("s1", "ws1", "shell", "/work/p", started);
  ASSERT_TRUE(tr);
  EXPECT_EQ(modeOf(store->logPath("s1")), 0600u);
  EXPECT_EQ(modeOf(store->metaPath("s1")), 0600u);

  // While open the record has no end.
  auto open = store->Get("s1", "ws1");
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->ended);
  EXPECT_EQ(open->runnerPid, ::getpid());

  tr->Write("~/p$ make release-build\r\n");
  tr->Write("building\r\n");
  SysTime ended = started + 3s;
  tr->Close(ended, "exit", 2);
  tr->Close(ended + 1h, "killed", std::nullopt);  // later closes change nothing

  EXPECT_EQ(slurp(store->logPath("s1")), "~/p$ make release-build\r\nbuilding\r\n");
  for (const auto& e : fsys::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  auto rec = store->Get("s1", "ws1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->cmd, "shell");
  EXPECT_EQ(rec->cwd, "/work/p");
  EXPECT_EQ(rec->reason, "exit");
  EXPECT_EQ(rec->code, 2);
  ASSERT_TRUE(rec->ended);
  EXPECT_EQ(formatTime(*rec->ended), formatTime(ended));
  EXPECT_EQ(rec->bytes, 35);
  EXPECT_EQ(rec->preview, "make release-build");
  EXPECT_EQ(store->PreviewOf("s1", "ws1"), "make release-build");

  // The stored form: compact, bytes 0 as written at close, no preview.
  auto stored = base::json::parse(slurp(store->metaPath("s1")));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["bytes"], 0);
  EXPECT_FALSE(stored->contains("preview"));
  EXPECT_EQ(slurp(store->metaPath("s1")).find('\n'), std::string::npos);
}

TEST(Transcript, ScopeRules) {
  TranscriptTempDir tmp;
  auto store = mustStore(tmp.path());
  SysTime t0 = std::chrono::system_clock::now();
  writeRecord(*store, recordOf("a", "ws1", t0 - 2h, t0 - 1h));
  writeRecord(*store, recordOf("b", "ws2", t0 - 3h));
  writeRecord(*store, recordOf("c", "ws1", t0 - 30min));
  std::ofstream(store->metaPath("broken")) << "{not json";
  std::ofstream(store->metaPath("wrongtype")) << R"({"sid":"w","scope":"ws1","bytes":"many"})";

  auto ids = [](const std::vector<Record>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.sid);
    return out;
  };
  // Newest activity first: c started 30 min ago, a ended 1 h ago, b started 3 h ago.
  EXPECT_EQ(ids(store->Records("ws1")), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(ids(store->Records("")), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_TRUE(store->Records("WS1").empty());

  EXPECT_TRUE(store->Get("a", "ws1"));
  EXPECT_TRUE(store->Get("a", ""));
  EXPECT_FALSE(store->Get("a", "ws2"));
  EXPECT_FALSE(store->Get("broken", ""));
  EXPECT_FALSE(store->Get("missing", ""));

  auto tail = store->Tail("a", "ws2", 10);
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().message(), "no transcript for this session");
  EXPECT_FALSE(store->Tail("broken", "", 10));
  auto none = store->Tail("a", "ws1", 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(Transcript, RotatesAndTailReadsEverythingInOrder) {
  TranscriptTempDir tmp;
  // Room for all 9 MiB at once: a slow disk thread must not turn this into the full-queue case.
  StoreLimits limits;
  limits.queueChunks = (16 << 20) / kReadChunk;
  auto store = mustStore(tmp.path(), limits);
  auto tr = store->Open("big", "w", "shell", "", std::chrono::system_clock::now());
  ASSERT_TRUE(tr);
  // 9 MiB in 1 MiB chunks, each chunk a different letter so that order shows.
  std::string all;
  for (int i = 0; i < 9; ++i) {
    std::string chunk(1 << 20, static_cast<char>('a' + i));
    all += chunk;
    tr->Write(chunk);
  }
  tr->Close(std::chrono::system_clock::now(), "exit", 0);
  auto prev = fsys::file_size(store->prevPath("big"));
  auto cur = fsys::file_size(store->logPath("big"));
  EXPECT_EQ(prev, 8u << 20);
  EXPECT_EQ(cur, 1u << 20);
  EXPECT_EQ(modeOf(store->logPath("big")), 0600u);
  auto tail = store->Tail("big", "w", 12 << 20);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(*tail == all);
  auto last = store->Tail("big", "w", (1 << 20) + 5);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, all.substr(all.size() - (1 << 20) - 5));
  EXPECT_EQ(store->Get("big", "w")->bytes, 9 << 20);
}

TEST(Transcript, RotationKeepsOnePreviousFile) {
  TranscriptTempDir tmp;
  StoreLimits limits;
  limits.rotateBytes = 1000;
  auto store = mustStore(tmp.path(), limits);
  auto tr = store->Open("r", "w", "shell", "", std::chrono::system_clock::now());
  ASSERT_TRUE(tr);
  std::string all;
  for (int i = 0; i < 25; ++i) {
    std::string chunk(100, static_cast<char>('a' + i));
    all += chunk;
    tr->Write(chunk);
  }
  tr->Close(std::chrono::system_clock::now(), "exit", 0);
  // 2500 bytes over files of at most 1000: the last 500 in .log, the 1000 before in .log.1.
  EXPECT_EQ(slurp(store->logPath("r")), all.substr(2000));
  EXPECT_EQ(slurp(store->prevPath("r")), all.substr(1000, 1000));
  EXPECT_EQ(*store->Tail("r", "", 1 << 20), all.substr(1000));
}

// A transcript with a queue of 4 whose disk thread stalls on `first`: the log is a pipe that
// nobody reads yet. `more` writes while it stalls; returns what reached the log in the end.
std::string throughStalledDisk(const std::string& first,
                               const std::function<void(Transcript&)>& more) {
  TranscriptTempDir tmp;
  StoreLimits limits;
  limits.queueChunks = 4;
  auto store = mustStore(tmp.path(), limits);
  std::string log = store->logPath("g");
  EXPECT_EQ(::mkfifo(log.c_str(), 0600), 0);
  base::UniqueFd readEnd(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
  EXPECT_TRUE(readEnd.valid());
  const int reader = readEnd.get();
  auto tr = store->Open("g", "w", "shell", "", std::chrono::system_clock::now());
  if (!tr) {
    ADD_FAILURE() << "no transcript";
    return {};
  }
  tr->Write(first);
  int buffered = 0;
  for (int i = 0; i < 1000 && buffered < 65536; ++i) {
    ::ioctl(reader, FIONREAD, &buffered);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(buffered, 65536) << "the disk thread never filled the pipe";
  more(*tr);

  std::string got;
  std::thread drain([&] {
    int flags = ::fcntl(reader, F_GETFL);
    ::fcntl(reader, F_SETFL, flags & ~O_NONBLOCK);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(reader, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  // Closing waits until the pipe has taken everything.
  tr->Close(std::chrono::system_clock::now(), "exit", 0);
  tr.reset();
  drain.join();
  return got;
}

std::string gapNote(int bytes) {
  return fmt::format("\r\n[\u2026transcript gap: {} bytes dropped, the disk fell behind\u2026]\r\n",
                     bytes);
}

TEST(Transcript, FullQueueLeavesOneGapNoteWithTheCount) {
  std::string first(100000, 'A');
  std::string got = throughStalledDisk(first, [](Transcript& tr) {
    for (char c : {'B', 'C', 'D', 'E'}) tr.Write(std::string(10, c));
    tr.Write("lost!");  // the queue holds 4: these 5 + 4 bytes are counted
    tr.Write("gone");
    tr.Write(std::string());  // nothing to count
  });
  EXPECT_EQ(got, first + gapNote(9) + std::string(10, 'B') + std::string(10, 'C') +
                     std::string(10, 'D') + std::string(10, 'E'));
}

// Large chunks fill the queue by their bytes: one that holds the queue's worth of reads leaves
// no room for more, however few entries wait.
TEST(Transcript, QueueHoldsBackByBytes) {
  std::string first(100000, 'A');
  std::string batch(4 * kReadChunk, 'B');
  std::string got = throughStalledDisk(first, [&](Transcript& tr) {
    tr.Write(batch);
    tr.Write("lost");
  });
  EXPECT_EQ(got, first + gapNote(4) + batch);
}

TEST(Transcript, FailedFinalWriteKeepsTheOldRecordWhole) {
  TranscriptTempDir tmp;
  auto store = mustStore(tmp.path());
  auto tr = store->Open("keep", "w", "claude", "", std::chrono::system_clock::now());
  ASSERT_TRUE(tr);
  std::string before = slurp(store->metaPath("keep"));
  // A file size limit makes the final write fail part way.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  tr->Close(std::chrono::system_clock::now(), "exit", 0);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(slurp(store->metaPath("keep")), before);
  for (const auto& e : fsys::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  auto rec = store->Get("keep", "w");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->cmd, "claude");
}

TEST(Store, SealOrphans) {
  TranscriptTempDir tmp;
  auto store = mustStore(tmp.path());
  SysTime t0 = std::chrono::system_clock::now();
  Record lost = recordOf("lost", "w", t0 - 1h);
  lost.runnerPid = deadPid();
  writeRecord(*store, lost);
  std::ofstream(store->logPath("lost"), std::ios::binary) << std::string(300, 'x');
  std::ofstream(store->prevPath("lost"), std::ios::binary) << std::string(200, 'y');
  Record noPid = recordOf("nopid", "w", t0 - 1h);
  writeRecord(*store, noPid);
  Record mine = recordOf("mine", "w", t0 - 1h);
  mine.runnerPid = ::getpid();
  writeRecord(*store, mine);
  Record living = recordOf("living", "w", t0 - 1h);
  living.runnerPid = 1;
  writeRecord(*store, living);
  Record done = recordOf("done", "w", t0 - 2h, t0 - 1h);
  done.runnerPid = deadPid();
  writeRecord(*store, done);

  EXPECT_EQ(store->SealOrphans(t0), 1);
  auto sealed = base::json::parse(slurp(store->metaPath("lost")));
  ASSERT_TRUE(sealed);
  EXPECT_EQ((*sealed)["reason"], "runner-lost");
  EXPECT_EQ((*sealed)["bytes"], 500);
  EXPECT_EQ((*sealed)["ended"], formatTime(t0));
  for (const char* sid : {"nopid", "mine", "living"}) EXPECT_FALSE(store->Get(sid, "")->ended);
  EXPECT_EQ(store->Get("done", "")->reason, "exit");
  EXPECT_EQ(store->SealOrphans(t0), 0);
}

TEST(Store, PruneByAge) {
  TranscriptTempDir tmp;
  auto store = mustStore(tmp.path());
  SysTime now = std::chrono::system_clock::now();
  writeRecord(*store, recordOf("old", "w", now - 16 * 24h, now - 15 * 24h), 10);
  std::ofstream(store->prevPath("old")) << "x";
  writeRecord(*store, recordOf("recent", "w", now - 16 * 24h, now - 13 * 24h), 10);
  writeRecord(*store, recordOf("openold", "w", now - 15 * 24h), 10);
  // A session still live in this runner, started long ago.
  auto live = store->Open("live", "w", "shell", "", now - 20 * 24h);
  ASSERT_TRUE(live);
  live->Write("still here");

  store->Prune(now);
  for (const char* sid : {"old", "openold"}) {
    EXPECT_FALSE(fsys::exists(store->metaPath(sid))) << sid;
    EXPECT_FALSE(fsys::exists(store->logPath(sid))) << sid;
    EXPECT_FALSE(fsys::exists(store->prevPath(sid))) << sid;
  }
  EXPECT_TRUE(fsys::exists(store->metaPath("recent")));
  EXPECT_TRUE(fsys::exists(store->metaPath("live")));
  live->Close(now, "exit", 0);
  EXPECT_EQ(slurp(store->logPath("live")), "still here");

  // Once closed it is an old transcript like any other.
  store->Prune(now + 15 * 24h);
  EXPECT_FALSE(fsys::exists(store->metaPath("live")));
}

TEST(Store, PruneBySize) {
  TranscriptTempDir tmp;
  auto store = mustStore(tmp.path());
  SysTime now = std::chrono::system_clock::now();
  const int64_t gib = int64_t{1} << 30;
  writeRecord(*store, recordOf("d1", "w", now - 4h, now - 4h), gib);
  writeRecord(*store, recordOf("d2", "w", now - 3h, now - 3h), gib);
  writeRecord(*store, recordOf("d3", "w", now - 2h, now - 2h), gib);
  writeRecord(*store, recordOf("d4", "w", now - 1h, now - 1h), gib / 2);
  store->Prune(now);
  // 3.5 GiB: the two oldest go, leaving 1.5 GiB.
  EXPECT_FALSE(fsys::exists(store->metaPath("d1")));
  EXPECT_FALSE(fsys::exists(store->metaPath("d2")));
  EXPECT_TRUE(fsys::exists(store->metaPath("d3")));
  EXPECT_TRUE(fsys::exists(store->metaPath("d4")));

  // The oldest is live here: it stays, and the next oldest goes instead.
  TranscriptTempDir tmp2;
  auto store2 = mustStore(tmp2.path());
  auto live = store2->Open("l1", "w", "shell", "", now - 5h);
  ASSERT_TRUE(live);
  ASSERT_EQ(::truncate(store2->logPath("l1").c_str(), gib), 0);
  writeRecord(*store2, recordOf("e2", "w", now - 3h, now - 3h), gib);
  writeRecord(*store2, recordOf("e3", "w", now - 2h, now - 2h), gib);
  store2->Prune(now);
  EXPECT_TRUE(fsys::exists(store2->metaPath("l1")));
  EXPECT_FALSE(fsys::exists(store2->metaPath("e2")));
  EXPECT_TRUE(fsys::exists(store2->metaPath("e3")));
  live->Close(now, "exit", 0);
}

TEST(Record, JSONShape) {
  Record r;
  r.sid = "abc";
  r.scope = "ws";
  r.cmd = "shell";
  r.started = SysTime{} + std::chrono::seconds(1700000000) + 120ms;
  EXPECT_EQ(base::json::encode(r.toJSON()),
            R"({"sid":"abc","scope":"ws","cmd":"shell","started":")" + formatTime(r.started) +
                R"(","bytes":0})");
  r.ended = r.started + 1s;
  r.code = 0;
  r.reason = "exit";
  r.cwd = "/w";
  r.runnerPid = 42;
  auto back = Record::fromJSON(r.toJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code, 0);
  EXPECT_EQ(back->runnerPid, 42);
  EXPECT_EQ(back->ended, r.ended);
  EXPECT_EQ(back->started, r.started);
  EXPECT_EQ(formatTime(SysTime{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(*parseTime("0001-01-01T00:00:00Z"), SysTime{});
}

}  // namespace
}  // namespace runner::terminal

#include "base/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/fd.h"

namespace base::fs {
namespace {

class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/fs_test.XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { (void)removeAll(path_); }
  std::string operator/(std::string_view rel) const { return join(path_, rel); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void put(const std::string& path, std::string_view data) {
  ASSERT_TRUE(writeFileAtomic(path, data, 0644)) << path;
}

TEST(Path, Clean) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"/abc/", "/abc"},
      {"//abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {".../..", "."},
      {"a/..b", "a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

TEST(Path, JoinBaseDirExt) {
  EXPECT_EQ(join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(join("a", "", "c"), "a/c");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join("", ""), "");
  EXPECT_EQ(join("/", "a"), "/a");
  EXPECT_EQ(join("a/", "../b"), "b");
  EXPECT_EQ(join("/root", "../../etc"), "/etc");
  EXPECT_EQ(join(std::string("x"), std::string("y")), "x/y");

  struct Case {
    std::string in, base, dir, ext;
  } cases[] = {
      {"", ".", ".", ""},         {".", ".", ".", "."},
      {".", ".", ".", "."},       {"////", "/", "/", ""},
      {".", ".", ".", "."},       {"a/b.txt", "b.txt", "a", ".txt"},
      {"/a/b/", "b", "/a/b", ""}, {"a/b.tar.gz", "b.tar.gz", "a", ".gz"},
      {"a.d/b", "b", "a.d", ""},  {"/x", "x", "/", ""},
      {"a//b//", "b", "a/b", ""}, {".hidden", ".hidden", ".", ".hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
    EXPECT_EQ(ext(c.in), c.ext) << c.in;
  }
}

TEST(Path, IsInsideAndIsBelow) {
  struct Case {
    std::string root, path;
    bool inside, below;
  } cases[] = {
      {"/ws", "/ws", true, false},
      {"/ws", "/ws/", true, false},
      {"/ws/", "/ws", true, false},
      {"/ws", "/ws/a/b", true, true},
      {"/ws/", "/ws/a", true, true},
      {"/ws", "/ws/a/", true, true},
      {"//ws//", "/ws//a", true, true},
      {"/ws", "/ws/a/../b", true, true},
      {"/ws", "/ws/a/..", true, false},
      {"/ws", "/ws/../etc", false, false},
      {"/ws", "/wsx", false, false},
      {"/a", "/ab", false, false},
      {"/a", "/a.b/c", false, false},
      {"/ws", "/ws/../ws2/a", false, false},
      {"/ws/a/..", "/ws/b", true, true},
      {"/", "/anything", true, true},
      {"/", "/", true, false},
      {"/", "/..", true, false},
      {"/", "relative", false, false},
      {".", "a/b", true, true},
      {".", "./a", true, true},
      {".", ".", true, false},
      {".", "", true, false},
      {".", "../a", false, false},
      {".", "..", false, false},
      {".", "..a", true, true},
      {".", "/a", false, false},
      {"a", "a/b", true, true},
      {"a", "a", true, false},
      {"a", "/a/b", false, false},
      {"/ws/a", "/ws", false, false},
      {"/a/B", "/a/b/c", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isInside(c.root, c.path), c.inside) << c.root << " " << c.path;
    EXPECT_EQ(isBelow(c.root, c.path), c.below) << c.root << " " << c.path;
  }
}

TEST(Path, Rel) {
  struct Case {
    std::string base, targ, want;  // want "err" for a failure
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/", "/a/b", "a/b"},
      {"/a", "/", ".."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/", "a/b", "err"},
      {".", "/a/b", "err"},
      {"..", ".", "err"},
      {"../a", "b", "err"},
  };
  for (const auto& c : cases) {
    auto r = rel(c.base, c.targ);
    if (c.want == "err") {
      EXPECT_FALSE(r) << c.base << " " << c.targ;
    } else {
      ASSERT_TRUE(r) << c.base << " " << c.targ << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
    }
  }
}

// The names in `dir` that only a write's temporary file has.
std::vector<std::string> tempsIn(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = readDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.find(".tmp") != std::string::npos) out.push_back(e.name);
  }
  return out;
}

TEST(Fs, AtomicWriteGivesExactModeWhateverTheUmask) {
  TempDir d;
  struct Case {
    mode_t umask, mode;
  } cases[] = {{077, 0644}, {0, 0600}, {022, 0640}, {077, 0755}, {0, 0400}};
  for (bool synced : {true, false}) {
    for (const auto& c : cases) {
      // The same path each time: a replaced file takes the new mode, not the old one's.
      std::string data = fmt::format("umask {:o} mode {:o} synced {}", c.umask, c.mode, synced);
      mode_t old = ::umask(c.umask);
      auto st = synced ? writeFileAtomic(d / "s.json", data, c.mode)
                       : replaceFile(d / "s.json", data, c.mode);
      ::umask(old);
      ASSERT_TRUE(st) << data << ": " << st.error().message();
      auto fi = stat(d / "s.json");
      ASSERT_TRUE(fi);
      EXPECT_EQ(fi->mode, c.mode) << data;
      EXPECT_EQ(*readFile(d / "s.json"), data);
    }
  }
  ASSERT_TRUE(writePrivateFile(d / "s.json", "{\"a\":1}"));
  EXPECT_EQ(stat(d / "s.json")->mode, 0600u);
  EXPECT_EQ(*readFile(d / "s.json"), "{\"a\":1}");
  ASSERT_TRUE(writePrivateFile(d / "empty", ""));
  EXPECT_EQ(*readFile(d / "empty"), "");
  EXPECT_EQ(tempsIn(d.path()), std::vector<std::string>{});
}

TEST(Fs, AtomicWriteFailureKeepsOldAndRemovesTemp) {
  struct Case {
    std::string name;
    std::string target;  // written to
    std::string kept;    // holds "old" before and after
    bool smallFileLimit = false;
    std::string wantPrefix, wantSuffix;
    const ErrorKind* kind = nullptr;
  } cases[] = {
      // Renaming a file over a non-empty folder fails after the temporary file was written.
      {"rename over a folder", "target", "target/inner/keep", false, "rename ", ""},
      // A file size limit makes the write of the temporary file fail part way.
      {"write cut short", "state", "state", true, "write ", ": File too large"},
      {"missing folder", "no/such/file", "", false, "open ", ": No such file or directory",
       &kNotExist},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (!c.kept.empty()) {
      ASSERT_TRUE(makeDirAll(dirName(d / c.kept)));
      put(d / c.kept, "old");
    }
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    if (c.smallFileLimit) {
      struct rlimit small = saved;
      small.rlim_cur = 2;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    auto st = writeFileAtomic(d / c.target, "a much longer new content");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(st) << c.name;
    const std::string& msg = st.error().message();
    EXPECT_TRUE(msg.starts_with(c.wantPrefix + (d / c.target) + ".tmp.")) << c.name << ": " << msg;
    EXPECT_TRUE(msg.ends_with(c.wantSuffix)) << c.name << ": " << msg;
    if (c.kind != nullptr) {
      EXPECT_TRUE(st.error().is(*c.kind)) << c.name;
    }
    if (!c.kept.empty()) {
      EXPECT_EQ(*readFile(d / c.kept), "old") << c.name;
    }
    EXPECT_EQ(tempsIn(d.path()), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(tempsIn(dirName(d / c.target)), std::vector<std::string>{}) << c.name;
  }
}

TEST(Fs, ReplaceFileThatCannotRenameKeepsWhatWasThere) {
  TempDir d;
  ASSERT_TRUE(makeDirAll(d / "busy"));
  ASSERT_TRUE(writeFileAtomic(d / "busy/kept", "old"));
  auto st = replaceFile(d / "busy", "new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename ")) << st.error().message();
  EXPECT_EQ(*readFile(d / "busy/kept"), "old");
  EXPECT_EQ(tempsIn(d.path()), std::vector<std::string>{});
  EXPECT_FALSE(replaceFile(d / "missing/file", "new"));
}

TEST(Fs, AtomicWriteKilledBeforeRenameLeavesOldFile) {
  TempDir d;
  put(d / "state", "old content");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The size limit kills the writer inside its write of the temporary file.
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit small = {4, 4};
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)writeFileAtomic(d / "state", "a much longer new content");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_EQ(*readFile(d / "state"), "old content");
  // What the killed writer left stands in nobody's way.
  auto left = tempsIn(d.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("state.tmp.")) << left[0];
  ASSERT_TRUE(writeFileAtomic(d / "state", "new"));
  EXPECT_EQ(*readFile(d / "state"), "new");
  EXPECT_EQ(tempsIn(d.path()), left);
}

TEST(Fs, AtomicWritersOfOnePathAtOnceEachLeaveTheirWholeContent) {
  TempDir d;
  const std::string path = d / "state";
  const std::string contents[] = {std::string(40000, 'a'), std::string(70000, 'b')};
  put(path, contents[0]);
  constexpr int kRounds = 100;
  std::barrier sync(3);
  std::atomic<int> written{0};
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& content) {
    for (int round = 0; round < kRounds; ++round) {
      sync.arrive_and_wait();
      if (auto st = writeFileAtomic(path, content, 0644); !st) {
        ADD_FAILURE() << st.error().message();
        ++failures;
      }
      ++written;
      sync.arrive_and_wait();
    }
  };
  std::jthread a(writer, contents[0]);
  std::jthread b(writer, contents[1]);
  int torn = 0;
  for (int round = 1; round <= kRounds; ++round) {
    sync.arrive_and_wait();
    // Read while the two writers race, and once more when both are done.
    bool last = false;
    while (!last) {
      last = written.load() == 2 * round;
      auto got = readFile(path);
      if (!got || (*got != contents[0] && *got != contents[1])) ++torn;
    }
    EXPECT_EQ(tempsIn(d.path()), std::vector<std::string>{}) << "round " << round;
    sync.arrive_and_wait();
  }
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn, 0);
}

TEST(Fs, AtomicWriteIgnoresALinkPlantedAtTheTempName) {
  TempDir d;
  put(d / "victim", "precious");
  put(d / "state", "old");
  ASSERT_TRUE(symlink(d / "victim", d / "state.tmp"));
  ASSERT_TRUE(writeFileAtomic(d / "state", "new"));
  EXPECT_EQ(*readFile(d / "victim"), "precious");
  EXPECT_EQ(*readFile(d / "state"), "new");
  EXPECT_TRUE(lstat(d / "state.tmp")->isSymlink());
}

TEST(Fs, AtomicWriteWithAFillStreamsTheContent) {
  TempDir d;
  put(d / "state", "old");
  auto st = writeFileAtomicWith(
      d / "state",
      [](int fd) -> Status {
        for (int i = 0; i < 3; ++i) {
          std::string part = fmt::format("part {}\n", i);
          if (::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) {
            return fail(sysError("write", errno));
          }
        }
        return {};
      },
      0640);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*readFile(d / "state"), "part 0\npart 1\npart 2\n");
  EXPECT_EQ(stat(d / "state")->mode, 0640u);
  EXPECT_EQ(tempsIn(d.path()), std::vector<std::string>{});

  // The fill's own error comes back as it was, and the old content stays.
  auto failed = writeFileAtomicWith(d / "state", [](int fd) -> Status {
    (void)::write(fd, "half", 4);
    return fail(errorf("no more rows"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no more rows");
  EXPECT_EQ(*readFile(d / "state"), "part 0\npart 1\npart 2\n");
  EXPECT_EQ(tempsIn(d.path()), std::vector<std::string>{});
}

TEST(Fs, MakePrivateDir) {
  TempDir d;
  mode_t old = ::umask(0);
  auto st = makePrivateDir(d / "a/b/c");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    auto fi = stat(d / p);
    ASSERT_TRUE(fi && fi->isDir()) << p;
    EXPECT_EQ(fi->mode, 0700u) << p;
  }
  EXPECT_TRUE(makePrivateDir(d / "a/b/c")) << "existing folder is fine";
  put(d / "file", "x");
  auto clash = makePrivateDir(d / "file");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is(kExist));
  EXPECT_FALSE(makePrivateDir(d / "file/sub"));
}

TEST(Fs, ReadFileCapAndErrors) {
  TempDir d;
  put(d / "ten", "0123456789");
  EXPECT_EQ(*readFile(d / "ten", 10), "0123456789");
  auto big = readFile(d / "ten", 9);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(kTooLarge));
  EXPECT_TRUE(readFile(d / "ten", 0).error().is(kTooLarge));
  put(d / "zero", "");
  EXPECT_EQ(*readFile(d / "zero", 0), "");

  auto missing = readFile(d / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotExist));
  EXPECT_EQ(missing.error().message(), "open " + (d / "none") + ": No such file or directory");
  EXPECT_FALSE(readFile(d.path()));

  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  auto fifo = readFile(d / "fifo");
  ASSERT_FALSE(fifo) << "a FIFO must be refused, not block";
  EXPECT_EQ(fifo.error().message(), "read " + (d / "fifo") + ": not a regular file");

  // Files whose size stat does not know are read to their end, the cap still applies.
  auto status = readFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  auto capped = readFile("/proc/self/status", 8);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().is(kTooLarge));
}

TEST(Fs, StatLstatAndLinks) {
  TempDir d;
  put(d / "f", "abc");
  ASSERT_TRUE(symlink("f", d / "l"));
  ASSERT_TRUE(symlink("missing", d / "dangling"));

  auto s = stat(d / "l");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->isFile());
  EXPECT_EQ(s->size, 3);
  auto ls = lstat(d / "l");
  ASSERT_TRUE(ls);
  EXPECT_TRUE(ls->isSymlink());
  EXPECT_EQ(*readLink(d / "l"), "f");

  EXPECT_TRUE(lstat(d / "dangling"));
  auto ds = stat(d / "dangling");
  ASSERT_FALSE(ds);
  EXPECT_TRUE(ds.error().is(kNotExist));

  auto again = symlink("f", d / "l");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kExist));
  EXPECT_FALSE(readLink(d / "f"));

  std::string longTarget(1000, 'x');
  ASSERT_TRUE(symlink(longTarget, d / "long"));
  EXPECT_EQ(*readLink(d / "long"), longTarget);

  auto real = realPath(d / "l");
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, *realPath(d.path()) + "/f");
  EXPECT_TRUE(realPath(d / "dangling").error().is(kNotExist));
}

TEST(Fs, ReadDirSortsByBytes) {
  TempDir d;
  for (const char* n : {"b", "B", "a", "_", "\xc3\xa9", "a0", "A"}) put(d / n, "");
  ASSERT_TRUE(makeDirAll(d / "dir"));
  ASSERT_TRUE(symlink("dir", d / "link"));
  auto entries = readDir(d.path());
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"A", "B", "_", "a", "a0", "b", "dir", "link", "\xc3\xa9"}));
  for (const auto& e : *entries) {
    Type want = e.name == "dir" ? Type::kDir : e.name == "link" ? Type::kSymlink : Type::kFile;
    EXPECT_EQ(e.type, want) << e.name;
  }
  EXPECT_TRUE(readDir(d / "none").error().is(kNotExist));
}

struct WalkFixture {
  TempDir d;
  TempDir outside;
  WalkFixture() {
    put(outside / "secret", "s");
    EXPECT_TRUE(makeDirAll(d / "src/deep"));
    EXPECT_TRUE(makeDirAll(d / "zz"));
    put(d / "b.txt", "b");
    put(d / "src/a.cpp", "a");
    put(d / "src/deep/x", "x");
    put(d / "src/z", "z");
    put(d / "zz/last", "l");
    EXPECT_TRUE(symlink(outside.path(), d / "src/out"));
  }
};

TEST(Fs, WalkOrderTypesAndLinks) {
  WalkFixture f;
  std::vector<std::string> seen;
  auto st = walk(f.d.path(), [&](const WalkEntry& e) {
    std::string t = e.type == Type::kDir ? "d" : e.type == Type::kSymlink ? "l" : "f";
    seen.push_back(t + " " + e.rel + " " + std::to_string(e.depth));
    EXPECT_EQ(e.path, join(f.d.path(), e.rel));
    EXPECT_EQ(e.name, baseName(e.rel));
    auto fi = e.lstat();
    EXPECT_TRUE(fi && fi->type == e.type) << e.rel;
    return WalkAction::kContinue;
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"f b.txt 1", "d src 1", "f src/a.cpp 2", "d src/deep 2",
                                            "f src/deep/x 3", "l src/out 2", "f src/z 2", "d zz 1",
                                            "f zz/last 2"}));
}

TEST(Fs, WalkSkipAndStop) {
  WalkFixture f;
  std::vector<std::string> seen;
  ASSERT_TRUE(walk(f.d.path(), [&](const WalkEntry& e) {
    seen.push_back(e.rel);
    if (e.rel == "src/deep") return WalkAction::kSkipDir;
    if (e.rel == "src/out") return WalkAction::kSkipDir;  // on a non-folder: rest of src skipped
    return WalkAction::kContinue;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"b.txt", "src", "src/a.cpp", "src/deep", "src/out",
                                            "zz", "zz/last"}));

  seen.clear();
  ASSERT_TRUE(walk(f.d.path(), [&](const WalkEntry& e) {
    seen.push_back(e.rel);
    return e.rel == "src/a.cpp" ? WalkAction::kStop : WalkAction::kContinue;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"b.txt", "src", "src/a.cpp"}));
}

TEST(Fs, WalkSkipsWhatVanishesAndNeverEntersASwappedLink) {
  WalkFixture f;
  std::vector<std::string> seen;
  ASSERT_TRUE(walk(f.d.path(), [&](const WalkEntry& e) {
    seen.push_back(e.rel);
    if (e.rel == "b.txt") {
      // After the root was listed, src vanishes and zz becomes a link out of the tree.
      EXPECT_TRUE(removeAll(f.d / "src"));
      EXPECT_TRUE(removeAll(f.d / "zz"));
      EXPECT_TRUE(symlink(f.outside.path(), f.d / "zz"));
    }
    return WalkAction::kContinue;
  }));
  for (const auto& s : seen) EXPECT_EQ(s.find("secret"), std::string::npos) << s;
  EXPECT_EQ(seen, (std::vector<std::string>{"b.txt", "src", "zz"}));
}

// Root passes every permission check through two capabilities; without them an unreadable
// folder binds it as it binds any user.
void dropFileOverrides() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) ::_exit(3);
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  if (::syscall(SYS_capset, &hdr, data) != 0) ::_exit(3);
}

// What differs from the expected walk of a tree with an unreadable folder; empty when nothing.
std::string unreadableFolderFaults(const WalkFixture& f) {
  std::string faults;
  auto visitAll = [](const WalkEntry&) { return WalkAction::kContinue; };
  auto st = walk(f.d.path(), visitAll);
  if (st) faults += "walk without a handler succeeded; ";
  if (!st && !st.error().is(kPermission)) faults += "error is not kPermission; ";
  std::vector<std::string> failed;
  st = walk(f.d.path(), visitAll, [&](const std::string& rel, const Error&) {
    failed.push_back(rel);
    return WalkAction::kContinue;
  });
  if (!st) faults += "walk with a handler failed; ";
  if (failed != std::vector<std::string>{"src/deep"}) faults += "handler saw other folders; ";
  return faults;
}

TEST(Fs, WalkUnreadableFolderGoesToTheErrorHandler) {
  WalkFixture f;
  ASSERT_EQ(::chmod((f.d / "src/deep").c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(unreadableFolderFaults(f), "");
  } else {
    EXPECT_EXIT(
        {
          dropFileOverrides();
          std::string faults = unreadableFolderFaults(f);
          std::fputs(faults.c_str(), stderr);
          ::_exit(faults.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  ::chmod((f.d / "src/deep").c_str(), 0700);
}

TEST(Fs, WalkRootErrors) {
  TempDir d;
  auto st = walk(d / "none", [](const WalkEntry&) { return WalkAction::kContinue; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kNotExist));
  put(d / "file", "");
  EXPECT_FALSE(walk(d / "file", [](const WalkEntry&) { return WalkAction::kContinue; }));

  // A root given as a link is followed; that is the caller's choice of root.
  ASSERT_TRUE(makeDirAll(d / "real"));
  put(d / "real/x", "");
  ASSERT_TRUE(symlink("real", d / "alias"));
  int n = 0;
  ASSERT_TRUE(walk(d / "alias", [&](const WalkEntry& e) {
    EXPECT_EQ(e.path, d / "alias/x");
    ++n;
    return WalkAction::kContinue;
  }));
  EXPECT_EQ(n, 1);
}

TEST(Fs, PathsOverTheLimitsAreRefusedWithTheirKind) {
  TempDir d;
  std::string deep = d.path();
  for (int i = 0; i < 40000; ++i) deep += "/a";
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {deep, "path too long"},
      {d / std::string(NAME_MAX + 1, 'n'), "name too long"},
      {d / ("ok/" + std::string(NAME_MAX + 1, 'n') + "/x"), "name too long"},
  };
  for (const Case& c : cases) {
    auto made = makeDirAll(c.path);
    ASSERT_FALSE(made) << c.text;
    EXPECT_TRUE(made.error().is(kPathTooLong)) << made.error().message();
    EXPECT_NE(made.error().message().find(c.text), std::string::npos) << made.error().message();
    EXPECT_LT(made.error().message().size(), 200u) << "the path is not repeated back";
    EXPECT_TRUE(removeAll(c.path).error().is(kPathTooLong));
    EXPECT_TRUE(walk(c.path, [](const WalkEntry&) { return WalkAction::kContinue; })
                    .error()
                    .is(kPathTooLong));
  }
  EXPECT_FALSE(stat(d / "ok")) << "nothing made on the way";
  EXPECT_TRUE(makeDirAll(d / std::string(NAME_MAX, 'n') + "/b/c/"));
  EXPECT_TRUE(stat(d / std::string(NAME_MAX, 'n') + "/b/c")->isDir());
}

// A tree deeper than any path may name, made by descending through folder descriptors.
TEST(Fs, TreeDeeperThanPathMaxIsWalkedAndRemovedWithoutRecursion) {
  TempDir d;
  const std::string name(8, 'd');
  const int kDepth = PATH_MAX / static_cast<int>(name.size() + 1) + 20;
  {
    UniqueFd fd(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(fd.get(), name.c_str(), 0755), 0) << i;
      fd.reset(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(fd.valid()) << i;
    }
  }
  int deepest = 0;
  auto visit = [&](const WalkEntry& e) {
    deepest = std::max(deepest, e.depth);
    return WalkAction::kContinue;
  };
  auto stopped = walk(d.path(), visit);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(kPathTooLong)) << stopped.error().message();
  deepest = 0;
  std::string skipped;
  EXPECT_TRUE(walk(d.path(), visit, [&](const std::string& rel, const Error&) {
    skipped = rel;
    return WalkAction::kSkipDir;
  }));
  EXPECT_GT(deepest, 400);
  EXPECT_LT(deepest, kDepth);
  EXPECT_GE(join(d.path(), skipped).size(), static_cast<size_t>(PATH_MAX));
  ASSERT_TRUE(removeAll(d / name));
  EXPECT_FALSE(lstat(d / name));
}

TEST(Fs, RemoveAllStaysInsideTheTree) {
  TempDir d;
  TempDir outside;
  put(outside / "keep", "k");
  ASSERT_TRUE(makeDirAll(d / "t/a/b"));
  put(d / "t/a/b/f", "");
  put(d / "t/top", "");
  ASSERT_TRUE(symlink(outside.path(), d / "t/a/out"));
  ASSERT_TRUE(symlink(outside / "keep", d / "t/filelink"));

  ASSERT_TRUE(removeAll(d / "t"));
  EXPECT_TRUE(lstat(d / "t").error().is(kNotExist));
  EXPECT_EQ(*readFile(outside / "keep"), "k");

  // A link given as the path is removed itself.
  ASSERT_TRUE(symlink(outside.path(), d / "link"));
  ASSERT_TRUE(removeAll(d / "link"));
  EXPECT_FALSE(lstat(d / "link"));
  EXPECT_EQ(*readFile(outside / "keep"), "k");

  EXPECT_TRUE(removeAll(d / "never/existed"));
  put(d / "plain", "");
  EXPECT_TRUE(removeAll(d / "plain"));
  EXPECT_FALSE(lstat(d / "plain"));

  for (const std::string& bad : {std::string(""), std::string("/"), std::string("//"),
                                 d.path() + "/x/..", d.path() + "/."}) {
    EXPECT_FALSE(removeAll(bad)) << bad;
  }
  EXPECT_TRUE(stat(d.path())) << "a refused path must not remove anything";
}

}  // namespace
}  // namespace base::fs

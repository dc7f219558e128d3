#include "base/proc/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/fs.h"
#include "tests/support/cwd_and_path.h"
#include "tests/support/eventually.h"
#include "tests/support/process_state.h"
#include "tests/support/skip.h"

namespace base::proc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::CwdAndPath;

class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/proc_test.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = *fs::realPath(tmpl);
  }
  ~TempDir() { (void)fs::removeAll(path_); }
  std::string operator/(std::string_view rel) const { return fs::join(path_, rel); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Command shell(std::string script) { return Command{.argv = {"sh", "-c", std::move(script)}}; }

Command captured(std::string script) {
  Command c = shell(std::move(script));
  c.stdoutMode = Output::kCapture;
  c.stderrMode = Output::kCapture;
  return c;
}

TEST(Process, ExitTexts) {
  struct Case {
    std::string script;
    bool ok;
    std::string text;
    int exitCode;
  } cases[] = {
      {"exit 0", true, "", 0},
      {"exit 1", false, "exit status 1", 1},
      {"exit 255", false, "exit status 255", 255},
      {"kill -KILL $$", false, "signal: killed", -1},
      {"kill -TERM $$", false, "signal: terminated", -1},
      {"kill -INT $$", false, "signal: interrupt", -1},
      {"kill -HUP $$", false, "signal: hangup", -1},
      {"kill -USR1 $$", false, "signal: user defined signal 1", -1},
      {"kill -PIPE $$", false, "signal: broken pipe", -1},
  };
  for (const auto& c : cases) {
    Outcome o = run(Context(), shell(c.script));
    EXPECT_TRUE(o.started) << c.script;
    EXPECT_EQ(o.ok(), c.ok) << c.script;
    EXPECT_EQ(o.exitCode(), c.exitCode) << c.script;
    if (!c.ok) {
      EXPECT_EQ(o.status.error().message(), c.text) << c.script;
      EXPECT_TRUE(o.status.error().is(kExitError)) << c.script;
      EXPECT_EQ(o.state.text(), c.text);
    }
  }
  EXPECT_EQ(signalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(signalName(SIGABRT), "aborted");
  EXPECT_EQ(signalName(40), "signal 40");
  ExitState core{.exited = false, .code = -1, .signal = SIGSEGV, .coreDumped = true};
  EXPECT_EQ(core.text(), "signal: segmentation fault (core dumped)");
}

TEST(Process, CapturesStreamsSeparatelyAndCombined) {
  Outcome o = run(Context(), captured("echo out1; echo err1 >&2; echo out2; exit 3"));
  EXPECT_EQ(o.stdoutText, "out1\nout2\n");
  EXPECT_EQ(o.stderrText, "err1\n");
  EXPECT_EQ(o.exitCode(), 3);

  Command c = shell("echo a; echo b >&2; echo c");
  c.stdoutMode = Output::kCapture;
  c.combineOutput = true;
  Outcome co = run(Context(), c);
  ASSERT_TRUE(co.ok()) << co.status.error().message();
  EXPECT_EQ(co.stdoutText, "a\nb\nc\n");
  EXPECT_EQ(co.stderrText, "");

  // Both pipes full at once must not stall either side.
  Outcome big = run(Context(), captured("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.stdoutText.size(), 300000u);
  EXPECT_EQ(big.stderrText.size(), 300000u);
}

TEST(Process, CaptureCapDropsTheRestWithoutBlockingTheChild) {
  Command c = captured("head -c 2000000 /dev/zero | tr '\\0' x; echo done >&2");
  c.captureLimit = 1000;
  Outcome o = run(Context(), c);
  ASSERT_TRUE(o.ok()) << o.status.error().message();
  EXPECT_EQ(o.stdoutText, std::string(1000, 'x'));
  EXPECT_TRUE(o.stdoutTruncated);
  EXPECT_EQ(o.stderrText, "done\n");
  EXPECT_FALSE(o.stderrTruncated);
}

TEST(Process, StdinText) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "line " + std::to_string(i) + "\n";
  Command c{.argv = {"cat"},
            .stdinMode = Stdin::kText,
            .stdinText = text,
            .stdoutMode = Output::kCapture};
  Outcome o = run(Context(), c);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.stdoutText, text);

  // A child that never reads its input is no failure and raises no SIGPIPE here.
  Command ignores{.argv = {"true"}, .stdinMode = Stdin::kText, .stdinText = text};
  EXPECT_TRUE(run(Context(), ignores).ok());

  Command empty{.argv = {"cat"}, .stdinMode = Stdin::kText, .stdoutMode = Output::kCapture};
  Outcome e = run(Context(), empty);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.stdoutText, "");

  Command none{.argv = {"cat"}, .stdoutMode = Output::kCapture};
  EXPECT_TRUE(run(Context(), none).ok()) << "no stdin reads as end of file";
}

TEST(Process, LongRunningHandleWithStdinPipeAndLines) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  Command c{.argv = {"cat"}, .stdinMode = Stdin::kPipe, .stdoutMode = Output::kLines};
  c.onStdout = [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
    cv.notify_all();
  };
  auto p = Process::start(Context(), c);
  ASSERT_TRUE(p) << p.error().message();
  Process& proc = **p;
  EXPECT_EQ(proc.pgid(), proc.pid());
  auto stat = fs::readFile("/proc/" + std::to_string(proc.pid()) + "/stat");
  ASSERT_TRUE(stat);
  std::vector<std::string> fields;
  std::string rest = stat->substr(stat->rfind(')') + 2);
  for (size_t i = 0, j; (j = rest.find(' ', i)) != std::string::npos; i = j + 1) {
    fields.push_back(rest.substr(i, j - i));
  }
  ASSERT_GE(fields.size(), 3u);
  EXPECT_EQ(fields[2], std::to_string(proc.pid())) << "child leads its own process group";

  ASSERT_TRUE(proc.writeStdin("first\nsec"));
  ASSERT_TRUE(proc.writeStdin("ond\n\nlast"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return lines.size() >= 3; }));
  }
  proc.closeStdin();
  EXPECT_TRUE(proc.writeStdin("x").error().is(kClosed));
  const Outcome& o = proc.wait();
  EXPECT_TRUE(o.ok());
  EXPECT_THAT(lines, ElementsAre("first", "second", "", "last"));
  EXPECT_EQ(&proc.wait(), &o) << "wait again gives the same outcome";
  EXPECT_FALSE(proc.signal(SIGTERM)) << "no signal once finished";
}

TEST(Process, SignalGroupAndWriteAfterExit) {
  Command c{.argv = {"sleep", "30"}, .stdinMode = Stdin::kPipe};
  auto p = Process::start(Context(), c);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->signal(SIGTERM));
  const Outcome& o = (*p)->wait();
  EXPECT_EQ(o.status.error().message(), "signal: terminated");

  Command quick{.argv = {"true"}, .stdinMode = Stdin::kPipe};
  auto q = Process::start(Context(), quick);
  ASSERT_TRUE(q);
  // Once the child is gone its end of the pipe is closed: EPIPE, not a SIGPIPE that ends us.
  siginfo_t si{};
  ::waitid(P_PID, static_cast<id_t>((*q)->pid()), &si, WEXITED | WNOWAIT);
  std::string chunk(1 << 16, 'x');
  Status st;
  for (int i = 0; i < 4 && st; ++i) st = (*q)->writeStdin(chunk);
  EXPECT_FALSE(st);
  EXPECT_TRUE((*q)->wait().ok());
}

TEST(Process, ChunksAndLines) {
  std::string chunks;
  std::vector<std::string> lines;
  Command c = shell("printf 'a\\n\\nb\\r\\nno-newline'");
  c.stdoutMode = Output::kChunks;
  c.onStdout = [&](std::string_view d) { chunks.append(d); };
  ASSERT_TRUE(run(Context(), c).ok());
  EXPECT_EQ(chunks, "a\n\nb\r\nno-newline");

  c.stdoutMode = Output::kLines;
  c.onStdout = [&](std::string_view l) { lines.emplace_back(l); };
  ASSERT_TRUE(run(Context(), c).ok());
  EXPECT_THAT(lines, ElementsAre("a", "", "b\r", "no-newline"));
}

TEST(Process, LongLinesArriveInPiecesOfTheLineLimit) {
  constexpr size_t M = kMaxLineBytes;
  auto as = [](size_t n) { return fmt::format("head -c {} /dev/zero | tr '\\0' a", n); };
  struct Case {
    std::string script;
    std::vector<size_t> pieces;
  } cases[] = {
      {as(M) + "; echo; echo b", {M, 1}},
      {as(M + 1) + "; echo", {M, 1}},
      {as(2 * M + 5), {M, M, 5}},
      {"printf 'x\\n'; " + as(3 * M) + "; printf '\\ny'", {1, M, M, M, 1}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> sizes;
    bool onlyOurBytes = true;
    Command cmd = shell(c.script);
    cmd.stdoutMode = Output::kLines;
    cmd.onStdout = [&](std::string_view piece) {
      sizes.push_back(piece.size());
      if (piece.find_first_not_of(piece.size() > 1 ? "a" : "abxy") != std::string_view::npos) {
        onlyOurBytes = false;
      }
    };
    Outcome o = run(Context(), cmd);
    ASSERT_TRUE(o.ok()) << o.status.error().message();
    EXPECT_EQ(sizes, c.pieces) << c.script;
    EXPECT_TRUE(onlyOurBytes) << c.script;
  }
}

// Resident memory of this process in bytes.
size_t residentBytes() {
  auto statm = fs::readFile("/proc/self/statm");
  if (!statm) return 0;
  size_t pages = 0, resident = 0;
  if (std::sscanf(statm->c_str(), "%zu %zu", &pages, &resident) != 2) return 0;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Process, EndlessLineKeepsMemoryBounded) {
  constexpr size_t kTotal = 128u << 20;
  size_t pieces = 0, bytes = 0, oversized = 0, peak = 0;
  std::string last;
  Command c = shell(fmt::format("head -c {} /dev/zero; printf '\\nend'", kTotal));
  c.stdoutMode = Output::kLines;
  c.onStdout = [&](std::string_view piece) {
    ++pieces;
    bytes += piece.size();
    if (piece.size() > kMaxLineBytes) ++oversized;
    peak = std::max(peak, residentBytes());
    last = piece.size() < 16 ? std::string(piece) : "";
  };
  const size_t before = residentBytes();
  Outcome o = run(Context(), c);
  ASSERT_TRUE(o.ok()) << o.status.error().message();
  EXPECT_EQ(oversized, 0u);
  EXPECT_EQ(pieces, kTotal / kMaxLineBytes + 1);
  EXPECT_EQ(bytes, kTotal + 3);
  EXPECT_EQ(last, "end");
  EXPECT_LT(peak, before + (32u << 20)) << "the line piled up in memory";
}

TEST(Process, ThrowingCallbackIsReportedAndDoesNotStallTheChild) {
  int calls = 0;
  Command c = shell("i=0; while [ $i -lt 20000 ]; do echo line$i; i=$((i+1)); done");
  c.stdoutMode = Output::kLines;
  c.onStdout = [&](std::string_view) {
    ++calls;
    throw std::runtime_error("boom");
  };
  Outcome o = run(Context(), c);
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.status.error().message(), "output: boom");
  EXPECT_EQ(o.exitCode(), 0);
}

TEST(Process, WorkingFolderAndEnvironment) {
  TempDir d;
  Outcome pwd = run(Context(), [&] {
    Command c = captured("pwd; echo \"$PWD\"");
    c.dir = d.path();
    return c;
  }());
  ASSERT_TRUE(pwd.ok());
  EXPECT_EQ(pwd.stdoutText, d.path() + "\n" + d.path() + "\n");

  Command env = captured("echo \"$FOO|$BAR|${HOME-unset}\"");
  env.env = std::vector<std::string>{"FOO=one", "BAR=x", "FOO=two"};
  Outcome e = run(Context(), env);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.stdoutText, "two|x|unset\n") << "the last entry of a name wins";

  Command empty{
      .argv = {"/usr/bin/env"}, .env = std::vector<std::string>{}, .stdoutMode = Output::kCapture};
  Outcome em = run(Context(), empty);
  ASSERT_TRUE(em.ok()) << em.status.error().message();
  EXPECT_EQ(em.stdoutText, "");

  // A relative program path is taken from the working folder, as the child sees it.
  ASSERT_TRUE(fs::writeFileAtomic(d / "tool.sh", "#!/bin/sh\necho from-tool\n", 0755));
  Command rel{.argv = {"./tool.sh"}, .dir = d.path(), .stdoutMode = Output::kCapture};
  Outcome r = run(Context(), rel);
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(r.stdoutText, "from-tool\n");

  Command missingDir = shell("true");
  missingDir.dir = d / "nope";
  Outcome md = run(Context(), missingDir);
  EXPECT_FALSE(md.started);
  EXPECT_TRUE(md.status.error().is(kNotExist));
  EXPECT_EQ(md.status.error().message(), "chdir " + (d / "nope") + ": No such file or directory");
}

TEST(Process, TimeoutKillsTheWholeGroupWithGrandchildren) {
  std::atomic<pid_t> grandchild{0};
  Command c = shell("sleep 30 & echo $!; wait");
  c.stdoutMode = Output::kLines;
  c.onStdout = [&](std::string_view l) { grandchild = std::stoi(std::string(l)); };
  c.timeout = 300ms;
  Outcome o = run(Context(), c);
  EXPECT_TRUE(o.timedOut);
  EXPECT_FALSE(o.canceled);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.status.error().message(), "signal: killed");
  EXPECT_EQ(o.exitCode(), -1);
  ASSERT_GT(grandchild.load(), 0);
  EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(grandchild.load()); }))
      << "grandchild " << grandchild.load() << " still runs";
}

TEST(Process, ContextCancelKillsTheGroup) {
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<pid_t> grandchild{0};
  Command c = shell("sleep 30 & echo $!; wait");
  c.stdoutMode = Output::kLines;
  c.onStdout = [&, cancel = cancel](std::string_view l) {
    grandchild = std::stoi(std::string(l));
    cancel();
  };
  Outcome o = run(ctx, c);
  EXPECT_TRUE(o.canceled);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.status.error().message(), "signal: killed");
  ASSERT_GT(grandchild.load(), 0);
  EXPECT_TRUE(
      testsupport::eventually([&] { return testsupport::processEnded(grandchild.load()); }));

  // An ended context starts nothing.
  TempDir d;
  Command touch = shell("touch " + (d / "ran"));
  Outcome late = run(ctx, touch);
  EXPECT_FALSE(late.started);
  EXPECT_TRUE(late.status.error().is(kCanceled));
  EXPECT_FALSE(fs::lstat(d / "ran"));
}

TEST(Process, WaitDelayBoundsPipesHeldByDescendants) {
  Command c = shell("sleep 30 & echo $!");
  std::atomic<pid_t> grandchild{0};
  c.stdoutMode = Output::kLines;
  c.onStdout = [&](std::string_view l) { grandchild = std::stoi(std::string(l)); };
  c.waitDelay = 200ms;
  Outcome o = run(Context(), c);
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.status.error().is(kWaitDelay));
  EXPECT_EQ(o.status.error().message(), "exec: WaitDelay expired before I/O complete");
  ASSERT_GT(grandchild.load(), 0);
  ::kill(grandchild.load(), SIGKILL);
}

// A background job left by the shell dies with it: the outcome is the shell's own exit status,
// at once, and nothing of the group is left.
TEST(Process, EndGroupAtExitEndsWhatTheProcessLeftBehind) {
  for (std::string script : {"sleep 30 & echo $!", "sleep 30 & echo $!; exit 4"}) {
    SCOPED_TRACE(script);
    Command c = shell(script);
    std::atomic<pid_t> grandchild{0};
    c.stdoutMode = Output::kLines;
    c.onStdout = [&](std::string_view l) { grandchild = std::stoi(std::string(l)); };
    c.endGroupAtExit = true;
    c.waitDelay = 30s;
    auto began = std::chrono::steady_clock::now();
    Outcome o = run(Context(), c);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(o.state.exited);
    EXPECT_EQ(o.exitCode(), script.ends_with("4") ? 4 : 0);
    EXPECT_EQ(o.ok(), !script.ends_with("4"));
    ASSERT_GT(grandchild.load(), 0);
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(grandchild); }));
  }
}

// Captured output past its limit ends the whole group while it runs; the outcome says why.
TEST(Process, EndAtCaptureLimitKillsTheGroupAtTheLimit) {
  Command c = shell("yes & yes; wait");
  c.stdoutMode = Output::kCapture;
  c.captureLimit = 1 << 20;
  c.endAtCaptureLimit = true;
  c.timeout = 60s;
  Outcome o = run(Context(), c);
  EXPECT_TRUE(o.capped);
  EXPECT_TRUE(o.stdoutTruncated);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.stdoutText.size(), size_t(1) << 20);
  EXPECT_EQ(o.status.error().message(), "signal: killed");

  // Within the limit nothing changes.
  Command small = shell("echo hi");
  small.stdoutMode = Output::kCapture;
  small.captureLimit = 1 << 20;
  small.endAtCaptureLimit = true;
  Outcome fine = run(Context(), small);
  EXPECT_TRUE(fine.ok());
  EXPECT_FALSE(fine.capped);
  EXPECT_EQ(fine.stdoutText, "hi\n");
}

TEST(Process, KillDrainBoundsPipesHeldByAnEscapedDescendant) {
  VEMORA_NEED_TOOL(lookPath("setsid"), "setsid");
  std::atomic<pid_t> escaped{0};
  Command c = shell("setsid sh -c 'echo $$; exec sleep 30' & wait");
  c.stdoutMode = Output::kLines;
  c.onStdout = [&](std::string_view l) { escaped = std::stoi(std::string(l)); };
  c.timeout = 200ms;
  Outcome o = run(Context(), c);
  EXPECT_TRUE(o.timedOut);
  EXPECT_EQ(o.status.error().message(), "signal: killed");
  if (escaped.load() > 0) ::kill(escaped.load(), SIGKILL);
}

TEST(Process, DestructionEndsARunningChild) {
  pid_t pid;
  {
    auto p = Process::start(Context(), Command{.argv = {"sleep", "30"}});
    ASSERT_TRUE(p);
    pid = (*p)->pid();
  }
  EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(pid); }));
}

TEST(Process, ReleasedChildRunsOnAndIsNeitherReadNorSignalled) {
  std::atomic<bool> released{false};
  std::atomic<int> lateLines{0};
  // Like a server that ignores SIGPIPE: its writes to the closed pipes just fail.
  Command c = shell("trap '' PIPE; while :; do echo tick 2>/dev/null; sleep 0.02; done");
  c.stdinMode = Stdin::kPipe;
  c.stdoutMode = Output::kLines;
  c.onStdout = [&](std::string_view) {
    if (released) ++lateLines;
  };
  pid_t pid;
  {
    auto p = Process::start(Context(), c);
    ASSERT_TRUE(p);
    pid = (*p)->pid();
    (*p)->release();
    released = true;
    EXPECT_FALSE((*p)->signal(SIGTERM));
    EXPECT_FALSE((*p)->writeStdin("x"));
    (*p)->release();  // twice is harmless
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(testsupport::processEnded(pid));
  EXPECT_EQ(lateLines.load(), 0);
  ASSERT_TRUE(killGroup(pid, SIGKILL));
  // Reaped in the background: no zombie stays behind.
  EXPECT_TRUE(testsupport::eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST(Process, NoSignalAfterTheChildWasReaped) {
  auto p = Process::start(Context(), Command{.argv = {"true"}});
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->wait().ok());
  EXPECT_FALSE((*p)->signal(SIGTERM));
  (*p)->release();  // after wait: nothing to let go
  EXPECT_TRUE((*p)->wait().ok());
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  Command c{.argv = {"ls", "/proc/self/fd"}, .stdoutMode = Output::kCapture};
  Outcome o = run(Context(), c);
  ::close(leaky);
  ASSERT_TRUE(o.ok());
  // ls's own handle of the folder is the only one past the standard three.
  EXPECT_EQ(o.stdoutText, "0\n1\n2\n3\n");
}

TEST(Process, BadCommandsAreRefused) {
  EXPECT_EQ(run(Context(), Command{}).status.error().message(), "exec: no command");
  Outcome nul = run(Context(), Command{.argv = {"echo", std::string("a\0b", 3)}});
  EXPECT_FALSE(nul.started);
  Command envNul{.argv = {"true"}, .env = std::vector<std::string>{std::string("A=\0", 3)}};
  EXPECT_EQ(run(Context(), envNul).status.error().message(),
            "exec: environment variable contains NUL");

  Outcome missing = run(Context(), Command{.argv = {"no-such-program-xyz"}});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.exitCode(), -1);
  EXPECT_TRUE(missing.status.error().is(kNotFound));
  EXPECT_EQ(missing.status.error().message(),
            "exec: \"no-such-program-xyz\": executable file not found in $PATH");

  Outcome missingPath = run(Context(), Command{.argv = {"/no/such/program"}});
  EXPECT_FALSE(missingPath.started);
  EXPECT_TRUE(missingPath.status.error().is(kNotExist));
  EXPECT_EQ(missingPath.status.error().message(),
            "fork/exec /no/such/program: No such file or directory");
}

TEST(Process, EmptyPathEntryIsNotTheCurrentFolder) {
  TempDir d;
  ASSERT_TRUE(fs::writeFileAtomic(d / "env", "#!/bin/sh\necho from-cwd\n", 0755));
  ASSERT_TRUE(fs::writeFileAtomic(d / "only-here", "#!/bin/sh\necho from-cwd\n", 0755));
  CwdAndPath in(d.path(), ":/usr/bin");
  Outcome o =
      run(Context(), Command{.argv = {"env", "echo", "from-path"}, .stdoutMode = Output::kCapture});
  ASSERT_TRUE(o.ok()) << o.status.error().message();
  EXPECT_EQ(o.stdoutText, "from-path\n");
  Outcome here = run(Context(), Command{.argv = {"only-here"}});
  EXPECT_FALSE(here.started);
  EXPECT_TRUE(here.status.error().is(kNotFound));
}

TEST(Env, RemoveNames) {
  std::vector<std::string> names = {"TERMINAL_TOKEN", "LINEAR_API_KEY"};
  std::vector<std::string> env = {"TERMINAL_TOKEN=t",     "PATH=/bin", "LINEAR_API_KEY=",
                                  "terminal_token=lower", "NOEQUALS",  "X=a=b"};
  EXPECT_THAT(removeNames(env, names),
              ElementsAre("PATH=/bin", "terminal_token=lower", "NOEQUALS", "X=a=b"));
  EXPECT_EQ(env.size(), 6u) << "the given list is not changed";

  ::setenv("PROC_TEST_SECRET", "s3cret", 1);
  ::setenv("PROC_TEST_KEPT", "k", 1);
  auto cleaned = currentEnvWithout({"PROC_TEST_SECRET"});
  Command c{.argv = {"/usr/bin/env"}, .env = cleaned, .stdoutMode = Output::kCapture};
  Outcome o = run(Context(), c);
  ::unsetenv("PROC_TEST_SECRET");
  ::unsetenv("PROC_TEST_KEPT");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.stdoutText.find("s3cret"), std::string::npos);
  EXPECT_NE(o.stdoutText.find("PROC_TEST_KEPT=k\n"), std::string::npos);
}

TEST(KillGroup, RefusesWideTargets) {
  for (pid_t bad : {0, 1, -5, ::getpgrp()}) EXPECT_FALSE(killGroup(bad)) << bad;
  auto p = Process::start(Context(), Command{.argv = {"sleep", "30"}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(killGroup((*p)->pgid(), SIGKILL));
  EXPECT_EQ((*p)->wait().status.error().message(), "signal: killed");
}

}  // namespace
}  // namespace base::proc

#include "base/pty/pty.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/tempdir.h"

namespace base::pty {
namespace {

using ::testing::HasSubstr;

// Everything the program prints until its terminal reports the end.
std::string readAll(Pty& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.read(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

// Reads until `want` shows up (or the output ends).
std::string readUntil(Pty& p, std::string_view want) {
  std::string out;
  char buf[4096];
  while (out.find(want) == std::string::npos) {
    auto n = p.read(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

Command cmdOf(std::string program, std::vector<std::string> args = {}) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

std::unique_ptr<Pty> mustStart(Command cmd) {
  auto p = Pty::start(cmd);
  if (!p) ADD_FAILURE() << p.error().message();
  return p ? std::move(*p) : nullptr;
}

TEST(Pty, RunsCommandAndReportsExit) {
  struct Case {
    std::string script;
    std::string output;
    int code;
  };
  for (const Case& c : {Case{"echo hello", "hello", 0}, Case{"echo bye; exit 3", "bye", 3}}) {
    auto p = mustStart(cmdOf("sh", {"-c", c.script}));
    ASSERT_TRUE(p);
    EXPECT_THAT(readAll(*p), HasSubstr(c.output));
    auto st = p->wait();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, c.code);
    EXPECT_TRUE(p->close());
    ASSERT_TRUE(p->exitStatus());
    EXPECT_EQ(p->exitStatus()->code, c.code);
  }
}

TEST(Pty, EnvironmentAndFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("pty-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto canonical = std::filesystem::canonical(dir).string();
  Command cmd = cmdOf("/bin/sh", {"-c", "echo \"v=$FOO\"; echo \"h=$HOME\"; pwd -P"});
  cmd.dir = canonical;
  cmd.env = std::vector<std::string>{"FOO=bar baz"};
  auto p = mustStart(cmd);
  ASSERT_TRUE(p);
  std::string out = readAll(*p);
  EXPECT_THAT(out, HasSubstr("v=bar baz"));
  // Only the given list: the runner's HOME does not leak in.
  EXPECT_THAT(out, HasSubstr("h=\r\n"));
  EXPECT_THAT(out, HasSubstr(canonical));
  std::filesystem::remove_all(dir);
}

TEST(Pty, StartFailures) {
  struct Case {
    Command cmd;
    std::string text;
  };
  Command badDir = cmdOf("sh");
  badDir.dir = "/nonexistent-folder";
  std::vector<Case> cases = {
      {cmdOf("no-such-program-here"), "executable file not found in $PATH"},
      {cmdOf("/nonexistent/prog"), "fork/exec /nonexistent/prog"},
      {badDir, "chdir /nonexistent-folder"},
      {cmdOf(""), "exec: no command"},
  };
  for (const auto& c : cases) {
    auto p = Pty::start(c.cmd);
    ASSERT_FALSE(p) << c.text;
    EXPECT_THAT(p.error().message(), HasSubstr(c.text));
  }
}

TEST(Pty, EmptyPathEntryIsNotTheCurrentFolder) {
  testsupport::TempDir d;
  for (const char* name : {"env", "only-here"}) {
    std::ofstream(d / name) << "#!/bin/sh\necho from-cwd\n";
    std::filesystem::permissions(d / name, std::filesystem::perms::owner_all);
  }
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  ::setenv("PATH", ":/usr/bin", 1);
  auto p = Pty::start(cmdOf("env", {"echo", "from-path"}));
  auto here = Pty::start(cmdOf("only-here"));
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(p) << p.error().message();
  std::string out = readAll(**p);
  EXPECT_THAT(out, HasSubstr("from-path"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("from-cwd")));
  ASSERT_FALSE(here);
  EXPECT_THAT(here.error().message(), HasSubstr("executable file not found in $PATH"));
}

TEST(Pty, ChildLeadsItsOwnSessionAndGroup) {
  auto p = mustStart(cmdOf("cat"));
  ASSERT_TRUE(p);
  std::ifstream in("/proc/" + std::to_string(p->pid()) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name: state, ppid, pgrp, session.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(ppid, ::getpid());
  EXPECT_EQ(pgrp, p->pid());
  EXPECT_EQ(session, p->pid());
  EXPECT_TRUE(p->close());
}

TEST(Pty, ResizeReachesProgram) {
  Command cmd = cmdOf("sh", {"-c", "stty size; read x; stty size"});
  cmd.size = Size{30, 100};
  auto p = mustStart(cmd);
  ASSERT_TRUE(p);
  EXPECT_THAT(readUntil(*p, "30 100"), HasSubstr("30 100"));
  ASSERT_TRUE(p->resize(40, 120));
  auto sz = p->size();
  ASSERT_TRUE(sz);
  EXPECT_EQ(sz->rows, 40);
  EXPECT_EQ(sz->cols, 120);
  ASSERT_TRUE(p->write("\n"));
  EXPECT_THAT(readAll(*p), HasSubstr("40 120"));
}

TEST(Pty, WriteReachesProgram) {
  auto p = mustStart(cmdOf("cat"));
  ASSERT_TRUE(p);
  std::string line(3000, 'x');
  line += "END\n";
  auto n = p->write(line);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, line.size());
  // The echo and cat's copy: the marker twice.
  std::string out;
  char buf[4096];
  while (std::count(out.begin(), out.end(), 'D') < 2) {
    auto r = p->read(buf);
    ASSERT_TRUE(r);
    out.append(buf, *r);
  }
  EXPECT_TRUE(p->close());
}

TEST(Pty, ReadNowNeverWaits) {
  auto p = mustStart(cmdOf("cat"));
  ASSERT_TRUE(p);
  char buf[4096];
  auto none = p->readNow(buf);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0u);
  ASSERT_TRUE(p->write("ping\n"));
  // The echo comes by the blocking read; what follows it is taken without waiting.
  std::string out = readUntil(*p, "ping");
  for (int i = 0; i < 200 && std::count(out.begin(), out.end(), 'p') < 2; ++i) {
    auto n = p->readNow(buf);
    ASSERT_TRUE(n);
    if (*n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    out.append(buf, *n);
  }
  EXPECT_EQ(std::count(out.begin(), out.end(), 'p'), 2) << out;
  EXPECT_TRUE(p->close());
  EXPECT_TRUE(p->readNow(buf).error().is(kEOF));
}

TEST(Pty, CloseEndsBlockedReadAndKillsProgram) {
  // The trap makes the shell outlive the hang-up, so only the kill ends it.
  auto p = mustStart(cmdOf("sh", {"-c", "trap '' HUP; echo ready; sleep 600"}));
  ASSERT_TRUE(p);
  readUntil(*p, "ready");
  std::thread reader([&] {
    char buf[64];
    for (;;) {
      auto n = p->read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().is(kEOF));
        return;
      }
    }
  });
  EXPECT_TRUE(p->close());
  reader.join();
  ASSERT_TRUE(p->exitStatus());
  EXPECT_FALSE(p->exitStatus()->exited);
  EXPECT_EQ(p->exitStatus()->signal, SIGKILL);
  // Later calls keep the result; reads and writes refuse.
  EXPECT_TRUE(p->close());
  char buf[8];
  EXPECT_TRUE(p->read(buf).error().is(kEOF));
  EXPECT_TRUE(p->write("x").error().is(kClosed));
  EXPECT_FALSE(p->resize(10, 10));
}

TEST(Pty, NoDescriptorLeaksIntoChildren) {
  auto first = mustStart(cmdOf("cat"));
  ASSERT_TRUE(first);
  auto second = mustStart(cmdOf("ls", {"/proc/self/fd"}));
  ASSERT_TRUE(second);
  std::istringstream fds(readAll(*second));
  std::string fd;
  std::vector<std::string> seen;
  while (fds >> fd) seen.push_back(fd);
  // stdin, stdout, stderr and the folder ls itself reads.
  EXPECT_THAT(seen, ::testing::IsSubsetOf({"0", "1", "2", "3"}));
  EXPECT_TRUE(first->close());
}

TEST(Pty, ReadsAndWritesWithoutWaiting) {
  auto p = mustStart(cmdOf("cat"));
  ASSERT_TRUE(p);
  auto fds = p->watchFds();
  ASSERT_TRUE(fds) << fds.error().message();
  ASSERT_EQ(fds->size(), 2u);
  std::array<char, 256> buf;
  // Nothing printed yet: no wait, no bytes.
  auto none = p->readNow(buf);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0u);
  auto wrote = p->writeNow("ping\n");
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(*wrote, 5u);
  // The copy of the master turns readable with the echo.
  pollfd pf{(*fds)[0].get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 5000), 1);
  std::string got;
  for (int i = 0; i < 500 && got.find("ping") == std::string::npos; ++i) {
    auto n = p->readNow(buf);
    ASSERT_TRUE(n) << n.error().message();
    got.append(buf.data(), *n);
    if (*n == 0) ::poll(&pf, 1, 10);
  }
  EXPECT_THAT(got, HasSubstr("ping"));
  // After close: the end for reads, kClosed for writes, and the wake-up copy is readable.
  EXPECT_TRUE(p->close());
  auto end = p->readNow(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(kEOF));
  auto late = p->writeNow("x");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kClosed));
  pollfd wake{(*fds)[1].get(), POLLIN, 0};
  EXPECT_EQ(::poll(&wake, 1, 0), 1);
}

}  // namespace
}  // namespace base::pty

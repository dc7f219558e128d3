#include "runner/internal/terminal/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner::terminal {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

std::string readAll(PtySession& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(WithTerminalEnv, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"defaults added",
       {"PATH=/bin"},
       {"PATH=/bin", "TERM=xterm-256color", "COLORTERM=truecolor", "LANG=en_US.UTF-8"}},
      {"given values kept",
       {"TERM=vt100", "COLORTERM=24bit", "LANG=de_DE.UTF-8"},
       {"TERM=vt100", "COLORTERM=24bit", "LANG=de_DE.UTF-8"}},
      {"LC_ALL alone suppresses LANG",
       {"LC_ALL=C"},
       {"LC_ALL=C", "TERM=xterm-256color", "COLORTERM=truecolor"}},
      {"LC_CTYPE suppresses LANG",
       {"LC_CTYPE=C.UTF-8", "TERM=dumb", "COLORTERM=x"},
       {"LC_CTYPE=C.UTF-8", "TERM=dumb", "COLORTERM=x"}},
      {"secrets removed, order kept",
       {"A=1", "TERMINAL_TOKEN=t", "VEMORA_M2M_TOKEN=m", "LINEAR_API_KEY=k", "B=2", "TERM=x",
        "COLORTERM=y", "LANG=z"},
       {"A=1", "B=2", "TERM=x", "COLORTERM=y", "LANG=z"}},
      {"names compare exactly",
       {"term=x", "TERMX=1", "NOEQ"},
       {"term=x", "TERMX=1", "NOEQ", "TERM=xterm-256color", "COLORTERM=truecolor",
        "LANG=en_US.UTF-8"}},
      {"empty list gets the defaults",
       {},
       {"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=en_US.UTF-8"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(withTerminalEnv(c.in), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(Start, ChildGetsTheCleanedEnvironment) {
  auto s = Start("/bin/sh", {"-c", "env"}, "",
                 std::vector<std::string>{"PATH=/usr/bin:/bin", "TERMINAL_TOKEN=secret-1",
                                          "VEMORA_M2M_TOKEN=secret-2", "KEEP=me"});
  ASSERT_TRUE(s) << s.error().message();
  std::string out = readAll(**s);
  EXPECT_THAT(out, HasSubstr("KEEP=me"));
  EXPECT_THAT(out, HasSubstr("TERM=xterm-256color"));
  EXPECT_THAT(out, Not(HasSubstr("secret-")));
  EXPECT_TRUE((*s)->Close());
}

TEST(Start, RunnerEnvironmentIsStrippedToo) {
  ::setenv("TERMINAL_TOKEN", "runner-secret", 1);
  auto s = Start("sh", {"-c", "echo \"token=[$TERMINAL_TOKEN]\""}, "", std::nullopt);
  ::unsetenv("TERMINAL_TOKEN");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(readAll(**s), HasSubstr("token=[]"));
}

TEST(Session, ExitCodeResizeAndPid) {
  auto s = Start("sh", {"-c", "read x; stty size; exit 7"}, "/", std::nullopt);
  ASSERT_TRUE(s);
  Session& sess = **s;
  EXPECT_GT(sess.Pid(), 0);
  EXPECT_EQ(sess.ExitCode(), std::make_pair(0, false));
  ASSERT_TRUE(sess.Resize(24, 80));
  ASSERT_TRUE(sess.Write("\n"));
  EXPECT_THAT(readAll(sess), HasSubstr("24 80"));
  EXPECT_TRUE(sess.Close());
  EXPECT_EQ(sess.ExitCode(), std::make_pair(7, true));
  EXPECT_TRUE(sess.Close());  // the kept result
}

TEST(Start, MissingProgramFails) {
  auto s = Start("no-such-terminal-program", {}, "", std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("executable file not found"));
}

}  // namespace
}  // namespace runner::terminal

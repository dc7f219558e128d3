// The shipped desktop program asked for its usage or version: it answers and ends at once, with
// no display, before any window, state folder or runner.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/proc/process.h"
#include "tests/support/tempdir.h"

namespace {

TEST(DesktopCommandLine, HelpAndVersionAnswerBeforeTheProgramStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string first;  // the first line printed
  };
  const Case cases[] = {
      {{"--help"},
       "vemora: the desktop workbench for AI coding agents (a GTK/WebKitGTK window program)."},
      {{"-h"},
       "vemora: the desktop workbench for AI coding agents (a GTK/WebKitGTK window program)."},
      {{"--version"}, "0.7.84"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testsupport::TempDir home;
    base::proc::Command cmd;
    cmd.argv = {VEMORA_E2E_PROGRAM};
    cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
    // No display at all: a start that went on would end without one, and never answer 0 here.
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.path(),
                                       "XDG_DATA_HOME=" + (home / "data")};
    cmd.stdoutMode = base::proc::Output::kCapture;
    cmd.stderrMode = base::proc::Output::kCapture;
    cmd.timeout = std::chrono::seconds(30);
    auto out = base::proc::run(base::Context::background(), std::move(cmd));
    EXPECT_TRUE(out.ok()) << out.state.text() << "\n" << out.stderrText;
    EXPECT_EQ(out.stdoutText.substr(0, out.stdoutText.find('\n')), c.first) << out.stdoutText;
    EXPECT_EQ(out.stderrText, "");
    // Nothing of the program's own: no state folder (token, runner pid, workspaces), no link
    // handler.
    EXPECT_FALSE(base::fs::lstat(home / "data")) << "the program made its state";
    EXPECT_FALSE(base::fs::lstat(home / ".config")) << "the program registered its links";
  }
}

}  // namespace

#pragma once

// Real git in a temporary folder, cut off from the machine's configuration: HOME inside the
// folder, no system configuration, a global configuration file of the test's own with a fixed
// default branch and identity.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "tests/support/scoped_env.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace runner::gitsandbox {

class GitSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testsupport::findTool("git");
    VEMORA_NEED_TOOL(found, "git");
    realGit_ = *found;
    root_ = *base::fs::realPath(tmp_.path());
    for (const char* name :
         {"HOME", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
          "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL", "GIT_DIR", "GIT_WORK_TREE"}) {
      env_.unset(name);
    }
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/home"));
    env_.set("HOME", root_ + "/home");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CONFIG_GLOBAL", root_ + "/gitconfig");
    write("gitconfig",
          "[init]\n\tdefaultBranch = main\n[user]\n\tname = Tester\n\temail = tester@example.com\n"
          "[advice]\n\tdetachedHead = false\n");
  }
  // root_/rel with its folders made.
  void write(const std::string& rel, std::string_view data) {
    std::string p = root_ + "/" + rel;
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(p)));
    ASSERT_TRUE(base::fs::writeFileAtomic(p, data, 0644));
  }

  // Plain git in root_/rel, outside the code under test; fails the test when git fails.
  std::string git(const std::string& rel, std::vector<std::string> args) {
    base::proc::Command cmd;
    cmd.argv = {realGit_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = rel.empty() ? root_ : root_ + "/" + rel;
    cmd.stdoutMode = base::proc::Output::kCapture;
    cmd.stderrMode = base::proc::Output::kCapture;
    base::proc::Outcome o = base::proc::run(base::Context::background(), std::move(cmd));
    EXPECT_TRUE(o.ok()) << args.front() << ": " << o.stderrText;
    return o.stdoutText;
  }

  // Plain git that may fail; its trimmed standard output, or nothing.
  std::optional<std::string> gitTry(const std::string& rel, std::vector<std::string> args) {
    base::proc::Command cmd;
    cmd.argv = {realGit_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = rel.empty() ? root_ : root_ + "/" + rel;
    cmd.stdoutMode = base::proc::Output::kCapture;
    base::proc::Outcome o = base::proc::run(base::Context::background(), std::move(cmd));
    if (!o.ok()) return std::nullopt;
    return o.stdoutText;
  }

  // A repository at root_/rel with one commit of the file "a.txt".
  std::string repo(const std::string& rel) {
    write(rel + "/a.txt", "one\ntwo\n");
    git(rel, {"init", "-q"});
    git(rel, {"add", "-A"});
    git(rel, {"commit", "-q", "-m", "first"});
    return root_ + "/" + rel;
  }

  testsupport::TempDir tmp_{"vemora-git"};
  std::string root_;
  std::string realGit_;  // found before a test puts anything on PATH
  // Put back after the derived fixture's members, and the threads they own, are gone.
  testsupport::ScopedEnv env_;
};

}  // namespace runner::gitsandbox

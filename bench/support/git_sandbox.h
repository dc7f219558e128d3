#pragma once

// What the git benchmarks share: git cut off from the machine's configuration in a temporary
// home, and one git command run quietly.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/proc/process.h"

namespace bench {

// A new temporary folder made HOME, with a global git configuration of its own (branch "main",
// a bench identity); empty when no folder could be made.
inline std::string gitSandbox(const std::string& name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  ::setenv("HOME", tmpl.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", (tmpl + "/gitconfig").c_str(), 1);
  (void)base::fs::writeFileAtomic(
      tmpl + "/gitconfig",
      "[init]\n\tdefaultBranch = main\n[user]\n\tname = Bench\n\temail = bench@example.com\n",
      0644);
  return tmpl;
}

// Runs git with `args` in `dir`; false (and git's complaint on standard error) when it fails.
inline bool git(const std::string& dir, const std::vector<std::string>& args) {
  base::proc::Command cmd;
  cmd.argv = {"git"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.stderrMode = base::proc::Output::kCapture;
  base::proc::Outcome o = base::proc::run(base::Context::background(), std::move(cmd));
  if (!o.ok()) std::fprintf(stderr, "git %s: %s\n", args.front().c_str(), o.stderrText.c_str());
  return o.ok();
}

}  // namespace bench

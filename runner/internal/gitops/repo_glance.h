#pragma once

// What the workspace listing needs of a repository, read from its own files (HEAD, config, refs,
// packed-refs) instead of starting git for each fact. Anything the reader is not sure to read as
// git would (reftable, config includes, URL rewrites, ambiguous names, git variables in the
// environment) is answered `kAskGit`, and the caller runs git as before.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner::gitops {

struct Glance {
  enum State {
    kKnown,   // value is what git would print
    kAbsent,  // git would fail: no branch to name yet, or no remote "origin"
    kAskGit,
  };
  State state = kAskGit;
  std::string value;
};

// The names of the filter drivers ([filter "<name>"] sections) a config file's text defines;
// nothing when it holds what this reader is not sure to read as git does, an include among them.
std::optional<std::vector<std::string>> configFilterDrivers(std::string_view text);

// Whether the user-wide git configuration (global, system and the command-line variables) can
// change what the repository's own config says about "origin"; read once per listing.
bool outsideConfigTouchesOrigin();

// `git rev-parse --abbrev-ref HEAD` in worktree: the branch name, "HEAD" when detached.
Glance glanceBranch(const std::string& worktree);

// `git remote get-url origin` in worktree. Pass the listing's `outsideConfigTouchesOrigin()`.
Glance glanceOrigin(const std::string& worktree, bool outsideTouchesOrigin);

}  // namespace runner::gitops

#pragma once

// Which git runs may start the programs a folder's own configuration names, and the names a run
// that may not has to switch off. A route that only reads (listings, status, diffs, history,
// blame, remotes, reviews, worktree listings, search) runs git in the read form of
// runnerenv::gitReadArgv; what the user asks of git (commit, merge, checkout, fetch, pull, push,
// stash and the like) keeps the folder's hooks and settings, as git itself would.

#include <string>
#include <vector>

#include "base/context.h"

namespace runner::gitops {

// True for git arguments (global options, then the verb) of a command the user asks of git, which
// keeps the folder's hooks, filters and other programs.
bool keepsFolderPrograms(const std::vector<std::string>& args);

// True for a command that reads configuration or nothing of the repository and starts nothing
// ("config", "var", "version", "--exec-path"): the read form's own settings would show in its
// answer, so it runs as it is.
bool startsNothing(const std::vector<std::string>& args);

// The filter drivers that the folder's own git configuration defines: its repository's config
// and worktree config, the files they include, and the same of every submodule's repository.
// Remembered per folder until one of the files read (or one that could join them) changes.
std::vector<std::string> folderFilterDrivers(const base::Context& ctx, const std::string& dir);

// The full command line of a git run in dir: the read form unless the command keeps the folder's
// programs or starts nothing; `readForm` forces the read form whatever the verb.
std::vector<std::string> gitCommandLine(const base::Context& ctx, const std::string& dir,
                                        const std::vector<std::string>& args, bool readForm);

}  // namespace runner::gitops

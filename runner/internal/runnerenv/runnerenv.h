#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner::runnerenv {

// The environment without the runner's own credentials (and a parent make's hand-over to its
// sub-makes). The runner's credentials are never handed on: the fixed ones and every name given
// to Withhold, such as a key variable the lane table names. The given list is left unchanged; the
// retained entries keep their order. Names compare exactly, letter case included.
std::vector<std::string> Strip(const std::vector<std::string>& env);

// Adds variable names to the runner's own credentials, for every later Strip and Environ; names
// only known once the settings are read (the lane table's key variables) come this way.
void Withhold(const std::vector<std::string>& names);

// Strip of the current process environment: what every child starts from. The one place below
// the runner's entry that reads the process environment.
std::vector<std::string> Environ();

// The command line of a git child: git, the options every git child of the runner gets, then
// `args`. A folder's own config never makes such a read start a program nobody asked for: its
// file-system monitor (which status, ls-files and diff would start) stays off.
std::vector<std::string> gitArgv(const std::vector<std::string>& args);

// The command line of a git child that must start none of the programs a folder's own git
// configuration or attributes name: gitArgv with hooks looked for in no folder, no optional index
// write (a status's or a diff's refresh, which is what fires a post-index-change hook), no pager,
// no signature check, no credential helper, no transport (a partial clone's lazy fetch would start
// the remote's programs), every filter driver of `filterDrivers` emptied, and after a diff-showing
// verb no external diff and no textconv. A filter driver only starts where git converts between the
// work tree and the repository (status, diffs against the work tree, blame of it, hash-object,
// checkout); callers that run no such verb may leave the list empty.
std::vector<std::string> gitReadArgv(const std::vector<std::string>& args,
                                     const std::vector<std::string>& filterDrivers = {});

// The index of the verb in git arguments: past the global options, "-c", "-C" and the other
// options that take a separate value with their values; args.size() when there is none.
size_t gitVerbAt(const std::vector<std::string>& args);

// The value of `name` in `env` ("NAME=value" entries, the last one winning); none when absent.
// Set but empty is a value here: the child programs (git among them) tell the two apart.
std::optional<std::string> Lookup(const std::vector<std::string>& env, std::string_view name);

// Lookup in Environ(): what a child started now sees.
std::optional<std::string> ChildValue(std::string_view name);

// `env` without the entries whose name `vars` holds (entries without "=" stay), followed by one
// entry per variable in ascending order of name; `env` unchanged when `vars` is empty.
std::vector<std::string> overrideEnv(std::vector<std::string> env,
                                     const std::map<std::string, std::string>& vars);

}  // namespace runner::runnerenv

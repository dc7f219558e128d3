#pragma once

// Tables of the package, built once before the server starts and only read afterwards.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace runner::workspace {

// When the package was initialised: the runner's start, for uptimes.
std::chrono::system_clock::time_point runnerStart();

// What a container action does, in words: "start", "stop" and "restart"; nullopt for others.
std::optional<std::string_view> containerActionNote(std::string_view action);

// Git verbs that reach a remote, and those that create commits.
bool isRemoteVerb(std::string_view verb);
bool isCommitVerb(std::string_view verb);

// pick, reword, squash, fixup, drop.
bool isRebaseAction(std::string_view action);

// The name with every run of characters outside A-Z, a-z, 0-9, ".", "_" and "-" made one "-".
std::string dashOddRuns(std::string_view name);

// Names a project snapshot leaves out, folders and files alike; compared exactly.
bool isIgnoredName(std::string_view name);

// A kind of code-review check recognised by a script's name.
struct CheckKind {
  int rank;
  std::string_view kind;
};
// The first kind, in a fixed order, whose pattern the text holds; nullopt for none.
std::optional<CheckKind> checkKindOf(std::string_view text);
// Script names that must never run as a check.
bool isRiskyScript(std::string_view text);
// Commands that keep watching instead of ending.
bool isWatchCommand(std::string_view cmd);

// Folders that discovering runnables never enters.
bool isRunnableSkipDir(std::string_view name);

// The content type of a lower-case file extension (".md", ".png"); nullopt for others.
std::optional<std::string_view> contentTypeByExt(std::string_view ext);

// Folders carried into new worktrees: node_modules, .venv.
std::span<const std::string_view> worktreeCarryDirs();

}  // namespace runner::workspace

#pragma once

// Tables of the package, built once before the server starts and only read afterwards.

#include <re2/re2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace runner::workspace {

// When the package was initialised: the runner's start, for uptimes.
std::chrono::system_clock::time_point runnerStart();

// What a container action does, in words: "start", "stop" and "restart"; nullopt for others.
std::optional<std::string_view> containerActionNote(std::string_view action);

// "^[A-Za-z_][A-Za-z0-9_]*$": a name an environment entry may have.
const RE2& envNamePattern();

// Git verbs that reach a remote, and those that create commits.
bool isRemoteVerb(std::string_view verb);
bool isCommitVerb(std::string_view verb);

// "stash@{N}" as the whole text.
const RE2& stashRefPattern();
// 4 to 40 characters of 0-9 and a-f, the whole text.
const RE2& commitHashPattern();

// pick, reword, squash, fixup, drop.
bool isRebaseAction(std::string_view action);

// Every run of characters outside A-Z, a-z, 0-9, ".", "_" and "-".
const RE2& nameCleaner();

// Names a project snapshot leaves out, folders and files alike; compared exactly.
bool isIgnoredName(std::string_view name);

// A kind of code-review check recognised by a script's name.
struct CheckKind {
  const RE2* pattern;
  int rank;
  std::string_view kind;
};
// In the order they are tried.
std::span<const CheckKind> checkKinds();
// Script names that must never run as a check.
const RE2& riskyScriptPattern();
// Commands that keep watching instead of ending.
const RE2& watchPattern();

// Folders that discovering runnables never enters.
bool isRunnableSkipDir(std::string_view name);

// A make target line: a name that begins with a letter, then ":" not followed by "=".
const RE2& makeTargetPattern();

// The content type of a lower-case file extension (".md", ".png"); nullopt for others.
std::optional<std::string_view> contentTypeByExt(std::string_view ext);

// Folders carried into new worktrees: node_modules, .venv.
std::span<const std::string_view> worktreeCarryDirs();

}  // namespace runner::workspace

#include "runner/internal/workspace/tables.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace runner::workspace {
namespace {

const auto kStart = std::chrono::system_clock::now();

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kActionNotes = {{
    {"start", "starts the container"},
    {"stop", "stops the container — anything it holds outside a volume is gone"},
    {"restart", "stops and starts the container — connections to it drop"},
}};

constexpr std::array<std::string_view, 5> kRemoteVerbs = {"push", "pull", "fetch", "clone",
                                                          "ls-remote"};
constexpr std::array<std::string_view, 8> kCommitVerbs = {
    "commit", "merge", "revert", "cherry-pick", "rebase", "am", "tag", "pull"};
constexpr std::array<std::string_view, 5> kRebaseActions = {"pick", "reword", "squash", "fixup",
                                                            "drop"};
constexpr std::array<std::string_view, 23> kIgnoredNames = {
    ".git",          ".next",       ".nuxt",        ".svelte-kit", ".parcel-cache", ".cache",
    ".wrangler",     ".gradle",     ".terraform",   ".venv",       "venv",          "__pycache__",
    ".pytest_cache", ".ruff_cache", ".mypy_cache",  ".tox",        ".idea",         ".DS_Store",
    "coverage",      ".nyc_output", "node_modules", "dist",        ".turbo",
};
constexpr std::array<std::string_view, 4> kRunnableSkipDirs = {"node_modules", "vendor", "dist",
                                                               "__pycache__"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kContentTypes = {{
    {".md", "text/markdown; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".html", "text/html; charset=utf-8"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".svg", "image/svg+xml"},
}};
constexpr std::array<std::string_view, 2> kWorktreeCarry = {"node_modules", ".venv"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Compiled on first use: most runs never need most of them.
const LazyRE2 kNameCleaner = {"[^A-Za-z0-9._-]+"};
const LazyRE2 kCheckTypes = {"(?i)^(typecheck|tsc|types)$"};
const LazyRE2 kCheckVet = {R"((?i)\bvet\b)"};
const LazyRE2 kCheckLint = {"(?i)^(lint|eslint|ruff)$"};
const LazyRE2 kCheckTests = {"(?i)^(test|tests|vitest|pytest)$"};
const LazyRE2 kCheckTestWord = {R"((?i)\btest\b)"};
const LazyRE2 kCheckBuild = {"(?i)^build$"};
const LazyRE2 kRisky = {"(?i)(deploy|publish|release|ship|prod|migrate)"};
const LazyRE2 kWatch = {R"((?i)(--watch|\bwatch\b|-w\b))"};

struct CheckPattern {
  const LazyRE2* pattern;
  CheckKind kind;
};
const std::array<CheckPattern, 6> kCheckKinds = {{
    {&kCheckTypes, {1, "types"}},
    {&kCheckVet, {1, "vet"}},
    {&kCheckLint, {2, "lint"}},
    {&kCheckTests, {3, "tests"}},
    {&kCheckTestWord, {3, "tests"}},
    {&kCheckBuild, {4, "build"}},
}};

}  // namespace

std::chrono::system_clock::time_point runnerStart() { return kStart; }

std::optional<std::string_view> containerActionNote(std::string_view action) {
  for (const auto& [a, note] : kActionNotes) {
    if (a == action) return note;
  }
  return std::nullopt;
}

bool isRemoteVerb(std::string_view verb) { return contains(kRemoteVerbs, verb); }
bool isCommitVerb(std::string_view verb) { return contains(kCommitVerbs, verb); }
bool isRebaseAction(std::string_view action) { return contains(kRebaseActions, action); }

std::string dashOddRuns(std::string_view name) {
  std::string s(name);
  RE2::GlobalReplace(&s, *kNameCleaner, "-");
  return s;
}

bool isIgnoredName(std::string_view name) { return contains(kIgnoredNames, name); }

std::optional<CheckKind> checkKindOf(std::string_view text) {
  for (const auto& [pattern, kind] : kCheckKinds) {
    if (RE2::PartialMatch(text, **pattern)) return kind;
  }
  return std::nullopt;
}

bool isRiskyScript(std::string_view text) { return RE2::PartialMatch(text, *kRisky); }
bool isWatchCommand(std::string_view cmd) { return RE2::PartialMatch(cmd, *kWatch); }
bool isRunnableSkipDir(std::string_view name) { return contains(kRunnableSkipDirs, name); }

std::optional<std::string_view> contentTypeByExt(std::string_view ext) {
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return type;
  }
  return std::nullopt;
}

std::span<const std::string_view> worktreeCarryDirs() { return kWorktreeCarry; }

}  // namespace runner::workspace

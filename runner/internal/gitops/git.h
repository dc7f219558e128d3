#pragma once

// What a workspace's repository shows: the merge state and conflicts, the current branch against
// its remote, the changed files with their line counts, diffs, file contents at a revision, the
// history and the branches. Every reader runs git through the git runner under the caller's
// context.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::gitops {

// ---- repository state and remote probes ----

inline constexpr std::string_view kStateClean = "clean";

// "clean", "merge", "rebase", "cherry-pick" or "revert", from git's marker entries; anything
// unreadable counts as "clean".
std::string mergeStateOf(const base::Context& ctx, const std::string& dir);
// The conflicted paths as git prints them with -z (unquoted), in git's order.
base::Result<std::vector<std::string>> conflictsOf(const base::Context& ctx,
                                                   const std::string& dir);

// A finished synchronising operation: git's words and the state it left.
struct syncResult {
  std::string output;
  std::string state;
  std::vector<std::string> conflicts;
};
base::json::Value toJSON(const syncResult& r);
// Wraps git's output with the conflicts and the state read just after it; never fails.
syncResult finishSync(const base::Context& ctx, const std::string& dir, std::string output);

// Readable names of a merge-style rebase: its new base and the branch being rebased; both empty
// otherwise.
struct RebaseNames {
  std::string onto;
  std::string head;
};
RebaseNames rebaseNames(const base::Context& ctx, const std::string& dir);
// "HEAD" (a detached head) made readable: the branch under rebase, "detached at <short hash>", or
// "HEAD"; any other name as it is.
std::string namedHead(const base::Context& ctx, const std::string& dir, std::string_view name);

// The current branch; empty when HEAD is detached.
base::Result<std::string> headBranch(const base::Context& ctx, const std::string& dir);
// "<remote>/<branch>" of the current branch's upstream; empty when none can be read.
std::string upstreamOf(const base::Context& ctx, const std::string& dir);
// The remote pull and push use without an upstream: "origin", else the only remote, else empty.
std::string defaultRemote(const base::Context& ctx, const std::string& dir);
// defaultRemote's choice among the lines of git "remote".
std::string pickDefaultRemote(std::string_view remotes);
// True when the remote answers, within 60 s, that it has refs/heads/<branch>.
bool remoteHasBranch(const base::Context& ctx, const GitAuth& auth, const std::string& dir,
                     const std::string& remote, const std::string& branch);

// A remote address fit to answer: a password in its user part is dropped, and so is a user part
// that is itself a token. Every answer that shows a remote address goes through it.
std::string redactRemoteURL(std::string_view url);

// ---- working-tree status, changes and diffs ----

struct GitChange {
  std::string path;
  // "M", "A", "D", "R" (renamed), "U" (untracked), "C" (conflicted).
  std::string status;
  bool staged = false;
  int64_t add = 0;
  int64_t del = 0;
};
base::json::Value toJSON(const GitChange& c);

struct Status {
  std::string branch;
  std::string upstream;  // origin's address, redacted, or "local"
  int64_t ahead = 0;
  int64_t behind = 0;
  std::vector<GitChange> changes;
  std::string state{kStateClean};
  std::vector<std::string> conflicts;
};
base::json::Value toJSON(const Status& s);

// Path to (added, deleted) lines.
using NumstatTable = std::map<std::string, std::pair<int64_t, int64_t>>;

// The folder's status; fails when the branch or the change list cannot be read.
base::Result<Status> statusOf(const base::Context& ctx, const std::string& dir);
// The changes of git "status --porcelain" output; untracked files are counted in dir.
std::vector<GitChange> parseChanges(const std::string& dir, std::string_view porcelain,
                                    const NumstatTable& numstat);
NumstatTable parseNumstat(std::string_view text);
// The path a numstat line names, the new one of a rename ("a/{old => new}/f" gives "a/new/f").
std::string numstatPath(std::string_view text);
// Undoes git's quoting of unusual path names, octal escapes included; other text as it is.
std::string unquotePath(std::string_view text);
// Lines of the regular file `rel` beneath the folder rootFd (a last line without a line feed
// counts); anything else, a final link included, counts 0.
int64_t countLines(int rootFd, std::string_view rel);

// git diff of "from" or "from..to", limited to path when one is given.
base::Result<std::string> diffRange(const base::Context& ctx, const std::string& dir,
                                    const std::string& from, const std::string& to,
                                    const std::string& path);
// The files that changed between revisions, with line counts; never staged.
base::Result<std::vector<GitChange>> changesBetween(const base::Context& ctx,
                                                    const std::string& dir, const std::string& from,
                                                    const std::string& to);

// What a look-up found: the text, or nothing when the thing does not exist.
struct Found {
  std::string text;
  bool found = false;
};
// The file at a revision; not found when the revision or the path does not exist there.
base::Result<Found> showBlob(const base::Context& ctx, const std::string& dir,
                             const std::string& ref, const std::string& path);
// The diff of one file against HEAD; an untracked file shows whole as added.
base::Result<Found> diffPath(const base::Context& ctx, const std::string& dir,
                             const std::string& path);

// ---- history and branches ----

struct GitCommit {
  std::string hash;
  std::string msg;
  std::string who;
  std::string when;
  std::vector<std::string> parents;
  std::vector<std::string> refs;
  int64_t at = 0;
};
base::json::Value toJSON(const GitCommit& c);

struct logOptions {
  int N = 0;
  std::string Path;
  std::string Author;
  std::string Grep;
  std::string Since;
  std::string Until;
  std::string Ref;
  bool All = false;
};

// git's arguments for the history query, without the path part.
std::vector<std::string> logArgs(const logOptions& o);
// The history, newest first as git gives it; a path refused by the path checker is an input
// error.
base::Result<std::vector<GitCommit>> logQuery(const base::Context& ctx, const std::string& dir,
                                              const logOptions& o);
// The names of git's %D: "HEAD -> main" gives "HEAD" and "main"; tags keep their prefix.
std::vector<std::string> splitRefs(std::string_view text);

struct Branches {
  std::string current;  // "HEAD" when detached
  std::vector<std::string> local;
  std::vector<std::string> remotes;
};
base::Result<Branches> branchesOf(const base::Context& ctx, const std::string& dir);

// The first line that is not blank, trimmed; empty when there is none.
std::string firstLineOfText(std::string_view text);

}  // namespace runner::gitops

#pragma once

// Every git child of the runner starts here. Given the resolvers of a GitAuth, the runner adds
// prompt-free credentials for commands that talk to a remote and a commit identity for commands
// that make commits in a repository that has none of its own; every failure reads
// "git <verb>: <git's words>: <cause>".

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace runner::gitops {

inline constexpr std::chrono::seconds kGitShort{30};
inline constexpr std::chrono::seconds kGitNetwork{60};
inline constexpr std::chrono::seconds kGitClone{300};

// Verbs of commands that talk to a remote: these are offered credentials.
extern const std::set<std::string, std::less<>> networkVerbs;
// Verbs of commands that make commits: these are offered a commit identity.
extern const std::set<std::string, std::less<>> commitVerbs;

// ---- commit identity ----

struct GitIdentity {
  std::string name;
  std::string email;
};
// Answers the identity for commits in a repository folder, or nothing.
using GitIdentityResolver =
    std::function<std::optional<GitIdentity>(const base::Context&, const std::string& dir)>;

// ---- credentials ----

// The credentials of one network command, alive as long as that one git child.
class GitCredentialSession {
 public:
  virtual ~GitCredentialSession() = default;
  // git "-c" options, placed before every other argument.
  virtual std::vector<std::string> args() const = 0;
  // Environment entries that point git's askpass hook at the program `exe`.
  virtual std::vector<std::string> env(const std::string& exe) const = 0;
  virtual void Close() = 0;
};
// Opens the session for one command, or nothing when no account applies.
using GitCredentialResolver = std::function<std::unique_ptr<GitCredentialSession>(
    const base::Context&, const std::string& dir, const std::vector<std::string>& args)>;

// What git is offered beyond its own configuration, handed to every run that may commit or talk
// to a remote. Copies share the resolvers; an empty one offers nothing.
struct GitAuth {
  GitAuth() = default;
  GitAuth(GitIdentityResolver identity, GitCredentialResolver credentials);

  // Null or callable.
  std::shared_ptr<const GitIdentityResolver> identity;
  std::shared_ptr<const GitCredentialResolver> credentials;
};

// ---- the runner ----

// One git run: both texts exactly as git wrote them, also when the run failed.
struct GitRun {
  std::string out;
  std::string err;
  base::Status status;

  bool ok() const { return status.has_value(); }
  explicit operator bool() const { return ok(); }
  const base::Error& error() const { return status.error(); }
};

// Runs git in dir (an absolute path) under `timeout`: credential arguments, identity arguments,
// then `args`, whose first element is the verb. A command that only reads runs in the read form
// (git_read.h), so no program of the folder's own configuration starts; what the user asks of
// git keeps the folder's hooks and settings. The environment is the cleaned one, then
// GIT_TERMINAL_PROMPT=0, LC_ALL=C, GIT_EDITOR=true, GIT_SEQUENCE_EDITOR=true, the credential
// entries and `extraEnv`; the last entry of a name wins. Output is kept whole. The forms without
// a GitAuth offer git nothing.
GitRun gitExecEnv(const base::Context& ctx, const GitAuth& auth, const std::string& dir,
                  base::Duration timeout, const std::vector<std::string>& extraEnv,
                  const std::vector<std::string>& args);
inline GitRun gitExecEnv(const base::Context& ctx, const std::string& dir, base::Duration timeout,
                         const std::vector<std::string>& extraEnv,
                         const std::vector<std::string>& args) {
  return gitExecEnv(ctx, GitAuth{}, dir, timeout, extraEnv, args);
}

// gitExecEnv offering git nothing, in the read form whatever the verb: for what the runner itself
// writes and must start none of the folder's programs doing it, such as an agent run's worktree.
GitRun gitExecReadForm(const base::Context& ctx, const std::string& dir, base::Duration timeout,
                       const std::vector<std::string>& args);

// gitExecEnv without extra entries and offering git nothing, each line of standard output
// (without its "\n") handed to `onLine` as git writes it instead of kept. When `onLine` answers
// false git is ended at once and the run is a success; `out` stays empty.
GitRun gitLines(const base::Context& ctx, const std::string& dir, base::Duration timeout,
                const std::vector<std::string>& args,
                const std::function<bool(std::string_view)>& onLine);

// gitExecEnv without extra entries: the standard output trimmed of white space.
base::Result<std::string> gitOut(const base::Context& ctx, const GitAuth& auth,
                                 const std::string& dir, base::Duration timeout,
                                 const std::vector<std::string>& args);
inline base::Result<std::string> gitOut(const base::Context& ctx, const std::string& dir,
                                        base::Duration timeout,
                                        const std::vector<std::string>& args) {
  return gitOut(ctx, GitAuth{}, dir, timeout, args);
}

// git's own words: standard output directly followed by standard error, trimmed.
struct GitCombined {
  std::string text;
  base::Status status;

  bool ok() const { return status.has_value(); }
  explicit operator bool() const { return ok(); }
  const base::Error& error() const { return status.error(); }
};
GitCombined gitCombined(const base::Context& ctx, const GitAuth& auth, const std::string& dir,
                        base::Duration timeout, const std::vector<std::string>& args);
inline GitCombined gitCombined(const base::Context& ctx, const std::string& dir,
                               base::Duration timeout, const std::vector<std::string>& args) {
  return gitCombined(ctx, GitAuth{}, dir, timeout, args);
}

// The untrimmed standard output within 30 s; git's exit with status 1 (a diff that found
// differences) counts as success.
base::Result<std::string> gitDiffOut(const base::Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& args);

// The status git exited with, found in the error's causes; -1 when git did not exit by itself.
int gitExitCode(const base::Error& err);

// A value bound for git's argument list as an option or revision: trimmed, and empty when it
// would read as an option.
std::string safeArg(std::string_view text);

// True when the repository's local configuration holds a non-blank user e-mail.
bool repoIdentitySet(const base::Context& ctx, const std::string& dir);

// Empty, or exactly "-c", "user.name=<name>", "-c", "user.email=<email>": only for a commit verb,
// with an identity resolver, in a repository without its own e-mail.
std::vector<std::string> identityArgsFor(const base::Context& ctx, const GitAuth& auth,
                                         const std::string& dir,
                                         const std::vector<std::string>& args);

struct GitCredentials {
  std::vector<std::string> args;
  std::vector<std::string> env;
  // Ends the session; called exactly once, after the child has ended. Never empty.
  std::function<void()> close;
};
// Nothing (and a close that does nothing) for a verb outside networkVerbs, without a credential
// resolver, or when no session opens.
GitCredentials credentialsForCommand(const base::Context& ctx, const GitAuth& auth,
                                     const std::string& dir, const std::vector<std::string>& args);

}  // namespace runner::gitops

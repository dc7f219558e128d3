#include "runner/internal/gitops/gitcmd.h"

#include <charconv>
#include <limits>
#include <utility>

#include "base/fs.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/gitops/git_read.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::gitops {

const std::set<std::string, std::less<>> networkVerbs{"push", "pull", "fetch", "clone",
                                                      "ls-remote"};
const std::set<std::string, std::less<>> commitVerbs{"commit", "merge", "revert", "cherry-pick",
                                                     "rebase", "am",    "tag",    "pull"};

namespace {

constexpr const char* kFixedEnv[] = {"GIT_TERMINAL_PROMPT=0", "LC_ALL=C", "GIT_EDITOR=true",
                                     "GIT_SEQUENCE_EDITOR=true"};

// An empty function is kept as none, so a resolver present is always callable.
template <typename F>
std::shared_ptr<const F> sharedOrNull(F f) {
  if (!f) return nullptr;
  return std::make_shared<const F>(std::move(f));
}

}  // namespace

GitAuth::GitAuth(GitIdentityResolver identity, GitCredentialResolver credentials)
    : identity(sharedOrNull(std::move(identity))),
      credentials(sharedOrNull(std::move(credentials))) {}

namespace {

// The git child of one run, its credentials and identity added, both outputs captured.
base::proc::Command gitCommand(const base::Context& runCtx, const GitAuth& auth,
                               const std::string& dir, const std::vector<std::string>& extraEnv,
                               const std::vector<std::string>& args, GitCredentials& creds,
                               bool readForm = false) {
  creds = credentialsForCommand(runCtx, auth, dir, args);
  std::vector<std::string> identity = identityArgsFor(runCtx, auth, dir, args);

  std::vector<std::string> all = std::move(creds.args);
  all.insert(all.end(), identity.begin(), identity.end());
  all.insert(all.end(), args.begin(), args.end());
  base::proc::Command cmd;
  cmd.argv = gitCommandLine(runCtx, dir, all, readForm);
  std::vector<std::string> env = runnerenv::Environ();
  env.insert(env.end(), std::begin(kFixedEnv), std::end(kFixedEnv));
  env.insert(env.end(), creds.env.begin(), creds.env.end());
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  cmd.env = std::move(env);
  cmd.dir = dir;
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.stderrMode = base::proc::Output::kCapture;
  // Diffs and blobs are answered whole: a cut would go unnoticed.
  cmd.captureLimit = std::numeric_limits<size_t>::max();
  return cmd;
}

}  // namespace

namespace {

GitRun gitRun(const base::Context& ctx, const GitAuth& auth, const std::string& dir,
              base::Duration timeout, const std::vector<std::string>& extraEnv,
              const std::vector<std::string>& args, bool readForm) {
  auto [runCtx, release] = base::withTimeout(ctx, timeout);
  GitCredentials creds;
  base::proc::Command cmd = gitCommand(runCtx, auth, dir, extraEnv, args, creds, readForm);
  base::proc::Outcome o = base::proc::run(runCtx, std::move(cmd));
  creds.close();
  release();

  GitRun run{std::move(o.stdoutText), std::move(o.stderrText), {}};
  if (!o.ok()) {
    std::string message = base::trim(run.err);
    if (message.empty()) message = base::trim(run.out);
    std::string verb = args.empty() ? "" : args.front();
    run.status = base::fail(base::wrapf(o.status.error(), "git {}: {}: {}", verb, message));
  }
  return run;
}

}  // namespace

GitRun gitExecEnv(const base::Context& ctx, const GitAuth& auth, const std::string& dir,
                  base::Duration timeout, const std::vector<std::string>& extraEnv,
                  const std::vector<std::string>& args) {
  return gitRun(ctx, auth, dir, timeout, extraEnv, args, false);
}

GitRun gitExecReadForm(const base::Context& ctx, const std::string& dir, base::Duration timeout,
                       const std::vector<std::string>& args) {
  return gitRun(ctx, GitAuth{}, dir, timeout, {}, args, true);
}

GitRun gitLines(const base::Context& ctx, const std::string& dir, base::Duration timeout,
                const std::vector<std::string>& args,
                const std::function<bool(std::string_view)>& onLine) {
  auto [runCtx, release] = base::withTimeout(ctx, timeout);
  auto [lineCtx, stop] = base::withCancel(runCtx);
  GitCredentials creds;
  base::proc::Command cmd = gitCommand(lineCtx, GitAuth{}, dir, {}, args, creds);
  cmd.stdoutMode = base::proc::Output::kLines;
  bool enough = false;
  cmd.onStdout = [&](std::string_view line) {
    if (enough) return;
    if (!onLine(line)) {
      enough = true;
      stop();
    }
  };
  base::proc::Outcome o = base::proc::run(lineCtx, std::move(cmd));
  creds.close();
  bool cutShort = enough && !runCtx.done();
  stop();
  release();

  GitRun run{"", std::move(o.stderrText), {}};
  // Ended because the caller had enough: that is the run's success, whatever git's status.
  if (!o.ok() && !cutShort) {
    std::string message = base::trim(run.err);
    std::string verb = args.empty() ? "" : args.front();
    run.status = base::fail(base::wrapf(o.status.error(), "git {}: {}: {}", verb, message));
  }
  return run;
}

base::Result<std::string> gitOut(const base::Context& ctx, const GitAuth& auth,
                                 const std::string& dir, base::Duration timeout,
                                 const std::vector<std::string>& args) {
  GitRun r = gitExecEnv(ctx, auth, dir, timeout, {}, args);
  if (!r) return base::fail(r.error());
  return base::trim(r.out);
}

GitCombined gitCombined(const base::Context& ctx, const GitAuth& auth, const std::string& dir,
                        base::Duration timeout, const std::vector<std::string>& args) {
  GitRun r = gitExecEnv(ctx, auth, dir, timeout, {}, args);
  return GitCombined{base::trim(r.out + r.err), std::move(r.status)};
}

base::Result<std::string> gitDiffOut(const base::Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& args) {
  GitRun r = gitExecEnv(ctx, dir, kGitShort, {}, args);
  if (r || gitExitCode(r.error()) == 1) return std::move(r.out);
  return base::fail(r.error());
}

int gitExitCode(const base::Error& err) {
  constexpr std::string_view kPrefix = "exit status ";
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() != &base::proc::kExitError) continue;
    std::string_view text = e->message();
    if (!text.starts_with(kPrefix)) return -1;
    text.remove_prefix(kPrefix.size());
    int code = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
    return ec == std::errc() && end == text.data() + text.size() ? code : -1;
  }
  return -1;
}

std::string safeArg(std::string_view text) {
  std::string_view t = base::trimView(text);
  if (t.starts_with('-')) return {};
  return std::string(t);
}

bool repoIdentitySet(const base::Context& ctx, const std::string& dir) {
  auto email = gitOut(ctx, dir, kGitShort, {"config", "--local", "--get", "user.email"});
  return email && !email->empty();
}

std::vector<std::string> identityArgsFor(const base::Context& ctx, const GitAuth& auth,
                                         const std::string& dir,
                                         const std::vector<std::string>& args) {
  if (!auth.identity || args.empty() || !commitVerbs.contains(args.front())) return {};
  if (repoIdentitySet(ctx, dir)) return {};
  std::optional<GitIdentity> id = (*auth.identity)(ctx, dir);
  if (!id || id->name.empty() || id->email.empty()) return {};
  return {"-c", "user.name=" + id->name, "-c", "user.email=" + id->email};
}

GitCredentials credentialsForCommand(const base::Context& ctx, const GitAuth& auth,
                                     const std::string& dir, const std::vector<std::string>& args) {
  GitCredentials none{{}, {}, [] {}};
  if (!auth.credentials || args.empty() || !networkVerbs.contains(args.front())) return none;
  std::shared_ptr<GitCredentialSession> session = (*auth.credentials)(ctx, dir, args);
  if (!session) return none;
  auto exe = base::fs::readLink("/proc/self/exe");
  if (!exe) {
    session->Close();
    return none;
  }
  return GitCredentials{session->args(), session->env(*exe), [session] { session->Close(); }};
}

}  // namespace runner::gitops

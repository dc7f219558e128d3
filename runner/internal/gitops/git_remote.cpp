#include "runner/internal/gitops/git_remote.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "base/error.h"
#include "base/fs.h"
#include "base/host.h"
#include "base/lookpath.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/gitops/git.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::gitops {
namespace {

constexpr std::string_view kKeyringHelper = "libsecret";
constexpr std::string_view kKeyringProgram = "git-credential-libsecret";
constexpr std::string_view kNoKeyringHelper =
    "no credential helper that keeps credentials in the system keyring is installed "
    "(git-credential-libsecret)";

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : base::split(text, '\n')) {
    std::string t = base::trim(line);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

SSHKey keyOf(const std::string& path, std::string text, const std::vector<std::string>& f) {
  SSHKey k;
  k.path = path;
  k.type = f.empty() ? std::string() : f[0];
  k.publicKey = std::move(text);
  for (size_t i = 2; i < f.size(); ++i) {
    if (i > 2) k.comment += ' ';
    k.comment += f[i];
  }
  return k;
}

// Where ssh and ssh-keygen, started with the cleaned environment, keep the user's keys.
base::Result<std::string> homeFolder() {
  if (std::string h = runnerenv::ChildValue("HOME").value_or(""); !h.empty()) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir && *pw->pw_dir) {
    return std::string(pw->pw_dir);
  }
  return base::fail(base::Error("the home folder is unknown"));
}

// The environment of the credential commands this file starts itself: the cleaned one, never
// prompting.
std::vector<std::string> credentialEnv() {
  std::vector<std::string> env = runnerenv::Environ();
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  env.emplace_back("LC_ALL=C");
  return env;
}

bool executable(const std::string& path) {
  auto info = base::fs::stat(path);
  return info && info->isFile() && ::access(path.c_str(), X_OK) == 0;
}

bool keyringHelperInstalled(const base::Context& ctx, const std::string& dir) {
  if (base::lookPath(kKeyringProgram)) return true;
  auto execPath = gitOut(ctx, dir, kGitShort, {"--exec-path"});
  return execPath && !execPath->empty() &&
         executable(base::fs::join(*execPath, std::string(kKeyringProgram)));
}

}  // namespace

base::json::Value toJSON(const SSHKey& k) {
  base::json::Value v = base::json::Value::object();
  v["path"] = k.path;
  v["type"] = k.type;
  v["publicKey"] = k.publicKey;
  if (!k.comment.empty()) v["comment"] = k.comment;
  return v;
}

base::json::Value toJSON(const RemoteInfo& r) {
  base::json::Value v = base::json::Value::object();
  v["name"] = r.name;
  v["url"] = r.url;
  v["protocol"] = r.protocol;
  v["host"] = r.host;
  v["path"] = r.path;
  if (!r.user.empty()) v["user"] = r.user;
  v["branch"] = r.branch;
  v["upstream"] = r.upstream;
  v["helpers"] = base::json::Value::array();
  for (const auto& h : r.helpers) v["helpers"].push_back(h);
  v["sshKeys"] = base::json::Value::array();
  for (const auto& k : r.sshKeys) v["sshKeys"].push_back(toJSON(k));
  v["sshAgent"] = r.sshAgent;
  if (!r.ambientLogin.empty()) v["ambientLogin"] = r.ambientLogin;
  if (!r.account.is_null()) v["account"] = r.account;
  if (!r.accountSource.empty()) v["accountSource"] = r.accountSource;
  return v;
}

RemoteInfo remoteInfoOf(const base::Context& ctx, const std::string& dir) {
  RemoteInfo info;
  info.name = defaultRemote(ctx, dir);
  if (!info.name.empty()) {
    if (auto url = gitOut(ctx, dir, kGitShort, {"remote", "get-url", info.name})) {
      // Read from the redacted address, so neither url nor user can carry a secret.
      info.url = redactRemoteURL(*url);
      ParsedRemote p = parseRemoteURL(info.url);
      info.protocol = std::move(p.protocol);
      info.host = std::move(p.host);
      info.path = std::move(p.path);
      info.user = std::move(p.user);
    }
  }
  if (auto b = headBranch(ctx, dir)) info.branch = std::move(*b);
  info.upstream = upstreamOf(ctx, dir);
  info.helpers = credentialHelpersFor(ctx, dir, info.host);
  info.ambientLogin = ambientLoginFor(ctx, dir, info.host, info.protocol);
  info.sshKeys = publicSSHKeys();
  // git's ssh reaches an agent through the environment it is given.
  info.sshAgent = !runnerenv::ChildValue("SSH_AUTH_SOCK").value_or("").empty();
  return info;
}

std::string trimGitSuffix(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
  return std::string(path);
}

ParsedRemote parseRemoteURL(std::string_view url) {
  std::string_view t = base::trimView(url);
  if (t.empty()) return {"none", "", "", ""};
  // The user part ends at the first "@"; a password after its ":" is not kept.
  auto userOf = [](std::string_view userPart) {
    return std::string(userPart.substr(0, userPart.find(':')));
  };
  auto splitUser = [&](std::string_view afterScheme, std::string& user) {
    if (size_t at = afterScheme.find('@'); at != std::string_view::npos) {
      user = userOf(afterScheme.substr(0, at));
      return afterScheme.substr(at + 1);
    }
    return afterScheme;
  };
  if (t.starts_with("https://") || t.starts_with("http://")) {
    ParsedRemote p{"https", "", "", ""};
    std::string_view rest = splitUser(t.substr(t.find("//") + 2), p.user);
    size_t slash = rest.find('/');
    p.host = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) p.path = trimGitSuffix(rest.substr(slash + 1));
    return p;
  }
  if (t.starts_with("ssh://")) {
    ParsedRemote p{"ssh", "", "", ""};
    std::string_view rest = splitUser(t.substr(6), p.user);
    size_t slash = rest.find('/');
    std::string_view hostPort = rest.substr(0, slash);
    p.host = std::string(hostPort.substr(0, hostPort.find(':')));
    if (slash != std::string_view::npos) p.path = trimGitSuffix(rest.substr(slash + 1));
    return p;
  }
  if (t.starts_with("file://")) return {"file", "", std::string(t.substr(7)), ""};
  if (t.front() == '/' || t.front() == '.') return {"file", "", std::string(t), ""};
  if (size_t at = t.find('@'); at != std::string_view::npos) {
    if (size_t colon = t.find(':', at); colon != std::string_view::npos) {
      return {"ssh", std::string(t.substr(at + 1, colon - at - 1)),
              trimGitSuffix(t.substr(colon + 1)), userOf(t.substr(0, at))};
    }
  }
  return {"other", "", std::string(t), ""};
}

std::vector<std::string> credentialHelpersFor(const base::Context& ctx, const std::string& dir,
                                              const std::string& host) {
  std::vector<std::string> helpers;
  if (!host.empty()) {
    if (auto out = gitOut(ctx, dir, kGitShort,
                          {"config", "--get-urlmatch", "credential.helper", "https://" + host})) {
      helpers = nonEmptyLines(*out);
    }
  }
  if (helpers.empty()) {
    if (auto out = gitOut(ctx, dir, kGitShort, {"config", "--get-all", "credential.helper"})) {
      helpers = nonEmptyLines(*out);
    }
  }
  return helpers;
}

std::string ambientLoginFor(const base::Context& ctx, const std::string&, const std::string& host,
                            const std::string& protocol) {
  if (host.empty() || protocol != "https") return {};
  base::proc::Command cmd;
  cmd.argv = runnerenv::gitArgv({"credential", "fill"});
  cmd.env = credentialEnv();
  // Without a stored login git would ask an askpass program of the desktop, which shows a
  // window; an empty GIT_ASKPASS also keeps git from falling back to SSH_ASKPASS.
  cmd.env->emplace_back("GIT_ASKPASS=");
  // Outside every repository: only the machine's helpers answer, never one the folder's own
  // configuration names, as this only reads.
  cmd.dir = "/";
  cmd.stdinMode = base::proc::Stdin::kText;
  cmd.stdinText = "protocol=https\nhost=" + host + "\n\n";
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.captureLimit = 1 << 16;
  cmd.timeout = kGitShort;
  base::proc::Outcome o = base::proc::run(ctx, std::move(cmd));
  if (!o.ok()) return {};
  std::string login;
  for (const auto& line : base::split(o.stdoutText, '\n')) {
    if (line.starts_with("username=")) {
      login = base::trim(std::string_view(line).substr(9));
      break;
    }
  }
  // The rest of the answer holds the password: wipe it rather than leave it in freed memory.
  std::fill(o.stdoutText.begin(), o.stdoutText.end(), '\0');
  return login;
}

RemoteCheck checkRemote(const base::Context& ctx, const GitAuth& auth, const std::string& dir,
                        const std::string& remote) {
  GitCombined r = gitCombined(ctx, auth, dir, kGitNetwork, {"ls-remote", "--heads", "--", remote});
  if (r) return {"", std::move(r.text)};
  std::string output = r.text.empty() ? r.error().message() : std::move(r.text);
  return {remoteFailure(output), std::move(output)};
}

std::string remoteFailure(std::string_view text) {
  if (text.empty()) return {};
  std::string lower = base::lowerASCII(text);
  struct Group {
    std::string_view code;
    std::vector<std::string_view> needles;
  };
  static const Group kGroups[] = {
      {kAuthRequired,
       {"could not read username", "could not read password", "terminal prompts disabled",
        "authentication failed", "invalid username or password", "permission denied (publickey",
        "permission denied, please try again", "access denied", "403 forbidden",
        "repository not found"}},
      {kRemoteNetwork,
       {"could not resolve host", "connection timed out", "connection refused",
        "network is unreachable", "operation timed out"}},
      {kRemoteNotFound, {"does not appear to be a git repository", "not found"}},
  };
  for (const auto& g : kGroups) {
    for (auto n : g.needles) {
      if (lower.find(n) != std::string::npos) return std::string(g.code);
    }
  }
  return std::string(kRemoteFailed);
}

base::Error gitFailure(std::string_view text, base::Error runErr) {
  if (text.empty()) return runErr;
  return base::wrapf(std::move(runErr), "{}: {}", text);
}

base::Status gitStdin(const base::Context& ctx, const std::string& dir, std::string_view input,
                      const std::vector<std::string>& args) {
  base::proc::Command cmd;
  cmd.argv = runnerenv::gitArgv(args);
  cmd.env = credentialEnv();
  cmd.dir = dir;
  cmd.stdinMode = base::proc::Stdin::kText;
  cmd.stdinText = std::string(input);
  cmd.stderrMode = base::proc::Output::kCapture;
  cmd.captureLimit = 1 << 16;
  cmd.timeout = kGitShort;
  base::proc::Outcome o = base::proc::run(ctx, std::move(cmd));
  if (o.ok()) return {};
  return base::fail(gitFailure(base::trim(o.stderrText), o.status.error()));
}

namespace {

struct helperChoice {
  std::string helper;
  // Not configured yet: the system keyring's, which we would set up globally.
  bool ours = false;
};

base::Result<helperChoice> chooseCredentialHelper(const base::Context& ctx,
                                                  const std::string& dir) {
  if (auto out = gitOut(ctx, dir, kGitShort, {"config", "--get-all", "credential.helper"})) {
    std::vector<std::string> lines = nonEmptyLines(*out);
    if (!lines.empty()) return helperChoice{lines.front(), false};
  }
  // Only the system keyring: a helper that writes tokens to a plain file or keeps them in a
  // daemon's memory is never chosen for the user.
  if (!keyringHelperInstalled(ctx, dir))
    return base::fail(base::Error(std::string(kNoKeyringHelper)));
  return helperChoice{std::string(kKeyringHelper), true};
}

base::Status setGlobalHelper(const base::Context& ctx, const std::string& dir,
                             const std::string& helper) {
  auto set = gitOut(ctx, dir, kGitShort, {"config", "--global", "credential.helper", helper});
  if (!set) return base::fail(set.error());
  return {};
}

// Asks the helper for the login's credential: an approve that the helper took without keeping
// the token would otherwise be reported as stored.
base::Status readBackToken(const base::Context& ctx, const std::string& dir,
                           const std::vector<std::string>& via, const std::string& host,
                           const std::string& login, const std::string& token) {
  base::proc::Command cmd;
  std::vector<std::string> args = via;
  args.insert(args.end(), {"credential", "fill"});
  cmd.argv = runnerenv::gitArgv(args);
  cmd.env = credentialEnv();
  cmd.env->emplace_back("GIT_ASKPASS=");
  cmd.dir = dir;
  cmd.stdinMode = base::proc::Stdin::kText;
  cmd.stdinText = "protocol=https\nhost=" + host + "\nusername=" + login + "\n\n";
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.stderrMode = base::proc::Output::kCapture;
  cmd.captureLimit = 1 << 16;
  cmd.timeout = kGitShort;
  base::proc::Outcome o = base::proc::run(ctx, std::move(cmd));
  std::string answer = "\n" + o.stdoutText;
  const bool kept = o.ok() && answer.find("\npassword=" + token + "\n") != std::string::npos;
  std::fill(o.stdoutText.begin(), o.stdoutText.end(), '\0');
  std::fill(answer.begin(), answer.end(), '\0');
  if (kept) return {};
  std::string said = base::trim(o.stderrText);
  if (said.empty() && !o.ok()) said = o.status.error().message();
  if (said.empty()) return base::fail(base::Error("the credential helper did not keep the token"));
  return base::fail(base::errorf("the credential helper did not keep the token: {}", said));
}

}  // namespace

base::Result<std::string> ensureCredentialHelper(const base::Context& ctx, const std::string& dir) {
  auto choice = chooseCredentialHelper(ctx, dir);
  if (!choice) return base::fail(choice.error());
  if (choice->ours) {
    if (auto st = setGlobalHelper(ctx, dir, choice->helper); !st) return base::fail(st.error());
  }
  return std::move(choice->helper);
}

base::Result<std::string> saveToken(const base::Context& ctx, const std::string& dir,
                                    const std::string& host, const std::string& login,
                                    const std::string& token) {
  auto choice = chooseCredentialHelper(ctx, dir);
  if (!choice) return base::fail(choice.error());
  // A helper of our choosing is tried on these commands alone; the user's configuration gets it
  // only once it has kept the token.
  std::vector<std::string> via;
  if (choice->ours) via = {"-c", "credential.helper=" + choice->helper};
  std::string description =
      "protocol=https\nhost=" + host + "\nusername=" + login + "\npassword=" + token + "\n\n";
  std::vector<std::string> approve = via;
  approve.insert(approve.end(), {"credential", "approve"});
  base::Status approved = gitStdin(ctx, dir, description, approve);
  std::fill(description.begin(), description.end(), '\0');
  if (!approved) return base::fail(approved.error());
  if (auto kept = readBackToken(ctx, dir, via, host, login, token); !kept) {
    return base::fail(kept.error());
  }
  if (choice->ours) {
    if (auto st = setGlobalHelper(ctx, dir, choice->helper); !st) return base::fail(st.error());
  }
  return std::move(choice->helper);
}

std::vector<SSHKey> publicSSHKeys() {
  std::vector<SSHKey> keys;
  auto home = homeFolder();
  if (!home) return keys;
  std::string sshDir = base::fs::join(*home, ".ssh");
  auto entries = base::fs::readDir(sshDir);
  if (!entries) return keys;
  for (const auto& e : *entries) {
    if (!e.name.ends_with(".pub")) continue;
    std::string path = base::fs::join(sshDir, e.name);
    auto text = base::fs::readFile(path, 1 << 20);
    if (!text) continue;
    std::string trimmed = base::trim(*text);
    if (trimmed.empty()) continue;
    std::vector<std::string> f = base::fields(trimmed);
    keys.push_back(keyOf(path, std::move(trimmed), f));
  }
  return keys;
}

base::Result<GeneratedKey> generateSSHKey(const base::Context& ctx) {
  auto home = homeFolder();
  if (!home) return base::fail(home.error());
  std::string sshDir = base::fs::join(*home, ".ssh");
  std::string keyPath = base::fs::join(sshDir, "id_ed25519");
  if (base::fs::lstat(keyPath + ".pub")) {
    auto k = readPublicKey(keyPath + ".pub");
    if (!k) return base::fail(k.error());
    return GeneratedKey{std::move(*k), false};
  }
  if (auto made = base::fs::makeDirAll(sshDir, 0700); !made) return base::fail(made.error());
  base::proc::Command cmd;
  cmd.argv = {
      "ssh-keygen", "-t", "ed25519", "-N", "", "-f", keyPath, "-C", "vemora@" + base::hostName()};
  cmd.env = runnerenv::Environ();
  cmd.stderrMode = base::proc::Output::kCapture;
  cmd.captureLimit = 1 << 16;
  cmd.timeout = kGitShort;
  base::proc::Outcome o = base::proc::run(ctx, std::move(cmd));
  if (!o.ok()) return base::fail(gitFailure(base::trim(o.stderrText), o.status.error()));
  auto k = readPublicKey(keyPath + ".pub");
  if (!k) return base::fail(k.error());
  return GeneratedKey{std::move(*k), true};
}

base::Result<SSHKey> readPublicKey(const std::string& path) {
  auto text = base::fs::readFile(path, 1 << 20);
  if (!text) return base::fail(text.error());
  std::string trimmed = base::trim(*text);
  std::vector<std::string> f = base::fields(trimmed);
  if (f.size() < 2) return base::fail(base::inputErr("unreadable public key at " + path));
  return keyOf(path, std::move(trimmed), f);
}

}  // namespace runner::gitops

#pragma once

// A repository's remote as the interface and the credential code need it, with the machine-wide
// git and SSH facts beside it: the credential helpers git would use for the remote's host, the
// login they already hold, the user's public SSH keys and whether an SSH agent runs. Also the
// classes of git's remote failures, the hand-over of a token to the credential helper, and the
// making of the user's SSH key. Nothing here keeps state between calls.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::gitops {

struct SSHKey {
  std::string path;       // the ".pub" file
  std::string type;       // the key algorithm's name
  std::string publicKey;  // the whole key line, trimmed
  std::string comment;    // the third and later fields joined by single blanks
};
base::json::Value toJSON(const SSHKey& k);

struct RemoteInfo {
  std::string name;              // the default remote; empty when there is none
  std::string url;               // redacted: never a password or a token from the user part
  std::string protocol{"none"};  // "https", "ssh", "file", "other" or "none"
  std::string host;
  std::string path;
  std::string user;  // the name before ":" of the URL's user part
  std::string branch;
  std::string upstream;
  std::vector<std::string> helpers;
  std::vector<SSHKey> sshKeys;
  bool sshAgent = false;
  std::string ambientLogin;
  // The account git commands on this remote would use, as its JSON record; null when none. Only
  // the remote endpoint fills it.
  base::json::Value account;
  std::string accountSource;
};
base::json::Value toJSON(const RemoteInfo& r);

// Remote failure codes.
inline constexpr std::string_view kAuthRequired = "auth_required";
inline constexpr std::string_view kRemoteNetwork = "network";
inline constexpr std::string_view kRemoteNotFound = "not_found";
inline constexpr std::string_view kRemoteFailed = "failed";

// The description of dir's default remote. Never fails: what cannot be read stays empty.
RemoteInfo remoteInfoOf(const base::Context& ctx, const std::string& dir);

struct ParsedRemote {
  std::string protocol;
  std::string host;
  std::string path;
  std::string user;  // a password after ":" in the user part is never kept
};
ParsedRemote parseRemoteURL(std::string_view url);
// Without leading and trailing "/", then without a ".git" ending.
std::string trimGitSuffix(std::string_view path);

// The credential helpers configured for the host, in git's order; nothing when none.
std::vector<std::string> credentialHelpersFor(const base::Context& ctx, const std::string& dir,
                                              const std::string& host);
// The user name the machine's helpers hold for an https host; empty otherwise. Every other part
// of the helpers' answer, the password included, is dropped unread. Helpers that only the
// repository's own configuration names are not asked.
std::string ambientLoginFor(const base::Context& ctx, const std::string& dir,
                            const std::string& host, const std::string& protocol);

struct RemoteCheck {
  std::string code;  // empty when the remote answered
  std::string output;
};
// Asks the remote (a name or a URL) for its branches.
RemoteCheck checkRemote(const base::Context& ctx, const GitAuth& auth, const std::string& dir,
                        const std::string& remote);

// The class of a failed network command's output; empty for an empty text.
std::string remoteFailure(std::string_view text);

// "<text>: <run error>" keeping the run error matchable; the run error itself when text is empty.
base::Error gitFailure(std::string_view text, base::Error runErr);

// Runs git in dir with `input` on its standard input; standard output is discarded.
base::Status gitStdin(const base::Context& ctx, const std::string& dir, std::string_view input,
                      const std::vector<std::string>& args);

// The configured credential helper, or the system keyring's helper set up globally when none is
// configured and that helper is installed.
base::Result<std::string> ensureCredentialHelper(const base::Context& ctx, const std::string& dir);

// Hands the login and token for an https host to the machine's credential helper; answers the
// helper's name. The token travels only on the helper's standard input.
base::Result<std::string> saveToken(const base::Context& ctx, const std::string& dir,
                                    const std::string& host, const std::string& login,
                                    const std::string& token);

// The user's public keys: every readable, non-empty "*.pub" in ~/.ssh, in name order.
std::vector<SSHKey> publicSSHKeys();

struct GeneratedKey {
  SSHKey key;
  bool created = false;  // a new key was made by this call
};
// ~/.ssh/id_ed25519, made without a passphrase when its public half is not there.
base::Result<GeneratedKey> generateSSHKey(const base::Context& ctx);

// One public key file; fewer than two fields is an input error.
base::Result<SSHKey> readPublicKey(const std::string& path);

}  // namespace runner::gitops

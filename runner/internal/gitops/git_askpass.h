#pragma once

// Prompt-free credentials for git's network commands. For each such command the runner opens a
// one-off credential server on loopback, guarded by a random nonce, and names itself as git's
// askpass program; started by git in askpass mode, the runner asks that server for the user name
// or the token and prints it for git. The token never reaches a file, a configuration, a command
// line or the child's environment.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "runner/internal/gitops/git_remote.h"
#include "runner/internal/gitops/gitcmd.h"

namespace base::http {
class Server;
}

namespace runner::gitops {

// The credential server of one network git command. It answers only for prompts that name its
// own host, so a command that reaches another remote never receives the token.
class credentialSession : public GitCredentialSession {
 public:
  ~credentialSession() override;

  // "-c credential.helper=" and, with a host, "-c credential.https://<host>.username=<login>".
  std::vector<std::string> args() const override;
  std::vector<std::string> env(const std::string& exe) const override;
  // Any method on "/credential": the login for want=username, else the token; 403 "forbidden"
  // for a wrong nonce or a prompt that names another host.
  void serve(base::http::ResponseWriter& w, base::http::Request& r);
  // Stops serving (at most 2 s for requests in flight) and clears the token. Runs once.
  void Close() override;

  const std::string& host() const { return host_; }
  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  const std::string& nonce() const { return nonce_; }

 private:
  friend base::Result<std::unique_ptr<credentialSession>> startCredentialSession(std::string host,
                                                                                 std::string login,
                                                                                 std::string token);
  credentialSession() = default;

  std::string host_;
  std::string login_;
  std::string nonce_;
  std::string address_;
  mutable std::mutex mu_;  // guards token_ against Close
  std::string token_;
  std::unique_ptr<base::http::Server> srv_;
  std::jthread serving_;
  bool closed_ = false;
};

// An empty login or token is an input error; an empty host is allowed.
base::Result<std::unique_ptr<credentialSession>> startCredentialSession(std::string host,
                                                                        std::string login,
                                                                        std::string token);

// The host of the URL that a git prompt names between single quotes ("Password for
// 'https://octo@github.com': " gives "github.com"); empty when the prompt names none.
std::string promptHost(std::string_view prompt);

// The runner started by git as its askpass program: prints the user name or the token that the
// command's credential session gives, followed by a line feed. `addr` and `nonce` are the
// session's VEMORA_ASKPASS_ADDR and VEMORA_ASKPASS_NONCE, as the entry read them. 0 on success,
// else 1.
int RunAskpass(std::string_view prompt, const std::string& addr, const std::string& nonce,
               std::FILE* out);

// The remote a git command talks to: for a clone the first argument after the verb that is not
// an option, else the repository's default remote (whatever remote the command names).
RemoteInfo remoteForCommand(const base::Context& ctx, const std::string& dir,
                            const std::vector<std::string>& args);

}  // namespace runner::gitops

#pragma once

// Where GitHub tokens are kept, apart from the accounts they belong to: the Secret Service of
// the desktop session (the system keyring) when one answers on the session bus, else a private
// file in ~/.vemora. Entries are keyed by host and login exactly as the account holds them.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace runner::github {

// errNotInVault: the vault holds no token for that host and login.
inline const base::ErrorKind kNotInVault{"token is not in the vault"};

class tokenVault {
 public:
  virtual ~tokenVault() = default;
  // Forgets the token; a token that was not there is no error.
  virtual base::Status Delete(const base::Context& ctx, const std::string& host,
                              const std::string& login) = 0;
  virtual base::Result<std::string> Get(const base::Context& ctx, const std::string& host,
                                        const std::string& login) = 0;
  // "keyring" or "file", shown to clients.
  virtual std::string Kind() const = 0;
  virtual base::Status Set(const base::Context& ctx, const std::string& host,
                           const std::string& login, const std::string& token) = 0;
};

// The path of a vault file, worked out afresh on every operation.
using VaultPath = std::function<base::Result<std::string>()>;

// `github-tokens.json`: one compact object from "<host>:<login>" to the token, members in byte
// order, mode 0600 in a 0700 folder.
class fileVault : public tokenVault {
 public:
  explicit fileVault(VaultPath path) : path_(std::move(path)) {}
  base::Status Delete(const base::Context& ctx, const std::string& host,
                      const std::string& login) override;
  base::Result<std::string> Get(const base::Context& ctx, const std::string& host,
                                const std::string& login) override;
  std::string Kind() const override { return "file"; }
  base::Status Set(const base::Context& ctx, const std::string& host, const std::string& login,
                   const std::string& token) override;

 private:
  VaultPath path_;
  std::mutex mu_;
};

// One Secret Service item per host and login under our own schema. Tokens that an earlier run
// kept in the private file (when no keyring answered) stay readable; storing a token again, or
// deleting it, removes the file's copy.
class keyringVault : public tokenVault {
 public:
  explicit keyringVault(std::shared_ptr<fileVault> earlier) : earlier_(std::move(earlier)) {}
  base::Status Delete(const base::Context& ctx, const std::string& host,
                      const std::string& login) override;
  base::Result<std::string> Get(const base::Context& ctx, const std::string& host,
                                const std::string& login) override;
  std::string Kind() const override { return "keyring"; }
  base::Status Set(const base::Context& ctx, const std::string& host, const std::string& login,
                   const std::string& token) override;

 private:
  std::shared_ptr<fileVault> earlier_;
};

// True when a Secret Service answers on the session bus within a few seconds.
bool secretServiceAnswers();

// Told the chosen vault's kind ("keyring" or "file") once, when the choice is made.
using VaultChosen = std::function<void(const std::string& kind)>;

// The keyring vault when a Secret Service answers, else the file vault at `filePath`; the
// choice is made at the first use.
std::shared_ptr<tokenVault> systemTokenVault(VaultPath filePath, VaultChosen chosen = {});

}  // namespace runner::github

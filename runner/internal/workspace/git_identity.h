#pragma once

// Whose name and e-mail a commit carries when the repository has none of its own: the GitHub
// account that serves the repository's remote, else git's own configuration.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "runner/internal/workspace/gitcmd.h"

namespace runner::workspace {

class AccountStore;

// The identity a commit would carry and where it comes from. (gitcmd.h's GitIdentity is the
// resolver's bare name and e-mail.)
struct GitIdentityAnswer {
  std::string Name;
  std::string Email;
  std::string Source;   // "repo", "profile", "machine" or "none"
  std::string Account;  // the account's login, only for "profile"
};
base::json::Value toJSON(const GitIdentityAnswer& id);

// The resolver for setGitIdentityResolver over the store: the serving account's git name (its
// login when that is empty) and git e-mail; nothing without an account or an e-mail.
GitIdentityResolver identityResolverFor(std::shared_ptr<AccountStore> store);

// The first of: the repository's own e-mail, the serving account's, git's configuration as a
// whole, none. `store` may be null.
GitIdentityAnswer effectiveIdentity(const base::Context& ctx, const std::string& dir,
                                    AccountStore* store);

// git config [scope] --get key, trimmed; empty when git fails (as for a key that is not set).
std::string gitConfigValue(const base::Context& ctx, const std::string& dir,
                           const std::string& scope, const std::string& key);

}  // namespace runner::workspace

#pragma once

// The GitHub accounts as the source of git's credentials and commit identity: the resolvers that
// the git runner is given, and the identity a commit would carry.

#include <memory>
#include <string>

#include "base/context.h"
#include "runner/internal/github/github_accounts.h"
#include "runner/internal/gitops/git_identity.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::github {

// The access probe among several accounts of one host: whether the account's token sees the
// repository. A token GitHub rejects marks the account as needing sign-in.
AccessProbe accessProbeFor(std::shared_ptr<AccountStore> store);

// The resolver over the store: a session with the serving account's login and token, or none.
// An account whose token is missing from the vault is marked as needing sign-in.
gitops::GitCredentialResolver credentialResolverFor(std::shared_ptr<AccountStore> store);

// The resolver for the git runner over the store: the serving account's git name (its
// login when that is empty) and git e-mail; nothing without an account or an e-mail.
gitops::GitIdentityResolver identityResolverFor(std::shared_ptr<AccountStore> store);

// The first of: the repository's own e-mail, the serving account's, git's configuration as a
// whole, none. `store` may be null.
gitops::GitIdentityAnswer effectiveIdentity(const base::Context& ctx, const std::string& dir,
                                            AccountStore* store);

}  // namespace runner::github

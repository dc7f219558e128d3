#pragma once

// Whose name and e-mail a commit carries, and git's configuration values it is read from.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::gitops {

// The identity a commit would carry and where it comes from. (gitcmd.h's GitIdentity is the
// resolver's bare name and e-mail.)
struct GitIdentityAnswer {
  std::string Name;
  std::string Email;
  std::string Source;   // "repo", "profile", "machine" or "none"
  std::string Account;  // the account's login, only for "profile"
};
base::json::Value toJSON(const GitIdentityAnswer& id);

// git config [scope] --get key, trimmed; empty when git fails (as for a key that is not set).
std::string gitConfigValue(const base::Context& ctx, const std::string& dir,
                           const std::string& scope, const std::string& key);

}  // namespace runner::gitops

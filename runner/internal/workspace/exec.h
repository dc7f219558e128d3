#pragma once

// Running one command line in a workspace with secrets in its environment.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace runner::workspace {

// The child environment with the secrets appended in ascending name order, so that a secret
// overrides a runner variable of the same name. The runner's own credentials are left out. A
// name that is not a plain environment-variable name is refused (the value never shows in the
// error).
using Secrets = std::map<std::string, std::string, std::less<>>;
base::Result<std::vector<std::string>> envWithSecrets(const Secrets& secrets);

// The `secrets` member of an exec or script-run body: absent or null is none, a null value is
// empty text; nothing when it is not an object of texts.
std::optional<Secrets> readSecrets(const base::json::Value& body);

}  // namespace runner::workspace

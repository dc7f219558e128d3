#pragma once

// The language servers this runner knows and how their programs are found.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/proc/process.h"

namespace runner::lsp {

struct server {
  std::string Lang;
  std::string Cmd;
  std::vector<std::string> Args;
};

// The row of a language, looked up trimmed and in lower case.
std::optional<server> serverFor(std::string_view lang);
// How to install the server of a language spelled exactly "go", "ts" or "python"; else empty.
std::string installHint(std::string_view lang);
// bin in `gopath` (the GOPATH setting), then go/bin and .local/bin in `home`: those that can be
// named, empty settings naming none.
std::vector<std::string> extraBinDirs(std::string_view gopath, std::string_view home);
// The program on PATH, else in `binDirs` (extraBinDirs), in order.
base::Result<std::string> resolve(std::string_view name, const std::vector<std::string>& binDirs);
// The server's command: working folder `root`, standard error discarded. Its environment is the
// runner's without its credentials. gopls gets GOTOOLCHAIN=local: the go command it runs would
// otherwise fetch and run the toolchain a repository's go.mod or go.work names.
base::proc::Command commandFor(const std::string& path, const server& s, const std::string& root);

// The TypeScript compiler the runner's own tsserver program belongs to: lib/tsserver.js beside
// the bin folder of `tsserver`, found as servers are (resolve) and its links followed.
base::Result<std::string> ownTsserver(const std::vector<std::string>& binDirs);

// The initialization options a server is held to whatever its client asks for, null when none.
// The TypeScript server gets the path of the runner's own tsserver: left to itself it runs the one
// a repository brings in node_modules/typescript. Fails when that program cannot be found.
base::Result<base::json::Value> pinnedOptions(const server& s,
                                              const std::vector<std::string>& binDirs);

// `pinned` (an object or null) laid over the initializationOptions of "initialize" params, its
// members winning at every depth.
void pinOptions(base::json::Value& params, const base::json::Value& pinned);

}  // namespace runner::lsp

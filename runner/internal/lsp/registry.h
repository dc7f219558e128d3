#pragma once

// The language servers this runner knows and how their programs are found.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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
// runner's without its credentials, since the server runs a repository's code.
base::proc::Command commandFor(const std::string& path, const server& s, const std::string& root);

}  // namespace runner::lsp

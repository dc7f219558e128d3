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
// $GOPATH/bin, ~/go/bin and ~/.local/bin, those that can be named.
std::vector<std::string> extraBinDirs();
// The program on PATH, else in extraBinDirs.
base::Result<std::string> resolve(std::string_view name);
// The server's command: working folder `root`, standard error discarded. Its environment is the
// runner's without its credentials, since the server runs a repository's code.
base::proc::Command commandFor(const std::string& path, const server& s, const std::string& root);

}  // namespace runner::lsp

#pragma once

#include <map>
#include <string>
#include <vector>

namespace runner::runnerenv {

// The environment without the runner's own credentials (and a parent make's hand-over to its
// sub-makes). The given list is left unchanged; the
// retained entries keep their order. Names compare exactly, letter case included.
std::vector<std::string> Strip(const std::vector<std::string>& env);

// Strip of the current process environment.
std::vector<std::string> Environ();

// `env` without the entries whose name `vars` holds (entries without "=" stay), followed by one
// entry per variable in ascending order of name; `env` unchanged when `vars` is empty.
std::vector<std::string> overrideEnv(std::vector<std::string> env,
                                     const std::map<std::string, std::string>& vars);

}  // namespace runner::runnerenv

#pragma once

// How a branch's world runs, read from its own .vemora/world.yml, and the compose stack driven
// with the docker client's compose command on loopback ports.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/internal/worlds/world.h"

namespace runner::worlds {

inline const base::ErrorKind ErrNoStack{
    "this project has no compose file, so its world has no stack"};
inline const base::ErrorKind ErrComposeMissing{
    "docker compose is not available on this machine (the compose plugin lives in "
    "$HOME/.docker/cli-plugins)"};

using Command = std::vector<std::string>;

struct Recipe {
  std::map<std::string, int> Expose;
  std::map<std::string, std::string> EnvRaw;
  std::vector<Command> Reset;
  std::vector<Command> Install;
  // The install key was there, even with an empty list: the project wants no install step.
  bool InstallSet = false;

  // EnvRaw with each "${port:<service>}" of a service in `ports` replaced by its host port.
  std::map<std::string, std::string> Env(const std::map<std::string, int>& ports) const;
  // The exposed services in ascending byte order.
  std::vector<std::string> Services() const;
};

// The recipe of the folder; none there is an empty recipe.
base::Result<Recipe> ReadRecipe(const std::string& folder);

// `count` ports from `start` on (15400 when start is below 1024) that a loopback listener could
// take just now, ascending. Nothing is reserved.
base::Result<std::vector<int>> FreePorts(int count, int start);

// Writes .vemora/compose.override.yml: the services with a host port and a non-zero container
// port, published on 127.0.0.1 only. Never written through a link.
base::Status WriteOverride(const std::string& folder, const std::map<std::string, int>& ports,
                           const std::map<std::string, int>& expose);

// The name of the first compose file at the top of the folder, or "".
std::string FindCompose(const std::string& folder);

// Runs one command of a stack in a folder and answers its combined output.
using Runner = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& folder, const std::vector<std::string>& args)>;

// docker compose <args> in the folder, with the cleaned environment; docker-compose <args> where
// the client has no compose plugin (or there is no client) and that program is on the path.
base::Result<std::string> execCompose(const base::Context& ctx, const std::string& folder,
                                      const std::vector<std::string>& args);
// True when a failed compose call's output says the client has no compose command.
bool missingCompose(std::string_view output);

struct Stack {
  Runner Run = execCompose;

  base::Status Up(const base::Context& ctx, const World& w) const;
  // Down with volumes, up, then the recipe's reset commands; stops at the first failure.
  base::Status Reset(const base::Context& ctx, const World& w, const Recipe& r) const;
  base::Status runRecipe(const base::Context& ctx, const World& w, const Recipe& r) const;
};

// Runs one command of the branch (a recipe or install step): the program found as given, in the
// folder, with the cleaned environment and `vars` laid over it; on failure "<cmd>: <error>:
// <output>" with the output as `tail` shapes it.
base::Status runStep(const base::Context& ctx, const std::string& program, const Command& cmd,
                     const std::string& folder, const std::map<std::string, std::string>& vars,
                     const std::function<std::string(std::string_view)>& tail);

}  // namespace runner::worlds

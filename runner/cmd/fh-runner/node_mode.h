#pragma once

// Node mode: the local API on a loopback address, and one relay to the hosted control service
// through which the service pairs this machine and reaches that API.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "fernhold/service.h"
#include "runner/cmd/fh-runner/entry.h"

namespace fhrunner {

// The settings of the flag set "fh-node"; each flag defaults to its environment variable.
struct NodeFlags {
  std::string control;  // VEMORA_CONTROL_URL
  std::string pair;     // VEMORA_PAIR_CODE; never shown, not even as a default
  std::string name;     // VEMORA_NODE_NAME
  std::string state;    // VEMORA_NODE_STATE, else ~/.vemora/node.json
  std::string listen;   // VEMORA_NODE_LISTEN, else 127.0.0.1:7681
};

// Reads "-flag value", "-flag=value" and the "--" forms up to the first argument that is not a
// flag; the defaults come from `env` (HOME for the state file's). An unknown flag, a flag without
// its value and a request for help are errors, after the usage text (and the error) have been
// written to `usageOut`.
base::Result<NodeFlags> parseNodeFlags(const std::vector<std::string>& args,
                                       const base::Environment& env, std::FILE* usageOut);

// No error when `addr` is host:port with a loopback host ("localhost" in any case, 127.x.x.x, ::1).
base::Status requireLoopback(std::string_view addr);

// No error once GET <baseURL>/healthz has answered 200; tries every 100 ms up to `limit`.
base::Status waitForLocalRunner(const base::Context& ctx, const std::string& baseURL,
                                base::Duration limit = std::chrono::seconds(60));

// Serves the local API and keeps the relay until the context ends, then waits for the local
// server's orderly stop. Every setting comes from `env`, the entry's. Every failure ends the
// process through the service shell's Fatal.
void runNode(const base::Context& ctx, fernhold::Service& svc, const base::Environment& env,
             const std::vector<std::string>& args, const AgentPrograms& bins,
             const std::string& workDir, const fernhold::LineLogger& lineLog);

}  // namespace fhrunner

#pragma once

// The lane table: which lanes the runner offers for the placement of blocks, and how each one
// carries a block out. It comes from the JSON file named by LANES_FILE, or else from the
// LOCAL_LLM_* and CLOUD_LLM_* settings. Its offers view is the lane contract's Registry; each
// row adds its driver's settings. Not to be confused with the worktree port lanes of
// runner/internal/workspace.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/lane/contract.h"

namespace runner::lanes {

// One row of the table: one lane.
struct Lane {
  std::string id;
  std::vector<std::string> effects;
  std::vector<std::string> classes;
  bool egress = false;
  std::string where;
  std::string driver;  // "openai-http", "command" or "human"
  // openai-http: base address of the chat-completion endpoint, the model id, and the name of the
  // variable holding the API key (the key itself never stands in the table).
  std::string endpoint;
  std::string model;
  std::string apiKeyEnv;
  std::vector<std::string> command;  // command: program and arguments
  // command and openai-http: whole seconds for one call; 0 or less takes the driver's default.
  int64_t timeoutSeconds = 0;
  std::string who;  // human: who decides

  // The row's offer, its lists copied.
  core::lane::Offer Offer() const;
};

struct Config {
  std::string name;
  std::string prefer;  // "local" or "order"; empty counts as "local"
  bool denyEgress = false;
  std::vector<Lane> lanes;

  std::vector<core::lane::Offer> Offers() const;
  core::lane::Preference Preference() const;
  // The variables that hold the table's keys: CLOUD_LLM_API_KEY, then each row's apiKeyEnv.
  std::vector<std::string> KeyVariables() const;
};

// A variable's value, empty when unset.
using Getenv = std::function<std::string(std::string_view name)>;

// One strict JSON lane table; no law is tested here.
base::Result<Config> ParseConfig(std::string_view json);

// Every law the table breaks, one text each: the lane-table laws on its offers view, then each
// row's driver laws. Empty when lawful.
std::vector<std::string> Validate(const Config& c);

// The table made from the LOCAL_LLM_* and CLOUD_LLM_* settings that `settings` gives (none is set
// when it is empty). Never fails.
Config DefaultConfig(const Getenv& settings = {});

// The table the runner uses: the file named by LANES_FILE, else DefaultConfig. Not validated.
base::Result<Config> Load(const Getenv& settings = {});

}  // namespace runner::lanes

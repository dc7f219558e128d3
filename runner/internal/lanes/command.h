#pragma once

// The two drivers that carry a block out as a local process and read its outputs as one JSON
// object from the process's standard output: `Command`, the class executor of a "command" row,
// and `Shell`, the execution lane of language "shell".

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/model/model.h"
#include "core/port/port.h"
#include "runner/internal/lanes/usage.h"

namespace runner::lanes {

// The variable that holds the cloud lane's key unless CLOUD_LLM_KEY_ENV names another.
inline constexpr std::string_view kDefaultKeyEnv = "CLOUD_LLM_API_KEY";

class Command : public core::port::ClassExecutor {
 public:
  std::string LaneID;
  std::vector<std::string> Argv;  // program, then its arguments
  std::string Dir;                // empty: the runner's own
  // Empty: the runner's cleaned environment without the variables named in Hidden.
  std::vector<std::string> Env;
  std::vector<std::string> Hidden{std::string(kDefaultKeyEnv)};
  base::Duration Timeout{0};  // 0 or less: 60 s
  lanes::OnUsage OnUsage;

  std::string Lane() const override { return LaneID; }
  base::Result<core::port::Values> Run(const base::Context& ctx, const core::model::BlockDef& def,
                                       const core::port::Values& inputs) override;
};

class Shell : public core::port::Lane {
 public:
  // `hidden` names the variables, besides the runner's own credentials, that a block never sees.
  explicit Shell(std::map<std::string, std::string> secrets,
                 std::vector<std::string> hidden = {std::string(kDefaultKeyEnv)});

  std::string Language() const override { return "shell"; }
  base::Result<core::port::Values> Run(const base::Context& ctx, const core::model::BlockDef& def,
                                       const core::port::Values& inputs) override;

  // The cleaned runner environment, then the declared secrets in capability order, then one
  // FH_IN_ entry per input in byte order of the names; a later entry wins over an earlier one.
  base::Result<std::vector<std::string>> environment(const core::port::Values& inputs,
                                                     const core::model::BlockDef& def) const;

 private:
  std::map<std::string, std::string> secrets_;
  std::vector<std::string> hidden_;
};

Shell NewShell(std::map<std::string, std::string> secrets);

// The names of the block's declared output ports, in declaration order.
std::vector<std::string> outputNames(const core::model::BlockDef& def);

// The input name in full Unicode upper case with every character other than an ASCII digit, an
// ASCII capital or "_" written as one "_": max-tokens gives MAX_TOKENS, ä1 gives _1.
std::string envSuffix(std::string_view name);

// A text as it is; any other value as compact JSON with sorted keys.
std::string inputValue(const base::json::Value& v);

// The members of an object as values by name; none for null.
core::port::Values valuesOf(const base::json::Value& obj);

// Compact JSON of a value with its object keys in byte order, as the lanes hand values over.
std::string compactJSON(const base::json::Value& v);

}  // namespace runner::lanes

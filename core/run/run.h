#pragma once

// Builtin execution: the pure steps of a planned flow contract run in memory, each block's
// inputs pulled through its wiring, its outputs cut to the ports it declares, stopping before the
// first gated step. Effects never run here.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/model/model.h"
#include "core/plan/plan.h"
#include "core/port/port.h"
#include "core/resolve/resolve.h"
#include "core/schema/schema.h"

namespace core::run {

// The name of the block a module puts in front of its nested flow.
inline constexpr std::string_view kModuleInputs = "\u00b7module-inputs";

struct Result {
  std::string Flow;
  std::map<std::string, port::Values> Values;  // per executed step, its declared outputs
  std::string Gated;                           // the step where execution stopped
};

base::json::Value toJSON(const Result& r);

// A result and, when a step failed, why; the values of the steps before it stay.
struct Ran {
  Result result;
  std::optional<base::Error> error;
};

Ran Execute(const schema::Flow& flow, const plan::Plan& plan);

// ---- inside the executor ----

base::Result<base::json::Value> pull(const std::map<std::string, port::Values>& values,
                                     const resolve::Match& m);
base::Result<port::Values> invoke(const schema::Block& b, const port::Values& inputs);
base::Result<port::Values> runModule(const schema::Block& b, const port::Values& inputs);
// The ports with their name, type and fields only.
std::vector<model::Port> exposedPorts(const std::vector<model::Port>& ports);
// One member per port, null where the inputs have none.
base::json::Value pickInputs(const std::vector<model::Port>& ports, const port::Values& inputs);
base::Result<port::Values> projectOutputs(const schema::Block& b, const Result& nested);

}  // namespace core::run

#pragma once

// The execution planner: a flow contract or a block graph becomes an ordered list of steps, each
// with its input wiring, cache verdict, gate decision and, when lane offers are given, where each
// of its needs would run. Planning is pure: the same input always gives the same plan.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/cache/cache.h"
#include "core/lane/contract.h"
#include "core/model/model.h"
#include "core/model/text.h"
#include "core/resolve/resolve.h"
#include "core/schema/schema.h"

namespace core::plan {

// The decision is a fixed word and most reasons fixed sentences: texts that a large plan's steps
// share instead of holding a string each.
struct Step {
  std::string Block;
  model::Text Blade;
  bool Gated = false;    // the blade is "effect", whatever the decision
  model::Text Decision;  // "run", "gated" or "denied"
  model::Text Reason;
  resolve::Wiring Wiring;
  cache::Result Cache;
  std::vector<lane::Placement> Placements;
};

struct Plan {
  std::string Flow;
  std::optional<std::vector<Step>> Steps;  // null when a graph could not be ordered
};

base::json::Value toJSON(const Step& s);
base::json::Value toJSON(const Plan& p);
// The bytes base::json::encode(toJSON(...)) gives, appended straight to `out`: a large plan is
// answered without its tree being built first.
void appendJSON(std::string& out, const Step& s);
void appendJSON(std::string& out, const Plan& p);
// appendJSON of the plan, with `out` handed to `flush` whenever it holds `piece` bytes or more,
// so that a large plan goes out through one small buffer; flush empties `out`, and gives false to
// stop the writing (false comes back then). What is left at the end stays in `out`.
bool appendJSON(std::string& out, const Plan& p, size_t piece,
                const std::function<bool(std::string&)>& flush);

// Capability to rule word: "run", "gate" or "deny"; any other word is no rule.
struct CapabilityPolicy {
  std::map<std::string, std::string> Rules;
};

// A plan and, when planning failed, why. Only unresolved seams come back with the whole plan.
struct Built {
  Plan plan;
  std::optional<base::Error> error;
};

// `offers` absent skips placement; an empty list places nothing.
Built BuildWith(std::string_view name, const std::vector<schema::Block>& blocks,
                const CapabilityPolicy* policy,
                const std::optional<std::vector<lane::Offer>>& offers,
                const lane::Preference& pref);
Built BuildWithPolicy(std::string_view name, const std::vector<schema::Block>& blocks,
                      const CapabilityPolicy* policy);
Built Build(std::string_view name, const std::vector<schema::Block>& blocks);
Built BuildGraphWith(const model::BlockGraph& graph, const CapabilityPolicy* policy,
                     const std::optional<std::vector<lane::Offer>>& offers,
                     const lane::Preference& pref);

// ---- inside the planner ----

std::pair<model::Text, model::Text> decide(std::string_view blade,
                                           const std::vector<std::string>& capabilities,
                                           const CapabilityPolicy* policy);
std::optional<base::Error> deadRules(const CapabilityPolicy* policy,
                                     const std::set<std::string, std::less<>>& declared);
cache::Result foldCache(const resolve::Wiring& wiring,
                        const std::unordered_map<std::string, cache::Result>& results,
                        const model::BlockDef& def);
std::optional<std::pair<model::Text, model::Text>> placementDecision(
    const std::vector<lane::Placement>& placements);

}  // namespace core::plan

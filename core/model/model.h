#pragma once

// The block model: the one vocabulary in which flows, graph checks, lane placement and agent steps
// speak of typed blocks. Records are plain values; their JSON forms write members in the order the
// fields are declared here.
//
// Three cases stay apart in JSON: a member left out when empty, one always written, and a list
// written as null when it was never set (std::optional around the list). Free values (metadata,
// test values, body arguments) are base::json::Value trees whose numbers are doubles and whose
// objects are written with sorted keys.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace core::model {

// ---- vocabulary ----

struct KindCategory {
  std::string_view kind;
  std::string_view category;
};

inline constexpr std::array<KindCategory, 6> kindCategory{{
    {"compute", "resource"},
    {"data", "resource"},
    {"repository", "resource"},
    {"integration", "resource"},
    {"deterministic", "logic"},
    {"non-deterministic", "logic"},
}};
inline constexpr std::array<std::string_view, 2> categories{"resource", "logic"};
// The side of a BlockDef; a contract calls it the blade.
inline constexpr std::array<std::string_view, 2> sides{"pure", "effect"};
inline constexpr std::array<std::string_view, 3> costModels{"free", "fixed", "metered"};
inline constexpr std::array<std::string_view, 2> refKinds{"contains", "uses"};
// The builtin bodies a contract block may carry.
inline constexpr std::array<std::string_view, 5> builtinSet{"const", "template", "transform",
                                                            "filter", "module"};
inline constexpr std::array<std::string_view, 3> nonDeterministicFamilies{"entropy", "human",
                                                                          "llm"};

// True when the table holds the text (whole text, case-sensitive).
template <size_t N>
constexpr bool holds(const std::array<std::string_view, N>& table, std::string_view s) {
  for (std::string_view t : table) {
    if (t == s) return true;
  }
  return false;
}

// The category of a kind of the table; nullopt for any other kind.
std::optional<std::string_view> categoryOf(std::string_view kind);

// ---- records ----

struct Port {
  std::string Name;
  std::string Type;
  bool Required = false;
  std::string Description;
  std::vector<Port> Fields;  // one level deep: members of a record-typed port
};

struct FixedCost {
  double Amount = 0;
};

struct MeteredCost {
  std::string Unit;  // what is counted: "1K tokens", "read", "request"
  double UnitPrice = 0;
  double IncludedUnits = 0;
};

struct CostSurface {
  std::string Model;  // "free", "fixed", "metered"; in a BlockDef also empty: none declared
  std::string Currency;
  std::optional<FixedCost> Fixed;
  std::optional<MeteredCost> Metered;
  std::string Notes;
};

struct Capability {
  std::string Effect;  // an abstract effect id such as "llm.infer"
  std::string Scope;   // for a non-deterministic family only "class:<name>"
  std::string Notes;
};

struct BlockRef {
  std::string Kind;  // "contains" or "uses"
  std::string To;
  std::string As;
};

struct TestCase {
  std::string Name;
  // Objects of values by port name; absent and present-but-empty differ for the laws.
  std::optional<base::json::Value> In;
  std::optional<base::json::Value> Expect;
};

struct BlockDef {
  // The members that validating and planning read come first, so that a large graph's blocks
  // are read in fewer cache lines.
  std::string ID;
  std::string Kind;
  std::string Side;
  std::string Category;
  std::optional<std::vector<Port>> Inputs;
  std::optional<std::vector<Port>> Outputs;
  std::optional<std::vector<BlockRef>> Refs;
  std::vector<Capability> Capabilities;
  std::vector<TestCase> Tests;
  CostSurface Cost;
  std::string Name;
  std::string Version;
  // Null until a member is set, as an empty object it would be one allocation more for every
  // block of a large graph, most of which carry none; both are written as no metadata.
  base::json::Value Metadata;
  std::string Language;    // whose execution lane runs the block, e.g. "shell"
  std::string Entrypoint;  // what that lane runs
  std::string Hash;
};

struct BlockGraph {
  std::string ID;
  std::string Root;
  std::optional<std::vector<BlockDef>> Blocks;
};

// The items of a list that may never have been set; none when it was not.
template <typename T>
const std::vector<T>& orEmpty(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> kNone;
  return list ? *list : kNone;
}

// ---- functions ----

// The text before the first ".", or the whole id when it has none.
std::string_view EffectFamily(std::string_view effect);
// True when the effect's family is one of the non-deterministic families.
bool EffectIsNonDeterministic(std::string_view effect);
// True when the kind is exactly "non-deterministic".
bool IsNonDeterministic(std::string_view kind);

// ---- JSON forms ----

base::json::Value toJSON(const Port& p);
base::json::Value toJSON(const FixedCost& c);
base::json::Value toJSON(const MeteredCost& c);
base::json::Value toJSON(const CostSurface& c);
base::json::Value toJSON(const Capability& c);
base::json::Value toJSON(const BlockRef& r);
base::json::Value toJSON(const TestCase& t);
base::json::Value toJSON(const BlockDef& b);
base::json::Value toJSON(const BlockGraph& g);

// Reading: a member matches a field when its name equals the field's key, ASCII letter case
// aside; null reads as absent. Lenient reading drops members that match no field, strict reading
// refuses them (members inside free-value objects are never refused).
enum class Members { kLenient, kStrict };

base::Result<BlockDef> blockDefFromJSON(const base::json::Value& v,
                                        Members members = Members::kLenient);
base::Result<BlockGraph> blockGraphFromJSON(const base::json::Value& v,
                                            Members members = Members::kLenient);
// A block graph from JSON text: one document, nothing but white space after it.
base::Result<BlockGraph> parseBlockGraph(std::string_view json,
                                         Members members = Members::kLenient);

// The first JSON value of the text as parseBlockGraph reads it, strictly, without a tree of the
// document: only the plain case, where nothing can read differently. That is one well-formed
// object, its strings UTF-8, every key naming a field exactly and once, every value of its field's
// type. Anything else gives nullopt, to be read (and its fault told) by parseBlockGraph. `end` is
// set to the offset just past the value; what follows is not looked at.
std::optional<BlockGraph> readPlainBlockGraph(std::string_view json, size_t& end);

// A free value as the model holds it: integer numbers as doubles, objects with sorted keys.
base::json::Value freeValue(const base::json::Value& v);

}  // namespace core::model

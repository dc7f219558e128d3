#pragma once

// The lane contract: which lanes may take which work of a block, and whether that work then
// leaves this machine. Lanes are described by offers, blocks by their capabilities; placement
// matches each need of a block against the offers under the user's preference and explains every
// decision in words. Everything here is pure.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/model/model.h"

namespace core::lane {

// One thing a block needs placed.
struct Need {
  std::string Effect;
  std::string Class;  // bare; empty when the need names no class

  // The effect, or the effect, a blank and the class in the contract's scope spelling.
  std::string String() const;
  bool operator==(const Need&) const = default;
};

// What one lane offers.
struct Offer {
  std::string ID;
  std::vector<std::string> Effects;  // abstract effect ids
  std::vector<std::string> Classes;  // bare class names: reasoning, not "class:reasoning"
  bool Egress = false;               // work sent to this lane leaves the machine
  std::string Where;                 // where such work goes, in words for people

  // True when the effects hold the need's effect and, for a need with a class, the classes hold
  // that class (exact comparisons).
  bool Covers(const Need& need) const;
};

// The two switches that steer selection.
struct Preference {
  std::string Prefer;  // "local", "order"; empty counts as "local"
  bool DenyEgress = false;
};

// A lane table.
struct Registry {
  std::string Name;
  std::string Prefer;
  bool DenyEgress = false;
  std::optional<std::vector<Offer>> Lanes;  // written null when never set

  // The table's switches, with an empty prefer given as "local".
  lane::Preference Preference() const;
};

// How one offer fared for one need.
struct Candidate {
  std::string Lane;
  bool Egress = false;
  std::string Where;
  bool Selected = false;
  std::string Reason;
};

// The decision for one need.
struct Placement {
  lane::Need Need;
  std::string Lane;  // empty when no lane was chosen
  bool Egress = false;
  std::string Where;
  bool Placed = false;
  std::string Reason;
};

// Where the work of one block may go.
struct Exposure {
  std::string Block;
  std::string Blade;
  std::string Status;              // "local", "leaves" or "undecided"
  std::vector<std::string> Where;  // sorted, without repeats
  std::vector<Placement> Placements;
};

inline constexpr std::string_view kPreferLocal = "local";
inline constexpr std::string_view kPreferOrder = "order";

// ---- JSON forms ----

base::json::Value toJSON(const Offer& o);
base::json::Value toJSON(const Preference& p);
base::json::Value toJSON(const Registry& r);
base::json::Value toJSON(const Need& n);
base::json::Value toJSON(const Candidate& c);
base::json::Value toJSON(const Placement& p);
base::json::Value toJSON(const Exposure& e);

// ---- the lane table ----

// One strict JSON lane table: members that match no field are refused, and so is anything but
// white space after the document. On error the registry is empty.
base::Result<Registry> ParseRegistry(std::string_view json);

// One text per broken law, in the laws' order; empty when the table is lawful.
std::vector<std::string> ValidateRegistry(const Registry& r);

// ---- placement ----

// The bare class of a "class:<name>" scope; empty for any other scope and for "class:" alone.
std::string Class(std::string_view scope);

// The distinct needs of a block, in the order of their first capability.
std::vector<Need> Needs(const model::BlockDef& def);

// The tie-break between the lane chosen so far and a further one that may take the need: true
// when `next` replaces `best`.
bool better(const Offer& best, const Offer& next, const Preference& pref);

// The placement of one need, and how every offer fared, in offer order.
std::pair<Placement, std::vector<Candidate>> Select(const Need& need,
                                                    const std::vector<Offer>& offers,
                                                    const Preference& pref);

// One placement per need of the block, in need order.
std::vector<Placement> Place(const model::BlockDef& def, const std::vector<Offer>& offers,
                             const Preference& pref);

// One exposure per block of the graph, in block order.
std::vector<Exposure> Map(const model::BlockGraph& graph, const std::vector<Offer>& offers,
                          const Preference& pref);

}  // namespace core::lane

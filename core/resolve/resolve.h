#pragma once

// Input wiring: each input port of a block is matched to exactly one producer output, or a field
// nested in one, by name and type; what cannot be matched without doubt becomes a gap with its
// reason. Names and types compare byte for byte.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "core/model/model.h"

namespace core::resolve {

struct Producer {
  std::string BlockID;
  std::vector<model::Port> Outputs;
};

struct Match {
  std::string Input;
  std::string From;
  std::vector<std::string> Path;  // the output port's name, then field names down to the match
  std::string Type;
};

struct Gap {
  std::string Input;
  std::string Type;
  std::string Reason;
};

struct Wiring {
  std::string Consumer;
  std::vector<Match> Matches;
  std::vector<Gap> Gaps;
};

base::json::Value toJSON(const Match& m);
base::json::Value toJSON(const Gap& g);
base::json::Value toJSON(const Wiring& w);

// One producer output or nested field.
struct Candidate {
  std::string From;
  std::vector<std::string> Path;
  std::string Type;

  const std::string& Name() const { return Path.back(); }
  // The producer's id, "." and the path joined by ".".
  std::string Label() const;
};

// A match, or the reason there is none.
struct Outcome {
  std::optional<Match> Matched;
  std::string Reason;
};

// The producer's outputs and, depth first after each port, their fields.
std::vector<Candidate> flatten(const Producer& p);
// The one candidate for the input by name and type, else by type alone.
Outcome bestMatch(const std::vector<Candidate>& candidates, const model::Port& input);

// The candidates of producers added so far, indexed by (name, type) and by type in candidate
// order, so wiring one input does not scan every earlier output of a long flow.
class Index {
 public:
  void add(const Producer& p);
  // bestMatch over every candidate added so far.
  Outcome best(const model::Port& input) const;
  Wiring wire(const model::BlockDef& consumer) const;

 private:
  std::vector<Candidate> candidates_;
  std::unordered_map<std::string, std::vector<size_t>> byNameType_;
  std::unordered_map<std::string, std::vector<size_t>> byType_;
};

// Wires the blocks of a graph one after another, each over the blocks it uses, keeping its
// buffers from one block to the next; the producers' outputs are looked at where they are.
class GraphWirer {
 public:
  // The block's wiring over its producers in the order given, as Resolve gives it over them.
  Wiring wire(const std::vector<const model::BlockDef*>& producers,
              const model::BlockDef& consumer);

 private:
  // A candidate: the producer's id, the port, and its path as names_[path, path + size).
  struct Item {
    const std::string* from;
    const model::Port* port;
    size_t path;
    size_t size;
  };
  struct Pending {
    const model::Port* port;
    size_t depth;  // ports above it
  };
  std::vector<Item> items_;
  std::vector<const std::string*> names_;
  std::vector<Pending> stack_;
  std::vector<const Item*> exact_, typed_;
};

Wiring Resolve(const std::vector<Producer>& producers, const model::BlockDef& consumer);
// One wiring per block in block order; a block's producers are its "uses" targets.
std::vector<Wiring> ResolveGraph(const model::BlockGraph& graph);
// The same over blocks held elsewhere, so a planner's chosen blocks are not copied.
std::vector<Wiring> ResolveGraph(const std::vector<const model::BlockDef*>& blocks);

}  // namespace core::resolve

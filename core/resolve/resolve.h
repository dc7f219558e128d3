#pragma once

// Input wiring: each input port of a block is matched to exactly one producer output, or a field
// nested in one, by name and type; what cannot be matched without doubt becomes a gap with its
// reason. Names and types compare byte for byte.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/model/model.h"

namespace core::resolve {

struct Producer {
  std::string BlockID;
  std::vector<model::Port> Outputs;
};

// An output port's name, then the names of fields down to a match. Nearly every path is just a
// port's name, held in place: only the names after it take a list, so the matches of a large
// plan are not a small allocation each.
class PortPath {
 public:
  using value_type = std::string;
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    const_iterator() = default;
    const_iterator(const PortPath* path, size_t i) : path_(path), i_(i) {}
    reference operator*() const { return (*path_)[i_]; }
    pointer operator->() const { return &(*path_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++i_;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    const PortPath* path_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;

  PortPath() = default;
  PortPath(std::initializer_list<std::string> names);
  PortPath(const std::vector<std::string>& names);
  PortPath(const PortPath& o);
  PortPath(PortPath&& o) noexcept
      : first_(std::move(o.first_)),
        rest_(std::move(o.rest_)),
        held_(std::exchange(o.held_, false)) {}
  PortPath& operator=(const PortPath& o);
  PortPath& operator=(PortPath&& o) noexcept;

  size_t size() const { return held_ ? 1 + restSize() : 0; }
  bool empty() const { return !held_; }
  const std::string& operator[](size_t i) const { return i == 0 ? first_ : (*rest_)[i - 1]; }
  const std::string& front() const { return first_; }
  const std::string& back() const { return restSize() == 0 ? first_ : rest_->back(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  void reserve(size_t n);
  void push_back(std::string name);

  operator std::vector<std::string>() const;

  friend bool operator==(const PortPath& a, const PortPath& b);
  friend bool operator==(const PortPath& a, const std::vector<std::string>& b);

 private:
  size_t restSize() const { return rest_ ? rest_->size() : 0; }

  std::string first_;
  std::unique_ptr<std::vector<std::string>> rest_;  // none while the path is one name
  bool held_ = false;  // whether first_ is a name: a path of one empty name is not an empty path
};

struct Match {
  std::string Input;
  std::string From;
  PortPath Path;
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

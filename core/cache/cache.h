#pragma once

// Cache verdicts: what a cache may do with a block's outcome, decided from the block's kind and
// side and from the verdicts upstream of it. Nothing is stored or replayed here; the verdict
// travels in every plan step.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/model/model.h"
#include "core/model/text.h"

namespace core::cache {

// Ids of the non-deterministic blocks an outcome depends on: byte order, no repeats. Copies share
// one list, as down a long graph most blocks depend on just what their producers depend on.
class SourceList {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;

  SourceList() = default;
  // Sorted and without repeats, whatever order the ids come in.
  SourceList(std::initializer_list<std::string> ids);
  explicit SourceList(std::vector<std::string> ids);

  const std::vector<std::string>& ids() const;
  const_iterator begin() const { return ids().begin(); }
  const_iterator end() const { return ids().end(); }
  size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::string& operator[](size_t i) const { return (*list_)[i]; }

  // True when both hold the same list object, not just equal ids.
  bool shares(const SourceList& o) const { return list_ == o.list_; }
  // The union of both, sharing one of them when it holds the other.
  SourceList merged(const SourceList& o) const;

  friend bool operator==(const SourceList& a, const SourceList& b) {
    return a.shares(b) || a.ids() == b.ids();
  }
  friend bool operator==(const SourceList& a, const std::vector<std::string>& b) {
    return a.ids() == b;
  }

 private:
  std::shared_ptr<const std::vector<std::string>> list_;  // null when empty
};

// The verdicts and the settled reasons are fixed texts; an unsettled reason is shared by the
// results that have the same verdict over the same sources.
struct Result {
  std::string Block;
  model::Text Verdict;  // "record", "memo" or "attempt"
  model::Text Reason;
  bool Settled = true;
  SourceList Sources;
};

base::json::Value toJSON(const Result& r);
// The bytes base::json::encode(toJSON(r)) gives, appended to `out`.
void appendJSON(std::string& out, const Result& r);

// The block by itself.
Result Local(const model::BlockDef& def);
// The block over the results of the blocks it depends on, in the caller's order.
Result Fold(const std::vector<const Result*>& upstream, const model::BlockDef& def);
// One result per block, in the graph's block order; a reference cycle of any kind fails.
base::Result<std::vector<Result>> Graph(const model::BlockGraph& graph);
// The same over blocks held elsewhere, so a planner's chosen blocks are not copied.
base::Result<std::vector<Result>> Graph(const std::vector<const model::BlockDef*>& blocks);

// Settles the result when no source is left and writes its reason; the sources keep themselves
// sorted and without repeats.
void finish(Result& r);
std::string reason(std::string_view verdict, bool settled, const std::vector<std::string>& sources);

}  // namespace core::cache

#include "core/cache/cache.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/model/names.h"

namespace core::cache {

using base::json::Value;

Value toJSON(const Result& r) {
  Value o = Value::object();
  o["block"] = r.Block;
  o["verdict"] = r.Verdict;
  o["reason"] = r.Reason;
  o["settled"] = r.Settled;
  Value sources = Value::array();
  for (const auto& s : r.Sources) sources.push_back(s);
  o["sources"] = std::move(sources);
  return o;
}

std::string reason(std::string_view verdict, bool settled,
                   const std::vector<std::string>& sources) {
  if (verdict == "record") {
    return "non-deterministic: the run is recorded as one observation, never replayed as an "
           "answer";
  }
  if (verdict == "memo") {
    if (settled) return "pure: the same content over the same inputs is the same output, forever";
    return "pure over a non-deterministic value: memoizable against that record, never a settled "
           "fact (non-deterministic: " +
           model::joinNames(sources, ", ") + ")";
  }
  if (settled) return "effect: not a fact — only the idempotent attempt may be replayed";
  return "effect over a non-deterministic value: only the idempotent attempt may be replayed, "
         "never a settled fact (non-deterministic: " +
         model::joinNames(sources, ", ") + ")";
}

void finish(Result& r) {
  std::sort(r.Sources.begin(), r.Sources.end());
  r.Sources.erase(std::unique(r.Sources.begin(), r.Sources.end()), r.Sources.end());
  r.Settled = r.Settled && r.Sources.empty();
  r.Reason = reason(r.Verdict, r.Settled, r.Sources);
}

namespace {

Result local(const model::BlockDef& def) {
  Result r;
  r.Block = def.ID;
  if (model::IsNonDeterministic(def.Kind)) {
    r.Verdict = "record";
    r.Settled = false;
    r.Sources.push_back(def.ID);
  } else if (def.Side == "pure") {
    r.Verdict = "memo";
  } else {
    r.Verdict = "attempt";
  }
  return r;
}

}  // namespace

Result Local(const model::BlockDef& def) {
  Result r = local(def);
  finish(r);
  return r;
}

Result Fold(const std::vector<const Result*>& upstream, const model::BlockDef& def) {
  Result r = local(def);
  // Each result's sources are in byte order without repeats, so they are merged, not sorted
  // again: a block far down a long graph depends on many.
  std::vector<std::string> merged;
  for (const Result* u : upstream) {
    if (u->Settled) continue;
    r.Settled = false;
    if (!std::is_sorted(u->Sources.begin(), u->Sources.end())) {
      r.Sources.insert(r.Sources.end(), u->Sources.begin(), u->Sources.end());
      std::sort(r.Sources.begin(), r.Sources.end());
      continue;
    }
    if (u->Sources == r.Sources) continue;
    merged.clear();
    merged.reserve(r.Sources.size() + u->Sources.size());
    std::set_union(std::make_move_iterator(r.Sources.begin()),
                   std::make_move_iterator(r.Sources.end()), u->Sources.begin(), u->Sources.end(),
                   std::back_inserter(merged));
    r.Sources.swap(merged);
  }
  r.Sources.erase(std::unique(r.Sources.begin(), r.Sources.end()), r.Sources.end());
  r.Settled = r.Settled && r.Sources.empty();
  r.Reason = reason(r.Verdict, r.Settled, r.Sources);
  return r;
}

base::Result<std::vector<Result>> Graph(const model::BlockGraph& graph) {
  std::vector<const model::BlockDef*> blocks;
  for (const auto& b : model::orEmpty(graph.Blocks)) blocks.push_back(&b);
  return Graph(blocks);
}

base::Result<std::vector<Result>> Graph(const std::vector<const model::BlockDef*>& blocks) {
  std::unordered_map<std::string_view, size_t> byID;
  byID.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) byID.emplace(blocks[i]->ID, i);

  enum class State { kNew, kWalking, kDone };
  std::vector<State> state(blocks.size(), State::kNew);
  std::vector<std::optional<Result>> done(blocks.size());

  // An own stack, so a long chain of references does not recurse.
  struct Frame {
    size_t block;
    size_t ref = 0;
    std::vector<size_t> targets;  // distinct known targets, in reference order
  };
  auto targetsOf = [&](size_t i) {
    std::vector<size_t> out;
    std::unordered_set<std::string_view> seen;
    for (const auto& ref : model::orEmpty(blocks[i]->Refs)) {
      if (!seen.insert(ref.To).second) continue;
      auto it = byID.find(ref.To);
      if (it != byID.end()) out.push_back(it->second);
    }
    return out;
  };

  for (size_t start = 0; start < blocks.size(); ++start) {
    if (state[start] != State::kNew) continue;
    std::vector<Frame> stack;
    state[start] = State::kWalking;
    stack.push_back(Frame{start, 0, targetsOf(start)});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.ref < top.targets.size()) {
        size_t t = top.targets[top.ref++];
        if (state[t] == State::kWalking) {
          return base::fail(
              base::errorf("cache: dependency cycle through {}", base::quote(blocks[t]->ID)));
        }
        if (state[t] == State::kDone) continue;
        state[t] = State::kWalking;
        stack.push_back(Frame{t, 0, targetsOf(t)});
        continue;
      }
      std::vector<const Result*> upstream;
      upstream.reserve(top.targets.size());
      for (size_t t : top.targets) {
        if (done[t]) upstream.push_back(&*done[t]);
      }
      done[top.block] = Fold(upstream, *blocks[top.block]);
      state[top.block] = State::kDone;
      stack.pop_back();
    }
  }
  std::vector<Result> out;
  out.reserve(blocks.size());
  for (auto& r : done) out.push_back(std::move(*r));
  return out;
}

}  // namespace core::cache

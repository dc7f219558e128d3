#include "core/cache/cache.h"

#include <algorithm>

#include "core/model/ids.h"
#include "core/model/names.h"

namespace core::cache {

using base::json::Value;

namespace {

const std::vector<std::string>& noIDs() {
  static const std::vector<std::string> kNone;
  return kNone;
}

constexpr std::string_view kRecord = "record";
constexpr std::string_view kMemo = "memo";
constexpr std::string_view kAttempt = "attempt";
constexpr std::string_view kRecordReason =
    "non-deterministic: the run is recorded as one observation, never replayed as an answer";
constexpr std::string_view kMemoReason =
    "pure: the same content over the same inputs is the same output, forever";
constexpr std::string_view kAttemptReason =
    "effect: not a fact — only the idempotent attempt may be replayed";

}  // namespace

SourceList::SourceList(std::initializer_list<std::string> ids)
    : SourceList(std::vector<std::string>(ids)) {}

SourceList::SourceList(std::vector<std::string> ids) {
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  list_ = std::make_shared<const std::vector<std::string>>(std::move(ids));
}

const std::vector<std::string>& SourceList::ids() const { return list_ ? *list_ : noIDs(); }

SourceList SourceList::merged(const SourceList& o) const {
  if (o.empty() || shares(o)) return *this;
  if (empty()) return o;
  const auto& a = ids();
  const auto& b = o.ids();
  if (std::includes(a.begin(), a.end(), b.begin(), b.end())) return *this;
  if (std::includes(b.begin(), b.end(), a.begin(), a.end())) return o;
  std::vector<std::string> both;
  both.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  SourceList out;
  out.list_ = std::make_shared<const std::vector<std::string>>(std::move(both));
  return out;
}

Value toJSON(const Result& r) {
  Value o = Value::object();
  o["block"] = r.Block;
  o["verdict"] = r.Verdict.view();
  o["reason"] = r.Reason.view();
  o["settled"] = r.Settled;
  Value sources = Value::array();
  for (const auto& s : r.Sources) sources.push_back(s);
  o["sources"] = std::move(sources);
  return o;
}

void appendJSON(std::string& out, const Result& r) {
  out += "{\"block\":";
  base::json::appendString(out, r.Block);
  out += ",\"verdict\":";
  base::json::appendString(out, r.Verdict);
  out += ",\"reason\":";
  base::json::appendString(out, r.Reason);
  out += r.Settled ? ",\"settled\":true,\"sources\":[" : ",\"settled\":false,\"sources\":[";
  bool first = true;
  for (const auto& s : r.Sources) {
    if (!first) out.push_back(',');
    first = false;
    base::json::appendString(out, s);
  }
  out += "]}";
}

std::string reason(std::string_view verdict, bool settled,
                   const std::vector<std::string>& sources) {
  if (verdict == kRecord) return std::string(kRecordReason);
  if (verdict == kMemo && settled) return std::string(kMemoReason);
  if (settled) return std::string(kAttemptReason);
  const std::string_view head =
      verdict == kMemo
          ? "pure over a non-deterministic value: memoizable against that record, never a settled "
            "fact (non-deterministic: "
          : "effect over a non-deterministic value: only the idempotent attempt may be replayed, "
            "never a settled fact (non-deterministic: ";
  // Written in one piece: every step of a large plan has one of these.
  size_t size = head.size() + 1;
  for (size_t i = 0; i < sources.size() && i < model::kListedNames; ++i) {
    size += sources[i].size() + 2;
  }
  if (sources.size() > model::kListedNames) size += 32;  // "… and N more"
  std::string out;
  out.reserve(size);
  out += head;
  model::appendNames(out, sources, ", ",
                     [](const std::string& s) -> const std::string& { return s; });
  out += ')';
  return out;
}

void finish(Result& r) {
  r.Settled = r.Settled && r.Sources.empty();
  if (r.Verdict == kRecord) {
    r.Reason = model::Text::fixed(kRecordReason);
  } else if (r.Settled) {
    r.Reason = model::Text::fixed(r.Verdict == kMemo ? kMemoReason : kAttemptReason);
  } else {
    r.Reason = model::Text(reason(r.Verdict, r.Settled, r.Sources.ids()));
  }
}

namespace {

Result local(const model::BlockDef& def) {
  Result r;
  r.Block = def.ID;
  if (model::IsNonDeterministic(def.Kind)) {
    r.Verdict = model::Text::fixed(kRecord);
    r.Settled = false;
    r.Sources = SourceList{def.ID};
  } else if (def.Side == "pure") {
    r.Verdict = model::Text::fixed(kMemo);
  } else {
    r.Verdict = model::Text::fixed(kAttempt);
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
  for (const Result* u : upstream) {
    if (u->Settled) continue;
    r.Settled = false;
    r.Sources = r.Sources.merged(u->Sources);
  }
  // One folded in with the same verdict over the very same sources has this reason already: down
  // a long graph most results do, and their reason is written once.
  for (const Result* u : upstream) {
    if (!r.Settled && !u->Settled && u->Sources.shares(r.Sources) && u->Verdict == r.Verdict) {
      r.Reason = u->Reason;
      return r;
    }
  }
  finish(r);
  return r;
}

base::Result<std::vector<Result>> Graph(const model::BlockGraph& graph) {
  std::vector<const model::BlockDef*> blocks;
  for (const auto& b : model::orEmpty(graph.Blocks)) blocks.push_back(&b);
  return Graph(blocks);
}

base::Result<std::vector<Result>> Graph(const std::vector<const model::BlockDef*>& blocks) {
  const size_t n = blocks.size();
  model::IDIndex byID(n);
  for (size_t i = 0; i < n; ++i) byID.insert(blocks[i]->ID, i);

  enum class State : unsigned char { kNew, kWalking, kDone };
  std::vector<State> state(n, State::kNew);
  std::vector<Result> out(n);
  // Which block last took each block as a target: each block is expanded once, so its own index
  // tells its targets apart without a set per block.
  std::vector<size_t> takenBy(n, n);

  // An own stack, so a long chain of references does not recurse. The distinct known targets of
  // every frame, in reference order, live in one list that grows and shrinks with the stack.
  struct Frame {
    size_t block;
    size_t first;  // where the frame's targets begin
    size_t next = first;
  };
  std::vector<size_t> targets;
  std::vector<Frame> stack;
  std::vector<const Result*> upstream;
  auto push = [&](size_t i) {
    state[i] = State::kWalking;
    const size_t first = targets.size();
    for (const auto& ref : model::orEmpty(blocks[i]->Refs)) {
      const size_t t = byID.find(ref.To);
      if (t == model::IDIndex::npos || takenBy[t] == i) continue;
      takenBy[t] = i;
      targets.push_back(t);
    }
    stack.push_back(Frame{i, first});
  };

  for (size_t start = 0; start < n; ++start) {
    if (state[start] != State::kNew) continue;
    push(start);
    while (!stack.empty()) {
      // The top frame's targets run to the end of the list.
      Frame& top = stack.back();
      if (top.next < targets.size()) {
        size_t t = targets[top.next++];
        if (state[t] == State::kWalking) {
          return base::fail(
              base::errorf("cache: dependency cycle through {}", base::quote(blocks[t]->ID)));
        }
        if (state[t] == State::kNew) push(t);
        continue;
      }
      upstream.clear();
      for (size_t k = top.first; k < targets.size(); ++k) upstream.push_back(&out[targets[k]]);
      out[top.block] = Fold(upstream, *blocks[top.block]);
      state[top.block] = State::kDone;
      targets.resize(top.first);
      stack.pop_back();
    }
  }
  return out;
}

}  // namespace core::cache

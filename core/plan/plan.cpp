#include "core/plan/plan.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "core/model/ids.h"
#include "core/model/names.h"
#include "core/model/prefetch.h"

namespace core::plan {

using base::json::Value;

Value toJSON(const Step& s) {
  Value o = Value::object();
  o["block"] = s.Block;
  o["blade"] = s.Blade.view();
  o["gated"] = s.Gated;
  o["decision"] = s.Decision.view();
  o["reason"] = s.Reason.view();
  o["wiring"] = resolve::toJSON(s.Wiring);
  o["cache"] = cache::toJSON(s.Cache);
  if (!s.Placements.empty()) {
    Value ps = Value::array();
    for (const auto& p : s.Placements) ps.push_back(lane::toJSON(p));
    o["placements"] = std::move(ps);
  }
  return o;
}

Value toJSON(const Plan& p) {
  Value o = Value::object();
  o["flow"] = p.Flow;
  if (p.Steps) {
    Value steps = Value::array();
    for (const auto& s : *p.Steps) steps.push_back(toJSON(s));
    o["steps"] = std::move(steps);
  } else {
    o["steps"] = nullptr;
  }
  return o;
}

namespace {

template <typename Texts>
void appendTexts(std::string& out, const Texts& texts) {
  out.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    base::json::appendString(out, texts[i]);
  }
  out.push_back(']');
}

void appendWiring(std::string& out, const resolve::Wiring& w) {
  out += "{\"consumer\":";
  base::json::appendString(out, w.Consumer);
  out += ",\"matches\":[";
  for (size_t i = 0; i < w.Matches.size(); ++i) {
    const resolve::Match& m = w.Matches[i];
    out += i > 0 ? ",{\"input\":" : "{\"input\":";
    base::json::appendString(out, m.Input);
    out += ",\"from\":";
    base::json::appendString(out, m.From);
    out += ",\"path\":";
    appendTexts(out, m.Path);
    out += ",\"type\":";
    base::json::appendString(out, m.Type);
    out.push_back('}');
  }
  out += "],\"gaps\":[";
  for (size_t i = 0; i < w.Gaps.size(); ++i) {
    const resolve::Gap& g = w.Gaps[i];
    out += i > 0 ? ",{\"input\":" : "{\"input\":";
    base::json::appendString(out, g.Input);
    out += ",\"type\":";
    base::json::appendString(out, g.Type);
    out += ",\"reason\":";
    base::json::appendString(out, g.Reason);
    out.push_back('}');
  }
  out += "]}";
}

}  // namespace

void appendJSON(std::string& out, const Step& s) {
  out += "{\"block\":";
  base::json::appendString(out, s.Block);
  out += ",\"blade\":";
  base::json::appendString(out, s.Blade);
  out += s.Gated ? ",\"gated\":true,\"decision\":" : ",\"gated\":false,\"decision\":";
  base::json::appendString(out, s.Decision);
  out += ",\"reason\":";
  base::json::appendString(out, s.Reason);
  out += ",\"wiring\":";
  appendWiring(out, s.Wiring);
  out += ",\"cache\":";
  cache::appendJSON(out, s.Cache);
  if (!s.Placements.empty()) {
    // Placements come only with lane offers, which a large answer does not carry.
    out += ",\"placements\":[";
    for (size_t i = 0; i < s.Placements.size(); ++i) {
      if (i > 0) out.push_back(',');
      base::json::appendTo(out, lane::toJSON(s.Placements[i]));
    }
    out.push_back(']');
  }
  out.push_back('}');
}

void appendJSON(std::string& out, const Plan& p) { appendJSON(out, p, SIZE_MAX, nullptr); }

bool appendJSON(std::string& out, const Plan& p, size_t piece,
                const std::function<bool(std::string&)>& flush) {
  out += "{\"flow\":";
  base::json::appendString(out, p.Flow);
  if (!p.Steps) {
    out += ",\"steps\":null}";
    return true;
  }
  out += ",\"steps\":[";
  for (size_t i = 0; i < p.Steps->size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJSON(out, (*p.Steps)[i]);
    if (out.size() >= piece && !flush(out)) return false;
  }
  out += "]}";
  return true;
}

namespace {

constexpr std::string_view kRun = "run";
constexpr std::string_view kGated = "gated";
constexpr std::string_view kDenied = "denied";
constexpr std::string_view kPure = "pure";
constexpr std::string_view kNeedsApproval = "effect requires approval";
constexpr std::string_view kNoCapabilities = "effect declares no capabilities (default-closed)";

std::pair<model::Text, model::Text> fixed(const std::string_view& decision,
                                          const std::string_view& reason) {
  return {model::Text::fixed(decision), model::Text::fixed(reason)};
}

std::pair<model::Text, model::Text> made(const std::string_view& decision,
                                         std::string_view reason) {
  return {model::Text::fixed(decision), model::Text(reason)};
}

}  // namespace

std::pair<model::Text, model::Text> decide(std::string_view blade,
                                           const std::vector<std::string>& capabilities,
                                           const CapabilityPolicy* policy) {
  if (blade != "effect") return fixed(kRun, kPure);
  if (policy == nullptr) return fixed(kGated, kNeedsApproval);
  if (capabilities.empty()) return fixed(kGated, kNoCapabilities);
  auto rule = [&](const std::string& cap) -> std::string_view {
    auto it = policy->Rules.find(cap);
    return it == policy->Rules.end() ? std::string_view{} : std::string_view(it->second);
  };
  for (const auto& cap : capabilities) {
    if (rule(cap) == "deny") return made(kDenied, "policy: " + cap + "=deny");
  }
  std::string all;
  for (const auto& cap : capabilities) {
    std::string_view r = rule(cap);
    if (r == "run") {
      if (!all.empty()) all += ", ";
      all += cap + "=run";
      continue;
    }
    if (r == "gate") return made(kGated, "policy: " + cap + "=gate");
    return made(kGated, "no policy rule for " + cap + " (default-closed)");
  }
  return made(kRun, "policy: " + all);
}

std::optional<base::Error> deadRules(const CapabilityPolicy* policy,
                                     const std::set<std::string, std::less<>>& declared) {
  if (policy == nullptr) return std::nullopt;
  std::string dead;
  // The rule table is a sorted map, so the dead keys come out in byte order.
  for (const auto& [cap, _] : policy->Rules) {
    if (declared.contains(cap)) continue;
    if (!dead.empty()) dead += ", ";
    dead += cap;
  }
  if (dead.empty()) return std::nullopt;
  return base::errorf(
      "policy rules for undeclared capabilities: {} (a dead rule is a typo by another name)", dead);
}

cache::Result foldCache(const resolve::Wiring& wiring,
                        const std::unordered_map<std::string, cache::Result>& results,
                        const model::BlockDef& def) {
  std::vector<const cache::Result*> upstream;
  std::unordered_set<std::string_view> seen;
  for (const auto& m : wiring.Matches) {
    if (!seen.insert(m.From).second) continue;
    auto it = results.find(m.From);
    if (it != results.end()) upstream.push_back(&it->second);
  }
  return cache::Fold(upstream, def);
}

std::optional<std::pair<model::Text, model::Text>> placementDecision(
    const std::vector<lane::Placement>& placements) {
  for (const auto& p : placements) {
    if (!p.Placed && !p.Need.Class.empty()) {
      return made(kDenied, "no lane covers " + p.Need.Effect + " class:" + p.Need.Class);
    }
  }
  return std::nullopt;
}

namespace {

void place(Step& step, const model::BlockDef& def,
           const std::optional<std::vector<lane::Offer>>& offers, const lane::Preference& pref) {
  if (!offers) return;
  step.Placements = lane::Place(def, *offers, pref);
  if (auto d = placementDecision(step.Placements); d && step.Decision != kDenied) {
    step.Decision = std::move(d->first);
    step.Reason = std::move(d->second);
  }
}

void noteGaps(std::vector<std::string>& lines, const std::string& block, const resolve::Wiring& w) {
  for (const auto& g : w.Gaps) lines.push_back(block + "." + g.Input + ": " + g.Reason);
}

std::optional<base::Error> seamsError(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  return base::Error("unresolved seams:\n  " + model::joinNames(lines, "\n  "));
}

std::vector<std::string> effects(const model::BlockDef& def) {
  std::vector<std::string> out;
  out.reserve(def.Capabilities.size());
  for (const auto& c : def.Capabilities) out.push_back(c.Effect);
  return out;
}

}  // namespace

Built BuildWith(std::string_view name, const std::vector<schema::Block>& blocks,
                const CapabilityPolicy* policy,
                const std::optional<std::vector<lane::Offer>>& offers,
                const lane::Preference& pref) {
  Built out;
  out.plan.Flow = std::string(name);
  out.plan.Steps.emplace();
  if (policy != nullptr) {
    std::set<std::string, std::less<>> declared;
    for (const auto& b : blocks) declared.insert(b.Capabilities.begin(), b.Capabilities.end());
    if (auto err = deadRules(policy, declared)) {
      out.error = std::move(err);
      return out;
    }
  }
  auto& steps = *out.plan.Steps;
  steps.reserve(blocks.size());
  resolve::Index producers;
  std::unordered_map<std::string, cache::Result> results;
  std::vector<std::string> gaps;
  for (const auto& b : blocks) {
    model::BlockDef def = schema::BlockDef(b);
    Step step;
    step.Block = b.Name;
    step.Blade = model::Text::among(model::sides, b.Blade);
    step.Gated = b.Blade == "effect";
    step.Wiring = producers.wire(def);
    std::tie(step.Decision, step.Reason) = decide(b.Blade, b.Capabilities, policy);
    step.Cache = foldCache(step.Wiring, results, def);
    results.insert_or_assign(def.ID, step.Cache);
    place(step, def, offers, pref);
    noteGaps(gaps, b.Name, step.Wiring);
    producers.add(resolve::Producer{def.ID, model::orEmpty(def.Outputs)});
    steps.push_back(std::move(step));
  }
  out.error = seamsError(gaps);
  return out;
}

Built BuildWithPolicy(std::string_view name, const std::vector<schema::Block>& blocks,
                      const CapabilityPolicy* policy) {
  return BuildWith(name, blocks, policy, std::nullopt, lane::Preference{});
}

Built Build(std::string_view name, const std::vector<schema::Block>& blocks) {
  return BuildWithPolicy(name, blocks, nullptr);
}

namespace {

using model::prefetchList;

// The members of a block that planning reads.
void prefetchMembers(const model::BlockDef& b) {
  for (const void* p :
       {static_cast<const void*>(&b.ID), static_cast<const void*>(&b.Kind),
        static_cast<const void*>(&b.Side), static_cast<const void*>(&b.Inputs),
        static_cast<const void*>(&b.Outputs), static_cast<const void*>(&b.Capabilities)}) {
    __builtin_prefetch(p);
  }
}

// The blocks reachable from the root over "uses", each after its dependencies, and the targets of
// every block's references. The targets are looked up in one pass down the list, which reads the
// blocks in the order they lie in memory; the walk and the planning read them from there, not
// from the blocks. A list of blocks in memory is far from 2^32 entries, so places are 32 bits.
struct Ordered {
  static constexpr uint32_t kNoPlace = UINT32_MAX;
  struct Target {
    uint32_t place;  // kNoPlace for an id that is not among the blocks
    bool uses;
  };
  std::vector<const model::BlockDef*> blocks;
  std::vector<uint32_t> places;  // blocks[k] is the list's block places[k]
  // The targets of the list's block b's references, in order, are targets[first[b], first[b + 1]).
  std::vector<Target> targets;
  std::vector<uint32_t> first;
};

// One pass down the list puts each block's id into `byID` and looks up its references' targets
// among the blocks before it; a target not found yet is looked up again once every id is in.
Ordered refsOf(const std::vector<model::BlockDef>& blocks, model::IDIndex& byID) {
  Ordered out;
  const size_t n = blocks.size();
  out.first.reserve(n + 1);
  // The ids and targets of the blocks a few places on are hashed, and their slots asked for,
  // before the ones at hand are written and looked up.
  constexpr size_t kAhead = 4;
  uint64_t ids[kAhead];
  std::vector<uint64_t> hashes;  // of the references of the blocks from `head` on, in order
  size_t head = 0;
  auto hashAhead = [&](size_t i) {
    ids[i % kAhead] = model::IDIndex::hashOf(blocks[i].ID);
    byID.prefetch(ids[i % kAhead]);
    for (const auto& ref : model::orEmpty(blocks[i].Refs)) {
      const uint64_t h = model::IDIndex::hashOf(ref.To);
      byID.prefetch(h);
      hashes.push_back(h);
    }
  };
  // The references not found in the pass: their targets' places and their texts.
  std::vector<std::pair<size_t, const std::string*>> ahead;
  for (size_t i = 0; i < std::min(kAhead, n); ++i) hashAhead(i);
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kAhead < n) {
      __builtin_prefetch(&blocks[i + 2 * kAhead].ID);
      prefetchList(blocks[i + 2 * kAhead].Refs);
    }
    const uint64_t id = ids[i % kAhead];
    if (i + kAhead < n) hashAhead(i + kAhead);
    byID.insert(blocks[i].ID, id, i);
    out.first.push_back(static_cast<uint32_t>(out.targets.size()));
    for (const auto& ref : model::orEmpty(blocks[i].Refs)) {
      const size_t place = byID.find(ref.To, hashes[head++]);
      if (place == model::IDIndex::npos) ahead.emplace_back(out.targets.size(), &ref.To);
      out.targets.push_back(
          {place == model::IDIndex::npos ? Ordered::kNoPlace : static_cast<uint32_t>(place),
           ref.Kind == "uses"});
    }
    if (head >= 1024) {
      hashes.erase(hashes.begin(), hashes.begin() + static_cast<long>(head));
      head = 0;
    }
  }
  out.first.push_back(static_cast<uint32_t>(out.targets.size()));
  for (const auto& [j, to] : ahead) {
    const size_t place = byID.find(*to);
    if (place != model::IDIndex::npos) out.targets[j].place = static_cast<uint32_t>(place);
  }
  return out;
}

// The walk from the root over "uses": each block after its dependencies.
base::Status walk(Ordered& out, const std::vector<model::BlockDef>& blocks, size_t root) {
  const size_t n = blocks.size();
  enum class State : unsigned char { kNew, kWalking, kDone };
  std::vector<State> state(n, State::kNew);
  struct Frame {
    uint32_t block;
    uint32_t next;  // the next of its targets
  };
  std::vector<Frame> stack;
  auto push = [&](uint32_t b) {
    state[b] = State::kWalking;
    stack.push_back(Frame{b, out.first[b]});
  };
  push(static_cast<uint32_t>(root));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == out.first[top.block + 1]) {
      state[top.block] = State::kDone;
      out.blocks.push_back(&blocks[top.block]);
      out.places.push_back(top.block);
      stack.pop_back();
      continue;
    }
    const Ordered::Target target = out.targets[top.next++];
    if (!target.uses) continue;
    const uint32_t to = target.place;
    if (to == Ordered::kNoPlace) {
      const model::BlockDef& b = blocks[top.block];
      const size_t ref = top.next - 1 - out.first[top.block];
      return base::fail(base::errorf("block {} uses missing dependency {}", base::quote(b.ID),
                                     base::quote(model::orEmpty(b.Refs)[ref].To)));
    }
    if (state[to] == State::kDone) continue;
    if (state[to] == State::kWalking) {
      std::string chain;
      for (const auto& f : stack) chain += blocks[f.block].ID + " → ";
      chain += blocks[to].ID;
      return base::fail(base::errorf("dependency cycle: {}", chain));
    }
    push(to);
  }
  return {};
}

}  // namespace

Built BuildGraphWith(const model::BlockGraph& graph, const CapabilityPolicy* policy,
                     const std::optional<std::vector<lane::Offer>>& offers,
                     const lane::Preference& pref) {
  Built out;
  out.plan.Flow = graph.ID;
  const auto& blocks = model::orEmpty(graph.Blocks);
  model::IDIndex byID(blocks.size());
  Ordered ordered = refsOf(blocks, byID);
  const size_t root = byID.find(graph.Root);
  if (root == model::IDIndex::npos) {
    out.error = base::errorf("root {} is not among the blocks", base::quote(graph.Root));
    return out;
  }
  if (policy != nullptr) {
    std::set<std::string, std::less<>> declared;
    for (const auto& b : blocks) {
      for (const auto& c : b.Capabilities) declared.insert(c.Effect);
    }
    if (auto err = deadRules(policy, declared)) {
      out.error = std::move(err);
      return out;
    }
  }
  if (auto walked = walk(ordered, blocks, root); !walked) {
    out.error = walked.error();
    return out;
  }
  // The reachable blocks in their order, as they are: copying them would cost more than planning.
  const std::vector<const model::BlockDef*>& sub = ordered.blocks;
  constexpr size_t kNone = model::IDIndex::npos;
  // Each block's step, or none for a block out of the plan.
  std::vector<size_t> stepOf(blocks.size(), kNone);
  for (size_t k = 0; k < sub.size(); ++k) stepOf[ordered.places[k]] = k;

  // One pass plans each block while it is at hand: its wiring as ResolveGraph gives it, its
  // cache verdict as cache::Graph gives it over the same blocks. Uses point to earlier steps by
  // the order; only when some other reference points ahead is the cache walked apart.
  std::vector<Step> steps;
  steps.reserve(sub.size());
  std::vector<std::string> gaps;
  resolve::GraphWirer wirer;
  std::vector<const model::BlockDef*> producers;
  std::vector<const cache::Result*> upstream;
  // The step that last took each step as a producer, and as upstream: each counts once.
  std::vector<size_t> usedBy(sub.size(), kNone), takenBy(sub.size(), kNone);
  bool backward = true;
  constexpr size_t kAhead = 4;
  for (size_t k = 0; k < sub.size(); ++k) {
    // A block's own members two steps of look-ahead away, its ports one: the ports it reads as a
    // consumer, and those its consumers read next.
    if (k + 2 * kAhead < sub.size()) prefetchMembers(*sub[k + 2 * kAhead]);
    if (k + kAhead < sub.size()) {
      prefetchList(sub[k + kAhead]->Inputs);
      prefetchList(sub[k + kAhead]->Outputs);
    }
    const model::BlockDef& def = *sub[k];
    producers.clear();
    upstream.clear();
    const uint32_t b = ordered.places[k];
    for (uint32_t j = ordered.first[b]; j < ordered.first[b + 1]; ++j) {
      const Ordered::Target& target = ordered.targets[j];
      const size_t t = target.place == Ordered::kNoPlace ? kNone : stepOf[target.place];
      if (t == kNone) continue;
      if (target.uses && usedBy[t] != k) {
        usedBy[t] = k;
        producers.push_back(sub[t]);
      }
      if (takenBy[t] == k) continue;
      takenBy[t] = k;
      if (t < k) {
        upstream.push_back(&steps[t].Cache);
      } else {
        backward = false;
      }
    }
    Step& step = steps.emplace_back();
    step.Block = def.ID;
    step.Blade = model::Text::among(model::sides, def.Side);
    step.Gated = def.Side == "effect";
    // Without a policy the capabilities are not looked at.
    std::tie(step.Decision, step.Reason) =
        decide(def.Side, policy != nullptr ? effects(def) : std::vector<std::string>{}, policy);
    step.Wiring = wirer.wire(producers, def);
    if (backward) step.Cache = cache::Fold(upstream, def);
    place(step, def, offers, pref);
    noteGaps(gaps, def.ID, step.Wiring);
  }
  if (!backward) {
    auto caches = cache::Graph(sub);
    if (!caches) {
      out.error = caches.error();
      return out;
    }
    for (size_t k = 0; k < sub.size(); ++k) steps[k].Cache = std::move((*caches)[k]);
  }
  out.plan.Steps = std::move(steps);
  out.error = seamsError(gaps);
  return out;
}

}  // namespace core::plan

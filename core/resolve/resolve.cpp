#include "core/resolve/resolve.h"

#include <string_view>
#include <unordered_set>

#include "core/model/names.h"

namespace core::resolve {

using base::json::Value;

namespace {

Value texts(const std::vector<std::string>& v) {
  Value a = Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

std::string nameTypeKey(std::string_view name, std::string_view type) {
  std::string k(name);
  k.push_back('\0');
  k.append(type);
  return k;
}

Match matchOf(const Candidate& c, const model::Port& input) {
  return Match{input.Name, c.From, c.Path, c.Type};
}

// The reason of an ambiguous or missing match, from the candidates it found.
template <typename List, typename Get>
Outcome decide(const List& exact, const List& typed, const model::Port& input, Get&& get) {
  auto label = [&](const auto& item) { return get(item).Label(); };
  if (exact.size() == 1) return Outcome{matchOf(get(exact.front()), input), ""};
  if (exact.size() > 1) {
    return Outcome{std::nullopt, "ambiguous seam: " + std::to_string(exact.size()) +
                                     " outputs named " + input.Name + " of type " + input.Type +
                                     " (" + model::joinNames(exact, ", ", label) + ")"};
  }
  if (typed.size() == 1) return Outcome{matchOf(get(typed.front()), input), ""};
  if (typed.empty()) {
    return Outcome{std::nullopt, "no producer output exposes type " + input.Type};
  }
  return Outcome{std::nullopt, "ambiguous seam: " + std::to_string(typed.size()) +
                                   " outputs of type " + input.Type + " (" +
                                   model::joinNames(typed, ", ", label) +
                                   ") — rename one for an exact name+type match"};
}

Wiring wireWith(const model::BlockDef& consumer, auto&& best) {
  Wiring w;
  w.Consumer = consumer.ID;
  for (const auto& in : model::orEmpty(consumer.Inputs)) {
    Outcome o = best(in);
    if (o.Matched) {
      w.Matches.push_back(std::move(*o.Matched));
    } else if (o.Reason.starts_with("ambiguous") || in.Required) {
      w.Gaps.push_back(Gap{in.Name, in.Type, std::move(o.Reason)});
    }
  }
  return w;
}

}  // namespace

Value toJSON(const Match& m) {
  Value o = Value::object();
  o["input"] = m.Input;
  o["from"] = m.From;
  o["path"] = texts(m.Path);
  o["type"] = m.Type;
  return o;
}

Value toJSON(const Gap& g) {
  Value o = Value::object();
  o["input"] = g.Input;
  o["type"] = g.Type;
  o["reason"] = g.Reason;
  return o;
}

Value toJSON(const Wiring& w) {
  Value o = Value::object();
  o["consumer"] = w.Consumer;
  Value matches = Value::array();
  for (const auto& m : w.Matches) matches.push_back(toJSON(m));
  Value gaps = Value::array();
  for (const auto& g : w.Gaps) gaps.push_back(toJSON(g));
  o["matches"] = std::move(matches);
  o["gaps"] = std::move(gaps);
  return o;
}

std::string Candidate::Label() const {
  std::string s = From;
  for (const auto& p : Path) {
    s += '.';
    s += p;
  }
  return s;
}

std::vector<Candidate> flatten(const Producer& p) {
  std::vector<Candidate> out;
  // Depth first with an own stack: a port, then its fields in order, to any depth.
  struct Item {
    const model::Port* port;
    std::vector<std::string> path;
  };
  std::vector<Item> stack;
  for (auto it = p.Outputs.rbegin(); it != p.Outputs.rend(); ++it) {
    stack.push_back(Item{&*it, {it->Name}});
  }
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    out.push_back(Candidate{p.BlockID, item.path, item.port->Type});
    const auto& fields = item.port->Fields;
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
      std::vector<std::string> path = item.path;
      path.push_back(it->Name);
      stack.push_back(Item{&*it, std::move(path)});
    }
  }
  return out;
}

Outcome bestMatch(const std::vector<Candidate>& candidates, const model::Port& input) {
  std::vector<const Candidate*> exact, typed;
  for (const auto& c : candidates) {
    if (c.Type != input.Type) continue;
    typed.push_back(&c);
    if (c.Name() == input.Name) exact.push_back(&c);
  }
  return decide(exact, typed, input, [](const Candidate* c) -> const Candidate& { return *c; });
}

void Index::add(const Producer& p) {
  for (auto& c : flatten(p)) {
    size_t i = candidates_.size();
    byNameType_[nameTypeKey(c.Name(), c.Type)].push_back(i);
    byType_[c.Type].push_back(i);
    candidates_.push_back(std::move(c));
  }
}

Outcome Index::best(const model::Port& input) const {
  static const std::vector<size_t> kNone;
  auto e = byNameType_.find(nameTypeKey(input.Name, input.Type));
  auto t = byType_.find(input.Type);
  const auto& exact = e == byNameType_.end() ? kNone : e->second;
  const auto& typed = t == byType_.end() ? kNone : t->second;
  return decide(exact, typed, input,
                [this](size_t i) -> const Candidate& { return candidates_[i]; });
}

Wiring Index::wire(const model::BlockDef& consumer) const {
  return wireWith(consumer, [this](const model::Port& in) { return best(in); });
}

Wiring Resolve(const std::vector<Producer>& producers, const model::BlockDef& consumer) {
  Index index;
  for (const auto& p : producers) index.add(p);
  return index.wire(consumer);
}

std::vector<Wiring> ResolveGraph(const model::BlockGraph& graph) {
  std::vector<const model::BlockDef*> blocks;
  for (const auto& b : model::orEmpty(graph.Blocks)) blocks.push_back(&b);
  return ResolveGraph(blocks);
}

std::vector<Wiring> ResolveGraph(const std::vector<const model::BlockDef*>& blocks) {
  std::unordered_map<std::string_view, const model::BlockDef*> byID;
  byID.reserve(blocks.size());
  for (const auto* b : blocks) byID.emplace(b->ID, b);
  std::vector<Wiring> out;
  out.reserve(blocks.size());
  // A block has few producers: their candidates are scanned, as an index of them would cost more
  // to build than it saves. The candidates keep producer order, so the answer is the index's.
  std::vector<Candidate> candidates;
  std::unordered_set<std::string_view> seen;
  for (const auto* b : blocks) {
    candidates.clear();
    seen.clear();
    for (const auto& ref : model::orEmpty(b->Refs)) {
      if (ref.Kind != "uses" || !seen.insert(ref.To).second) continue;
      auto it = byID.find(ref.To);
      if (it == byID.end()) continue;
      for (auto& c : flatten(Producer{it->second->ID, model::orEmpty(it->second->Outputs)})) {
        candidates.push_back(std::move(c));
      }
    }
    out.push_back(wireWith(*b, [&](const model::Port& in) { return bestMatch(candidates, in); }));
  }
  return out;
}

}  // namespace core::resolve

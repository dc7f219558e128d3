#include "core/resolve/resolve.h"

#include <string_view>

#include "core/model/ids.h"
#include "core/model/names.h"

namespace core::resolve {

using base::json::Value;

namespace {

template <typename Texts>
Value texts(const Texts& v) {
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

// The match, or the reason of an ambiguous or missing one, from the candidates found: `label`
// names a candidate in a reason, `make` turns the chosen one into its match.
template <typename List, typename Label, typename Make>
Outcome decide(const List& exact, const List& typed, const model::Port& input, Label&& label,
               Make&& make) {
  if (exact.size() == 1) return Outcome{make(exact.front()), ""};
  if (exact.size() > 1) {
    return Outcome{std::nullopt, "ambiguous seam: " + std::to_string(exact.size()) +
                                     " outputs named " + input.Name + " of type " + input.Type +
                                     " (" + model::joinNames(exact, ", ", label) + ")"};
  }
  if (typed.size() == 1) return Outcome{make(typed.front()), ""};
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
  const auto& inputs = model::orEmpty(consumer.Inputs);
  // Most inputs are matched: one allocation instead of growing.
  w.Matches.reserve(inputs.size());
  for (const auto& in : inputs) {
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

PortPath::PortPath(std::initializer_list<std::string> names) {
  reserve(names.size());
  for (const auto& n : names) push_back(n);
}

PortPath::PortPath(const std::vector<std::string>& names) {
  reserve(names.size());
  for (const auto& n : names) push_back(n);
}

PortPath::PortPath(const PortPath& o)
    : first_(o.first_),
      rest_(o.rest_ ? std::make_unique<std::vector<std::string>>(*o.rest_) : nullptr),
      held_(o.held_) {}

PortPath& PortPath::operator=(const PortPath& o) {
  if (this != &o) *this = PortPath(o);
  return *this;
}

PortPath& PortPath::operator=(PortPath&& o) noexcept {
  first_ = std::move(o.first_);
  rest_ = std::move(o.rest_);
  held_ = std::exchange(o.held_, false);
  return *this;
}

void PortPath::reserve(size_t n) {
  if (n <= 1) return;
  if (!rest_) rest_ = std::make_unique<std::vector<std::string>>();
  rest_->reserve(n - 1);
}

void PortPath::push_back(std::string name) {
  if (!held_) {
    first_ = std::move(name);
    held_ = true;
    return;
  }
  if (!rest_) rest_ = std::make_unique<std::vector<std::string>>();
  rest_->push_back(std::move(name));
}

PortPath::operator std::vector<std::string>() const { return {begin(), end()}; }

bool operator==(const PortPath& a, const PortPath& b) {
  if (a.held_ != b.held_ || a.first_ != b.first_ || a.restSize() != b.restSize()) return false;
  return a.restSize() == 0 || *a.rest_ == *b.rest_;
}

bool operator==(const PortPath& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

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
  return decide(
      exact, typed, input, [](const Candidate* c) { return c->Label(); },
      [&](const Candidate* c) { return matchOf(*c, input); });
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
  return decide(
      exact, typed, input, [this](size_t i) { return candidates_[i].Label(); },
      [&](size_t i) { return matchOf(candidates_[i], input); });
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
  model::IDIndex byID(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) byID.insert(blocks[i]->ID, i);
  std::vector<Wiring> out;
  out.reserve(blocks.size());
  GraphWirer wirer;
  std::vector<const model::BlockDef*> producers;
  // Which block last took each block as a producer, so each is taken once without a set.
  std::vector<size_t> takenBy(blocks.size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    producers.clear();
    for (const auto& ref : model::orEmpty(blocks[i]->Refs)) {
      if (ref.Kind != "uses") continue;
      const size_t p = byID.find(ref.To);
      if (p == model::IDIndex::npos || takenBy[p] == i) continue;
      takenBy[p] = i;
      producers.push_back(blocks[p]);
    }
    out.push_back(wirer.wire(producers, *blocks[i]));
  }
  return out;
}

Wiring GraphWirer::wire(const std::vector<const model::BlockDef*>& producers,
                        const model::BlockDef& consumer) {
  // The producers' outputs and their fields, depth first after each port as flatten gives them,
  // held as places in the producers instead of copies.
  items_.clear();
  names_.clear();
  for (const model::BlockDef* p : producers) {
    const auto& outputs = model::orEmpty(p->Outputs);
    stack_.clear();
    for (auto it = outputs.rbegin(); it != outputs.rend(); ++it) stack_.push_back({&*it, 0});
    while (!stack_.empty()) {
      auto [port, depth] = stack_.back();
      stack_.pop_back();
      // Depth first, the item before shares this one's ports above: they begin its path.
      const size_t path = names_.size();
      if (depth > 0) {
        const Item& above = items_.back();
        for (size_t k = 0; k < depth; ++k) names_.push_back(names_[above.path + k]);
      }
      names_.push_back(&port->Name);
      items_.push_back(Item{&p->ID, port, path, depth + 1});
      for (auto it = port->Fields.rbegin(); it != port->Fields.rend(); ++it) {
        stack_.push_back({&*it, depth + 1});
      }
    }
  }
  auto label = [this](const Item* c) {
    std::string s = *c->from;
    for (size_t k = 0; k < c->size; ++k) {
      s += '.';
      s += *names_[c->path + k];
    }
    return s;
  };
  return wireWith(consumer, [&](const model::Port& in) {
    exact_.clear();
    typed_.clear();
    for (const Item& c : items_) {
      if (c.port->Type != in.Type) continue;
      typed_.push_back(&c);
      if (c.port->Name == in.Name) exact_.push_back(&c);
    }
    return decide(exact_, typed_, in, label, [&](const Item* c) {
      Match m{in.Name, *c->from, {}, c->port->Type};
      m.Path.reserve(c->size);
      for (size_t k = 0; k < c->size; ++k) m.Path.push_back(*names_[c->path + k]);
      return m;
    });
  });
}

}  // namespace core::resolve

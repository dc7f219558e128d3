#include "core/schema/laws.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "core/model/ids.h"
#include "core/model/prefetch.h"

namespace core::schema {

using base::quote;

std::string Issue::String() const { return Path + ": " + Msg; }

base::json::Value toJSON(const Issue& i) {
  base::json::Value o = base::json::Value::object();
  o["path"] = i.Path;
  o["msg"] = i.Msg;
  return o;
}

namespace {

using Names = std::unordered_set<std::string_view>;

struct PairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const std::hash<std::string_view> h;
    return h(p.first) * 31 + h(p.second);
  }
};

// What one list has held so far. A block's lists are short, so they are compared in turn, with
// no allocation; a long one moves to a set.
template <typename Key, typename Hash = std::hash<Key>>
class Seen {
 public:
  // True when the key is new.
  bool insert(const Key& k) {
    if (n_ < kFew) {
      for (size_t i = 0; i < n_; ++i) {
        if (few_[i] == k) return false;
      }
      few_[n_++] = k;
      return true;
    }
    if (many_.empty()) many_.insert(few_.begin(), few_.end());
    return many_.insert(k).second;
  }

 private:
  static constexpr size_t kFew = 8;
  std::array<Key, kFew> few_{};
  size_t n_ = 0;
  std::unordered_set<Key, Hash> many_;
};

bool blank(std::string_view s) { return base::trimUnicodeView(s).empty(); }

class Laws {
 public:
  explicit Laws(std::vector<Issue>& out) : out_(out) {}

  void add(std::string path, std::string msg) { out_.push_back({std::move(path), std::move(msg)}); }

  // ---- contracts ----

  void flow(const Flow& f) {
    if (f.Name.empty()) add("flow", "name is required");
    const auto& blocks = model::orEmpty(f.Blocks);
    if (blocks.empty()) add("flow", "at least one block is required");
    Names names;
    names.reserve(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) block(blocks[i], i, names);
  }

  void block(const Block& b, size_t i, Names& names) {
    const std::string at = fmt::format("blocks[{}] {}", i, b.Name);
    if (b.Name.empty()) {
      add(at, "name is required");
    } else if (!names.insert(b.Name).second) {
      add(at, fmt::format("duplicate block name {}", quote(b.Name)));
    }
    const bool known = model::categoryOf(b.Kind).has_value();
    if (!known) add(at, fmt::format("unknown kind {}", quote(b.Kind)));
    const bool pure = b.Blade == "pure";
    if (pure && known && b.Kind != "deterministic") {
      add(at, fmt::format("blade \"pure\" requires kind \"deterministic\", got {}", quote(b.Kind)));
    }
    if (pure && !b.Capabilities.empty()) {
      add(at, "a pure block declares no capabilities (the effect surface is the RIGHT side)");
    }
    if (pure && b.Cost && b.Cost->Model != "free") {
      add(at, fmt::format("a pure block is free by law, got cost model {}", quote(b.Cost->Model)));
    }
    if (b.Blade == "effect" && b.Body) {
      add(at, "an effect block cannot carry a builtin body in v0 (effects stop at the gate)");
    }
    if (!pure && b.Blade != "effect") {
      add(at, fmt::format("blade must be \"pure\" or \"effect\", got {}", quote(b.Blade)));
    }
    contractPorts(b.In, at + ".in");
    contractPorts(b.Out, at + ".out");
    std::vector<model::Capability> caps;
    caps.reserve(b.Capabilities.size());
    for (size_t j = 0; j < b.Capabilities.size(); ++j) {
      if (blank(b.Capabilities[j])) {
        add(fmt::format("{}.capabilities[{}]", at, j),
            "capability must be a non-empty abstract effect id");
      }
      caps.push_back(model::Capability{b.Capabilities[j], {}, {}});
    }
    nonDeterminism(b.Kind, caps, at);
    if (b.Cost) contractCost(*b.Cost, at + ".cost");
    if (b.Body) {
      if (!model::holds(model::builtinSet, b.Body->Builtin)) {
        add(at + ".body",
            fmt::format("unknown builtin {} (v0 set: const, template, transform, filter, module)",
                        quote(b.Body->Builtin)));
      } else if (b.Body->Builtin == "module") {
        module(b, at + ".body");
      }
    }
    if (!b.Tests.empty() && !pure) {
      add(at, "only pure blocks may carry tests (effect is non-deterministic)");
    }
    if (!b.Tests.empty() && !b.Body) {
      add(at, "a block with tests must declare an executable body to run them");
    }
    Names tests;
    for (size_t k = 0; k < b.Tests.size(); ++k) {
      const model::TestCase& t = b.Tests[k];
      const std::string tp = fmt::format("{}.tests[{}] {}", at, k, t.Name);
      if (t.Name.empty()) {
        add(tp, "test name is required");
      } else if (!tests.insert(t.Name).second) {
        add(tp, fmt::format("duplicate test name {}", quote(t.Name)));
      }
      if (!t.In) add(tp, "test in (input values) is required");
      if (!t.Expect) add(tp, "test expect (output values) is required");
    }
  }

  void contractPorts(const std::vector<model::Port>& ports, const std::string& base) {
    Names names;
    for (size_t j = 0; j < ports.size(); ++j) {
      const model::Port& p = ports[j];
      const std::string at = fmt::format("{}[{}] {}", base, j, p.Name);
      if (p.Name.empty()) {
        add(at, "port name is required");
      } else if (!names.insert(p.Name).second) {
        add(at, fmt::format("duplicate port name {}", quote(p.Name)));
      }
      if (p.Type.empty()) add(at, "port type is required");
      Names fields;
      for (size_t k = 0; k < p.Fields.size(); ++k) {
        const model::Port& f = p.Fields[k];
        const std::string fp = fmt::format("{}.fields[{}] {}", at, k, f.Name);
        if (f.Name.empty()) {
          add(fp, "field name is required");
        } else if (!fields.insert(f.Name).second) {
          add(fp, fmt::format("duplicate field name {}", quote(f.Name)));
        }
        if (f.Type.empty()) add(fp, "field type is required");
        if (!f.Fields.empty()) add(fp, "flat records only in v0 — a field cannot have fields");
      }
    }
  }

  // A contract's cost is optional, so one that is present must name a model.
  void contractCost(const model::CostSurface& c, const std::string& at) {
    if (c.Model == "free") return;
    if (c.Model == "fixed" || c.Model == "metered") return surface(c, at);
    add(at, fmt::format("unknown cost model {}", quote(c.Model)));
  }

  void surface(const model::CostSurface& c, const std::string& at) {
    if (c.Model == "fixed" && !c.Fixed) {
      add(at, "cost model \"fixed\" requires the fixed surface");
    } else if (c.Model == "metered" && !c.Metered) {
      add(at, "cost model \"metered\" requires the metered surface");
    } else if (c.Model == "metered" && blank(c.Metered->Unit)) {
      add(at,
          "cost model \"metered\" requires a unit (what is counted: \"1K tokens\", \"read\", "
          "\"request\")");
    }
  }

  void module(const Block& b, const std::string& at) {
    if (b.Blade != "pure") add(at, "a module is a pure composite (its subgraph is pure)");
    const base::json::Value* flow = nullptr;
    if (b.Body->Args.is_object()) {
      auto it = b.Body->Args.find("flow");
      if (it != b.Body->Args.end()) flow = &*it;
    }
    auto sub = SubFlow(flow);
    if (!sub) {
      add(at, fmt::format("module subgraph does not parse: {}", sub.error().message()));
      return;
    }
    auto inner = Validate(*sub);
    if (!inner.empty()) {
      add(at, fmt::format("module subgraph violates the laws: {}", inner.front().String()));
      return;
    }
    for (const Block& ib : model::orEmpty(sub->Blocks)) {
      if (ib.Blade != "pure") {
        add(at, fmt::format("a module is a pure composite: inner block {} is {} — an effect "
                            "cannot hide behind a pure contract",
                            quote(ib.Name), quote(ib.Blade)));
      }
    }
  }

  void nonDeterminism(const std::string& kind, const std::vector<model::Capability>& caps,
                      const std::string& at) {
    const bool nd = model::IsNonDeterministic(kind);
    if (nd && caps.empty()) {
      add(at,
          "a non-deterministic block must declare the capability its non-determinism comes "
          "from (e.g. \"llm.infer\", \"human.approval\", \"entropy.random\")");
    }
    for (size_t i = 0; i < caps.size(); ++i) {
      const model::Capability& c = caps[i];
      if (!model::EffectIsNonDeterministic(c.Effect)) continue;
      if (!nd) {
        add(at, fmt::format("capabilities[{}]: {} is a non-deterministic effect — kind must be {}, "
                            "got {}",
                            i, quote(c.Effect), quote("non-deterministic"), quote(kind)));
      }
      if (!c.Scope.empty() && (!c.Scope.starts_with("class:") || c.Scope == "class:")) {
        add(at, fmt::format("capabilities[{}]: {} scope {} is runtime-specific — a {}.* scope "
                            "names a neutral capability class ({}), never a vendor, model id, "
                            "endpoint or person",
                            i, quote(c.Effect), quote(c.Scope), model::EffectFamily(c.Effect),
                            quote("class:<name>")));
      }
    }
  }

  // ---- graphs ----

  void graph(const model::BlockGraph& g) {
    if (g.ID.empty()) add("graph", "id is required");
    if (g.Root.empty()) add("graph", "root is required");
    const auto& blocks = model::orEmpty(g.Blocks);
    if (blocks.empty()) add("graph", "at least one block is required");
    model::IDIndex ids(blocks.size());
    bool rootSeen = false;
    // The ids a few blocks on are hashed and their slots asked for before the one at hand is put
    // in: a large graph's table lies beyond the caches, and each insert would wait for its slot.
    // Those blocks' lists are asked for too, which the laws read next.
    constexpr size_t kAhead = 8;
    uint64_t hashes[kAhead];
    auto hashAhead = [&](size_t i) {
      hashes[i % kAhead] = model::IDIndex::hashOf(blocks[i].ID);
      ids.prefetch(hashes[i % kAhead]);
    };
    for (size_t i = 0; i < std::min(kAhead, blocks.size()); ++i) hashAhead(i);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const model::BlockDef& b = blocks[i];
      const uint64_t hash = hashes[i % kAhead];
      if (i + kAhead < blocks.size()) {
        hashAhead(i + kAhead);
        const model::BlockDef& next = blocks[i + kAhead];
        model::prefetchList(next.Inputs);
        model::prefetchList(next.Outputs);
        model::prefetchList(next.Refs);
        model::prefetchList(next.Capabilities);
      }
      if (!b.ID.empty() && ids.insert(b.ID, hash, i) != i) {
        add("graph", fmt::format("duplicate block id {}", quote(b.ID)));
      }
      blockDef(b);
      rootSeen = rootSeen || b.ID == g.Root;
    }
    if (!g.Root.empty() && !rootSeen) {
      add("graph", fmt::format("root {} is not among the blocks", quote(g.Root)));
    }
  }

  void blockDef(const model::BlockDef& b) {
    const std::string at = "block " + b.ID;
    if (b.ID.empty()) add(at, "id is required");
    const auto category = model::categoryOf(b.Kind);
    if (category && !b.Category.empty() && b.Category != *category) {
      add(at, fmt::format("kind {} belongs to category {}, not {}", quote(b.Kind), quote(*category),
                          quote(b.Category)));
    }
    if (!category) add(at, fmt::format("unknown kind {}", quote(b.Kind)));
    if (!b.Category.empty() && !model::holds(model::categories, b.Category)) {
      add(at, fmt::format("unknown category {}", quote(b.Category)));
    }
    const bool pure = b.Side == "pure";
    if (pure && category && b.Kind != "deterministic") {
      add(at, fmt::format("side \"pure\" requires kind \"deterministic\", got {}", quote(b.Kind)));
    }
    if (pure && !b.Capabilities.empty()) {
      add(at, "a pure block declares no capabilities (the effect surface is the RIGHT side)");
    }
    if (pure && !b.Cost.Model.empty() && b.Cost.Model != "free") {
      add(at, fmt::format("a pure block is free by law, got cost model {}", quote(b.Cost.Model)));
    }
    if (!pure && b.Side != "effect") {
      add(at, fmt::format("side must be \"pure\" or \"effect\", got {}", quote(b.Side)));
    }
    graphPorts(model::orEmpty(b.Inputs), "inputs", at);
    graphPorts(model::orEmpty(b.Outputs), "outputs", at);
    for (size_t i = 0; i < b.Capabilities.size(); ++i) {
      if (b.Capabilities[i].Effect.empty()) {
        add(at, fmt::format("capabilities[{}]: effect must be a non-empty abstract id", i));
      }
    }
    nonDeterminism(b.Kind, b.Capabilities, at);
    // A BlockDef always has a surface; an empty model declares none.
    if (!b.Cost.Model.empty() && b.Cost.Model != "free") {
      if (b.Cost.Model == "fixed" || b.Cost.Model == "metered") {
        surface(b.Cost, at);
      } else {
        add(at, fmt::format("unknown cost model {}", quote(b.Cost.Model)));
      }
    }
    if (!b.Tests.empty() && !pure) {
      add(at, "only pure blocks may carry tests (effect is non-deterministic)");
    }
    Seen<std::string_view> tests;
    for (size_t i = 0; i < b.Tests.size(); ++i) {
      const model::TestCase& t = b.Tests[i];
      if (t.Name.empty()) {
        add(at, fmt::format("tests[{}]: name is required", i));
      } else if (!tests.insert(t.Name)) {
        add(at, fmt::format("tests: duplicate test name {}", quote(t.Name)));
      }
      if (!t.In) add(at, fmt::format("tests[{}]: in (input values) is required", i));
      if (!t.Expect) add(at, fmt::format("tests[{}]: expect (output values) is required", i));
    }
    // A link is its kind and target together.
    Seen<std::pair<std::string_view, std::string_view>, PairHash> links;
    for (const model::BlockRef& r : model::orEmpty(b.Refs)) {
      if (!model::holds(model::refKinds, r.Kind)) {
        add(at, fmt::format("ref to {} has unknown kind {}", quote(r.To), quote(r.Kind)));
      }
      if (!links.insert({r.Kind, r.To})) {
        add(at, fmt::format("duplicate {} ref to {}", r.Kind, quote(r.To)));
      }
    }
  }

  void graphPorts(const std::vector<model::Port>& ports, std::string_view s,
                  const std::string& at) {
    Seen<std::string_view> names;
    for (size_t j = 0; j < ports.size(); ++j) {
      const model::Port& p = ports[j];
      // Quoted only for an issue: most ports have none.
      auto q = [&] { return quote(p.Name); };
      if (p.Name.empty()) {
        add(at, fmt::format("{}[{}]: port name is required", s, j));
      } else if (!names.insert(p.Name)) {
        add(at, fmt::format("{}: duplicate port name {}", s, q()));
      }
      if (p.Type.empty()) add(at, fmt::format("{} {}: port type is required", s, q()));
      Seen<std::string_view> fields;
      for (const model::Port& f : p.Fields) {
        if (f.Name.empty()) {
          add(at, fmt::format("{} {}: field name is required", s, q()));
        } else if (!fields.insert(f.Name)) {
          add(at, fmt::format("{} {}: duplicate field name {}", s, q(), quote(f.Name)));
        }
        if (f.Type.empty()) {
          add(at, fmt::format("{} {}.{}: field type is required", s, q(), f.Name));
        }
        if (!f.Fields.empty()) {
          add(at, fmt::format("{} {}.{}: flat records only in v0 — a field cannot have fields", s,
                              q(), f.Name));
        }
      }
    }
  }

 private:
  std::vector<Issue>& out_;
};

}  // namespace

std::vector<Issue> Validate(const Flow& flow) {
  std::vector<Issue> issues;
  Laws(issues).flow(flow);
  return issues;
}

std::vector<Issue> ValidateGraph(const model::BlockGraph& graph) {
  std::vector<Issue> issues;
  Laws(issues).graph(graph);
  return issues;
}

}  // namespace core::schema

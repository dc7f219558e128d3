#include "core/lane/contract.h"

#include <algorithm>
#include <set>

#include "base/json_first.h"
#include "base/strings.h"
#include "core/model/decode.h"

namespace core::lane {

using base::json::omitEmpty;
using base::json::Value;

namespace {

constexpr std::string_view kClassPrefix = "class:";

constexpr std::string_view kNoCover = "does not cover this need";
constexpr std::string_view kEgressDenied = "leaves the machine and egress is denied";
constexpr std::string_view kNotSelected = "covers this need, not selected";
constexpr std::string_view kSelected = "selected";
constexpr std::string_view kNoLane = "no lane covers this need";
constexpr std::string_view kOnlyOff =
    "only lanes off this machine cover this need, and egress is denied";
constexpr std::string_view kStays = "a lane on this machine covers this need — nothing leaves";
constexpr std::string_view kLeaves =
    "no lane on this machine covers this need — the work leaves the machine";

bool blank(std::string_view s) { return base::trimUnicodeView(s).empty(); }

bool holds(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

template <typename T>
Value array(const std::vector<T>& items) {
  Value a = Value::array();
  for (const auto& i : items) a.push_back(toJSON(i));
  return a;
}

void decodeOffer(model::Decoder& d, const Value& v, const model::JSONPath& at, Offer& out) {
  d.members(v, at, false, {"id", "effects", "classes", "egress", "where"},
            [&](int f, const Value& m, const model::JSONPath& p) {
              switch (f) {
                case 0:
                  return d.text(m, p, out.ID);
                case 1:
                  return d.texts(m, p, out.Effects);
                case 2:
                  return d.texts(m, p, out.Classes);
                case 3:
                  return d.boolean(m, p, out.Egress);
                default:
                  return d.text(m, p, out.Where);
              }
            });
}

}  // namespace

// ---- JSON forms ----

Value toJSON(const Offer& o) {
  Value v = Value::object();
  v["id"] = o.ID;
  v["effects"] = o.Effects;
  omitEmpty(v, "classes", o.Classes);
  omitEmpty(v, "egress", o.Egress);
  omitEmpty(v, "where", o.Where);
  return v;
}

Value toJSON(const Preference& p) {
  Value v = Value::object();
  omitEmpty(v, "prefer", p.Prefer);
  omitEmpty(v, "denyEgress", p.DenyEgress);
  return v;
}

Value toJSON(const Registry& r) {
  Value v = Value::object();
  omitEmpty(v, "name", r.Name);
  omitEmpty(v, "prefer", r.Prefer);
  omitEmpty(v, "denyEgress", r.DenyEgress);
  v["lanes"] = r.Lanes ? array(*r.Lanes) : Value();
  return v;
}

Value toJSON(const Need& n) {
  Value v = Value::object();
  v["effect"] = n.Effect;
  omitEmpty(v, "class", n.Class);
  return v;
}

Value toJSON(const Candidate& c) {
  Value v = Value::object();
  v["lane"] = c.Lane;
  v["egress"] = c.Egress;
  omitEmpty(v, "where", c.Where);
  omitEmpty(v, "selected", c.Selected);
  v["reason"] = c.Reason;
  return v;
}

Value toJSON(const Placement& p) {
  Value v = Value::object();
  v["need"] = toJSON(p.Need);
  omitEmpty(v, "lane", p.Lane);
  v["egress"] = p.Egress;
  omitEmpty(v, "where", p.Where);
  v["placed"] = p.Placed;
  v["reason"] = p.Reason;
  return v;
}

Value toJSON(const Exposure& e) {
  Value v = Value::object();
  v["block"] = e.Block;
  v["blade"] = e.Blade;
  v["status"] = e.Status;
  v["where"] = e.Where;
  v["placements"] = array(e.Placements);
  return v;
}

// ---- the lane table ----

base::Result<Registry> ParseRegistry(std::string_view json) {
  size_t end = 0;
  auto v = base::json::parseFirst(json, end);
  if (!v) return base::fail(base::wrapf(v.error(), "lane table does not parse: {}"));
  Registry r;
  model::Decoder d(model::Members::kStrict);
  const model::JSONPath top;
  d.members(*v, top, true, {"name", "prefer", "denyEgress", "lanes"},
            [&](int f, const Value& m, const model::JSONPath& p) {
              switch (f) {
                case 0:
                  return d.text(m, p, r.Name);
                case 1:
                  return d.text(m, p, r.Prefer);
                case 2:
                  return d.boolean(m, p, r.DenyEgress);
                default:
                  return d.list(m, p, "[]Offer", r.Lanes.emplace(),
                                [&](const Value& e, const model::JSONPath& ep, Offer& o) {
                                  decodeOffer(d, e, ep, o);
                                });
              }
            });
  if (!d.ok()) return base::fail(base::wrapf(d.error(), "lane table does not parse: {}"));
  if (!base::trimView(json.substr(end), " \t\r\n").empty()) {
    return base::fail(
        base::Error("lane table does not parse: trailing content after the document"));
  }
  return r;
}

std::vector<std::string> ValidateRegistry(const Registry& r) {
  std::vector<std::string> out;
  if (!r.Prefer.empty() && r.Prefer != kPreferLocal && r.Prefer != kPreferOrder) {
    out.push_back(fmt::format("unknown prefer {} ({}, {})", base::quote(r.Prefer), kPreferLocal,
                              kPreferOrder));
  }
  std::set<std::string_view> seen;
  const auto& lanes = model::orEmpty(r.Lanes);
  for (size_t j = 0; j < lanes.size(); ++j) {
    const Offer& o = lanes[j];
    std::string label = fmt::format("lanes[{}]", j);
    if (blank(o.ID)) {
      out.push_back(label + ": lane id is required");
    } else if (!seen.insert(o.ID).second) {
      out.push_back(fmt::format("{}: duplicate lane id {}", label, base::quote(o.ID)));
    }
    if (o.Effects.empty())
      out.push_back(label + ": a lane must cover at least one abstract effect");
    for (const auto& e : o.Effects) {
      if (blank(e)) out.push_back(label + ": effect must be a non-empty abstract id");
    }
    for (const auto& c : o.Classes) {
      if (blank(c)) {
        out.push_back(label + ": class must be a non-empty neutral name");
      } else if (c.find(':') != std::string::npos) {
        std::string_view bare = c;
        if (bare.starts_with(kClassPrefix)) bare.remove_prefix(kClassPrefix.size());
        out.push_back(
            fmt::format("{}: class {} names the bare class ({}), not the contract scope spelling",
                        label, base::quote(c), base::quote(bare)));
      }
    }
  }
  return out;
}

Preference Registry::Preference() const {
  return lane::Preference{Prefer.empty() ? std::string(kPreferLocal) : Prefer, DenyEgress};
}

// ---- placement ----

std::string Need::String() const {
  if (Class.empty()) return Effect;
  return fmt::format("{} {}{}", Effect, kClassPrefix, Class);
}

bool Offer::Covers(const Need& need) const {
  if (!holds(Effects, need.Effect)) return false;
  return need.Class.empty() || holds(Classes, need.Class);
}

std::string Class(std::string_view scope) {
  if (scope.size() <= kClassPrefix.size() || !scope.starts_with(kClassPrefix)) return {};
  return std::string(scope.substr(kClassPrefix.size()));
}

std::vector<Need> Needs(const model::BlockDef& def) {
  std::vector<Need> out;
  for (const auto& c : def.Capabilities) {
    Need n{c.Effect, Class(c.Scope)};
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

bool better(const Offer& best, const Offer& next, const Preference& pref) {
  if (pref.Prefer == kPreferOrder) return false;
  return best.Egress && !next.Egress;
}

std::pair<Placement, std::vector<Candidate>> Select(const Need& need,
                                                    const std::vector<Offer>& offers,
                                                    const Preference& pref) {
  std::vector<Candidate> candidates;
  candidates.reserve(offers.size());
  size_t covering = 0;
  std::optional<size_t> best;
  for (size_t i = 0; i < offers.size(); ++i) {
    const Offer& o = offers[i];
    Candidate c{o.ID, o.Egress, o.Where, false, {}};
    if (!o.Covers(need)) {
      c.Reason = kNoCover;
    } else if (o.Egress && pref.DenyEgress) {
      ++covering;
      c.Reason = kEgressDenied;
    } else {
      ++covering;
      c.Reason = kNotSelected;
      if (!best || better(offers[*best], o, pref)) best = i;
    }
    candidates.push_back(std::move(c));
  }
  Placement p;
  p.Need = need;
  if (!best) {
    p.Reason = covering > 0 ? kOnlyOff : kNoLane;
    return {std::move(p), std::move(candidates)};
  }
  Candidate& chosen = candidates[*best];
  chosen.Selected = true;
  chosen.Reason = kSelected;
  const Offer& o = offers[*best];
  p.Lane = o.ID;
  p.Egress = o.Egress;
  p.Where = o.Where;
  p.Placed = true;
  p.Reason = o.Egress ? kLeaves : kStays;
  return {std::move(p), std::move(candidates)};
}

std::vector<Placement> Place(const model::BlockDef& def, const std::vector<Offer>& offers,
                             const Preference& pref) {
  std::vector<Placement> out;
  for (const auto& n : Needs(def)) out.push_back(Select(n, offers, pref).first);
  return out;
}

std::vector<Exposure> Map(const model::BlockGraph& graph, const std::vector<Offer>& offers,
                          const Preference& pref) {
  std::vector<Exposure> out;
  for (const auto& def : model::orEmpty(graph.Blocks)) {
    Exposure e{def.ID, def.Side, "local", {}, Place(def, offers, pref)};
    bool undecided = false;
    std::set<std::string> where;
    for (const auto& p : e.Placements) {
      if (!p.Placed) {
        undecided = true;
      } else if (p.Egress) {
        e.Status = "leaves";
        where.insert(p.Where);
      }
    }
    if (undecided && e.Status != "leaves") e.Status = "undecided";
    e.Where.assign(where.begin(), where.end());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace core::lane

#include "core/schema/schema.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "base/json_first.h"
#include "core/model/decode.h"

namespace core::schema {

using base::json::omitEmpty;
using base::json::Value;
using model::Decoder;
using model::JSONPath;

Value toJSON(const Body& b) {
  Value o = Value::object();
  o["builtin"] = b.Builtin;
  if (b.Args.is_object() && !b.Args.empty()) o["args"] = model::freeValue(b.Args);
  return o;
}

namespace {

template <typename T>
Value array(const std::vector<T>& items) {
  Value a = Value::array();
  for (const auto& i : items) a.push_back(toJSON(i));
  return a;
}

}  // namespace

Value toJSON(const Block& b) {
  Value o = Value::object();
  o["name"] = b.Name;
  o["kind"] = b.Kind;
  o["blade"] = b.Blade;
  if (!b.In.empty()) o["in"] = array(b.In);
  if (!b.Out.empty()) o["out"] = array(b.Out);
  omitEmpty(o, "capabilities", b.Capabilities);
  if (b.Cost) o["cost"] = toJSON(*b.Cost);
  if (b.Body) o["body"] = toJSON(*b.Body);
  if (!b.Tests.empty()) o["tests"] = array(b.Tests);
  return o;
}

Value toJSON(const Flow& f) {
  Value o = Value::object();
  o["name"] = f.Name;
  o["blocks"] = f.Blocks ? array(*f.Blocks) : Value();
  return o;
}

namespace {

void decodeBody(Decoder& d, const Value& v, const JSONPath& at, Body& out) {
  d.members(v, at, false, {"builtin", "args"}, [&](int f, const Value& m, const JSONPath& p) {
    if (f == 0) return d.text(m, p, out.Builtin);
    d.object(m, p, out.Args);
  });
}

void decodeBlock(Decoder& d, const Value& v, const JSONPath& at, Block& out) {
  d.members(v, at, false,
            {"name", "kind", "blade", "in", "out", "capabilities", "cost", "body", "tests"},
            [&](int f, const Value& m, const JSONPath& p) {
              switch (f) {
                case 0:
                  return d.text(m, p, out.Name);
                case 1:
                  return d.text(m, p, out.Kind);
                case 2:
                  return d.text(m, p, out.Blade);
                case 3:
                  return d.ports(m, p, out.In);
                case 4:
                  return d.ports(m, p, out.Out);
                case 5:
                  return d.texts(m, p, out.Capabilities);
                case 6:
                  return d.cost(m, p, out.Cost.emplace());
                case 7:
                  return decodeBody(d, m, p, out.Body.emplace());
                default:
                  return d.tests(m, p, out.Tests);
              }
            });
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A plain scalar of the YAML timestamp form: a date, or a date and a time.
bool isTimestamp(std::string_view s) {
  // Every form starts with four digits and a dash; most scalars stop here.
  if (s.size() < 8 || !std::all_of(s.begin(), s.begin() + 4, base::isDigit) || s[4] != '-') {
    return false;
  }
  static const RE2 kForm(
      R"([0-9]{4}-[0-9]{2}-[0-9]{2})"
      R"(|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]*)?)"
      R"((?:[ \t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?)");
  return RE2::FullMatch(s, kForm);
}

constexpr std::string_view kTimestampTag = "tag:yaml.org,2002:timestamp";

}  // namespace

base::Result<Flow> Parse(std::string_view json) {
  size_t end = 0;
  auto doc = base::json::parseFirst(json, end);
  if (!doc) return base::fail(base::wrapf(doc.error(), "flow does not parse: {}"));
  if (!std::all_of(json.begin() + end, json.end(), isJSONSpace)) {
    return base::fail(base::Error("flow does not parse: trailing content after the document"));
  }
  Decoder d(model::Members::kStrict);
  Flow flow;
  const JSONPath top;
  d.members(*doc, top, true, {"name", "blocks"}, [&](int f, const Value& m, const JSONPath& p) {
    if (f == 0) return d.text(m, p, flow.Name);
    d.list(m, p, "[]Block", flow.Blocks.emplace(),
           [&](const Value& e, const JSONPath& ep, Block& b) { decodeBlock(d, e, ep, b); });
  });
  if (!d.ok()) return base::fail(base::wrapf(d.error(), "flow does not parse: {}"));
  return flow;
}

bool IsYAML(std::string_view name) { return name.ends_with(".yaml") || name.ends_with(".yml"); }

base::Result<Flow> ParseFile(std::string_view name, std::string_view data) {
  if (!IsYAML(name)) return Parse(data);
  auto json = NormaliseYAML(data);
  if (!json) return base::fail(base::wrapf(json.error(), "flow does not parse: {}"));
  return Parse(*json);
}

base::Result<std::string> NormaliseYAML(std::string_view yaml) {
  auto doc = base::yaml::parse(yaml, base::yaml::Documents::kFirst);
  if (!doc) return base::fail(doc.error());
  auto v = normalise(*doc);
  if (!v) return base::fail(base::wrapf(v.error(), "does not normalise: {}"));
  return base::json::encode(*v);
}

base::Result<Value> normalise(const base::yaml::Node& n) {
  using base::yaml::Kind;
  switch (n.kind) {
    case Kind::Null:
      return Value();
    case Kind::Bool:
      return Value(n.boolean);
    case Kind::Int:
      return Value(n.integer);
    case Kind::Float:
      // JSON has no form for these; writing them as null would change the data.
      if (!std::isfinite(n.number)) {
        return base::fail(base::errorf("the number {} has no JSON form", n.text));
      }
      return Value(n.number);
    case Kind::String:
      if ((n.plain && isTimestamp(n.text)) || n.tag == kTimestampTag) {
        return base::fail(
            base::Error("YAML timestamp scalars are not part of flow v0 — quote the string"));
      }
      return Value(n.text);
    case Kind::Sequence: {
      Value a = Value::array();
      a.get_ref<Value::array_t&>().reserve(n.items.size());
      for (const auto& item : n.items) {
        auto v = normalise(item);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return a;
    }
    case Kind::Mapping: {
      // The reader gives every key as text already (1 as "1", true as "true") and refuses a
      // repeated one, so sorting is all that is left.
      std::vector<const base::yaml::Entry*> sorted;
      sorted.reserve(n.entries.size());
      for (const auto& e : n.entries) sorted.push_back(&e);
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* a, const auto* b) { return a->key < b->key; });
      Value o = Value::object();
      auto& members = o.get_ref<Value::object_t&>();
      members.reserve(sorted.size());
      for (const auto* e : sorted) {
        auto v = normalise(e->value);
        if (!v) return v;
        members.emplace_back(e->key, std::move(*v));
      }
      return o;
    }
  }
  return Value();
}

base::Result<Flow> SubFlow(const Value* flow) {
  if (flow == nullptr || flow->is_null()) {
    return base::fail(base::Error("module: body.args.flow is required"));
  }
  return Parse(base::json::encode(*flow));
}

model::BlockDef BlockDef(const Block& b) {
  model::BlockDef d;
  d.ID = b.Name;
  d.Name = b.Name;
  d.Version = "0.0.0";
  d.Category = std::string(model::categoryOf(b.Kind).value_or(""));
  d.Kind = b.Kind;
  d.Side = b.Blade;
  d.Inputs = b.In;
  d.Outputs = b.Out;
  d.Refs.emplace();
  if (b.Cost) {
    d.Cost = *b.Cost;
  } else {
    d.Cost.Model = "free";
  }
  d.Tests = b.Tests;
  d.Capabilities.reserve(b.Capabilities.size());
  for (const auto& effect : b.Capabilities)
    d.Capabilities.push_back(model::Capability{effect, {}, {}});
  return d;
}

}  // namespace core::schema

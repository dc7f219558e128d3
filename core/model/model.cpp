#include "core/model/model.h"

#include <algorithm>

#include "base/strings.h"
#include "base/unicode.h"
#include "core/model/decode.h"

namespace core::model {

using base::json::omitEmpty;
using base::json::Value;

std::optional<std::string_view> categoryOf(std::string_view kind) {
  for (const auto& e : kindCategory) {
    if (e.kind == kind) return e.category;
  }
  return std::nullopt;
}

std::string_view EffectFamily(std::string_view effect) {
  return effect.substr(0, effect.find('.'));
}

bool EffectIsNonDeterministic(std::string_view effect) {
  return holds(nonDeterministicFamilies, EffectFamily(effect));
}

bool IsNonDeterministic(std::string_view kind) { return kind == "non-deterministic"; }

namespace {

void numbersAsDoubles(Value& v) {
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) numbersAsDoubles(e);
  }
}

}  // namespace

Value freeValue(const Value& v) {
  Value out = base::json::sorted(v);
  numbersAsDoubles(out);
  return out;
}

namespace {

template <typename T>
Value array(const std::vector<T>& items) {
  Value a = Value::array();
  a.get_ref<Value::array_t&>().reserve(items.size());
  for (const auto& i : items) a.push_back(toJSON(i));
  return a;
}

template <typename T>
Value nullableArray(const std::optional<std::vector<T>>& items) {
  return items ? array(*items) : Value();
}

}  // namespace

Value toJSON(const Port& p) {
  Value o = Value::object();
  o["name"] = p.Name;
  o["type"] = p.Type;
  omitEmpty(o, "required", p.Required);
  omitEmpty(o, "description", p.Description);
  if (!p.Fields.empty()) o["fields"] = array(p.Fields);
  return o;
}

Value toJSON(const FixedCost& c) {
  Value o = Value::object();
  o["amount"] = c.Amount;
  return o;
}

Value toJSON(const MeteredCost& c) {
  Value o = Value::object();
  o["unit"] = c.Unit;
  o["unitPrice"] = c.UnitPrice;
  omitEmpty(o, "includedUnits", c.IncludedUnits);
  return o;
}

Value toJSON(const CostSurface& c) {
  Value o = Value::object();
  o["model"] = c.Model;
  omitEmpty(o, "currency", c.Currency);
  if (c.Fixed) o["fixed"] = toJSON(*c.Fixed);
  if (c.Metered) o["metered"] = toJSON(*c.Metered);
  omitEmpty(o, "notes", c.Notes);
  return o;
}

Value toJSON(const Capability& c) {
  Value o = Value::object();
  o["effect"] = c.Effect;
  omitEmpty(o, "scope", c.Scope);
  omitEmpty(o, "notes", c.Notes);
  return o;
}

Value toJSON(const BlockRef& r) {
  Value o = Value::object();
  o["kind"] = r.Kind;
  o["to"] = r.To;
  omitEmpty(o, "as", r.As);
  return o;
}

Value toJSON(const TestCase& t) {
  Value o = Value::object();
  o["name"] = t.Name;
  o["in"] = t.In ? freeValue(*t.In) : Value();
  o["expect"] = t.Expect ? freeValue(*t.Expect) : Value();
  return o;
}

Value toJSON(const BlockDef& b) {
  Value o = Value::object();
  o["id"] = b.ID;
  o["name"] = b.Name;
  o["version"] = b.Version;
  o["category"] = b.Category;
  o["kind"] = b.Kind;
  o["side"] = b.Side;
  o["inputs"] = nullableArray(b.Inputs);
  o["outputs"] = nullableArray(b.Outputs);
  o["refs"] = nullableArray(b.Refs);
  o["cost"] = toJSON(b.Cost);
  if (b.Metadata.is_object() && !b.Metadata.empty()) o["metadata"] = freeValue(b.Metadata);
  if (!b.Tests.empty()) o["tests"] = array(b.Tests);
  omitEmpty(o, "language", b.Language);
  omitEmpty(o, "entrypoint", b.Entrypoint);
  if (!b.Capabilities.empty()) o["capabilities"] = array(b.Capabilities);
  omitEmpty(o, "hash", b.Hash);
  return o;
}

Value toJSON(const BlockGraph& g) {
  Value o = Value::object();
  o["id"] = g.ID;
  o["root"] = g.Root;
  o["blocks"] = nullableArray(g.Blocks);
  return o;
}

// ---- reading ----

std::string JSONPath::str() const {
  std::string s = parent != nullptr ? parent->str() : std::string();
  if (!s.empty()) s += '.';
  s += key;
  if (index >= 0) s += fmt::format("[{}]", index);
  return s;
}

namespace {

const char* kindName(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

void Decoder::fail(std::string message) {
  if (ok()) err_ = base::Error(base::json::kInvalid, std::move(message));
}

void Decoder::typeError(const Value& v, const JSONPath& at, std::string_view type) {
  fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(v),
                   base::quote(at.str()), type));
}

void Decoder::rootTypeError(const Value& v) {
  fail(fmt::format("json: cannot unmarshal {} into value of type object", kindName(v)));
}

void Decoder::unknown(const JSONPath& at) {
  fail(fmt::format("json: unknown field {}", base::quote(at.str())));
}

int Decoder::match(std::string_view name, std::initializer_list<std::string_view> fields) {
  int i = 0;
  for (std::string_view f : fields) {
    if (f == name) return i;
    ++i;
  }
  i = 0;
  for (std::string_view f : fields) {
    if (base::equalFoldUnicode(f, name)) return i;
    ++i;
  }
  return -1;
}

void Decoder::text(const Value& v, const JSONPath& at, std::string& out) {
  if (!v.is_string()) return typeError(v, at, "string");
  out = v.get_ref<const std::string&>();
}

void Decoder::number(const Value& v, const JSONPath& at, double& out) {
  if (!v.is_number()) return typeError(v, at, "float64");
  out = v.get<double>();
}

void Decoder::boolean(const Value& v, const JSONPath& at, bool& out) {
  if (!v.is_boolean()) return typeError(v, at, "bool");
  out = v.get<bool>();
}

void Decoder::object(const Value& v, const JSONPath& at, Value& out) {
  if (!v.is_object()) return typeError(v, at, "map[string]any");
  out = freeValue(v);
}

void Decoder::texts(const Value& v, const JSONPath& at, std::vector<std::string>& out) {
  list(v, at, "[]string", out,
       [&](const Value& e, const JSONPath& p, std::string& s) { text(e, p, s); });
}

void Decoder::port(const Value& v, const JSONPath& at, Port& out) {
  members(v, at, false, {"name", "type", "required", "description", "fields"},
          [&](int f, const Value& m, const JSONPath& p) {
            switch (f) {
              case 0:
                return text(m, p, out.Name);
              case 1:
                return text(m, p, out.Type);
              case 2:
                return boolean(m, p, out.Required);
              case 3:
                return text(m, p, out.Description);
              default:
                return ports(m, p, out.Fields);
            }
          });
}

void Decoder::ports(const Value& v, const JSONPath& at, std::vector<Port>& out) {
  list(v, at, "[]Port", out, [&](const Value& e, const JSONPath& p, Port& o) { port(e, p, o); });
}

void Decoder::cost(const Value& v, const JSONPath& at, CostSurface& out) {
  members(v, at, false, {"model", "currency", "fixed", "metered", "notes"},
          [&](int f, const Value& m, const JSONPath& p) {
            switch (f) {
              case 0:
                return text(m, p, out.Model);
              case 1:
                return text(m, p, out.Currency);
              case 2:
                out.Fixed.emplace();
                return members(m, p, false, {"amount"},
                               [&](int, const Value& a, const JSONPath& ap) {
                                 number(a, ap, out.Fixed->Amount);
                               });
              case 3:
                out.Metered.emplace();
                return members(m, p, false, {"unit", "unitPrice", "includedUnits"},
                               [&](int g, const Value& a, const JSONPath& ap) {
                                 if (g == 0) return text(a, ap, out.Metered->Unit);
                                 if (g == 1) return number(a, ap, out.Metered->UnitPrice);
                                 number(a, ap, out.Metered->IncludedUnits);
                               });
              default:
                return text(m, p, out.Notes);
            }
          });
}

void Decoder::testCase(const Value& v, const JSONPath& at, TestCase& out) {
  members(v, at, false, {"name", "in", "expect"}, [&](int f, const Value& m, const JSONPath& p) {
    if (f == 0) return text(m, p, out.Name);
    object(m, p, f == 1 ? out.In.emplace() : out.Expect.emplace());
  });
}

void Decoder::tests(const Value& v, const JSONPath& at, std::vector<TestCase>& out) {
  list(v, at, "[]TestCase", out,
       [&](const Value& e, const JSONPath& p, TestCase& o) { testCase(e, p, o); });
}

void Decoder::capability(const Value& v, const JSONPath& at, Capability& out) {
  members(v, at, false, {"effect", "scope", "notes"},
          [&](int f, const Value& m, const JSONPath& p) {
            text(m, p, f == 0 ? out.Effect : f == 1 ? out.Scope : out.Notes);
          });
}

void Decoder::ref(const Value& v, const JSONPath& at, BlockRef& out) {
  members(v, at, false, {"kind", "to", "as"}, [&](int f, const Value& m, const JSONPath& p) {
    text(m, p, f == 0 ? out.Kind : f == 1 ? out.To : out.As);
  });
}

void Decoder::blockDef(const Value& v, const JSONPath& at, bool root, BlockDef& out) {
  members(
      v, at, root,
      {"id", "name", "version", "category", "kind", "side", "inputs", "outputs", "refs", "cost",
       "metadata", "tests", "language", "entrypoint", "capabilities", "hash"},
      [&](int f, const Value& m, const JSONPath& p) {
        switch (f) {
          case 0:
            return text(m, p, out.ID);
          case 1:
            return text(m, p, out.Name);
          case 2:
            return text(m, p, out.Version);
          case 3:
            return text(m, p, out.Category);
          case 4:
            return text(m, p, out.Kind);
          case 5:
            return text(m, p, out.Side);
          case 6:
            return ports(m, p, out.Inputs.emplace());
          case 7:
            return ports(m, p, out.Outputs.emplace());
          case 8:
            return list(m, p, "[]BlockRef", out.Refs.emplace(),
                        [&](const Value& e, const JSONPath& ep, BlockRef& o) { ref(e, ep, o); });
          case 9:
            return cost(m, p, out.Cost);
          case 10:
            return object(m, p, out.Metadata);
          case 11:
            return tests(m, p, out.Tests);
          case 12:
            return text(m, p, out.Language);
          case 13:
            return text(m, p, out.Entrypoint);
          case 14:
            return list(
                m, p, "[]Capability", out.Capabilities,
                [&](const Value& e, const JSONPath& ep, Capability& o) { capability(e, ep, o); });
          default:
            return text(m, p, out.Hash);
        }
      });
}

void Decoder::blockGraph(const Value& v, BlockGraph& out) {
  const JSONPath top;
  members(v, top, true, {"id", "root", "blocks"}, [&](int f, const Value& m, const JSONPath& p) {
    if (f == 0) return text(m, p, out.ID);
    if (f == 1) return text(m, p, out.Root);
    list(m, p, "[]BlockDef", out.Blocks.emplace(),
         [&](const Value& e, const JSONPath& ep, BlockDef& o) { blockDef(e, ep, false, o); });
  });
}

base::Result<BlockDef> blockDefFromJSON(const Value& v, Members members) {
  Decoder d(members);
  BlockDef out;
  d.blockDef(v, JSONPath{}, true, out);
  if (!d.ok()) return base::fail(d.error());
  return out;
}

base::Result<BlockGraph> blockGraphFromJSON(const Value& v, Members members) {
  Decoder d(members);
  BlockGraph out;
  d.blockGraph(v, out);
  if (!d.ok()) return base::fail(d.error());
  return out;
}

base::Result<BlockGraph> parseBlockGraph(std::string_view json, Members members) {
  auto v = base::json::parse(json);
  if (!v) return base::fail(v.error());
  return blockGraphFromJSON(*v, members);
}

}  // namespace core::model

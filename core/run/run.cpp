#include "core/run/run.h"

#include <re2/re2.h>

#include <unordered_map>

#include "core/run/text.h"

namespace core::run {

using base::json::Value;

namespace {

const RE2& placeholder() {
  static const RE2 kPattern("\\{([A-Za-z0-9_]+)\\}");
  return kPattern;
}

// Compiled as the package starts, so no execution pays for it.
[[maybe_unused]] const bool kPlaceholderReady = placeholder().ok();

std::string joinPath(const std::vector<std::string>& path) {
  std::string s;
  for (const auto& p : path) {
    if (!s.empty()) s += '.';
    s += p;
  }
  return s;
}

base::Result<port::Values> constBody(const Value& args) {
  auto it = args.find("value");
  if (!args.is_object() || it == args.end() || !it->is_object()) {
    return base::fail(base::Error("const: args.value must be an object of output values"));
  }
  port::Values out;
  for (const auto& [k, v] : it->items()) out.emplace(k, v);
  return out;
}

base::Result<port::Values> filterBody(const schema::Block& b, const Value& args,
                                      const port::Values& inputs) {
  auto list = args.find("list");
  if (list == args.end() || !list->is_string()) {
    return base::fail(base::Error("filter: args.list must name a list input"));
  }
  auto field = args.find("field");
  if (field == args.end() || !field->is_string()) {
    return base::fail(base::Error("filter: args.field must be a string"));
  }
  auto equals = args.find("equals");
  if (equals == args.end()) return base::fail(base::Error("filter: args.equals is required"));
  const std::string& name = list->get_ref<const std::string&>();
  auto in = inputs.find(name);
  if (in == inputs.end() || !in->second.is_array()) {
    return base::fail(base::errorf("filter: input {} is not a list", base::quote(name)));
  }
  if (b.Out.size() != 1) {
    return base::fail(base::Error("filter: block must declare exactly one output"));
  }
  const std::string want = textForm(*equals);
  const std::string& key = field->get_ref<const std::string&>();
  Value kept = Value::array();
  for (const auto& item : in->second) {
    if (!item.is_object()) return base::fail(base::Error("filter: list items must be records"));
    auto f = item.find(key);
    if (textForm(f == item.end() ? Value() : *f) == want) kept.push_back(item);
  }
  port::Values out;
  out.emplace(b.Out[0].Name, std::move(kept));
  return out;
}

base::Result<port::Values> templateBody(const schema::Block& b, const Value& args,
                                        const port::Values& inputs) {
  auto t = args.find("template");
  if (t == args.end() || !t->is_string()) {
    return base::fail(base::Error("template: args.template must be a string"));
  }
  if (b.Out.size() != 1 || b.Out[0].Type != "string") {
    return base::fail(base::Error("template: block must declare exactly one string output"));
  }
  const std::string& text = t->get_ref<const std::string&>();
  std::string out;
  std::optional<std::string> unfilled;
  re2::StringPiece rest(text);
  re2::StringPiece name;
  size_t last = 0;
  while (RE2::FindAndConsume(&rest, placeholder(), &name)) {
    size_t open = static_cast<size_t>(name.data() - text.data()) - 1;
    size_t close = open + name.size() + 2;
    out.append(text, last, open - last);
    auto in = inputs.find(std::string(name.data(), name.size()));
    if (in == inputs.end()) {
      if (!unfilled) unfilled = std::string(name.data(), name.size());
      out.append(text, open, close - open);
    } else {
      out += textForm(in->second);
    }
    last = close;
  }
  if (unfilled) {
    return base::fail(base::errorf("template: unfilled placeholder {{{}}}", *unfilled));
  }
  out.append(text, last);
  port::Values values;
  values.emplace(b.Out[0].Name, std::move(out));
  return values;
}

base::Result<port::Values> transformBody(const Value& args, const port::Values& inputs) {
  auto map = args.find("map");
  if (map == args.end() || !map->is_object()) {
    return base::fail(base::Error("transform: args.map must be an object {output: input}"));
  }
  port::Values out;
  for (const auto& [output, input] : map->items()) {
    if (!input.is_string()) {
      return base::fail(base::errorf("transform: map.{} must name an input", output));
    }
    auto in = inputs.find(input.get_ref<const std::string&>());
    if (in == inputs.end()) {
      return base::fail(base::errorf("transform: input {} not wired",
                                     base::quote(input.get_ref<const std::string&>())));
    }
    out.insert_or_assign(output, in->second);
  }
  return out;
}

}  // namespace

Value toJSON(const Result& r) {
  Value o = Value::object();
  o["flow"] = r.Flow;
  Value values = Value::object();
  for (const auto& [step, outs] : r.Values) values[step] = base::json::sortedObject(outs);
  o["values"] = std::move(values);
  base::json::omitEmpty(o, "gated", r.Gated);
  return o;
}

base::Result<Value> pull(const std::map<std::string, port::Values>& values,
                         const resolve::Match& m) {
  auto p = values.find(m.From);
  if (p == values.end()) return base::fail(base::errorf("producer {} has no values yet", m.From));
  if (m.Path.empty()) {
    return base::fail(base::errorf("producer {} emitted no output {}", m.From, base::quote("")));
  }
  auto out = p->second.find(m.Path[0]);
  if (out == p->second.end()) {
    return base::fail(
        base::errorf("producer {} emitted no output {}", m.From, base::quote(m.Path[0])));
  }
  const Value* v = &out->second;
  for (size_t i = 1; i < m.Path.size(); ++i) {
    const std::string& e = m.Path[i];
    if (!v->is_object()) {
      return base::fail(
          base::errorf("path {}: {} is not a record", joinPath(m.Path), base::quote(e)));
    }
    auto f = v->find(e);
    if (f == v->end()) {
      return base::fail(
          base::errorf("path {}: field {} missing", joinPath(m.Path), base::quote(e)));
    }
    v = &*f;
  }
  return *v;
}

base::Result<port::Values> invoke(const schema::Block& b, const port::Values& inputs) {
  if (!b.Body) {
    if (!b.Out.empty()) {
      return base::fail(base::Error("pure block declares outputs but has no body"));
    }
    return port::Values{};
  }
  const std::string& builtin = b.Body->Builtin;
  const Value& args = b.Body->Args;
  if (builtin == "const") return constBody(args);
  if (builtin == "filter") return filterBody(b, args, inputs);
  if (builtin == "template") return templateBody(b, args, inputs);
  if (builtin == "transform") return transformBody(args, inputs);
  if (builtin == "module") return runModule(b, inputs);
  return base::fail(base::errorf("unknown builtin {}", base::quote(builtin)));
}

std::vector<model::Port> exposedPorts(const std::vector<model::Port>& ports) {
  std::vector<model::Port> out;
  out.reserve(ports.size());
  for (const auto& p : ports) {
    model::Port e;
    e.Name = p.Name;
    e.Type = p.Type;
    e.Fields = p.Fields;
    out.push_back(std::move(e));
  }
  return out;
}

Value pickInputs(const std::vector<model::Port>& ports, const port::Values& inputs) {
  Value out = Value::object();
  for (const auto& p : ports) {
    auto it = inputs.find(p.Name);
    out[p.Name] = it == inputs.end() ? Value() : it->second;
  }
  return out;
}

base::Result<port::Values> projectOutputs(const schema::Block& b, const Result& nested) {
  port::Values out;
  for (const auto& port : b.Out) {
    const Value* found = nullptr;
    for (const auto& [step, values] : nested.Values) {
      if (step == kModuleInputs) continue;
      auto it = values.find(port.Name);
      if (it == values.end()) continue;
      if (found != nullptr) {
        return base::fail(
            base::errorf("module {}: output {} is ambiguous — two inner blocks produce it", b.Name,
                         base::quote(port.Name)));
      }
      found = &it->second;
    }
    if (found == nullptr) {
      return base::fail(base::errorf("module {}: no inner block produces output {}", b.Name,
                                     base::quote(port.Name)));
    }
    out.emplace(port.Name, *found);
  }
  return out;
}

base::Result<port::Values> runModule(const schema::Block& b, const port::Values& inputs) {
  auto flowArg = b.Body->Args.find("flow");
  auto sub = schema::SubFlow(flowArg == b.Body->Args.end() ? nullptr : &*flowArg);
  if (!sub) return base::fail(base::wrapf(sub.error(), "module: {}"));

  schema::Block front;
  front.Name = std::string(kModuleInputs);
  front.Kind = "deterministic";
  front.Blade = "pure";
  front.Out = exposedPorts(b.In);
  schema::Body body;
  body.Builtin = "const";
  body.Args = Value::object();
  body.Args["value"] = pickInputs(b.In, inputs);
  front.Body = std::move(body);

  schema::Flow nested;
  nested.Name = b.Name + ".module";
  nested.Blocks.emplace();
  nested.Blocks->push_back(std::move(front));
  for (auto& inner : model::orEmpty(sub->Blocks)) nested.Blocks->push_back(inner);

  plan::Built built = plan::Build(nested.Name, *nested.Blocks);
  if (built.error) {
    return base::fail(
        base::wrapf(*built.error, "module {}: subgraph does not resolve: {}", b.Name));
  }
  Ran ran = Execute(nested, built.plan);
  if (ran.error) return base::fail(base::wrapf(*ran.error, "module {}: {}", b.Name));
  if (!ran.result.Gated.empty()) {
    return base::fail(base::errorf("module {}: inner block {} is an effect — a module is pure",
                                   b.Name, base::quote(ran.result.Gated)));
  }
  return projectOutputs(b, ran.result);
}

Ran Execute(const schema::Flow& flow, const plan::Plan& plan) {
  Ran out;
  out.result.Flow = flow.Name;
  std::unordered_map<std::string_view, const schema::Block*> byName;
  for (const auto& b : model::orEmpty(flow.Blocks)) byName.emplace(b.Name, &b);
  for (const auto& step : model::orEmpty(plan.Steps)) {
    if (step.Gated) {
      out.result.Gated = step.Block;
      return out;
    }
    auto it = byName.find(step.Block);
    if (it == byName.end()) {
      out.error = base::errorf("{}: plan step has no block in the flow", step.Block);
      return out;
    }
    const schema::Block& b = *it->second;
    port::Values inputs;
    for (const auto& m : step.Wiring.Matches) {
      auto v = pull(out.result.Values, m);
      if (!v) {
        out.error = base::wrapf(v.error(), "{}.{}: {}", step.Block, m.Input);
        return out;
      }
      inputs.insert_or_assign(m.Input, std::move(*v));
    }
    auto outputs = invoke(b, inputs);
    if (!outputs) {
      out.error = base::wrapf(outputs.error(), "{}: {}", step.Block);
      return out;
    }
    port::Values declared;
    for (const auto& p : b.Out) {
      auto v = outputs->find(p.Name);
      if (v == outputs->end()) {
        out.error = base::errorf("{}: body produced no value for declared output {}", step.Block,
                                 base::quote(p.Name));
        return out;
      }
      declared.insert_or_assign(p.Name, std::move(v->second));
    }
    out.result.Values.insert_or_assign(step.Block, std::move(declared));
  }
  return out;
}

}  // namespace core::run

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/executor/executor.h"

namespace runner::executor {
namespace {

constexpr std::string_view kFence = "```";

}  // namespace

std::string asString(const Payload* v) {
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

bool asBool(const Payload* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

ResultMap toMap(const base::json::Value& v) {
  switch (v.type()) {
    case base::json::Value::value_t::object: {
      ResultMap out = ResultMap::object();
      for (const auto& [k, m] : v.items()) out[k] = toMap(m);
      return out;
    }
    case base::json::Value::value_t::array: {
      ResultMap out = ResultMap::array();
      for (const auto& e : v) out.push_back(toMap(e));
      return out;
    }
    case base::json::Value::value_t::string:
      return v.get<std::string>();
    case base::json::Value::value_t::boolean:
      return v.get<bool>();
    case base::json::Value::value_t::number_integer:
      return v.get<int64_t>();
    case base::json::Value::value_t::number_unsigned:
      return v.get<uint64_t>();
    case base::json::Value::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

std::string jsonBlock(const Payload& v) { return base::json::encodeIndent(toMap(v)); }

std::string BuildPrompt(const Payload& payload) {
  auto member = [&](const char* key) -> const Payload* {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
  };

  std::string p = "You are a Vemora runner executing ONE block task.\n\n";
  if (std::string instruction = asString(member("instruction")); !instruction.empty()) {
    p += instruction;
    p += "\n\n";
  }
  if (const Payload* inputs = member("inputs")) {
    p += "Inputs (JSON):\n";
    p += jsonBlock(*inputs);
    p += "\n\n";
  }
  if (const Payload* expected = member("expectedOutputs")) {
    p += "Expected output keys:\n";
    p += jsonBlock(*expected);
    p += "\n\n";
  }
  if (asBool(member("requiresApproval"))) {
    p += "This is an EFFECT block: prepare the effect and describe the proposed result, but DO NOT "
         "COMMIT any irreversible external action \xE2\x80\x94 a human approves it via the review "
         "gate first.\n\n";
  }
  p += "Reply with ONLY a JSON object of the expected output keys and their produced values. No "
       "prose, no code fences.";
  return p;
}

std::string stripFences(std::string_view text) {
  std::string_view t = base::trimUnicodeView(text);
  if (!t.starts_with(kFence)) return std::string(t);
  if (size_t nl = t.find('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
  t = base::trimUnicodeView(t);
  if (t.ends_with(kFence)) t.remove_suffix(kFence.size());
  return std::string(t);
}

void putReply(ResultMap& result, std::string_view reply) {
  auto parsed = base::json::parse(reply);
  if (parsed && (parsed->is_object() || parsed->is_null())) {
    result.erase("output");
    result["outputs"] = toMap(*parsed);
  } else {
    result.erase("outputs");
    result["output"] = std::string(reply);
  }
}

}  // namespace runner::executor

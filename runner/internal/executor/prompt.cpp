#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "runner/internal/executor/executor.h"

namespace runner::executor {
namespace {

constexpr std::string_view kFence = "```";

// The code point starting at s[i] and its length; a bad byte reads as itself with length 1.
uint32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  uint32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n;
  return cp;
}

bool isSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  size_t len = 0;
  while (begin < s.size() && isSpace(decodeAt(s, begin, len))) begin += len;
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    bool space = isSpace(decodeAt(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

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
  std::string_view t = trimSpace(text);
  if (!t.starts_with(kFence)) return std::string(t);
  if (size_t nl = t.find('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
  t = trimSpace(t);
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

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

std::string jsonBlock(const Payload& v) { return base::json::encodeIndent(base::json::sorted(v)); }

std::string BuildPrompt(const Payload& payload) {
  std::string p = "You are a Vemora runner executing ONE block task.\n\n";
  if (std::string instruction = base::json::strAt(payload, "instruction"); !instruction.empty()) {
    p += instruction;
    p += "\n\n";
  }
  // A null member is shown as null; find() on anything but an object finds nothing.
  if (auto inputs = payload.find("inputs"); inputs != payload.end()) {
    p += "Inputs (JSON):\n";
    p += jsonBlock(*inputs);
    p += "\n\n";
  }
  if (auto expected = payload.find("expectedOutputs"); expected != payload.end()) {
    p += "Expected output keys:\n";
    p += jsonBlock(*expected);
    p += "\n\n";
  }
  if (base::json::boolAt(payload, "requiresApproval")) {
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
    result["outputs"] = base::json::sorted(*parsed);
  } else {
    result.erase("outputs");
    result["output"] = std::string(reply);
  }
}

}  // namespace runner::executor

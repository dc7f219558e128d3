#include "runner/internal/broker/observe.h"

#include "base/json.h"
#include "base/strings.h"

namespace runner::broker {
namespace {

// The object of one output line, or nothing for a line that is not one.
std::optional<base::json::Value> objectOf(const std::string& line) {
  auto v = base::json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

void observeClaude(const std::vector<std::string>& lines, Observation& o) {
  for (const auto& line : lines) {
    auto v = objectOf(line);
    if (!v) continue;
    base::json::Reader r(*v);
    std::string type = r.str("type");
    std::string subtype = r.str("subtype");
    std::string model = r.str("model");
    auto total = r.opt<double>("total_cost_usd");
    auto cost = r.opt<double>("cost_usd");
    const base::json::Value* usageRaw = r.raw("usage");
    std::optional<int64_t> in, out, cacheRead, cacheMade;
    if (usageRaw != nullptr) {
      base::json::Reader u(*usageRaw);
      in = u.opt<int64_t>("input_tokens");
      out = u.opt<int64_t>("output_tokens");
      cacheRead = u.opt<int64_t>("cache_read_input_tokens");
      cacheMade = u.opt<int64_t>("cache_creation_input_tokens");
      if (!u.ok()) continue;
    }
    if (!r.ok()) continue;

    if (type == "system" && subtype == "init" && !model.empty()) o.model = model;
    if (type == "result" && usageRaw != nullptr) {
      o.inputTokens = in;
      o.outputTokens = out;
      o.cachedInputTokens.reset();
      if (cacheRead || cacheMade)
        o.cachedInputTokens = cacheRead.value_or(0) + cacheMade.value_or(0);
      if (total) {
        o.costUsd = total;
      } else if (cost) {
        o.costUsd = cost;
      }
      o.source = "runtime_exact";
      o.confidence = 1;
    }
  }
}

void observeCodex(const std::vector<std::string>& lines, Observation& o) {
  int64_t in = 0, cached = 0, out = 0;
  bool seen = false;
  for (const auto& line : lines) {
    auto v = objectOf(line);
    if (!v) continue;
    base::json::Reader r(*v);
    std::string type = r.str("type");
    std::string model = r.str("model");
    const base::json::Value* usageRaw = r.raw("usage");
    int64_t lin = 0, lcached = 0, lout = 0;
    if (usageRaw != nullptr) {
      base::json::Reader u(*usageRaw);
      lin = u.i64("input_tokens");
      lcached = u.i64("cached_input_tokens");
      lout = u.i64("output_tokens");
      if (!u.ok()) continue;
    }
    if (!r.ok()) continue;
    if (!base::trimView(model).empty()) o.model = model;
    if (type == "turn.completed" && usageRaw != nullptr) {
      in += lin;
      cached += lcached;
      out += lout;
      seen = true;
    }
  }
  if (!seen) return;
  o.inputTokens = in;
  o.outputTokens = out;
  if (cached > 0) o.cachedInputTokens = cached;
  o.source = "runtime_exact";
  o.confidence = 1;
}

}  // namespace

Observation Observe(std::string_view surface, const std::vector<std::string>& lines) {
  Observation o;
  if (surface == "claude-cli" || surface == "claude-cli-ro" || surface == "claude-chat") {
    o.provider = "anthropic";
    observeClaude(lines, o);
  } else if (surface == "codex-cli" || surface == "codex-chat") {
    o.provider = "openai";
    observeCodex(lines, o);
  } else if (surface == "claude-p") {
    o.provider = "anthropic";
  } else if (surface == "google-cli" || surface == "google-chat") {
    o.provider = "google";
  } else if (surface == "grok-cli" || surface == "grok-chat") {
    o.provider = "xai";
  } else {
    o.provider = "unknown";
  }
  return o;
}

}  // namespace runner::broker

#include "runner/internal/httpapi/memory_http.h"

#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/memory/entry.h"
#include "runner/internal/memory/service.h"

namespace runner::httpapi {
namespace json = base::json;

namespace {

// A consolidation may wait this long for the model, whether or not its client stays.
constexpr std::chrono::seconds kConsolidateLimit{120};

int memoryLimit(const std::string& text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

bool memoryText(const json::Value& v, const char* key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool memoryList(const json::Value& v, const char* key, std::vector<std::string>& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& el : *it) {
    if (!el.is_string()) return false;
    out.push_back(el.get<std::string>());
  }
  return true;
}

}  // namespace

bool MemoryHttp::memReady(W& w) const {
  if (mem_) return true;
  writeErr(w, 503, "memory_disabled", "live memory is not wired on this runner");
  return false;
}

void MemoryHttp::handleMemory(W& w, R& r) {
  if (!memReady(w)) return;
  auto entries = mem_->Recall(memoryLimit(r.queryValue("limit")));
  if (!entries) return writeErr(w, 500, "memory_failed", entries.error().message());
  json::Value list = json::Value::array();
  for (const auto& e : *entries) list.push_back(memory::toJSON(e));
  json::Value out = json::Value::object();
  out["memory"] = std::move(list);
  out["prompt"] = memory::Prompt(*entries);
  writeJSON(w, 200, out);
}

void MemoryHttp::handleRemember(W& w, R& r) {
  if (!memReady(w)) return;
  auto body = decodeJSON(r, {"kind", "text", "source", "refs", "tags"});
  if (refuseOversized(w, body)) return;
  memory::Entry e;
  if (!body || !memoryText(*body, "kind", e.Kind) || !memoryText(*body, "text", e.Text) ||
      !memoryText(*body, "source", e.Source) || !memoryList(*body, "refs", e.Refs) ||
      !memoryList(*body, "tags", e.Tags)) {
    return writeErr(w, 400, "bad_body", "body must be JSON with a `text`");
  }
  auto stored = mem_->Remember(std::move(e));
  if (!stored) return writeErr(w, 400, "not_remembered", stored.error().message());
  json::Value out = json::Value::object();
  out["entry"] = memory::toJSON(*stored);
  writeJSON(w, 200, out);
}

void MemoryHttp::handleConsolidate(W& w, R& r) {
  if (!memReady(w)) return;
  auto endBusy = jobs_.begin();
  auto [ctx, cancel] = base::withTimeout(base::withoutCancel(r.context()), kConsolidateLimit);
  auto summary = mem_->Consolidate(ctx);
  cancel();
  json::Value out = json::Value::object();
  if (!summary) {
    writeErr(w, 500, "consolidate_failed", summary.error().message());
  } else if (!*summary) {
    out["summary"] = nullptr;
    out["why"] = "nothing old enough to fold";
    writeJSON(w, 200, out);
  } else {
    out["summary"] = memory::toJSON(**summary);
    writeJSON(w, 200, out);
  }
  endBusy();
}

std::vector<Route> MemoryHttp::routes() {
  Rows<MemoryHttp> on(this);
  // clang-format off
  return {
      {"/memory", {on.get(&MemoryHttp::handleMemory)}},
      {"/memory/remember", {on.post(&MemoryHttp::handleRemember)}},
      {"/memory/consolidate", {on.post(&MemoryHttp::handleConsolidate)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

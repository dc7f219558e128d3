#include "runner/internal/httpapi/handler.h"

#include <memory>
#include <utility>

#include "base/fs.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/paths/paths.h"

namespace runner::httpapi {

using runner::paths::checkedPath;
using runner::paths::kNulText;
using runner::workspace::Manager;

std::optional<WsDir> resolveWorkspace(W& w, R& r, const Manager& m) {
  return workspaceDir(w, m, r.pathValue("id"));
}

std::optional<WsDir> workspaceDir(W& w, const Manager& m, std::string id) {
  auto dir = m.dir(id);
  if (!dir) {
    writeErr(w, 400, "bad_request", dir.error().message());
    return std::nullopt;
  }
  auto info = base::fs::stat(*dir);
  if (!info || !info->isDir()) {
    writeErr(w, 404, "not_found", "workspace not found");
    return std::nullopt;
  }
  auto real = base::fs::realPath(*dir);
  return WsDir{real ? *real : *dir, std::move(id)};
}

std::optional<WildcardPath> wildcardPath(W& w, R& r, const std::string& root) {
  std::string rel = r.pathValue("path");
  auto abs = checkedPath(root, rel);
  if (!abs) {
    writeErr(w, 400, "bad_request", abs.error().message());
    return std::nullopt;
  }
  return WildcardPath{std::move(*abs), std::move(rel)};
}

bool refusedNul(W& w, const base::Result<base::json::Value>& body,
                std::initializer_list<std::string_view> named) {
  if (!body || !body->is_object()) return false;
  auto nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  for (std::string_view name : named) {
    auto it = body->find(name);
    if (it == body->end()) continue;
    bool found = it->is_string() && nul(it->get_ref<const std::string&>());
    if (it->is_object()) {
      for (const auto& [key, v] : it->items()) found = found || nul(key);
    }
    if (found) {
      writeErr(w, 400, "bad_request", kNulText);
      return true;
    }
  }
  return false;
}

base::http::Handler unavailable(std::string code, std::string message) {
  return [code = std::move(code), message = std::move(message)](W& w, R&) {
    writeErr(w, 503, code, message);
  };
}

std::function<void()> busyMeter::begin() {
  n_.fetch_add(1, std::memory_order_relaxed);
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [this, done] {
    if (!done->exchange(true)) n_.fetch_sub(1, std::memory_order_relaxed);
  };
}

int64_t busyMeter::count() const {
  int64_t n = n_.load(std::memory_order_relaxed);
  return n < 0 ? 0 : n;
}

int depthParam(const base::http::Request& r) {
  std::string v = r.queryValue("depth");
  if (v.empty()) return 0;
  try {
    size_t used = 0;
    long n = std::stol(v, &used);
    if (used != v.size() || n <= 0 || n > 1 << 20) return 0;
    return static_cast<int>(n);
  } catch (...) {
    return 0;
  }
}

}  // namespace runner::httpapi

#include "runner/internal/httpapi/search_http.h"

#include <charconv>

#include "base/strings.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/workspace/search.h"

namespace runner::httpapi {

using runner::workspace::grepTree;
using runner::workspace::listTreeFiles;

namespace {

// A decimal integer, else 0 (which takes the default limit).
int64_t maxParam(const R& r) {
  std::string s = r.queryValue("max");
  std::string_view v = s;
  if (v.starts_with('+')) v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

}  // namespace

void SearchHttp::handleSearch(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::string q = r.queryValue("q");
  if (base::trimView(q).empty()) return writeErr(w, 400, "bad_request", "q is required");
  auto res = grepTree(r.context(), ws->dir, q, r.queryValue("regex") == "1",
                      r.queryValue("case") == "1", maxParam(r));
  if (!res) return writeErr(w, 409, "search_failed", res.error().message());
  base::json::Value hits = base::json::Value::array();
  for (const auto& h : res->hits) hits.push_back(h.toJSON());
  base::json::Value out = base::json::Value::object();
  out["hits"] = std::move(hits);
  out["truncated"] = res->truncated;
  writeJSON(w, 200, out);
}

void SearchHttp::handleFiles(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto res = listTreeFiles(r.context(), ws->dir, r.queryValue("q"), maxParam(r));
  if (!res) return writeErr(w, 409, "list_failed", res.error().message());
  base::json::Value files = base::json::Value::array();
  for (const auto& f : res->files) files.push_back(f);
  base::json::Value out = base::json::Value::object();
  out["files"] = std::move(files);
  out["truncated"] = res->truncated;
  writeJSON(w, 200, out);
}

std::vector<Route> SearchHttp::routes() {
  Rows<SearchHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/search", {on.get(&SearchHttp::handleSearch)}},
      {"/workspaces/{id}/files", {on.get(&SearchHttp::handleFiles)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

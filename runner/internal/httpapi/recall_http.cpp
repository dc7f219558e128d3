#include "runner/internal/httpapi/recall_http.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "base/fs.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/recall/service.h"
#include "runner/internal/workspace/groups.h"

namespace runner::httpapi {
namespace json = base::json;

namespace {

// The words a model prompt for speech recognition gets at most.
constexpr size_t kPromptTerms = 150;

// The answer written straight as text, as encodeLine writes the same members in the same order:
// a tree of every chunk's text would be built only to be walked once.
std::string searchAnswer(const recall::Result& res) {
  size_t size = 64;
  for (const auto& c : res.Chunks) {
    size += 80 + c.Key.size() + c.Source.size() + c.Title.size() + c.Ref.size() + c.Text.size();
  }
  std::string out;
  out.reserve(size + size / 8);
  out += "{\"chunks\":[";
  for (size_t i = 0; i < res.Chunks.size(); ++i) {
    const recall::Chunk& c = res.Chunks[i];
    out += i == 0 ? "{\"key\":" : ",{\"key\":";
    json::appendString(out, c.Key);
    out += ",\"source\":";
    json::appendString(out, c.Source);
    out += ",\"title\":";
    json::appendString(out, c.Title);
    out += ",\"ref\":";
    json::appendString(out, c.Ref);
    out += ",\"text\":";
    json::appendString(out, c.Text);
    out += ",\"at\":";
    out += std::to_string(c.At);
    out += '}';
  }
  out += "],\"tokens\":";
  out += std::to_string(res.Tokens);
  out += res.Vector ? ",\"vector\":true}\n" : ",\"vector\":false}\n";
  return out;
}

void writeAnswer(W& w, const recall::Result& res) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  // The status is already out, so a failed write has no one left to tell.
  (void)w.write(searchAnswer(res));
}

bool textMember(const json::Value& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool intMember(const json::Value& body, const char* key, int& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  auto n = it->get<int64_t>();
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(n);
  return true;
}

}  // namespace

bool RecallHttp::recallReady(W& w) const {
  if (recall_) return true;
  writeErr(w, 503, "recall_disabled", "recall is not wired on this runner");
  return false;
}

std::vector<std::string> RecallHttp::contourRoots(const std::string& id) const {
  std::vector<std::string> members = groups_ ? groups_->Members(id) : std::vector<std::string>{id};
  std::vector<std::string> roots;
  for (const auto& member : members) {
    auto dir = m_->dir(member);
    if (!dir) continue;
    if (auto real = base::fs::realPath(*dir)) roots.push_back(std::move(*real));
  }
  return roots;
}

void RecallHttp::handleRecall(W& w, R& r) {
  if (!recallReady(w)) return;
  auto body = decodeJSON(r, {"query", "limit", "ws"});
  if (refuseOversized(w, body)) return;
  std::string query, ws;
  int limit = 0;
  if (!body || !textMember(*body, "query", query) || !intMember(*body, "limit", limit) ||
      !textMember(*body, "ws", ws)) {
    return writeErr(w, 400, "bad_json", "body must be JSON");
  }
  if (auto ok = recall::checkQuery(query); !ok) {
    return writeErr(w, 400, "query_too_long", ok.error().message());
  }
  base::Result<recall::Result> found;
  if (!ws.empty()) {
    if (auto dir = m_->dir(ws); !dir) return writeErr(w, 400, "bad_request", dir.error().message());
    std::vector<std::string> roots = contourRoots(ws);
    if (roots.empty()) return writeAnswer(w, {});
    found = recall_->RecallWithin(r.context(), query, limit, roots);
  } else {
    found = recall_->Recall(r.context(), query, limit);
  }
  if (!found) return writeErr(w, 500, "recall_failed", found.error().message());
  writeAnswer(w, *found);
}

void RecallHttp::handleRecallStatus(W& w, R&) {
  if (!recallReady(w)) return;
  writeJSON(w, 200, recall_->Status().toJSON());
}

void RecallHttp::handleRecallReindex(W& w, R&) {
  if (!recallReady(w)) return;
  // The runner counts as busy until the reindex has run; the service owns its thread.
  recall_->ReindexInBackground(jobs_.begin());
  json::Value v = json::Value::object();
  v["status"] = "reindexing";
  writeJSON(w, 202, v);
}

void RecallHttp::handleRecallTerms(W& w, R& r) {
  if (!recallReady(w)) return;
  std::string text = r.queryValue("limit");
  int limit = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (ec != std::errc() || end != text.data() + text.size()) limit = 0;
  std::vector<std::string> terms = recall_->Terms(limit);
  std::string prompt;
  for (size_t i = 0; i < terms.size() && i < kPromptTerms; ++i) {
    if (i > 0) prompt += ", ";
    prompt += terms[i];
  }
  json::Value v = json::Value::object();
  v["prompt"] = prompt;
  v["terms"] = terms.empty() ? json::Value::array() : json::Value(terms);
  writeJSON(w, 200, v);
}

std::vector<Route> RecallHttp::routes() {
  Rows<RecallHttp> on(this);
  // clang-format off
  return {
      {"/recall", {on.post(&RecallHttp::handleRecall)}},
      {"/recall/status", {on.get(&RecallHttp::handleRecallStatus)}},
      {"/recall/reindex", {on.post(&RecallHttp::handleRecallReindex)}},
      {"/recall/terms", {on.get(&RecallHttp::handleRecallTerms)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

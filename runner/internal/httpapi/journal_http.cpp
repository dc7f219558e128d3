#include "runner/internal/httpapi/journal_http.h"

#include <charconv>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/json_first.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/journal/sessions.h"
#include "runner/internal/workspace/sessions.h"

namespace runner::httpapi {
namespace json = base::json;

namespace {

int64_t queryInt(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

json::Value eventList(const std::vector<journal::Event>& events) {
  json::Value list = json::Value::array();
  for (const auto& e : events) list.push_back(journal::toJSON(e));
  return list;
}

bool jsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

journal::Query journalQuery(const R& r) {
  journal::Query q;
  q.Limit = queryInt(r.queryValue("limit"));
  q.Project = r.queryValue("project");
  q.Source = r.queryValue("source");
  q.Status = r.queryValue("status");
  return q;
}

bool JournalHttp::available(W& w) const {
  if (journal_) return true;
  writeErr(w, 503, "journal_disabled", "journal store is not configured");
  return false;
}

void JournalHttp::handleJournalList(W& w, R& r) {
  if (!available(w)) return;
  journal::Query q = journalQuery(r);
  auto events = r.queryValue("history") == "1" ? journal_->List(q) : journal_->Fold(q);
  if (!events) return writeErr(w, 500, "journal_read", events.error().message());
  json::Value out = json::Value::object();
  out["events"] = eventList(*events);
  writeJSON(w, 200, out);
}

void JournalHttp::handleJournalAppend(W& w, R& r) {
  if (!available(w)) return;
  auto body = readWholeBody(r, kMaxJSONBody);
  if (refuseOversized(w, body)) return;
  if (!body) return writeErr(w, 400, "bad_request", body.error().message());
  size_t end = 0;
  auto v = json::parseFirst(*body, end);
  if (!v) return writeErr(w, 400, "bad_request", v.error().message());
  auto e = journal::decodeEvent(*v, true);
  if (!e) return writeErr(w, 400, "bad_request", e.error().message());
  size_t next = end;
  while (next < body->size() && jsonBlank((*body)[next])) ++next;
  if (next < body->size()) {
    char c = (*body)[next];
    if (c != ']' && c != '}') {
      return writeErr(w, 400, "bad_request", "one event per request; batch is not supported");
    }
    // A stray closer is no second event, but a stored record takes no trailing data either.
    return writeErr(w, 400, "bad_request",
                    std::string("invalid character '") + c + "' after top-level value");
  }
  if (auto ok = journal_->Append(*e); !ok) {
    if (ok.error().is(journal::ErrInvalidEvent)) {
      return writeErr(w, 400, "bad_request", ok.error().message());
    }
    return writeErr(w, 500, "journal_write", ok.error().message());
  }
  writeJSON(w, 201, journal::toJSON(*e));
}

void JournalHttp::handleJournalStats(W& w, R& r) {
  if (!available(w)) return;
  auto events = journal_->Fold(journalQuery(r));
  if (!events) return writeErr(w, 500, "journal_read", events.error().message());
  std::map<std::string, int64_t> byStatus, byPath;
  for (const auto& e : *events) {
    if (!e.status.empty()) ++byStatus[e.status];
    for (const auto& a : e.anchors) {
      if (a.kind == "file" && !a.path.empty()) ++byPath[a.path];
    }
  }
  json::Value out = json::Value::object();
  out["byStatus"] = json::sortedObject(byStatus);
  out["byPath"] = json::sortedObject(byPath);
  writeJSON(w, 200, out);
}

void JournalHttp::handleJournalSessions(W& w, R& r) {
  auto roots = workspace::sessionRoots ? workspace::sessionRoots()
                                       : base::fail(base::Error("no agent session folders"));
  if (!roots) return writeErr(w, 500, "journal_read", roots.error().message());
  json::Value list = json::Value::array();
  for (const auto& s : journal::ListSessions(roots->claude, roots->codex, r.queryValue("project"),
                                             queryInt(r.queryValue("limit")))) {
    list.push_back(s.toJSON());
  }
  json::Value out = json::Value::object();
  out["sessions"] = std::move(list);
  writeJSON(w, 200, out);
}

void JournalHttp::handleJournalSaid(W& w, R& r) {
  std::string path = r.queryValue("path");
  if (path.empty()) return writeErr(w, 400, "bad_request", "path is required");
  auto roots = workspace::sessionRoots ? workspace::sessionRoots()
                                       : base::fail(base::Error("no agent session folders"));
  if (!roots) return writeErr(w, 500, "journal_read", roots.error().message());
  // Only a file the listing finds may be read here, never another file of the machine.
  bool listed = false;
  for (const auto& s : journal::ListSessions(roots->claude, roots->codex, "", 5000)) {
    listed = listed || s.path == path;
  }
  if (!listed) return writeErr(w, 404, "not_found", "no such agent session on this machine");
  auto said = journal::SessionSaid(path, queryInt(r.queryValue("limit")));
  if (!said) return writeErr(w, 500, "journal_read", said.error().message());
  json::Value list = json::Value::array();
  for (const auto& s : *said) list.push_back(s.toJSON());
  json::Value out = json::Value::object();
  out["said"] = std::move(list);
  writeJSON(w, 200, out);
}

std::vector<Route> JournalHttp::routes() {
  Rows<JournalHttp> on(this);
  // clang-format off
  return {
      {"/journal/events", {on.get(&JournalHttp::handleJournalList), on.post(&JournalHttp::handleJournalAppend)}},
      {"/journal/stats", {on.get(&JournalHttp::handleJournalStats)}},
      {"/journal/sessions", {on.get(&JournalHttp::handleJournalSessions)}},
      {"/journal/sessions/said", {on.get(&JournalHttp::handleJournalSaid)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

#include "runner/internal/httpapi/sessions_http.h"

#include <charconv>

#include "runner/internal/httpapi/answer.h"
#include "runner/internal/terminal/registry.h"
#include "runner/internal/terminal/transcript.h"
#include "runner/internal/workspace/sessions.h"

namespace runner::httpapi {

using runner::workspace::AgentConversation;
using runner::workspace::agentConversations;
using runner::workspace::mergeSessions;

void SessionsHttp::handleSessions(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  int64_t limit = 0;
  std::string text = r.queryValue("limit");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (ec != std::errc() || end != text.data() + text.size()) limit = 0;

  std::vector<terminal::LiveInfo> live;
  if (terms_) live = terms_->List(ws->id);
  std::vector<terminal::Record> records;
  if (transcripts_) records = transcripts_->Records(ws->id);
  std::vector<AgentConversation> agents;
  if (agentConversations) agents = agentConversations(ws->dir, limit);

  base::json::Value rows = base::json::Value::array();
  for (const auto& e : mergeSessions(live, records, agents, limit)) rows.push_back(e.toJSON());
  writeJSON(w, 200, base::json::Value{{"sessions", std::move(rows)}});
}

std::vector<Route> SessionsHttp::routes() {
  Rows<SessionsHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/sessions", {on.get(&SessionsHttp::handleSessions)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

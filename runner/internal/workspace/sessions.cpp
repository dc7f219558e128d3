#include "runner/internal/workspace/sessions.h"

#include <algorithm>
#include <set>

namespace runner::workspace {
namespace {

std::string agentOf(const std::string& cmd) {
  return cmd == "claude" || cmd == "codex" || cmd == "grok" ? cmd : "shell";
}

}  // namespace

SessionRootsSource sessionRoots;

AgentConversationSource agentConversations = [](const std::string& folder, int64_t limit) {
  std::vector<AgentConversation> out;
  auto roots = sessionRoots ? sessionRoots() : base::fail(base::Error("no session roots"));
  if (!roots) return out;
  for (auto& s : journal::ListSessions(roots->claude, roots->codex, folder, limit)) {
    out.push_back(AgentConversation{std::move(s.agent), std::move(s.id), std::move(s.title),
                                    std::move(s.project), std::move(s.branch), s.lastActivity,
                                    s.context, s.window, std::move(s.model)});
  }
  return out;
};

base::json::Value SessionEntry::toJSON() const {
  namespace json = base::json;
  json::Value v = json::Value::object();
  v["kind"] = kind;
  v["agent"] = agent;
  v["id"] = id;
  json::omitEmpty(v, "title", title);
  json::omitEmpty(v, "project", project);
  json::omitEmpty(v, "branch", branch);
  v["live"] = live;
  json::omitEmpty(v, "attached", attached);
  json::omitEmpty(v, "busy", busy);
  v["lastActivity"] = terminal::formatTime(lastActivity);
  json::omitEmpty(v, "context", context);
  json::omitEmpty(v, "window", window);
  json::omitEmpty(v, "model", model);
  json::omitEmpty(v, "reason", reason);
  json::omitEmpty(v, "bytes", bytes);
  return v;
}

std::vector<SessionEntry> mergeSessions(const std::vector<terminal::LiveInfo>& live,
                                        const std::vector<terminal::Record>& records,
                                        const std::vector<AgentConversation>& agents,
                                        int64_t limit) {
  std::vector<SessionEntry> rows;
  std::set<std::string> liveIDs;
  for (const auto& l : live) {
    SessionEntry e;
    e.kind = "shell";
    e.live = true;
    e.agent = agentOf(l.cmd);
    e.id = l.sid;
    e.attached = l.attached;
    e.busy = l.busy;
    e.bytes = l.bytes;
    e.lastActivity = l.lastOutput > l.started ? l.lastOutput : l.started;
    liveIDs.insert(l.sid);
    rows.push_back(std::move(e));
  }
  for (const auto& rec : records) {
    if (liveIDs.count(rec.sid)) continue;
    SessionEntry e;
    e.kind = "record";
    e.agent = agentOf(rec.cmd);
    e.id = rec.sid;
    e.lastActivity = rec.ended ? *rec.ended : rec.started;
    e.reason = rec.reason;
    e.bytes = rec.bytes;
    rows.push_back(std::move(e));
  }
  for (const auto& a : agents) {
    SessionEntry e;
    e.kind = "agent";
    e.agent = a.agent;
    e.id = a.id;
    e.title = a.title;
    e.project = a.project;
    e.branch = a.branch;
    e.lastActivity = a.lastActivity;
    e.context = a.context;
    e.window = a.window;
    e.model = a.model;
    rows.push_back(std::move(e));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const SessionEntry& a, const SessionEntry& b) {
    if (a.lastActivity != b.lastActivity) return a.lastActivity > b.lastActivity;
    return a.live && !b.live;
  });
  if (limit > 0 && static_cast<uint64_t>(limit) < rows.size()) rows.resize(size_t(limit));
  return rows;
}

}  // namespace runner::workspace

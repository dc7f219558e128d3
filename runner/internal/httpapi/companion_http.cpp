#include "runner/internal/httpapi/companion_http.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "runner/internal/broker/economy.h"
#include "runner/internal/broker/ledger.h"
#include "runner/internal/broker/router.h"
#include "runner/internal/companion/memory_store.h"
#include "runner/internal/fleet/agent_manager.h"
#include "runner/internal/fleet/agents.h"
#include "runner/internal/fleet/backlog.h"
#include "runner/internal/fleet/provider_snapshots.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/health_http.h"

namespace runner::httpapi {

using runner::fleet::AgentMap;
using runner::fleet::AgentsView;
using runner::fleet::detectCodex;
using runner::fleet::providerSnapshotsOf;
using runner::fleet::Scope;

namespace {

// The most events one economy report reads.
constexpr int kEconomyEvents = 100000;

base::json::Value statusBody(const char* status) {
  base::json::Value v = base::json::Value::object();
  v["status"] = status;
  return v;
}

base::json::Value pausedBody(bool paused) {
  base::json::Value v = base::json::Value::object();
  v["paused"] = paused;
  return v;
}

// The `from` and `to` bounds of a query: absent when empty; false after answering 400.
bool timeBounds(W& w, R& r, std::optional<base::SysTime>& from, std::optional<base::SysTime>& to) {
  for (auto [name, out] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    std::string text = r.queryValue(name);
    if (text.empty()) continue;
    auto t = base::parseRFC3339(text);
    if (!t) {
      writeErr(w, 400, "bad_request", std::string(name) + " must be RFC3339");
      return false;
    }
    *out = *t;
  }
  return true;
}

// A decimal integer above 0; nullopt when it is not one.
std::optional<int> positiveInt(const std::string& text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// Answers an error of a backlog operation.
void backlogErr(W& w, const base::Error& e) {
  if (base::isInputErr(e)) return writeErr(w, 400, "bad_request", e.message());
  writeErr(w, 500, "backlog_failed", e.message());
}

}  // namespace

void CompanionHttp::handleCompanionStatus(W& w, R& r) {
  AgentsView view = agentsView(s_.agentCache.get(), s_.bins, r);
  base::json::Value management = base::json::Value::object();
  for (const auto& [name, st] : s_.agents->Status()) management[name] = st.toJSON();
  base::json::Value v = base::json::Value::object();
  v["agents"] = agentsJSON(view.agents);
  v["agentsAgeMs"] = view.ageMs;
  v["management"] = std::move(management);
  v["ok"] = true;
  writeJSON(w, 200, v);
}

void CompanionHttp::handleCompanionUsage(W& w, R& r) {
  broker::Query q;
  q.Provider = r.queryValue("provider");
  q.RepoID = r.queryValue("repoId");
  std::optional<base::SysTime> from, to;
  if (!timeBounds(w, r, from, to)) return;
  if (from) q.From = *from;
  if (to) q.To = *to;
  if (std::string limit = r.queryValue("limit"); !limit.empty()) {
    auto n = positiveInt(limit);
    if (!n) return writeErr(w, 400, "bad_request", "limit must be a positive integer");
    q.Limit = *n;
  }
  auto events = s_.ledger->List(q);
  if (!events) return writeErr(w, 500, "usage_failed", events.error().message());
  base::json::Value arr = base::json::Value::array();
  for (const auto& e : *events) arr.push_back(e.toJSON());
  writeJSON(w, 200, arr);
}

void CompanionHttp::handleMemoryList(W& w, R& r) {
  companion::MemoryQuery q;
  q.Kind = r.queryValue("kind");
  if (std::string from = r.queryValue("from"); !from.empty()) {
    auto t = base::parseRFC3339(from);
    if (!t) return writeErr(w, 400, "bad_request", "from must be RFC3339");
    q.From = *t;
  }
  if (std::string limit = r.queryValue("limit"); !limit.empty()) {
    auto n = positiveInt(limit);
    if (!n) return writeErr(w, 400, "bad_request", "limit must be a positive integer");
    q.Limit = *n;
  }
  auto entries = s_.memory->List(q);
  if (!entries) return writeErr(w, 500, "memory_failed", entries.error().message());
  base::json::Value list = base::json::Value::array();
  for (const auto& e : *entries) list.push_back(companion::toJSON(e));
  base::json::Value out = base::json::Value::object();
  out["entries"] = std::move(list);
  writeJSON(w, 200, out);
}

void CompanionHttp::handleMemoryAppend(W& w, R& r) {
  auto body = decodeJSON(r, {"kind", "fact", "source", "orgTag"});
  if (refuseOversized(w, body)) return;
  companion::MemoryEntry e;
  bool ok = body.has_value();
  if (ok) {
    for (auto [key, out] : {std::pair{"kind", &e.Kind}, std::pair{"fact", &e.Fact},
                            std::pair{"source", &e.Source}, std::pair{"orgTag", &e.OrgTag}}) {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) continue;
      if (!it->is_string()) {
        ok = false;
        break;
      }
      *out = it->get<std::string>();
    }
  }
  if (!ok) return writeErr(w, 400, "bad_request", "invalid JSON body");
  if (base::trimView(e.Kind).empty() || base::trimView(e.Fact).empty()) {
    return writeErr(w, 400, "bad_request", "kind and fact are required");
  }
  auto stored = s_.memory->Append(std::move(e));
  if (!stored) {
    if (stored.error().is(companion::ErrFactTooLong)) {
      return writeErr(w, 400, "bad_request", stored.error().message());
    }
    return writeErr(w, 500, "memory_failed", stored.error().message());
  }
  writeJSON(w, 201, companion::toJSON(*stored));
}

void CompanionHttp::handleCompanionCapacity(W& w, R&) {
  base::json::Value arr = base::json::Value::array();
  for (const auto& snap : providerSnapshotsOf(*s_.agentCache, s_.capacity.get(), s_.bins)) {
    arr.push_back(snap.toJSON());
  }
  writeJSON(w, 200, arr);
}

void CompanionHttp::handleRouteDecision(W& w, R& r) {
  auto d = s_.router->Decision(r.pathValue("id"));
  if (!d) return writeErr(w, 404, "not_found", "unknown route decision");
  writeJSON(w, 200, d->toJSON());
}

void CompanionHttp::handleEconomy(W& w, R& r) {
  std::optional<base::SysTime> from, to;
  if (!timeBounds(w, r, from, to)) return;
  broker::Query q;
  if (from) q.From = *from;
  if (to) q.To = *to;
  q.Limit = kEconomyEvents;
  auto events = s_.ledger->List(q);
  if (!events) return writeErr(w, 500, "economy_failed", events.error().message());
  auto table = broker::LoadPriceTable(s_.pricesPath);
  if (!table) return writeErr(w, 500, "economy_failed", table.error().message());
  auto subs = broker::LoadEconomyConfig(s_.economyPath);
  if (!subs) return writeErr(w, 500, "economy_failed", subs.error().message());
  broker::EconomyReport report =
      broker::ProjectEconomy(*events, table->version, table->prices, *subs);
  report.from = from;
  report.to = to;
  writeJSON(w, 200, report.toJSON());
}

void CompanionHttp::handleEconomyConfig(W& w, R& r) {
  auto body = decodeSettings(r, {"subscriptions"});
  if (refuseOversized(w, body)) return;
  if (!body && body.error().is(kNoKnownMember)) {
    return writeErr(w, 400, "bad_request", body.error().message());
  }
  broker::Subscriptions subs;
  if (body) {
    base::json::Reader rd(*body);
    subs = rd.get<broker::Subscriptions>("subscriptions");
    if (!rd.ok()) body = base::fail(*rd.error());
  }
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  if (auto saved = broker::SaveEconomyConfig(s_.economyPath, subs); !saved) {
    return writeErr(w, 400, "bad_request", saved.error().message());
  }
  writeJSON(w, 200, broker::EconomyConfig{std::move(subs)}.toJSON());
}

void CompanionHttp::handleBacklogState(W& w, R&) {
  writeJSON(w, 200, s_.backlog->State().toJSON());
}

void CompanionHttp::handleBacklogAdd(W& w, R& r) {
  auto body = decodeJSON(r, {"repoId", "scope", "taskClass"});
  if (refuseOversized(w, body)) return;
  std::string repoId, taskClass;
  Scope scope;
  if (body) {
    base::json::Reader rd(*body);
    repoId = rd.str("repoId");
    taskClass = rd.str("taskClass");
    const base::json::Value* raw = rd.raw("scope");
    base::Status st = rd.status();
    if (st && raw != nullptr) {
      auto folded = base::json::matchFields(*raw, {"blockIds", "paths", "instruction"});
      if (folded) {
        base::json::Reader sr(*folded);
        scope.blockIds = sr.strList("blockIds");
        scope.paths = sr.strList("paths");
        scope.instruction = sr.str("instruction");
        st = sr.status();
      } else {
        st = base::fail(folded.error());
      }
    }
    if (!st) body = base::fail(st.error());
  }
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  auto item = s_.backlog->Add(repoId, taskClass, std::move(scope));
  if (!item) return backlogErr(w, item.error());
  writeJSON(w, 201, item->toJSON());
}

void CompanionHttp::handleBacklogPause(W& w, R&) {
  s_.backlog->setPaused(true);
  writeJSON(w, 200, pausedBody(true));
}

void CompanionHttp::handleBacklogResume(W& w, R&) {
  s_.backlog->setPaused(false);
  writeJSON(w, 200, pausedBody(false));
}

void CompanionHttp::handleBacklogRemove(W& w, R& r) {
  if (auto st = s_.backlog->Remove(r.pathValue("id")); !st) return backlogErr(w, st.error());
  w.writeHeader(204);
}

void CompanionHttp::startLogin(W& w, const std::string& provider, const char* failedCode) {
  if (auto st = s_.agents->StartLogin(provider); !st) {
    return writeErr(w, 409, failedCode, st.error().message());
  }
  s_.agentCache->forget();
  writeJSON(w, 202, statusBody("login_started"));
}

void CompanionHttp::logout(W& w, R& r, const std::string& provider, const char* failedCode) {
  if (auto st = s_.agents->Logout(r.context(), provider); !st) {
    return writeErr(w, 409, failedCode, st.error().message());
  }
  s_.agentCache->forget();
  writeJSON(w, 200, statusBody("signed_out"));
}

void CompanionHttp::handleProviderLogin(W& w, R& r) {
  const std::string provider = r.pathValue("provider");
  AgentMap agents = s_.agentCache->fresh(r.context(), s_.bins);
  if (auto it = agents.find(provider); it != agents.end() && it->second.authenticated) {
    return writeJSON(w, 200, statusBody("already_authenticated"));
  }
  startLogin(w, provider, "provider_login_failed");
}

void CompanionHttp::handleProviderLogout(W& w, R& r) {
  logout(w, r, r.pathValue("provider"), "provider_logout_failed");
}

void CompanionHttp::handleCodexLogin(W& w, R& r) {
  if (detectCodex(r.context(), s_.bins.Codex).authenticated) {
    return writeJSON(w, 200, statusBody("already_authenticated"));
  }
  startLogin(w, "codex", "codex_login_failed");
}

void CompanionHttp::handleCodexLogout(W& w, R& r) { logout(w, r, "codex", "codex_logout_failed"); }

std::vector<Route> CompanionHttp::routes() {
  using Self = CompanionHttp;
  const bool economyOn = hasLedger() && hasEconomyPaths();
  Rows<Self> on(this);
  Rows<Self> usage(this, hasLedger(), "usage_unavailable", "usage ledger is not configured");
  Rows<Self> memory(this, hasMemory(), "memory_unavailable",
                    "local memory store is not configured");
  Rows<Self> routing(this, hasRouter(), "routing_unavailable", "auto routing is not configured");
  Rows<Self> backlog(this, hasBacklog(), "backlog_unavailable",
                     "the backlog sweeper is not configured");
  Rows<Self> economy(this, economyOn, "economy_unavailable",
                     "the economic ledger needs a usage ledger and a config path");
  Rows<Self> economyConfig(this, hasEconomyPaths(), "economy_unavailable",
                           "the economic ledger is not configured");
  // clang-format off
  return {
      {"/companion/status", {on.get(&Self::handleCompanionStatus)}},
      {"/companion/usage", {usage.get(&Self::handleCompanionUsage)}},
      {"/companion/memory", {memory.get(&Self::handleMemoryList), memory.post(&Self::handleMemoryAppend)}},
      {"/companion/capacity", {on.get(&Self::handleCompanionCapacity)}},
      {"/companion/route-decisions/{id}", {routing.get(&Self::handleRouteDecision)}},
      {"/companion/backlog", {backlog.get(&Self::handleBacklogState), backlog.post(&Self::handleBacklogAdd)}},
      {"/companion/economy", {economy.get(&Self::handleEconomy), economyConfig.put(&Self::handleEconomyConfig)}},
      {"/companion/backlog/pause", {backlog.post(&Self::handleBacklogPause)}},
      {"/companion/backlog/resume", {backlog.post(&Self::handleBacklogResume)}},
      {"/companion/backlog/{id}", {backlog.del(&Self::handleBacklogRemove)}},
      {"/companion/providers/{provider}/login", {on.post(&Self::handleProviderLogin)}},
      {"/companion/providers/{provider}/logout", {on.post(&Self::handleProviderLogout)}},
      {"/companion/codex/login", {on.post(&Self::handleCodexLogin)}},
      {"/companion/codex/logout", {on.post(&Self::handleCodexLogout)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

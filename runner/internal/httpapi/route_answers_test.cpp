// Every row of the route table answers a request with the token, an empty body and "x" for each
// wildcard exactly as below: the unavailable answers of the features not built yet, and the first
// refusal of the built ones.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <utility>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "runner/internal/httpapi/server.h"

namespace runner::httpapi {

using runner::workspace::Manager;

namespace {

struct Answer {
  const char* method;
  const char* pattern;
  int status;
  const char* body;  // without the final newline
};

// clang-format off
const Answer kAnswers[] = {
    {"POST", "/runner/upgrade", 501, R"({"error":"no_upgrade","message":"this build cannot replace itself in place — stop and start the runner instead"})"},
    {"POST", "/voice/speak", 400, R"({"error":"bad_request","message":"send {text, voice?, lang?}"})"},
    {"GET", "/companion/usage", 503, R"({"error":"usage_unavailable","message":"usage ledger is not configured"})"},
    {"GET", "/companion/memory", 503, R"({"error":"memory_unavailable","message":"local memory store is not configured"})"},
    {"POST", "/companion/memory", 503, R"({"error":"memory_unavailable","message":"local memory store is not configured"})"},
    {"GET", "/companion/awake", 503, R"({"error":"awake_unavailable","message":"this runner was built without the stay-awake switch"})"},
    {"PUT", "/companion/awake", 503, R"({"error":"awake_unavailable","message":"this runner was built without the stay-awake switch"})"},
    {"GET", "/companion/context", 200, R"({})"},
    {"GET", "/companion/route-decisions/{id}", 503, R"({"error":"routing_unavailable","message":"auto routing is not configured"})"},
    {"GET", "/companion/backlog", 503, R"({"error":"backlog_unavailable","message":"the backlog sweeper is not configured"})"},
    {"POST", "/companion/backlog", 503, R"({"error":"backlog_unavailable","message":"the backlog sweeper is not configured"})"},
    {"GET", "/companion/economy", 503, R"({"error":"economy_unavailable","message":"the economic ledger needs a usage ledger and a config path"})"},
    {"PUT", "/companion/economy", 503, R"({"error":"economy_unavailable","message":"the economic ledger is not configured"})"},
    {"POST", "/companion/backlog/pause", 503, R"({"error":"backlog_unavailable","message":"the backlog sweeper is not configured"})"},
    {"POST", "/companion/backlog/resume", 503, R"({"error":"backlog_unavailable","message":"the backlog sweeper is not configured"})"},
    {"DELETE", "/companion/backlog/{id}", 503, R"({"error":"backlog_unavailable","message":"the backlog sweeper is not configured"})"},
    {"POST", "/companion/providers/{provider}/login", 409, R"({"error":"provider_login_failed","message":"unknown provider \"x\""})"},
    {"POST", "/companion/providers/{provider}/logout", 409, R"({"error":"provider_logout_failed","message":"unknown provider \"x\""})"},
    {"POST", "/companion/codex/login", 409, R"({"error":"codex_login_failed","message":"codex CLI is not installed"})"},
    {"POST", "/companion/codex/logout", 409, R"({"error":"codex_logout_failed","message":"codex CLI is not installed"})"},
    {"GET", "/workspaces/{id}/decisions", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/decisions/{did}/promote", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/journal/events", 503, R"({"error":"journal_disabled","message":"journal store is not configured"})"},
    {"POST", "/journal/events", 503, R"({"error":"journal_disabled","message":"journal store is not configured"})"},
    {"GET", "/brains", 503, R"({"error":"brains_unavailable","message":"this runner was not started as a brain host"})"},
    {"POST", "/brains", 503, R"({"error":"brains_unavailable","message":"this runner was not started as a brain host"})"},
    {"DELETE", "/brains/{id}", 503, R"({"error":"brains_unavailable","message":"this runner was not started as a brain host"})"},
    {"POST", "/brains/{id}/token", 503, R"({"error":"brains_unavailable","message":"this runner was not started as a brain host"})"},
    {"POST", "/brains/{id}/import", 503, R"({"error":"brains_unavailable","message":"this runner was not started as a brain host"})"},
    {"POST", "/brains/{id}/graph", 503, R"({"error":"brains_unavailable","message":"this runner was not started as a brain host"})"},
    {"POST", "/brains/{id}/upload", 503, R"({"error":"brains_unavailable","message":"this runner was not started as a brain host"})"},
    {"POST", "/brains/{id}/snapshot", 503, R"({"error":"brains_unavailable","message":"this runner was not started as a brain host"})"},
    {"POST", "/brains/{id}/mcp", 503, R"({"error":"brains_unavailable","message":"this runner was not started as a brain host"})"},
    {"GET", "/brains/{id}/mcp", 503, R"({"error":"brains_unavailable","message":"this runner was not started as a brain host"})"},
    {"DELETE", "/brains/{id}/mcp", 503, R"({"error":"brains_unavailable","message":"this runner was not started as a brain host"})"},
    {"GET", "/browser/sessions", 503, R"({"error":"browsers_unavailable","message":"browser sessions are not enabled on this runner"})"},
    {"POST", "/browser/sessions", 503, R"({"error":"browsers_unavailable","message":"browser sessions are not enabled on this runner"})"},
    {"DELETE", "/browser/sessions/{id}", 503, R"({"error":"browsers_unavailable","message":"browser sessions are not enabled on this runner"})"},
    {"POST", "/browser/sessions/{id}/act", 503, R"({"error":"browsers_unavailable","message":"browser sessions are not enabled on this runner"})"},
    {"GET", "/browser/sessions/{id}/read", 503, R"({"error":"browsers_unavailable","message":"browser sessions are not enabled on this runner"})"},
    {"GET", "/browser/sessions/{id}/shot", 503, R"({"error":"browsers_unavailable","message":"browser sessions are not enabled on this runner"})"},
    {"GET", "/browser/sessions/{id}/cdp", 503, R"({"error":"browsers_unavailable","message":"browser sessions are not enabled on this runner"})"},
    {"POST", "/browser/sessions/{id}/hold", 503, R"({"error":"browsers_unavailable","message":"browser sessions are not enabled on this runner"})"},
    {"POST", "/browser/install", 503, R"({"error":"browsers_unavailable","message":"browser sessions are not enabled on this runner"})"},
    {"GET", "/worlds", 503, R"({"error":"worlds_unavailable","message":"this runner was started without task worlds"})"},
    {"POST", "/worlds", 503, R"({"error":"worlds_unavailable","message":"this runner was started without task worlds"})"},
    {"DELETE", "/worlds/{id}", 503, R"({"error":"worlds_unavailable","message":"this runner was started without task worlds"})"},
    {"POST", "/worlds/{id}/{action}", 503, R"({"error":"worlds_unavailable","message":"this runner was started without task worlds"})"},
    {"GET", "/docker/status", 200, R"({"available":false,"reason":"this runner was started without the containers panel"})"},
    {"GET", "/docker/containers", 503, R"({"error":"docker_unavailable","message":"docker is not reachable from this runner"})"},
    {"GET", "/docker/containers/{id}/logs", 503, R"({"error":"docker_unavailable","message":"docker is not reachable from this runner"})"},
    {"POST", "/docker/containers/{id}/{action}", 503, R"({"error":"docker_unavailable","message":"docker is not reachable from this runner"})"},
    {"GET", "/docker/images", 503, R"({"error":"docker_unavailable","message":"docker is not reachable from this runner"})"},
    {"POST", "/docker/images/{id}/rm", 503, R"({"error":"docker_unavailable","message":"docker is not reachable from this runner"})"},
    {"GET", "/docker/volumes", 503, R"({"error":"docker_unavailable","message":"docker is not reachable from this runner"})"},
    {"POST", "/docker/volumes/{name}/rm", 503, R"({"error":"docker_unavailable","message":"docker is not reachable from this runner"})"},
    {"GET", "/docker/usage", 503, R"({"error":"docker_unavailable","message":"docker is not reachable from this runner"})"},
    {"GET", "/journal/stats", 503, R"({"error":"journal_disabled","message":"journal store is not configured"})"},
    {"POST", "/rooms/{topic}/merge", 503, R"({"error":"room_unconfigured","message":"this runner is not connected to any room — set the control URL and the owner's service token"})"},
    {"POST", "/rooms/{topic}/wake", 400, R"({"error":"bad_request","message":"body must be JSON"})"},
    {"POST", "/rooms/{topic}/worktree", 400, R"({"error":"bad_request","message":"body must be JSON"})"},
    {"DELETE", "/rooms/{topic}/worktree", 400, R"({"error":"bad_request","message":"body must be JSON"})"},
    {"POST", "/wake", 400, R"({"error":"bad_request","message":"invalid JSON body"})"},
    {"POST", "/recall", 503, R"({"error":"recall_disabled","message":"recall is not wired on this runner"})"},
    {"GET", "/recall/status", 503, R"({"error":"recall_disabled","message":"recall is not wired on this runner"})"},
    {"POST", "/recall/reindex", 503, R"({"error":"recall_disabled","message":"recall is not wired on this runner"})"},
    {"GET", "/recall/terms", 503, R"({"error":"recall_disabled","message":"recall is not wired on this runner"})"},
    {"POST", "/recordings/upload", 400, R"({"error":"bad_request","message":"не разобрал заявку на заливку"})"},
    {"GET", "/media/plan", 503, R"({"error":"media_disabled","message":"media indexing is not wired on this runner"})"},
    {"POST", "/media/index", 503, R"({"error":"media_disabled","message":"media indexing is not wired on this runner"})"},
    {"GET", "/media", 503, R"({"error":"media_disabled","message":"media indexing is not wired on this runner"})"},
    {"POST", "/ask", 503, R"({"error":"rag_disabled","message":"the answering loop is not wired on this runner"})"},
    {"GET", "/memory", 503, R"({"error":"memory_disabled","message":"live memory is not wired on this runner"})"},
    {"POST", "/memory/remember", 503, R"({"error":"memory_disabled","message":"live memory is not wired on this runner"})"},
    {"POST", "/memory/consolidate", 503, R"({"error":"memory_disabled","message":"live memory is not wired on this runner"})"},
    {"GET", "/journal/sessions/said", 400, R"({"error":"bad_request","message":"path is required"})"},
    {"GET", "/workspaces", 200, R"([])"},
    {"POST", "/workspaces", 400, R"({"error":"bad_request","message":"invalid JSON body"})"},
    {"POST", "/workspaces/open-local", 400, R"({"error":"bad_request","message":"invalid JSON body"})"},
    {"POST", "/workspaces/create-local", 400, R"({"error":"bad_request","message":"invalid JSON body"})"},
    {"GET", "/workspaces/{id}/project", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/tree", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/files/{path...}", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"PUT", "/workspaces/{id}/files/{path...}", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"DELETE", "/workspaces/{id}/files/{path...}", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/materialize", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/dirs", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"DELETE", "/workspaces/{id}/dirs/{path...}", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/rename", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/status", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/log", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/diff", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/commit", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/push", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/pull", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/branches", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/changes", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/show", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/checkout", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/fetch", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/merge", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/conflict", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/remote", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/remote", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/remote/check", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/auth", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/pulls", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/pulls", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/pulls/{number}/comments", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/pulls/{number}/comments", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/pulls/{number}/review", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/review", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/review", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/review/settings", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"PUT", "/workspaces/{id}/git/review/settings", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/review/{rid}", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/review/{rid}/cancel", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/blame", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/rebase", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/identity", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/github/accounts", 503, R"({"error":"accounts_unavailable","message":"account profiles are not available on this runner"})"},
    {"POST", "/github/accounts", 503, R"({"error":"accounts_unavailable","message":"account profiles are not available on this runner"})"},
    {"DELETE", "/github/accounts/{id}", 503, R"({"error":"accounts_unavailable","message":"account profiles are not available on this runner"})"},
    {"POST", "/github/accounts/{id}/default", 503, R"({"error":"accounts_unavailable","message":"account profiles are not available on this runner"})"},
    {"POST", "/workspaces/{id}/git/account", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/account/export", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/ssh-key", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/resolve", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/restore", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/git/stash", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/stash", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/cherry-pick", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/revert", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/branch", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/git/tag", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"DELETE", "/workspaces/{id}/git/tag", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/search", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/files", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/worktrees", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/worktrees", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"DELETE", "/workspaces/{id}/worktrees", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/hub/rooms", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/hub/rooms/{room}", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/hub/rooms/{room}", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/hub/seats", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/hub/roundtable", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/exec", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/runnables", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/script-runs", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/script-runs", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/script-runs/{run}", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"DELETE", "/workspaces/{id}/script-runs/{run}", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/script-runs/{run}/stream", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/script-runs/{run}/cancel", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/groups", 200, R"({"assignments":{}})"},
    {"POST", "/groups", 400, R"({"error":"bad_request","message":"id is required"})"},
    {"GET", "/workspaces/{id}/terms", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"DELETE", "/workspaces/{id}/terms/{sid}", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/terms/{sid}/log", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/terms/{sid}/record", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/term-records", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/sessions", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/lsp", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/import", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/map", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/map/expand", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/map/decide", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/map/groups", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/map/groups", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/features", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/features", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/features/index", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/features/index", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/features/drift", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/workspaces/{id}/features/declare", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"DELETE", "/workspaces/{id}/features/declare", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"GET", "/workspaces/{id}/blocks", 404, R"({"error":"not_found","message":"workspace not found"})"},
    {"POST", "/graph/execute", 400, R"({"error":"not_a_flow","message":"flow does not parse: unexpected end of JSON input"})"},
    {"POST", "/graph/invoke", 400, R"({"error":"bad_request","message":"body must be {block, inputs?, secrets?}"})"},
    {"POST", "/flows/validate", 400, R"({"error":"bad_request","message":"invalid graph JSON: unexpected end of JSON input"})"},
    {"GET", "/flows", 200, R"({"flows":[]})"},
    {"GET", "/flows/file", 400, R"({"error":"bad_name","message":"flow name \"\" must match ^[a-z0-9][a-z0-9-]*$"})"},
    {"PUT", "/flows/file", 400, R"({"error":"bad_json","message":"body must be a flow pair in JSON: unexpected end of JSON input"})"},
    {"GET", "/flows/runs", 200, R"({"runs":[]})"},
    {"POST", "/flows/runs", 400, R"({"error":"bad_json","message":"body must be JSON"})"},
    {"GET", "/flows/runs/{id}", 404, R"({"error":"not_found","message":"this runner has no flow run \"x\""})"},
    {"POST", "/flows/runs/{id}/approve", 404, R"({"error":"not_found","message":"this runner has no flow run \"x\""})"},
    {"POST", "/flows/runs/{id}/answer", 404, R"({"error":"not_found","message":"this runner has no flow run \"x\""})"},
    {"POST", "/flows/runs/{id}/cancel", 404, R"({"error":"not_found","message":"this runner has no flow run \"x\""})"},
    {"GET", "/flows/runs/{id}/stream", 404, R"({"error":"not_found","message":"this runner has no flow run \"x\""})"},
    {"GET", "/agents", 200, R"({"agents":[],"broken":[]})"},
    {"POST", "/agents/{name}/run", 400, R"({"error":"no_workspace","message":"an agent works inside a repository: name the workspace with ?ws="})"},
    {"GET", "/lanes", 503, R"({"error":"lanes_unconfigured","message":"no lanes configured on this runner — set LANES_FILE or the LOCAL_LLM_*/CLOUD_LLM_* variables"})"},
    {"POST", "/lanes/privacy", 503, R"({"error":"lanes_unconfigured","message":"no lanes configured on this runner — set LANES_FILE or the LOCAL_LLM_*/CLOUD_LLM_* variables"})"},
    {"GET", "/approvals", 503, R"({"error":"approvals_unconfigured","message":"no human lanes configured on this runner — add a lane with driver \"human\""})"},
    {"POST", "/approvals/answer", 503, R"({"error":"approvals_unconfigured","message":"no human lanes configured on this runner — add a lane with driver \"human\""})"},
    {"GET", "/runs", 200, R"([])"},
    {"POST", "/runs", 503, R"({"error":"fleet_disabled","message":"dispatcher not configured"})"},
    {"GET", "/runs/{id}", 503, R"({"error":"fleet_disabled","message":"dispatcher not configured"})"},
    {"DELETE", "/runs/{id}", 503, R"({"error":"fleet_disabled","message":"dispatcher not configured"})"},
    {"GET", "/runs/{id}/stream", 503, R"({"error":"fleet_disabled","message":"dispatcher not configured"})"},
    {"GET", "/runs/{id}/events", 503, R"({"error":"fleet_disabled","message":"dispatcher not configured"})"},
    {"POST", "/runs/{id}/cancel", 503, R"({"error":"fleet_disabled","message":"dispatcher not configured"})"},
};
// clang-format on

std::string pathFor(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '{') {
      out += "x";
      i = pattern.find('}', i) + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

TEST(RouteAnswers, EveryRowAnswersAsItDid) {
  std::string tmpl = ::testing::TempDir() + "wsroutes.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string root = *base::fs::realPath(tmpl);
  const std::string token(64, 'a');
  auto server = NewServer(std::make_shared<Manager>(Manager{root}), token, {}, nullptr);
  base::http::Mux mux;
  server->Register(mux);

  std::map<std::pair<std::string, std::string>, const Answer*> want;
  for (const auto& a : kAnswers) want[{a.method, a.pattern}] = &a;
  size_t seen = 0;
  for (const auto& route : server->routeTable()) {
    for (const auto& m : route.methods) {
      auto it = want.find({m.method, route.pattern});
      if (it == want.end()) continue;  // answers that depend on the machine
      ++seen;
      base::http::Request r(m.method, pathFor(route.pattern),
                            base::http::Headers{{"Authorization", "Bearer " + token}});
      base::http::ResponseRecorder w;
      mux.serveHTTP(w, r);
      EXPECT_EQ(w.code(), it->second->status) << m.method << " " << route.pattern;
      EXPECT_EQ(w.body(), std::string(it->second->body) + "\n") << m.method << " " << route.pattern;
    }
  }
  EXPECT_EQ(seen, std::size(kAnswers));
  server.reset();
  (void)base::fs::removeAll(root);
}

}  // namespace
}  // namespace runner::httpapi

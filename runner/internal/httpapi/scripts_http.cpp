#include "runner/internal/httpapi/scripts_http.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/fs.h"
#include "base/http/sse.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/worlds_http.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/workspace/exec.h"
#include "runner/internal/workspace/runnables.h"
#include "runner/internal/workspace/script_run.h"

namespace runner::httpapi {

using runner::paths::checkedPath;
using runner::workspace::discoverRunnables;
using runner::workspace::envWithSecrets;
using runner::workspace::newScriptRunID;
using runner::workspace::readSecrets;
using runner::workspace::RunFolder;
using runner::workspace::ScriptRun;
using runner::workspace::scriptRunState;
using runner::workspace::Secrets;

namespace {

struct createRequest {
  std::string name, cmd, cwd;
  Secrets secrets;
};

std::optional<createRequest> readCreateRequest(const base::Result<base::json::Value>& body) {
  if (!body) return std::nullopt;
  createRequest out;
  const auto& v = *body;
  auto text = [&v](const char* key, std::string& dst) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  if (!text("name", out.name) || !text("cmd", out.cmd) || !text("cwd", out.cwd)) {
    return std::nullopt;
  }
  auto secrets = readSecrets(v);
  if (!secrets) return std::nullopt;
  out.secrets = std::move(*secrets);
  return out;
}

void noSuchRun(W& w) { writeErr(w, 404, "not_found", "no such run"); }

// One follower of a script run, fed on its stream's thread at each new line, at the finish and
// whenever the stream has room again: every line from the first, replayed from the run's file
// when it is behind the kept ones, then "done".
struct ScriptFollower {
  std::shared_ptr<scriptRunState> st;
  std::shared_ptr<base::http::Stream> out;
  std::function<void()> unwatch;
  int64_t pos = 0;

  void pump() {
    // Read before the lines, so that every line appended before the finish is sent.
    const bool done = st->finished();
    for (;;) {
      base::OutputLines got = st->follow(pos);
      pos = std::max(pos, got.first);
      for (const auto& line : got.lines) {
        // A full stream leaves the rest in the run's output until it has room.
        if (!out->write(
                base::http::formatSseEvent("line", base::json::encode(base::json::Value(*line))))) {
          return;
        }
        ++pos;
      }
      if (got.lines.empty() || pos >= got.total) break;
    }
    if (!done) return;
    std::string end = base::http::formatSseEvent(
        "done", base::json::encode(base::json::Value(st->snapshot().status)));
    if (out->write(std::move(end))) out->end();
  }
};

}  // namespace

void ScriptsHttp::handleScriptRunCreate(W& w, R& r) {
  auto body = decodeJSON(r, {"name", "cmd", "cwd", "secrets"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"cwd"})) return;
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto req = readCreateRequest(body);
  if (!req || base::trim(req->cmd).empty()) {
    return writeErr(w, 400, "bad_request", "cmd is required");
  }
  std::string cwd = base::trim(req->cwd);
  if (!cwd.empty()) {
    auto p = checkedPath(ws->dir, cwd);
    if (!p) return writeErr(w, 400, "bad_request", p.error().message());
  }
  RunFolder dir{ws->dir, cwd};
  // Always the cleaned environment, secrets or none.
  auto env = envWithSecrets(req->secrets);
  if (!env) return writeErr(w, 400, "bad_request", env.error().message());
  *env = withWorldEnv(worlds_.get(), base::fs::join(ws->dir, cwd), std::move(*env));

  ScriptRun meta;
  meta.id = newScriptRunID();
  std::string name = base::trim(req->name);
  meta.name = name.empty() ? req->cmd : name;
  meta.cmd = req->cmd;
  meta.cwd = cwd;
  meta.status = "running";
  meta.exitCode = -1;
  meta.startedAt = base::nowMillis();
  auto st = std::make_shared<scriptRunState>(meta);
  scripts_->add(st);
  scripts_->start(st, std::move(dir), req->cmd, std::move(*env));
  writeJSON(w, 201, st->snapshot().toJSON());
}

void ScriptsHttp::handleScriptRunList(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  base::json::Value arr = base::json::Value::array();
  for (const auto& run : scripts_->list()) arr.push_back(run.toJSON());
  writeJSON(w, 200, arr);
}

void ScriptsHttp::handleScriptRunGet(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto st = scripts_->get(r.pathValue("run"));
  if (!st) return noSuchRun(w);
  writeJSON(w, 200, st->snapshot().toJSON());
}

void ScriptsHttp::handleScriptRunCancel(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto st = scripts_->get(r.pathValue("run"));
  if (!st) return noSuchRun(w);
  writeJSON(w, 200, st->cancel().toJSON());
}

void ScriptsHttp::handleScriptRunDelete(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::string id = r.pathValue("run");
  if (auto st = scripts_->get(id); st && !st->finished()) {
    return writeErr(w, 409, "conflict", "cancel the run before removing it");
  }
  if (!scripts_->remove(id)) return noSuchRun(w);
  w.writeHeader(204);
}

void ScriptsHttp::handleScriptRunStream(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto st = scripts_->get(r.pathValue("run"));
  if (!st) return noSuchRun(w);
  if (!w.canFlush()) {
    return writeErr(w, 500, "stream_unsupported", "streaming is not supported");
  }
  auto f = std::make_shared<ScriptFollower>();
  f->st = st;
  f->out = base::http::openSse(w, r);
  f->unwatch = st->watch([out = f->out] { out->wake(); });
  f->out->start([f] { f->pump(); }, [f] { f->unwatch(); });
  f->out->handOff();
}

void ScriptsHttp::handleRunnables(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  base::json::Value arr = base::json::Value::array();
  for (const auto& row : discoverRunnables(ws->dir)) arr.push_back(row.toJSON());
  writeJSON(w, 200, arr);
}

std::vector<Route> ScriptsHttp::routes() {
  using Self = ScriptsHttp;
  Rows<Self> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/runnables", {on.get(&Self::handleRunnables)}},
      {"/workspaces/{id}/script-runs", {on.get(&Self::handleScriptRunList), on.post(&Self::handleScriptRunCreate)}},
      {"/workspaces/{id}/script-runs/{run}", {on.get(&Self::handleScriptRunGet), on.del(&Self::handleScriptRunDelete)}},
      {"/workspaces/{id}/script-runs/{run}/stream", {on.get(&Self::handleScriptRunStream)}},
      {"/workspaces/{id}/script-runs/{run}/cancel", {on.post(&Self::handleScriptRunCancel)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

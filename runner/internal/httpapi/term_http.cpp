#include "runner/internal/httpapi/term_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/fs.h"
#include "base/http/websocket.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "runner/internal/cdpgate/gate.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/runnerenv/runnerenv.h"
#include "runner/internal/terminal/live_handler.h"
#include "runner/internal/terminal/registry.h"
#include "runner/internal/terminal/session.h"
#include "runner/internal/terminal/transcript.h"
#include "runner/internal/workspace/laneport.h"

namespace runner::httpapi {

using runner::workspace::LanePort;

namespace {

constexpr int64_t kLogDefault = 262144;
constexpr int64_t kLogMax = 4194304;

// The docker program on the PATH.
base::Result<std::string> boxBin() {
  auto p = base::proc::lookPath("docker");
  if (!p) return base::fail(base::Error("box needs docker on this machine, and there is none"));
  return *p;
}

// A decimal integer, or nothing.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (v > (INT64_MAX - 9) / 10) return s[0] == '-' ? INT64_MIN : INT64_MAX;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

// Close reasons are at most 123 bytes.
constexpr size_t kMaxCloseReason = 123;

// The setting that names each kind's program.
std::string_view programSetting(std::string_view cmd) {
  if (cmd == "shell") return "SHELL";
  if (cmd == "codex") return "CODEX_BIN";
  if (cmd == "grok") return "GROK_BIN";
  return "CLAUDE_BIN";
}

// Why the terminal's program cannot start when it is not there, in a close reason; none when it
// is there.
std::optional<std::string> missingProgram(std::string_view cmd, const std::string& program) {
  if (base::proc::lookPath(program)) return std::nullopt;
  std::string where = program.find('/') == std::string::npos ? " on the PATH" : "";
  std::string hint = fmt::format(" — install it or set {}", programSetting(cmd));
  std::string reason = fmt::format("program {} not found{}{}", base::quote(program), where, hint);
  if (reason.size() <= kMaxCloseReason) return reason;
  return fmt::format("the terminal's program was not found{}", hint);
}

}  // namespace

bool isSessionID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !base::isHex(s[i])) return false;
  }
  return true;
}

bool isModelName(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return base::isAlnum(c) || std::string_view("-._:/[]").find(c) != std::string_view::npos;
  });
}

base::Result<std::vector<std::string>> agentArgs(std::string_view cmd, std::string_view resume,
                                                 std::string_view model) {
  if (!resume.empty() && resume != "last" && !isSessionID(resume))
    return base::fail(base::Error("resume must be a session id"));
  if (!model.empty() && !isModelName(model))
    return base::fail(base::Error("model must be a model name or alias"));
  std::vector<std::string> args;
  std::string m(model);
  if (cmd == "shell" || cmd == "box") {
    if (!resume.empty()) return base::fail(base::Error("only agent sessions can be resumed"));
    if (!model.empty()) return base::fail(base::Error("only agent sessions have a model"));
    if (cmd == "shell") args.push_back("-l");
    return args;
  }
  if (cmd == "claude") {
    if (resume == "last") {
      args.push_back("--continue");
    } else if (!resume.empty()) {
      args.push_back("--resume");
      args.emplace_back(resume);
    }
    if (resume.empty() && m.empty()) m = "claude-opus-5";
    if (!m.empty()) {
      args.push_back("--model");
      args.push_back(m);
    }
    return args;
  }
  if (cmd == "codex") {
    if (!resume.empty()) {
      args.push_back("resume");
      if (resume == "last")
        args.push_back("--last");
      else
        args.emplace_back(resume);
    }
    if (!m.empty()) {
      args.push_back("--model");
      args.push_back(m);
    }
    return args;
  }
  if (cmd == "grok") {
    if (resume == "last") {
      args.push_back("-c");
    } else if (!resume.empty()) {
      args.push_back("-r");
      args.emplace_back(resume);
    }
    if (resume.empty() && m.empty()) m = "grok-4.6";
    if (!m.empty()) {
      args.push_back("-m");
      args.push_back(m);
    }
    return args;
  }
  return base::fail(base::Error("cmd must be 'shell', 'box', 'claude', 'codex', or 'grok'"));
}

std::string deskLabel(std::string_view raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size() && out.size() < 64) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(raw, i, cp);
    if (n == 0) {
      ++i;  // an invalid byte is no allowed character
      continue;
    }
    i += n;
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      if (base::isAlnum(c) || c == '-' || c == '_' || c == '.' || c == ':') out.push_back(c);
    }
  }
  return out;
}

std::pair<std::string, bool> insideWorkspace(const std::string& ws, const std::string& cwd) {
  std::string p = base::fs::clean(cwd);
  if (!base::fs::isAbs(p)) p = base::fs::join(ws, p);
  return {p, base::fs::isInside(ws, p)};
}

std::vector<std::string> terminalEnv(std::vector<std::string> env, const std::string& door,
                                     int lanePort,
                                     const std::map<std::string, std::string>& world) {
  std::vector<std::string> add;
  if (!base::trimView(door).empty()) add.push_back("VEMORA_CDP=" + door);
  if (lanePort > 0) add.push_back("VEM_LANE_PORT=" + std::to_string(lanePort));
  if (add.empty() && world.empty()) return env;
  for (auto& a : add) env.push_back(std::move(a));
  return overrideEnv(std::move(env), world);
}

void TermHttp::handleTerm(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::string cmd = r.queryValue("cmd");
  if (cmd.empty()) cmd = "claude";
  std::string sid = r.queryValue("sid");

  auto args = agentArgs(cmd, r.queryValue("resume"), r.queryValue("model"));
  if (!args) return writeErr(w, 400, "bad_request", args.error().message());

  std::string program;
  if (cmd == "shell") {
    program = m_->Env.getOr("SHELL", "/bin/zsh");
  } else if (cmd == "box") {
    auto bin = boxBin();
    if (!bin) return writeErr(w, 503, "box_unavailable", bin.error().message());
    program = *bin;
    *args = {"run",       "--rm", "-it",        "-v",  ws->dir + ":/w",
             "-w",        "/w",   "--hostname", "box", m_->Env.getOr("BOX_IMAGE", "ubuntu:24.04"),
             "/bin/bash", "-l"};
  } else if (cmd == "claude") {
    program = bins_.Claude;
  } else if (cmd == "codex") {
    program = bins_.Codex;
  } else {
    program = bins_.Grok;
  }

  if (!sid.empty() && r.queryValue("attach") == "1") {
    if (auto live = terms_->Attach(sid, ws->id)) return terminal::ServeLive(w, r, live, true);
    std::optional<terminal::Record> rec;
    if (transcripts_) rec = transcripts_->Get(sid, ws->id);
    return terminal::ServeGone(w, r, sid, rec.value_or(terminal::Record{}));
  }

  std::string dir = ws->dir;
  if (std::string cwd = r.queryValue("cwd"); !cwd.empty()) {
    auto [path, inside] = insideWorkspace(ws->dir, cwd);
    if (!inside)
      return writeErr(w, 400, "bad_request", "cwd must be a directory inside this workspace");
    auto info = base::fs::stat(path);
    if (info && info->isDir()) dir = path;
  }
  std::string desk = deskLabel(r.queryValue("desk"));

  // A door opened while the session starts is filed under this key until the session has an id.
  const std::string pending = "pending:" + sid + ":" + ws->id + ":" + ws->dir;
  std::map<std::string, std::string> world;
  if (worlds_) world = worlds_->EnvFor(dir).value_or(std::map<std::string, std::string>{});
  int lanePort = LanePort(*m_, ws->dir);
  auto start = [&]() -> base::Result<std::unique_ptr<terminal::PtySession>> {
    std::string door;
    if (gate_) door = gate_->Open(pending, desk).value_or("");
    std::vector<std::string> env = terminalEnv(runnerenv::Environ(), door, lanePort, world);
    auto s = terminal::Start(program, *args, dir, env);
    if (!s) return base::fail(s.error());
    return std::unique_ptr<terminal::PtySession>(std::move(*s));
  };
  auto ensured = terms_->Ensure(start, sid, ws->id, cmd, dir, desk);
  if (!ensured) {
    if (gate_) gate_->Close(pending);
    // A page's socket never sees the answer to a refused upgrade: a program that is not there is
    // named in the close instead, so the terminal can say what to install.
    if (auto missing = missingProgram(cmd, program); missing && base::http::isWebSocketUpgrade(r)) {
      if (auto sock = base::http::accept(w, r)) (void)(*sock)->close(1011, *missing);
      return;
    }
    return writeErr(w, 503, "terminal_failed", ensured.error().message());
  }
  if (gate_) gate_->Rekey(pending, ensured->live->ID);
  terminal::ServeLive(w, r, ensured->live, ensured->resumed);
}

void TermHttp::handleTermList(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  base::json::Value rows = base::json::Value::array();
  for (auto& row : terms_->List(ws->id)) {
    if (transcripts_) row.preview = transcripts_->PreviewOf(row.sid, ws->id);
    rows.push_back(row.toJSON());
  }
  writeJSON(w, 200, base::json::Value{{"sessions", std::move(rows)}});
}

void TermHttp::handleTermClose(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (!terms_->Close(r.pathValue("sid"), ws->id))
    return writeErr(w, 404, "not_found", "no such live session");
  writeJSON(w, 200, base::json::Value{{"status", "closed"}});
}

void TermHttp::handleTermLog(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  int64_t n = decimal(r.queryValue("bytes")).value_or(0);
  if (n <= 0) n = kLogDefault;
  if (n > kLogMax) n = kLogMax;
  base::Result<std::string> tail = base::fail(base::Error("no transcripts"));
  if (transcripts_) tail = transcripts_->Tail(r.pathValue("sid"), ws->id, n);
  if (!tail) return writeErr(w, 404, "not_found", "no transcript for this session");
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(200);
  (void)w.write(*tail);
}

void TermHttp::handleTermRecord(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::optional<terminal::Record> rec;
  if (transcripts_) rec = transcripts_->Get(r.pathValue("sid"), ws->id);
  if (!rec) return writeErr(w, 404, "not_found", "no transcript for this session");
  writeJSON(w, 200, base::json::Value{{"record", rec->toJSON()}});
}

void TermHttp::handleTermRecords(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  base::json::Value rows = base::json::Value::array();
  if (transcripts_) {
    for (const auto& rec : transcripts_->Records(ws->id)) rows.push_back(rec.toJSON());
  }
  writeJSON(w, 200, base::json::Value{{"records", std::move(rows)}});
}

std::vector<Route> TermHttp::routes() {
  Rows<TermHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/term", {on.get(&TermHttp::handleTerm)}},
      {"/workspaces/{id}/terms", {on.get(&TermHttp::handleTermList)}},
      {"/workspaces/{id}/terms/{sid}", {on.del(&TermHttp::handleTermClose)}},
      {"/workspaces/{id}/terms/{sid}/log", {on.get(&TermHttp::handleTermLog)}},
      {"/workspaces/{id}/terms/{sid}/record", {on.get(&TermHttp::handleTermRecord)}},
      {"/workspaces/{id}/term-records", {on.get(&TermHttp::handleTermRecords)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

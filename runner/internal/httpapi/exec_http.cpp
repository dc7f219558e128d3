#include "runner/internal/httpapi/exec_http.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/worlds_http.h"
#include "runner/internal/platform/platform.h"
#include "runner/internal/workspace/exec.h"

namespace runner::httpapi {

using runner::workspace::envWithSecrets;
using runner::workspace::readSecrets;
using runner::workspace::Secrets;

namespace {

// Carries the command's output into the answer, flushing after every write so the client sees
// progress as it happens.
struct flushWriter {
  base::http::ResponseWriter* w = nullptr;
  std::function<void()> f;  // empty when the answer cannot be flushed

  base::Result<size_t> Write(std::string_view data);
};

base::Result<size_t> flushWriter::Write(std::string_view data) {
  auto st = w->write(data);
  if (f) f();
  if (!st) return base::fail(st.error());
  return data.size();
}

// Once the process has ended, pipes still held by descendants that left its group get this long.
constexpr base::Duration kExecWaitDelay = std::chrono::seconds(5);

struct execRequest {
  std::string cmd;
  Secrets secrets;
};

// An error when the body is not an object with a text `cmd` and an object of texts `secrets`.
base::Result<execRequest> readExecRequest(R& r) {
  auto body = decodeJSON(r, {"cmd", "secrets"});
  if (!body) return base::fail(body.error());
  execRequest out;
  const auto& v = *body;
  if (auto it = v.find("cmd"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return base::fail(badShape());
    out.cmd = it->get<std::string>();
  }
  auto secrets = readSecrets(v);
  if (!secrets) return base::fail(badShape());
  out.secrets = std::move(*secrets);
  return out;
}

}  // namespace

void ExecHttp::handleExec(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;

  auto req = readExecRequest(r);
  if (refuseOversized(w, req)) return;
  if (!req || base::trimView(req->cmd).empty())
    return writeErr(w, 400, "bad_request", "cmd is required");

  auto env = envWithSecrets(req->secrets);
  if (!env) return writeErr(w, 400, "bad_request", env.error().message());
  *env = withWorldEnv(worlds_.get(), ws->dir, std::move(*env));

  platform::ShellCommand shell = platform::Shell(req->cmd);

  auto endBusy = jobs_.begin();
  struct EndBusy {
    std::function<void()>& end;
    ~EndBusy() { end(); }
  } busyGuard{endBusy};

  // Ends at the time limit, when the client goes away, or when the handler returns; the process
  // group is killed with it.
  auto [ctx, cancel] = base::withTimeout(r.context(), execLimit_);
  struct Cancel {
    base::CancelFunc& cancel;
    ~Cancel() { cancel(); }
  } cancelGuard{cancel};

  flushWriter out{&w, nullptr};
  if (w.canFlush()) out.f = [&w] { (void)w.flush(); };

  base::proc::Command cmd;
  cmd.argv.push_back(shell.program);
  for (auto& a : shell.args) cmd.argv.push_back(a);
  cmd.dir = ws->dir;
  cmd.env = std::move(*env);
  cmd.stdinMode = base::proc::Stdin::kNone;
  cmd.stdoutMode = base::proc::Output::kChunks;
  cmd.combineOutput = true;
  cmd.waitDelay = kExecWaitDelay;
  // The command is the shell: what it leaves running in the background ends with it.
  cmd.endGroupAtExit = true;
  cmd.onStdout = [&out](std::string_view chunk) { (void)out.Write(chunk); };

  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(200);
  if (out.f) out.f();

  int code = -1;
  auto proc = base::proc::Process::start(ctx, std::move(cmd));
  if (!proc) {
    (void)out.Write(fmt::format("exec: {}\n", proc.error().message()));
  } else {
    const auto& outcome = (*proc)->wait();
    if (outcome.ok()) {
      code = 0;
    } else if (outcome.status.error().is(base::proc::kExitError) ||
               outcome.status.error().is(base::proc::kWaitDelay)) {
      // Output still held open past the shell's end does not change what the shell answered.
      code = outcome.exitCode();
    } else {
      (void)out.Write(fmt::format("exec: {}\n", outcome.status.error().message()));
    }
  }
  (void)out.Write(fmt::format("\n[exit {}]\n", code));
}

std::vector<Route> ExecHttp::routes() {
  Rows<ExecHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/exec", {on.post(&ExecHttp::handleExec)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

#include "runner/internal/lsp/serve.h"

#include <thread>

#include "base/json.h"
#include "base/proc/process.h"
#include "runner/internal/lsp/framing.h"
#include "runner/internal/lsp/registry.h"

namespace runner::lsp {
namespace {

void unavailable(const std::shared_ptr<base::http::WebSocket>& ws, std::string_view lang,
                 const std::string& message, const std::string& hint) {
  base::json::Value params = base::json::Value::object();
  params["hint"] = hint;
  params["lang"] = std::string(lang);
  params["message"] = message;
  base::json::Value n = base::json::Value::object();
  n["jsonrpc"] = "2.0";
  n["method"] = "$/fh.unavailable";
  n["params"] = std::move(params);
  (void)ws->writeText(base::Context::background(), base::json::encode(n));
  (void)ws->close(base::http::close_code::kNormal, "language server unavailable");
}

// The page's "initialize" request with the server's pinned options laid over its own; any other
// message unchanged.
std::string pinned(std::string msg, const base::json::Value& pin) {
  if (pin.is_null() || msg.find("\"initialize\"") == std::string::npos) return msg;
  auto v = base::json::parse(msg);
  if (!v || !v->is_object()) return msg;
  auto method = v->find("method");
  if (method == v->end() || *method != "initialize") return msg;
  base::json::Value& params = (*v)["params"];
  if (!params.is_object()) params = base::json::Value::object();
  pinOptions(params, pin);
  return base::json::encode(*v);
}

}  // namespace

void Serve(const base::Context& ctx, const std::shared_ptr<base::http::WebSocket>& ws,
           const std::string& root, std::string_view lang,
           const std::vector<std::string>& binDirs) {
  auto s = serverFor(lang);
  if (!s) {
    unavailable(ws, lang,
                "language " + std::string(lang) + " has no language server in this runner", "");
    return;
  }
  auto [child, stop] = base::withCancel(ctx);
  struct Stop {
    base::CancelFunc& f;
    ~Stop() { f(); }
  } stopGuard{stop};

  auto path = resolve(s->Cmd, binDirs);
  if (!path) {
    unavailable(ws, lang, s->Cmd + " is not installed", installHint(lang));
    return;
  }
  auto pin = pinnedOptions(*s, binDirs);
  if (!pin) {
    unavailable(ws, lang, "tsserver is not installed", installHint(lang));
    return;
  }
  ws->setReadLimit(kBridgeReadLimit);
  base::proc::Command cmd = commandFor(*path, *s, root);
  // Runs on the process's reader thread: server frames to the page, a bad frame or a failed
  // socket write ends the bridge.
  auto reader = std::make_shared<FrameReader>();
  cmd.onStdout = [reader, ws, child, stop](std::string_view chunk) {
    auto fed = reader->feed(chunk, [&](std::string body) {
      if (!ws->writeText(child, body)) stop();
    });
    if (!fed) stop();
  };
  auto proc = base::proc::Process::start(child, std::move(cmd));
  if (!proc) {
    unavailable(ws, lang, "could not start " + s->Cmd + ": " + proc.error().message(),
                installHint(lang));
    return;
  }
  // The server ending first ends the page's side too.
  std::jthread watcher([p = proc->get(), stop] {
    (void)p->wait();
    stop();
  });
  for (;;) {
    auto msg = ws->read(child);
    if (!msg) break;
    if (msg->type != base::http::MessageType::text) continue;
    if (!(*proc)->writeStdin(writeFrame(pinned(std::move(msg->data), *pin)))) break;
  }
  stop();
  (*proc)->closeStdin();
  (void)(*proc)->kill();
  watcher.join();
}

}  // namespace runner::lsp

#include "runner/internal/httpapi/lsp_http.h"

#include "base/http/websocket.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/lsp/registry.h"
#include "runner/internal/lsp/serve.h"

namespace runner::httpapi {

void LspHttp::handleLsp(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::string lang = r.queryValue("lang");
  if (lang.empty()) return writeErr(w, 400, "bad_request", "lang query parameter is required");
  // The route guard has already checked the origin.
  base::http::AcceptOptions opts;
  opts.ws.readLimit = lsp::kBridgeReadLimit;
  auto sock = base::http::accept(w, r, opts);
  if (!sock) return;
  lsp::Serve(r.context(), *sock, ws->dir, lang, lsp::extraBinDirs(m_->Env.get("GOPATH"), m_->Home));
  (*sock)->closeNow();
}

std::vector<Route> LspHttp::routes() {
  Rows<LspHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/lsp", {on.get(&LspHttp::handleLsp)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi

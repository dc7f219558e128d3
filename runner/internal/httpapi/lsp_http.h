#pragma once

// GET /workspaces/{id}/lsp: the language-server bridge over a WebSocket.

#include <memory>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class LspHttp : public HttpFeature {
 public:
  explicit LspHttp(std::shared_ptr<workspace::Manager> m) : m_(std::move(m)) {}

  std::vector<Route> routes() override;
  void handleLsp(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
};

}  // namespace runner::httpapi

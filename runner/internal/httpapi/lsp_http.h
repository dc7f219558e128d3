#pragma once

// GET /workspaces/{id}/lsp: the language-server bridge over a WebSocket.

#include <memory>

#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class LspHttp {
 public:
  explicit LspHttp(std::shared_ptr<workspace::Manager> m) : m_(std::move(m)) {}

  void handleLsp(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
};

}  // namespace runner::httpapi

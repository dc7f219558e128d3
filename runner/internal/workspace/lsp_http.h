#pragma once

// GET /workspaces/{id}/lsp: the language-server bridge over a WebSocket.

#include <memory>

#include "runner/internal/workspace/handler.h"

namespace runner::workspace {

class LspHttp {
 public:
  explicit LspHttp(std::shared_ptr<Manager> m) : m_(std::move(m)) {}

  void handleLsp(W& w, R& r);

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace runner::workspace

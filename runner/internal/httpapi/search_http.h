#pragma once

// The search and file-list routes of a workspace.

#include <memory>

#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class SearchHttp {
 public:
  explicit SearchHttp(std::shared_ptr<workspace::Manager> m) : m_(std::move(m)) {}

  void handleSearch(W& w, R& r);
  void handleFiles(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
};

}  // namespace runner::httpapi

#pragma once

// The search and file-list routes of a workspace.

#include <memory>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class SearchHttp : public HttpFeature {
 public:
  explicit SearchHttp(std::shared_ptr<workspace::Manager> m) : m_(std::move(m)) {}

  std::vector<Route> routes() override;
  void handleSearch(W& w, R& r);
  void handleFiles(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
};

}  // namespace runner::httpapi

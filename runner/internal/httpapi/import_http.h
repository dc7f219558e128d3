#pragma once

// The map routes: survey a workspace, read its map, expand a node, record a decision, read or
// name its package groups, and read its block projection. The importer is always there; only the
// naming needs a model, and answers 503 when none can answer.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/importer/service.h"

namespace runner::httpapi {

class ImportHttp : public HttpFeature {
 public:
  // `claude` is the agent program the runner resolved at start.
  ImportHttp(std::shared_ptr<workspace::Manager> m, std::shared_ptr<importer::Service> importer,
             std::string claude)
      : m_(std::move(m)), importer_(std::move(importer)), claude_(std::move(claude)) {}

  std::vector<Route> routes() override;
  void handleImport(W& w, R& r);
  void handleMap(W& w, R& r);
  void handleMapExpand(W& w, R& r);
  void handleMapDecide(W& w, R& r);
  void handleMapGroups(W& w, R& r);
  void handleBlocks(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<importer::Service> importer_;
  std::string claude_;
};

}  // namespace runner::httpapi

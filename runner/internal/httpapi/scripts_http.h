#pragma once

// The runnables of a workspace and its script runs.

#include <memory>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/worlds/manager.h"

namespace runner::workspace {
struct ScriptRuns;
}  // namespace runner::workspace

namespace runner::httpapi {

class ScriptsHttp : public HttpFeature {
 public:
  // `worlds` may be absent.
  ScriptsHttp(std::shared_ptr<workspace::Manager> m, std::shared_ptr<workspace::ScriptRuns> scripts,
              std::shared_ptr<worlds::Worlds> worlds = nullptr)
      : m_(std::move(m)), scripts_(std::move(scripts)), worlds_(std::move(worlds)) {}

  std::vector<Route> routes() override;
  void handleRunnables(W& w, R& r);
  void handleScriptRunList(W& w, R& r);
  void handleScriptRunCreate(W& w, R& r);
  void handleScriptRunGet(W& w, R& r);
  void handleScriptRunDelete(W& w, R& r);
  void handleScriptRunStream(W& w, R& r);
  void handleScriptRunCancel(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<workspace::ScriptRuns> scripts_;
  std::shared_ptr<worlds::Worlds> worlds_;
};

}  // namespace runner::httpapi

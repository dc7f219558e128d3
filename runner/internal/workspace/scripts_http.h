#pragma once

// The runnables of a workspace and its script runs.

#include <memory>

#include "runner/internal/workspace/handler.h"

namespace runner::workspace {

struct scriptRuns;

class ScriptsHttp {
 public:
  ScriptsHttp(std::shared_ptr<Manager> m, std::shared_ptr<scriptRuns> scripts)
      : m_(std::move(m)), scripts_(std::move(scripts)) {}

  void handleRunnables(W& w, R& r);
  void handleScriptRunList(W& w, R& r);
  void handleScriptRunCreate(W& w, R& r);
  void handleScriptRunGet(W& w, R& r);
  void handleScriptRunDelete(W& w, R& r);
  void handleScriptRunStream(W& w, R& r);
  void handleScriptRunCancel(W& w, R& r);

 private:
  std::shared_ptr<Manager> m_;
  std::shared_ptr<scriptRuns> scripts_;
};

}  // namespace runner::workspace

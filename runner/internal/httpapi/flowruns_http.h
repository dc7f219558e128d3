#pragma once

// The flow-run routes: start a run of a stored flow, list and read runs, approve one, answer a
// step that waits for a person, cancel, and follow a run as Server-Sent Events ("event: state"
// frames of the whole run, then one "event: done").

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "runner/internal/flowfile/flowfile.h"
#include "runner/internal/flowrun/registry.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/flow_frames.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::fleet {
class Dispatcher;
}  // namespace runner::fleet
namespace runner::journal {
class Journal;
}  // namespace runner::journal

namespace runner::httpapi {

class FlowRunsHttp : public HttpFeature {
 public:
  FlowRunsHttp(std::shared_ptr<const workspace::Manager> m, std::shared_ptr<fleet::Dispatcher> disp,
               std::shared_ptr<journal::Journal> journal, std::shared_ptr<flowrun::FlowRuns> runs)
      : m_(std::move(m)),
        disp_(std::move(disp)),
        journal_(std::move(journal)),
        runs_(std::move(runs)),
        frames_(FlowFrames::make()) {}

  std::vector<Route> routes() override;
  void handleFlowRunStart(W& w, R& r);
  void handleFlowRunList(W& w, R& r);
  void handleFlowRunGet(W& w, R& r);
  void handleFlowRunApprove(W& w, R& r);
  void handleFlowRunAnswer(W& w, R& r);
  void handleFlowRunCancel(W& w, R& r);
  void handleFlowRunStream(W& w, R& r);

 private:
  // The entry of the path's {id}; answers 404 itself when there is none.
  std::shared_ptr<flowrun::FlowEntry> flowRun(W& w, R& r);

  std::shared_ptr<const workspace::Manager> m_;
  std::shared_ptr<fleet::Dispatcher> disp_;
  std::shared_ptr<journal::Journal> journal_;
  std::shared_ptr<flowrun::FlowRuns> runs_;
  // What the streams of every run share.
  std::shared_ptr<FlowFrames> frames_;

  friend struct HandlerSeams;
};

// Whether every key of an answer names a declared output of the step; answers 400 itself when
// not.
bool flowAnswerFits(W& w, const std::string& step, const base::json::Value& values,
                    const flowfile::Pair& pair);

}  // namespace runner::httpapi

#pragma once

// The flow file routes: list a project's stored flows, read one, write one once its laws hold,
// and check a block graph without storing anything. Also the pieces the flow-run routes share
// with them: the answer for an unlawful pair, the strict body reader and the reading of a stored
// flow with its answers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/model/model.h"
#include "runner/internal/flowfile/flowfile.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/flow_home.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::httpapi {

class FlowsHttp : public HttpFeature {
 public:
  explicit FlowsHttp(std::shared_ptr<const workspace::Manager> m) : m_(std::move(m)) {}

  std::vector<Route> routes() override;
  void handleFlowList(W& w, R& r);
  void handleFlowRead(W& w, R& r);
  void handleFlowWrite(W& w, R& r);
  void handleFlowValidate(W& w, R& r);

 private:
  std::shared_ptr<const workspace::Manager> m_;
};

// 400 "unlawful_flow": the issues joined by "; " as the message, and the list itself.
void writeUnlawful(W& w, const std::vector<std::string>& issues);

// The first JSON value of at most the first MiB of the body, read strictly: a member that names
// no field of the record is refused at any depth except inside free values.
base::Status decodeJSONStrict(R& r, flowfile::Pair& target);
base::Status decodeJSONStrict(R& r, core::model::BlockGraph& target);

// The stored pair of that name (already checked by flowName); answers 404 "not_found" for a
// missing contract, 400 "unreadable_flow" for any other fault, and 400 "bad_request" when the
// flow's files lead outside the project folder, and gives nothing then.
std::optional<flowfile::Pair> loadFlow(W& w, const FlowHome& home, const std::string& name);

}  // namespace runner::httpapi

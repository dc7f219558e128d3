#pragma once

// The agent shelf and the agent call: GET /agents lists a project's agent definitions beside the
// ones that do not load, and POST /agents/{name}/run starts one definition as a fleet run with
// the caller's task, answering at once with the run's id.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/agentdef/agentdef.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::fleet {
class Dispatcher;
}  // namespace runner::fleet

namespace runner::httpapi {

class AgentsShelfHttp : public HttpFeature {
 public:
  // Without a dispatcher the shelf still lists; a call answers 503 "no_fleet".
  AgentsShelfHttp(std::shared_ptr<const workspace::Manager> m,
                  std::shared_ptr<fleet::Dispatcher> disp)
      : m_(std::move(m)), disp_(std::move(disp)) {}

  std::vector<Route> routes() override;
  void handleAgentShelf(W& w, R& r);
  void handleAgentCall(W& w, R& r);

 private:
  std::shared_ptr<const workspace::Manager> m_;
  std::shared_ptr<fleet::Dispatcher> disp_;
};

// The definition's prompt, trimmed, and when the task holds something, two line feeds, "The
// person calling you asks for this now:", a line feed and the trimmed task.
std::string callPrompt(std::string_view task, const agentdef::Def& def);

}  // namespace runner::httpapi

#pragma once

// GET /workspaces/{id}/sessions: live terminals, recorded ones and agent conversations.

#include <memory>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::terminal {
class Registry;
class Store;
}  // namespace runner::terminal

namespace runner::httpapi {

class SessionsHttp : public HttpFeature {
 public:
  SessionsHttp(std::shared_ptr<workspace::Manager> m, std::shared_ptr<terminal::Registry> terms,
               std::shared_ptr<terminal::Store> transcripts)
      : m_(std::move(m)), terms_(std::move(terms)), transcripts_(std::move(transcripts)) {}

  std::vector<Route> routes() override;
  void handleSessions(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<terminal::Registry> terms_;
  std::shared_ptr<terminal::Store> transcripts_;
};

}  // namespace runner::httpapi

#pragma once

// The knowledge-base endpoints: list, create and delete brains, issue access tokens, import a
// folder or an uploaded zip of markdown, rebuild the link graph and download a database dump.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runner/internal/brains/brains.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class BrainsHttp : public HttpFeature {
 public:
  // Without `brains` (not a brain host) every route answers 503 "brains_unavailable".
  // `uploads` and `snapshots` are where the manager makes each call's private scratch folder.
  // `runnerToken`: the runner checks a token, which a bare Authorization header then carries.
  BrainsHttp(std::shared_ptr<brains::Manager> brains, std::string uploads, std::string snapshots,
             bool runnerToken)
      : brains_(std::move(brains)),
        uploads_(std::move(uploads)),
        snapshots_(std::move(snapshots)),
        runnerToken_(runnerToken) {}

  std::vector<Route> routes() override;
  void handleBrainList(W& w, R& r);
  void handleBrainCreate(W& w, R& r);
  void handleBrainDelete(W& w, R& r);
  void handleBrainToken(W& w, R& r);
  void handleBrainImport(W& w, R& r);
  void handleBrainGraph(W& w, R& r);
  void handleBrainUpload(W& w, R& r);
  void handleBrainSnapshot(W& w, R& r);
  // Model Context Protocol traffic to the brain's own server, streamed both ways.
  void handleBrainProxy(W& w, R& r);

 private:
  std::shared_ptr<brains::Manager> brains_;
  std::string uploads_;
  std::string snapshots_;
  bool runnerToken_;
};

// The largest upload body, in bytes.
inline constexpr int64_t kMaxBrainUpload = 209715200;

// 400 for a bad id (or a refused input), 503 when the engine is out of reach, else 502.
int statusForBrainError(const base::Error& err);
// The answer of a failed call: "invalid_brain_id", "docker_unavailable" or "brain_error".
void brainFail(W& w, const base::Error& err);

}  // namespace runner::httpapi

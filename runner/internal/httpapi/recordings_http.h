#pragma once

// The recording upload: a screen recording inside the workspaces root goes to the hosted control
// service as a WebM video, tagged with its project, run, case and environment; the local copy is
// removed only once the service has answered with the recording's address.

#include <memory>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class RecordingsHttp : public HttpFeature {
 public:
  explicit RecordingsHttp(std::shared_ptr<workspace::Manager> m);

  std::vector<Route> routes() override;
  void handleRecordingUpload(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  base::http::Client client_;
};

}  // namespace runner::httpapi

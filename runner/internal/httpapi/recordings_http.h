#pragma once

// The recording upload route: media::RecordingUploader sends the recording with the service token
// the runner's settings give.

#include <memory>
#include <utility>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/media/recording_upload.h"

namespace runner::httpapi {

class RecordingsHttp : public HttpFeature {
 public:
  explicit RecordingsHttp(std::shared_ptr<workspace::Manager> m);

  std::vector<Route> routes() override;
  void handleRecordingUpload(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  media::RecordingUploader uploader_;
};

}  // namespace runner::httpapi

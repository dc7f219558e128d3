#pragma once

// The media routes: what indexing one file would do, indexing it, and the stored records.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/media/media.h"

namespace runner::httpapi {

class MediaHttp : public HttpFeature {
 public:
  // `media` may be absent: the runner has no indexer, and every route says so.
  MediaHttp(std::shared_ptr<workspace::Manager> m, std::shared_ptr<const media::MediaIndexer> media,
            std::string mediaDir, busyMeter& jobs)
      : m_(std::move(m)), media_(std::move(media)), mediaDir_(std::move(mediaDir)), jobs_(jobs) {}

  std::vector<Route> routes() override;
  void handleMediaPlan(W& w, R& r);
  void handleMediaIndex(W& w, R& r);
  void handleMediaList(W& w, R& r);

 private:
  bool mediaReady(W& w) const;

  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<const media::MediaIndexer> media_;
  std::string mediaDir_;
  busyMeter& jobs_;
};

}  // namespace runner::httpapi

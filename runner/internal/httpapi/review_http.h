#pragma once

// The review endpoints of a workspace: start, list, get and cancel reviews, and the review
// settings.

#include <memory>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::review {
class ReviewService;
}  // namespace runner::review

namespace runner::httpapi {

class ReviewHttp : public HttpFeature {
 public:
  ReviewHttp(std::shared_ptr<workspace::Manager> m, std::shared_ptr<review::ReviewService> svc)
      : m_(std::move(m)), svc_(std::move(svc)) {}

  std::vector<Route> routes() override;
  void handleReviewCreate(W& w, R& r);
  void handleReviewList(W& w, R& r);
  void handleReviewGet(W& w, R& r);
  void handleReviewCancel(W& w, R& r);
  void handleReviewSettings(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<review::ReviewService> svc_;
};

}  // namespace runner::httpapi
